// Windows implementation of the platform services (module path, files, loading, private
// folders, the lock of process-wide state).
#if defined(_WIN32)

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32_unload.h"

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


// An open handle on what stands at `path`, for reading its identity and times only (no access
// to its contents, and shared with every other user); null when nothing opens there. Folders
// open too, and a link is followed to what it names.
HANDLE open_for_identity(const char* path) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  const std::wstring wide = wide_path(path);
  if (wide.empty()) return nullptr;
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// The private directories that exist, so that the unload can remove what a run still holds.
// Never destroyed: running work may make or remove a directory while the process ends.
struct private_dir_table {
  static_lock lock;
  std::vector<std::string> made;  // guarded by lock; paths without their final separator
  bool closed = false;            // guarded by lock; set by the unload
};

private_dir_table& private_dirs() {
  static private_dir_table* table = new private_dir_table;
  return *table;
}

std::string without_final_separator(std::string path) {
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

// Deletes the entries of a directory, then the directory. Entries are not descended into: a
// folder inside (or a link to one) is removed only when empty (a link itself, never what it
// names).
void remove_dir_with_files(const std::string& path) {
  WIN32_FIND_DATAW entry;
  const std::wstring folder = wide_path(path.c_str());
  if (folder.empty()) return;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring full = folder + L"\\" + name;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveDirectoryW(full.c_str());
      } else {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
          SetFileAttributesW(full.c_str(), entry.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
        }
        DeleteFileW(full.c_str());
      }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
  }
  RemoveDirectoryW(folder.c_str());
}

using shutdown_query = BOOLEAN(WINAPI*)();

}  // namespace

unload_guard::unload_guard(static_lock& lock) : lock_(lock), held_(lock.try_lock()) {
  if (!held_ && other_threads_run_at_unload()) {
    lock_.lock();
    held_ = true;
  }
}

unload_guard::~unload_guard() {
  if (held_) lock_.unlock();
}

bool other_threads_run_at_unload() {
  // The loader's own answer to "is the process ending?": true from the moment ExitProcess has
  // ended the other threads and detaches the libraries.
  static const shutdown_query ending = [] {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    FARPROC found = ntdll != nullptr ? GetProcAddress(ntdll, "RtlDllShutdownInProgress") : nullptr;
    return reinterpret_cast<shutdown_query>(reinterpret_cast<void (*)()>(found));
  }();
  return ending == nullptr || !ending();
}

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

bool folder_exists(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  const DWORD attributes = GetFileAttributesW(wide_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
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

bool same_file(const char* a, const char* b) {
  if (a == nullptr || b == nullptr || a[0] == '\0' || b[0] == '\0') return false;
  if (std::strcmp(a, b) == 0) return true;
  HANDLE first = open_for_identity(a);
  if (first == nullptr) return false;
  HANDLE second = open_for_identity(b);
  BY_HANDLE_FILE_INFORMATION one;
  BY_HANDLE_FILE_INFORMATION other;
  // The volume and the file's index on it identify a file whatever name reached it.
  const bool same = second != nullptr && GetFileInformationByHandle(first, &one) &&
                    GetFileInformationByHandle(second, &other) &&
                    one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
                    one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
  CloseHandle(first);
  if (second != nullptr) CloseHandle(second);
  return same;
}

bool folder_writable(const char* file_path) {
  if (file_path == nullptr || file_path[0] == '\0') return false;
  const char* last = nullptr;
  for (const char* p = file_path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') last = p;
  }
  std::string folder;
  if (last != nullptr) {
    folder.assign(file_path, static_cast<size_t>(last - file_path + 1));
  } else if (std::strlen(file_path) >= 2 && file_path[1] == ':') {
    folder.assign(file_path, 2);  // "C:name": the working folder of that drive
  } else {
    folder = ".";
  }
  const std::wstring wide = wide_path(folder.c_str());
  const DWORD attributes = wide.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;

  // The folder's access list asked whether this user may add a file to it. A folder whose
  // security cannot be read (a file system without access lists) is taken as writable: the
  // write itself then tells.
  const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                      DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  GetFileSecurityW(wide.c_str(), wanted, nullptr, 0, &needed);
  if (needed == 0) return true;
  std::vector<unsigned char> descriptor(needed);
  if (!GetFileSecurityW(wide.c_str(), wanted, descriptor.data(), needed, &needed)) return true;
  HANDLE process_token = nullptr;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &process_token)) return true;
  const bool duplicated = DuplicateToken(process_token, SecurityImpersonation, &token) != 0;
  CloseHandle(process_token);
  if (!duplicated) return true;
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  DWORD access = FILE_ADD_FILE;
  MapGenericMask(&access, &mapping);
  PRIVILEGE_SET privileges{};
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  const BOOL checked = AccessCheck(descriptor.data(), token, access, &mapping, &privileges, &privileges_size, &granted,
                                   &allowed);
  CloseHandle(token);
  return !checked || allowed != FALSE;
}

