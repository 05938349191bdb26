// Windows services of the example host.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host_platform.h"
#include "morvic.h"

namespace host {
namespace {

std::atomic<int> interrupt_count{0};

// The standard error the host was started with, once the process's own was sent elsewhere.
std::FILE* own_stream = nullptr;

// The console calls this on a thread of its own. Answering TRUE keeps the program running:
// the counted presses are read by the main loop.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  interrupt_count.fetch_add(1);
  return TRUE;
}

std::atomic<bool> console_closed{false};

// The system ends the program once this returns (or a few seconds after the close), so it
// waits here while the main loop quits as at a second Ctrl-C; that exit ends this thread.
BOOL WINAPI on_console_close(DWORD event) {
  if (event != CTRL_CLOSE_EVENT) return FALSE;
  console_closed.store(true);
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void catch_end_requests() { SetConsoleCtrlHandler(on_console_close, TRUE); }

// A closed console is what a hang-up is to a terminal, and ends with its code.
end_request end_requested() { return console_closed.load() ? end_request{129, "the console closing"} : end_request{}; }

void count_interrupts() { SetConsoleCtrlHandler(on_console_event, TRUE); }

int interrupts() { return interrupt_count.load(); }

bool send_standard_error_to(const std::string& path) {
  if (own_stream != nullptr) return true;
  std::fflush(stderr);
  // Opened for appending alone, so that every writer, the library's log writes included,
  // adds at the end; shared, so that the library can open it too and the host can remove it.
  HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const int log = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (log < 0) {
    CloseHandle(file);
    return false;
  }
  const int own = _dup(2);
  std::FILE* stream = own >= 0 ? _fdopen(own, "w") : nullptr;
  if (stream == nullptr || _dup2(log, 2) != 0) {
    if (stream != nullptr) {
      std::fclose(stream);
    } else if (own >= 0) {
      _close(own);
    }
    _close(log);
    return false;
  }
  _close(log);
  // The library and the tools it starts take the process's standard error from here.
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
  // Written at once, as standard error is.
  setvbuf(stream, nullptr, _IONBF, 0);
  own_stream = stream;
  return true;
}

void restore_standard_error() {
  if (own_stream == nullptr) return;
  std::fflush(stderr);
  if (_dup2(_fileno(own_stream), 2) == 0) {
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
  }
}

std::FILE* own_errors() { return own_stream != nullptr ? own_stream : stderr; }

bool error_is_terminal() {
  const int own = _fileno(own_errors());
  if (_isatty(own) == 0) return false;
  // The live line rewrites itself with "\033[K", which a console understands only in its
  // virtual-terminal mode.
  HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(own));
  DWORD mode = 0;
  if (GetConsoleMode(console, &mode)) SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return true;
}

std::string make_private_file(const char* prefix) {
  // The temporary folder is the user's own (%TEMP% below the user's profile), and
  // GetTempFileName creates the file there under a name no other file has.
  char dir[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof dir, dir);
  if (length == 0 || length > sizeof dir) return {};
  char path[MAX_PATH + 1];
  if (GetTempFileNameA(dir, prefix, 0, path) == 0) return {};
  return path;
}

std::string make_private_folder(const char* prefix) {
  // A folder below the user's own temporary folder takes that folder's access list.
  char dir[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof dir, dir);
  if (length == 0 || length > sizeof dir) return {};
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string path = std::string(dir) + prefix + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetTickCount() + attempt);
    if (CreateDirectoryA(path.c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

void set_environment(const char* name, const char* value) { _putenv_s(name, value); }

std::string library_folder() {
  // The library under the name the program imports it by. The address of morvic_version
  // would not do: in the program it is the import stub, inside the program itself.
  HMODULE module = GetModuleHandleA("quorvane-morvic.dll");
  if (module == nullptr) return {};
  char path[32768];
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  if (length == 0 || length >= sizeof path) return {};
  std::string folder(path, length);
  const size_t slash = folder.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : folder.substr(0, slash);
}

const char* const program_suffix = ".exe";

std::vector<std::string> search_path_folders() {
  std::vector<std::string> folders;
  const DWORD needed = GetEnvironmentVariableA("PATH", nullptr, 0);
  if (needed == 0) return folders;
  std::string list(needed, '\0');
  const DWORD got = GetEnvironmentVariableA("PATH", list.data(), needed);
  if (got == 0 || got >= needed) return folders;
  list.resize(got);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) folders.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

bool runnable_file(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::filesystem::path native_path(const std::string& text) {
  // std::filesystem would read the bytes another way than the ANSI code page, so letters such
  // as 0x80-0x9F (the euro sign, curly quotes) would name another file.
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return std::filesystem::path(text);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return std::filesystem::path(wide);
}

bool remove_file(const std::string& path) {
  // A child that wrote the file can still hold it for a moment after the operation returned.
  constexpr int attempts = 40;
  constexpr DWORD pause_ms = 25;
  for (int attempt = 1;; ++attempt) {
    if (DeleteFileA(path.c_str())) return true;
    const DWORD reason = GetLastError();
    if (reason == ERROR_FILE_NOT_FOUND) return true;
    const bool busy = reason == ERROR_SHARING_VIOLATION || reason == ERROR_ACCESS_DENIED;
    if (!busy || attempt == attempts) return false;
    Sleep(pause_ms);
  }
}

}  // namespace host
