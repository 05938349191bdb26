// Windows implementation of the platform services (module path, files, loading, private
// folders, the lock of process-wide state).
#if defined(_WIN32)

#include <windows.h>
#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <random>

#include "platform/platform.h"

namespace platform {
namespace {

// Long enough for any path the system hands out; the callers apply their own limits.
constexpr DWORD long_path_capacity = 32768;

bool has_directory_part(const char* path) { return std::strpbrk(path, "\\/:") != nullptr; }

// The full path of `path` as the system resolves it against the working directory.
std::string full_path(const char* path) {
  std::string result(long_path_capacity, '\0');
  DWORD n = GetFullPathNameA(path, long_path_capacity, result.data(), nullptr);
  if (n == 0 || n >= long_path_capacity) return {};
  result.resize(n);
  return result;
}

// A security descriptor whose access list lets only the current user in, and inherits nothing
// from the parent folder, as a text for ConvertStringSecurityDescriptorToSecurityDescriptorA.
std::string owner_only_descriptor() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::string descriptor;
  if (needed > 0) {
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[needed]);
    char* sid_text = nullptr;
    if (buffer && GetTokenInformation(token, TokenUser, buffer.get(), needed, &needed) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid_text)) {
      descriptor = std::string("D:P(A;OICI;FA;;;") + sid_text + ")";
      LocalFree(sid_text);
    }
  }
  CloseHandle(token);
  return descriptor;
}

// The path for the wide file calls. The 8-bit calls stop at MAX_PATH (260) characters, which a
// path the library accepts can pass; the wide calls take an absolute path of any length
// behind the "\\?\" prefix, which in turn turns off the system's own clean-up of the path, so
// it is made absolute, with backslashes, first. Empty when the text is no path of this code page.
std::wstring wide_path(const char* path) {
  const int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), n);
  wide.resize(static_cast<size_t>(n - 1));
  if (wide.size() < MAX_PATH - 12) return wide;
  std::wstring full(long_path_capacity, L'\0');
  const DWORD length = GetFullPathNameW(wide.c_str(), long_path_capacity, full.data(), nullptr);
  if (length == 0 || length >= long_path_capacity) return wide;
  full.resize(length);
  if (full.compare(0, 2, L"\\\\") == 0) return full;  // already a device or network path
  return L"\\\\?\\" + full;
}

// Another process that looks into a file or folder (a virus scanner, an indexer) holds it open
// for a moment, and meanwhile it cannot be deleted, or a deleted file still stands in its
// folder. Such a removal is tried again for a short while.
template <typename Removal>
bool remove_retrying(Removal removal) {
  constexpr int attempts = 40;
  constexpr DWORD pause_ms = 25;
  for (int attempt = 1;; ++attempt) {
    if (removal()) return true;
    const DWORD reason = GetLastError();
    const bool busy = reason == ERROR_SHARING_VIOLATION || reason == ERROR_ACCESS_DENIED || reason == ERROR_DIR_NOT_EMPTY;
    if (!busy || attempt == attempts) return false;
    Sleep(pause_ms);
  }
}

}  // namespace

void static_lock::lock() noexcept { AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&lock_)); }
void static_lock::unlock() noexcept { ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&lock_)); }
bool static_lock::try_lock() noexcept { return TryAcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&lock_)) != 0; }
static_assert(sizeof(SRWLOCK) == sizeof(void*), "an SRW lock is one pointer, zero when released");

const char* library_file_name() { return "quorvane-morvic.dll"; }

std::string module_path(const char* module_file_name) {
  // No module of that name (the library was loaded under another one): the null handle
  // stands for the host program.
  HMODULE module = module_file_name != nullptr ? GetModuleHandleA(module_file_name) : nullptr;
  std::string path(long_path_capacity, '\0');
  DWORD n = GetModuleFileNameA(module, path.data(), long_path_capacity);
  if (n == 0 || n >= long_path_capacity) return {};
  path.resize(n);
  return path;
}

bool path_exists(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  return GetFileAttributesW(wide_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string temp_dir() {
  char buffer[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof buffer, buffer);
  std::string result = (n > 0 && n < sizeof buffer) ? std::string(buffer, n) : std::string(".\\");
  if (result.back() != '\\' && result.back() != '/') result.push_back('\\');
  return result;
}

const char* null_device() { return "NUL"; }

int process_id() { return static_cast<int>(GetCurrentProcessId()); }

bool remove_file(const char* path) {
  if (path == nullptr) return false;
  const std::wstring wide = wide_path(path);
  return remove_retrying([&] { return DeleteFileW(wide.c_str()) != 0; });
}

long long file_size(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (path == nullptr || !GetFileAttributesExW(wide_path(path).c_str(), GetFileExInfoStandard, &data)) return -1;
  return static_cast<long long>((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

void* library_open(const char* path) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  // A bare name is looked for beside the program and in the system folders, never in the
  // working directory or along the search path; a path with a folder loads that file, whose
  // own dependencies are looked for beside it.
  HMODULE module;
  if (has_directory_part(path)) {
    const std::string full = full_path(path);
    if (full.empty()) return nullptr;
    module = LoadLibraryExA(full.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  } else {
    module = LoadLibraryExA(path, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  }
  return reinterpret_cast<void*>(module);
}

void* library_symbol(void* handle, const char* name) {
  if (handle == nullptr || name == nullptr) return nullptr;
  FARPROC symbol = GetProcAddress(static_cast<HMODULE>(handle), name);
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(symbol));
}

void library_close(void* handle) {
  if (handle != nullptr) FreeLibrary(static_cast<HMODULE>(handle));
}

// ---- Private working directories ------------------------------------------------------

std::string make_private_dir(const std::string& parent, const std::string& prefix) {
  // CreateDirectoryA fails when the name exists, so a name another process took (or planted)
  // is never used: draw again.
  const std::string descriptor_text = owner_only_descriptor();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (descriptor_text.empty() ||
      !ConvertStringSecurityDescriptorToSecurityDescriptorA(descriptor_text.c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return {};
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The name need not be secret (the create refuses a taken one), only unlikely to collide.
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  std::mt19937_64 entropy(static_cast<unsigned long long>(now.QuadPart) ^
                          (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
                          static_cast<unsigned long long>(GetCurrentThreadId()));
  std::string made;
  for (int attempt = 0; attempt < 100 && made.empty(); ++attempt) {
    std::string path = parent + prefix;
    for (int i = 0; i < 6; ++i) path.push_back(letters[entropy() % (sizeof letters - 1)]);
    if (CreateDirectoryA(path.c_str(), &attributes)) {
      made = path + "\\";
    } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
      break;
    }
  }
  LocalFree(descriptor);
  return made;
}

bool remove_dir(const char* path) {
  if (path == nullptr) return false;
  const std::wstring wide = wide_path(path);
  return remove_retrying([&] { return RemoveDirectoryW(wide.c_str()) != 0; });
}

}  // namespace platform

#endif