file_stamp file_stamp_of(const char* path) {
  file_stamp stamp;
  HANDLE h = open_for_identity(path);
  if (h == nullptr) return stamp;
  stamp.exists = true;
  BY_HANDLE_FILE_INFORMATION information;
  // A device (the null device, a console) has no file information: it is there, and not a
  // plain file.
  if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &information)) {
    stamp.regular = (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
    stamp.device = information.dwVolumeSerialNumber;
    stamp.inode = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    stamp.size = static_cast<long long>((static_cast<unsigned long long>(information.nFileSizeHigh) << 32) |
                                        information.nFileSizeLow);
    const unsigned long long ticks = (static_cast<unsigned long long>(information.ftLastWriteTime.dwHighDateTime) << 32) |
                                     information.ftLastWriteTime.dwLowDateTime;
    stamp.modified_ns = static_cast<long long>(ticks) * 100;  // 100 ns ticks
  }
  CloseHandle(h);
  return stamp;
}

// Texts from the 8-bit calls (paths, system messages) are in the ANSI code page; through
// UTF-16 to UTF-8. A text the page cannot read stays as it is, for the JSON writer to mend.
std::string native_text_to_utf8(std::string_view text) {
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return std::string(text);
  const int size = static_cast<int>(text.size());
  const int wide_size = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  if (wide_size <= 0) return std::string(text);
  std::wstring wide(static_cast<size_t>(wide_size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), wide_size);
  const int utf8_size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
  if (utf8_size <= 0) return std::string(text);
  std::string utf8(static_cast<size_t>(utf8_size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, utf8.data(), utf8_size, nullptr, nullptr);
  return utf8;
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

void library_pin() {
  HMODULE self = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCSTR>(&library_pin), &self);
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
  private_dir_table& table = private_dirs();
  std::lock_guard guard(table.lock);
  for (int attempt = 0; attempt < 100 && made.empty() && !table.closed; ++attempt) {
    std::string path = parent + prefix;
    for (int i = 0; i < 6; ++i) path.push_back(letters[entropy() % (sizeof letters - 1)]);
    if (CreateDirectoryA(path.c_str(), &attributes)) {
      table.made.push_back(path);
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
  if (!remove_retrying([&] { return RemoveDirectoryW(wide.c_str()) != 0; })) return false;
  private_dir_table& table = private_dirs();
  std::lock_guard guard(table.lock);
  auto found = std::find(table.made.begin(), table.made.end(), without_final_separator(path));
  if (found != table.made.end()) table.made.erase(found);
  return true;
}

void private_dirs_remove_all() {
  private_dir_table& table = private_dirs();
  unload_guard guard(table.lock);
  table.closed = true;
  for (const std::string& path : table.made) remove_dir_with_files(path);
  table.made.clear();
}

}  // namespace platform

#endif
