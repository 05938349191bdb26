// Windows services of the example host.
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <atomic>

#include "host_platform.h"
#include "morvic.h"

namespace host {
namespace {

std::atomic<int> interrupt_count{0};

// The console calls this on a thread of its own. Answering TRUE keeps the program running:
// the counted presses are read by the main loop.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  interrupt_count.fetch_add(1);
  return TRUE;
}

}  // namespace

void count_interrupts() { SetConsoleCtrlHandler(on_console_event, TRUE); }

int interrupts() { return interrupt_count.load(); }

bool error_is_terminal() {
  if (_isatty(_fileno(stderr)) == 0) return false;
  // The live line rewrites itself with "\033[K", which a console understands only in its
  // virtual-terminal mode.
  HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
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

void set_environment(const char* name, const char* value) { _putenv_s(name, value); }

std::string library_folder() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&morvic_version), &module)) {
    return {};
  }
  char path[32768];
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  if (length == 0 || length >= sizeof path) return {};
  std::string folder(path, length);
  const size_t slash = folder.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : folder.substr(0, slash);
}

}  // namespace host
