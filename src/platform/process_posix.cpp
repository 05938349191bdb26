// POSIX child processes: starts with pipes or a log file, waiting, and the
// replaceable table of the system calls involved.
#if defined(__unix__)

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix_calls.h"

extern char** environ;

namespace platform {
namespace {

constexpr posix_calls the_system_calls() {
  return {&::posix_spawn, &::posix_spawnp, &::pipe2, &::read, &::write, &::waitpid};
}
constinit const posix_calls system_calls = the_system_calls();
constinit posix_calls live_calls = the_system_calls();

// Descriptors 0 to 2 may be free when the host closed its own; a pipe end landing there would
// be taken for a standard handle by the child's dup2, so ours always sit above them.
int lift_descriptor(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return lifted;
}

// Frames cross the library one at a time: while it writes a frame to an encoder it does not
// read the decoder, and the other way round. A pipe that holds a whole frame lets the tool
// on the other side go on meanwhile; the kernel fills the room only as data arrives.
void widen_pipe(int fd) {
  static constexpr int wanted[] = {8 << 20, 1 << 20};
  for (int size : wanted) {
    if (fcntl(fd, F_SETPIPE_SZ, size) >= 0) return;
  }
}

bool make_pipe(int fds[2]) {
  if (live_calls.make_pipe(fds, O_CLOEXEC) != 0) return false;
  fds[0] = lift_descriptor(fds[0]);
  fds[1] = lift_descriptor(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    return false;
  }
  widen_pipe(fds[0]);
  return true;
}

ssize_t read_retrying(int fd, void* buffer, size_t size) {
  ssize_t n;
  do {
    n = live_calls.read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Writes the whole buffer unless the pipe fails. A write into a pipe whose reader has gone
// raises SIGPIPE, which by default ends the host: the signal is blocked for this thread alone
// while writing and a SIGPIPE that the write raised is taken off again, so process-wide
// signal settings never change.
ssize_t write_all_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);

  size_t done = 0;
  int failure = 0;
  while (done < size) {
    ssize_t n = live_calls.write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    if (n == 0) {
      failure = EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (failure == EPIPE && !already_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (failure != 0) {
    errno = failure;
    if (done == 0) return -1;
  }
  return static_cast<ssize_t>(done);
}

// The stream handed to callers is a stdio stream over these functions, so every byte passes
// through the call table and the SIGPIPE guard, also when stdio flushes at fclose.
ssize_t cookie_read(void* cookie, char* buffer, size_t size) {
  return read_retrying(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buffer, size);
}

ssize_t cookie_write(void* cookie, const char* buffer, size_t size) {
  ssize_t n = write_all_without_sigpipe(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buffer, size);
  return n < 0 ? 0 : n;  // stdio takes 0 as the failure of a cookie write
}

int cookie_close(void* cookie) { return close(static_cast<int>(reinterpret_cast<intptr_t>(cookie))); }

FILE* stream_over(int fd, bool reading) {
  cookie_io_functions_t functions{};
  if (reading) {
    functions.read = cookie_read;
  } else {
    functions.write = cookie_write;
  }
  functions.close = cookie_close;
  FILE* stream = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), reading ? "r" : "w", functions);
  // A frame counts as taken only once it is in the pipe, so writes are not held back.
  if (stream != nullptr && !reading) setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

// The argument vector as the spawn calls want it; the strings stay owned by `argv`.
std::vector<char*> c_arguments(const std::vector<std::string>& argv) {
  std::vector<char*> result;
  result.reserve(argv.size() + 1);
  for (const auto& a : argv) result.push_back(const_cast<char*>(a.c_str()));
  result.push_back(nullptr);
  return result;
}

// Descriptor plans for the child's standard handles: a descriptor of ours, the null device,
// or the host's own.
constexpr int use_null_device = -2;
constexpr int use_library = -1;

pid_t start_child(const std::vector<std::string>& argv, bool search_path, int in, int out, int err) {
  if (argv.empty() || argv[0].empty()) return -1;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  bool ok = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP) == 0 &&
            posix_spawnattr_setpgroup(&attributes, 0) == 0;
  const int plans[3] = {in, out, err};
  for (int target = 0; target < 3 && ok; ++target) {
    int plan = plans[target];
    if (plan == use_null_device) {
      ok = posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
    } else if (plan >= 0) {
      ok = posix_spawn_file_actions_adddup2(&actions, plan, target) == 0;
    }
  }
  pid_t pid = -1;
  if (ok) {
    std::vector<char*> args = c_arguments(argv);
    int rc = search_path ? live_calls.spawnp(&pid, args[0], &actions, &attributes, args.data(), environ)
                         : live_calls.spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    if (rc != 0) pid = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

posix_calls& posix_call_table() { return live_calls; }
const posix_calls& posix_system_calls() { return system_calls; }

piped_child process_open_pipe(const std::vector<std::string>& argv, bool search_path, bool reading,
                              child_output other) {
  int fds[2];
  if (!make_pipe(fds)) return {};
  const int ours = reading ? fds[0] : fds[1];
  const int theirs = reading ? fds[1] : fds[0];
  const int other_plan = other == child_output::null_device ? use_null_device : use_library;
  pid_t pid;
  if (reading) {
    pid = start_child(argv, search_path, use_null_device, theirs, other == child_output::pipe ? theirs : other_plan);
  } else {
    pid = start_child(argv, search_path, theirs, other_plan, other_plan);
  }
  close(theirs);
  if (pid <= 0) {
    close(ours);
    return {};
  }
  FILE* stream = stream_over(ours, reading);
  if (stream == nullptr) {
    close(ours);
    process_kill(pid);
    return {};
  }
  return {stream, static_cast<child_id>(pid)};
}

bool process_run(const std::vector<std::string>& argv, bool search_path, const char* log_path, int* exit_code) {
  int log = -1;
  if (log_path != nullptr && log_path[0] != '\0') {
    log = lift_descriptor(open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  }
  const int output_plan = log >= 0 ? log : use_null_device;
  pid_t pid = start_child(argv, search_path, use_null_device, output_plan, output_plan);
  if (log >= 0) close(log);
  if (pid <= 0) return false;
  int code = process_wait(pid);
  if (exit_code != nullptr) *exit_code = code;
  return true;
}

int process_wait(child_id child) {
  if (child <= 0) return 0;
  int status = 0;
  pid_t got;
  do {
    got = live_calls.wait(static_cast<pid_t>(child), &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<pid_t>(child)) return 0;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 0;
}

void process_kill(child_id child) {
  if (child <= 0) return;
  kill(static_cast<pid_t>(child), SIGKILL);
  process_wait(child);
}

std::string absolute_path(const char* path) {
  if (path == nullptr || path[0] == '\0') return {};
  char* real = realpath(path, nullptr);
  if (real == nullptr) return {};
  std::string result = real;
  std::free(real);
  return result;
}

std::string program_search(const char* name) {
  if (name == nullptr || name[0] == '\0') return {};
  if (std::strchr(name, '/') != nullptr) return absolute_path(name);
  const char* path = std::getenv("PATH");
  std::string_view dirs = (path != nullptr) ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate.push_back('/');
    candidate.append(name);
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return absolute_path(candidate.c_str());
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace platform

#endif
