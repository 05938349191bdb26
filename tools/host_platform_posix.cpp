// The example host's POSIX services: SIGINT and the terminal test.
#if !defined(_WIN32)

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "host_platform.h"

namespace host {
namespace {

volatile sig_atomic_t interrupted = 0;

void on_interrupt(int) { interrupted = 1; }

}  // namespace

void watch_interrupts() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_interrupt;
  // A second Ctrl-C ends the program at once.
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

bool interrupt_requested() { return interrupted != 0; }

bool error_is_terminal() { return isatty(STDERR_FILENO) != 0; }

}  // namespace host

#endif
