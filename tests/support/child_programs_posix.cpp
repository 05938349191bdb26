// The POSIX forms of the watched programs: pipes, SIGINT, a pseudo-terminal and the
// subreaper that inherits what a host leaves behind.
#if !defined(_WIN32)

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "child_programs.h"

// Passed to posix_spawn so that the child starts with this process's environment.
extern char** environ;

namespace test_support {

// A pid or descriptor of -1 means not started or already closed, and each method checks for that
// before using it.
struct piped_program::handles {
  pid_t pid = -1;
  int input = -1, output = -1, error = -1;
};

namespace {

// A normal exit gives its status; a signal or any other end gives -1, which finish and
// run_on_terminal pass on.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Reads what is there into `text`: false at the end.
bool read_some(int fd, std::string* text) {
  char buffer[512];
  ssize_t n;
  // A read interrupted by a signal is retried; end of file and any other error both count as the
  // end, as EIO does on a terminal's master side.
  while ((n = read(fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  text->append(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace

// The pipes are close-on-exec, so the child keeps only the copies duplicated onto descriptors 0, 1
// and 2. When a pipe cannot be made, nothing is started and pid stays -1.
piped_program::piped_program(std::vector<std::string> argv, const std::string& dir)
    : handles_(std::make_unique<handles>()) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // args[0] is used as a path with no PATH search; a failed spawn sets pid to -1 so that pid()
  // reports it.
  if (posix_spawn(&handles_->pid, args[0], &actions, nullptr, args.data(), environ) != 0) handles_->pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here; while this process held a writing end, reads of output or
  // error would never see the end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  handles_->input = in[1];
  handles_->output = out[0];
  handles_->error = err[0];
}

// A program never finished is killed and waited for, so that neither a running child nor a zombie
// outlives the object.
piped_program::~piped_program() {
  close_input();
  if (handles_->output >= 0) close(handles_->output);
  if (handles_->error >= 0) close(handles_->error);
  if (handles_->pid > 0 && !waited_) {
    kill(handles_->pid, SIGKILL);
    waitpid(handles_->pid, nullptr, 0);
  }
}

int piped_program::pid() const { return handles_->pid; }

void piped_program::close_input() {
  if (handles_->input >= 0) close(handles_->input);
  handles_->input = -1;
}

// Text read earlier stays in the stream's record, so a text already seen returns true at once.
bool piped_program::read_until(bool from_error, const std::string& text) {
  std::string& seen = from_error ? error_text_ : output_text_;
  while (seen.find(text) == std::string::npos) {
    if (!read_some(from_error ? handles_->error : handles_->output, &seen)) return false;
  }
  return true;
}

bool piped_program::interrupt() { return handles_->pid > 0 && kill(handles_->pid, SIGINT) == 0; }

bool piped_program::request_end(bool hang_up) {
  return handles_->pid > 0 && kill(handles_->pid, hang_up ? SIGHUP : SIGTERM) == 0;
}

// Standard error is drained before waiting, so a program blocked writing to a full pipe can still
// end; standard output is not drained.
int piped_program::finish() {
  if (handles_->pid <= 0) return -1;
  while (read_some(handles_->error, &error_text_)) {
  }
  int status = 0;
  while (waitpid(handles_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  return exit_code(status);
}

namespace {

// Collects every child that has ended, without blocking, including orphans inherited as subreaper.
void reap() {
  int status = 0;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
}

}  // namespace

// Orphaned descendants are reparented to this process rather than to init.
orphan_catcher::orphan_catcher() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

orphan_catcher::~orphan_catcher() {
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  reap();
}

std::vector<int> orphan_catcher::still_running(const std::vector<int>& pids) {
  std::vector<int> running;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every 10 ms for up to five seconds; reaping first matters because kill with signal 0
  // still succeeds on a zombie.
  do {
    reap();
    running.clear();
    for (int pid : pids) {
      if (kill(pid, 0) == 0) running.push_back(pid);
    }
    if (running.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  for (int pid : running) kill(pid, SIGKILL);
  reap();
  return running;
}

// The host's id goes unused: what it left is now a child of this process and is found through
// /proc.
std::vector<int> orphan_catcher::left_by(int) {
  // What the ended host left came to this process, the subreaper: whatever runs as a child of
  // this process now.
  const std::string self = std::to_string(getpid());
  auto children = [&self] {
    std::vector<int> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A command name may hold spaces or ')', so the state and parent id are read after the last
      // ')'.
      const size_t name_end = stat.rfind(')');
      if (name_end == std::string::npos) continue;
      std::istringstream fields(stat.substr(name_end + 1));
      std::string state, parent;
      // Zombies have ended and are left out.
      if (fields >> state >> parent && parent == self && state != "Z") found.push_back(std::stoi(name));
    }
    return found;
  };
  reap();
  return still_running(children());
}

int run_on_terminal(const std::vector<std::string>& argv, std::string* screen) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int terminal = -1;
  // The child gets a new pseudo-terminal as its controlling terminal and standard streams;
  // `terminal` is the master side.
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return -1;
  if (pid == 0) {
    execv(args[0], args.data());
    // A failed exec ends the child with 127, which is returned as the exit code.
    _exit(127);
  }
  // The terminal side reads EIO once the program has ended.
  while (read_some(terminal, screen)) {
  }
  close(terminal);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exit_code(status);
}

// Empty: these tests can give a program a terminal.
std::string terminal_unsupported_reason() { return {}; }

}  // namespace test_support

#endif
