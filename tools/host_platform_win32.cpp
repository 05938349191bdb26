// The example host's Windows services: the console's Ctrl-C and Ctrl-Break, and the terminal
// test.
#if defined(_WIN32)

#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "host_platform.h"

namespace host {
namespace {

std::atomic<bool> interrupted{false};

// Runs on a thread of its own that the console starts. Answering FALSE hands the event on to
// the default handler, which ends the program: that is what the second one gets.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  return interrupted.exchange(true) ? FALSE : TRUE;
}

}  // namespace

void watch_interrupts() { SetConsoleCtrlHandler(on_console_event, TRUE); }

bool interrupt_requested() { return interrupted.load(); }

bool error_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace host

#endif
