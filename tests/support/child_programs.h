// Programs the end-to-end tests start and watch as a user's shell would: with pipes on their
// standard streams, interrupted with Ctrl-C, on a terminal, and the children they leave.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace test_support {

// A program started in `dir` with its standard input, output and error on pipes of ours.
class piped_program {
 public:
  piped_program(std::vector<std::string> argv, const std::string& dir);
  ~piped_program();
  piped_program(const piped_program&) = delete;
  piped_program& operator=(const piped_program&) = delete;

  // Its process id; not above zero when it could not start.
  int pid() const;
  void close_input();
  // Reads standard output (or error) until `text` has come; false when it ends first.
  bool read_until(bool from_error, const std::string& text);
  // Sends it Ctrl-C; false where this platform's tests cannot (see
  // os::interrupt_unsupported_reason).
  bool interrupt();
  // Sends it SIGTERM, or SIGHUP with `hang_up`; false where the platform has no such signals.
  bool request_end(bool hang_up);
  // Reads standard error to its end, waits for the program and returns its exit code; -1 when
  // it ended some other way (a signal).
  int finish();
  const std::string& error_text() const { return error_text_; }

 private:
  struct handles;
  std::unique_ptr<handles> handles_;
  bool waited_ = false;
  std::string output_text_, error_text_;
};

// Catches the processes left running by a program that has ended. On Linux this process
// becomes the one that inherits them, so that they can be found and reaped.
class orphan_catcher {
 public:
  orphan_catcher();
  ~orphan_catcher();
  orphan_catcher(const orphan_catcher&) = delete;
  orphan_catcher& operator=(const orphan_catcher&) = delete;

  // The processes of `pids` still running a few seconds after their host ended; each is then
  // ended so that the test leaves nothing behind.
  std::vector<int> still_running(const std::vector<int>& pids);
  // The processes started by the program `host_pid` (made after this catcher) that still run a
  // few seconds after it ended; each is then ended as above.
  std::vector<int> left_by(int host_pid);

 private:
  unsigned long long made_ = 0;  // when the catcher was made, as the system counts process times
};

// Runs argv on a terminal of its own and collects everything it shows in `screen`. Returns
// its exit code, -1 when it could not run or ended some other way.
int run_on_terminal(const std::vector<std::string>& argv, std::string* screen);

// Why this platform's tests cannot give a program a terminal; empty when they can.
std::string terminal_unsupported_reason();

}  // namespace test_support
