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

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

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

// The children started and not yet waited for, so that the unload can end them. A child is
// struck off only once it has ended and before it is reaped, so an id in the table never
// names some later process that reused it. Never destroyed: running work may start or wait
// for a child while the process ends.
struct child_table {
  std::mutex lock;
  std::vector<pid_t> running;  // guarded by lock
  bool closed = false;         // guarded by lock; set by the unload
  // A forked copy of the host that ends must not end the children of the process it came from.
  const pid_t owner = getpid();
};

child_table& children() {
  static child_table* table = new child_table;
  return *table;
}

void forget_child(pid_t pid) {
  child_table& table = children();
  std::lock_guard guard(table.lock);
  auto found = std::find(table.running.begin(), table.running.end(), pid);
  if (found != table.running.end()) table.running.erase(found);
}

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

// A file with no name in the temporary directory, for a child's output that the library reads
// back after the child has ended: nothing another process could open, and gone once closed.
int make_scratch_file() {
  // A file that never has a name where the file system allows it; else one named only for an
  // instant.
  const int unnamed = open(temp_dir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) return lift_descriptor(unnamed);
  std::string pattern = temp_dir() + "morvic_output_XXXXXX";
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  unlink(pattern.c_str());
  return lift_descriptor(fd);
}

// Appends the whole scratch file to the log file.
void copy_to_log(int scratch, const char* log_path) {
  int log = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (log < 0) return;
  char chunk[65536];
  off_t at = 0;
  ssize_t n;
  while ((n = pread(scratch, chunk, sizeof chunk, at)) > 0) {
    at += n;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(log, chunk + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        close(log);
        return;
      }
      done += w;
    }
  }
  close(log);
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
    // Held across the start, so that the unload finds every child that has started.
    child_table& table = children();
    std::lock_guard guard(table.lock);
    if (!table.closed) {
      int rc = search_path ? live_calls.spawnp(&pid, args[0], &actions, &attributes, args.data(), environ)
                           : live_calls.spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
      if (rc != 0) pid = -1;
      if (pid > 0) table.running.push_back(pid);
    }
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The log file opened for appending (created when missing), or -1 when none is named or it
// cannot be opened.
int open_log(const char* log_path) {
  if (log_path == nullptr || log_path[0] == '\0') return -1;
  return lift_descriptor(open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
}

}  // namespace

posix_calls& posix_call_table() { return live_calls; }
const posix_calls& posix_system_calls() { return system_calls; }

piped_child process_open_pipe(const std::vector<std::string>& argv, bool search_path, bool reading,
                              child_output other, const char* log_path) {
  int fds[2];
  if (!make_pipe(fds)) return {};
  const int ours = reading ? fds[0] : fds[1];
  const int theirs = reading ? fds[1] : fds[0];
  const int log = other == child_output::null_device ? open_log(log_path) : -1;
  // A scratch file that cannot be made leaves the output on the null device.
  const int capture = (!reading && other == child_output::capture) ? make_scratch_file() : -1;
  const int other_plan = log >= 0                          ? log
                         : capture >= 0                     ? capture
                         : other == child_output::library ? use_library
                                                            : use_null_device;
  pid_t pid;
  if (reading) {
    pid = start_child(argv, search_path, use_null_device, theirs, other == child_output::pipe ? theirs : other_plan);
  } else {
    pid = start_child(argv, search_path, theirs, other_plan, other_plan);
  }
  close(theirs);
  if (log >= 0) close(log);
  if (pid <= 0) {
    close(ours);
    if (capture >= 0) close(capture);
    return {};
  }
  FILE* stream = stream_over(ours, reading);
  if (stream == nullptr) {
    close(ours);
    if (capture >= 0) close(capture);
    process_kill(pid);
    return {};
  }
  return {stream, static_cast<child_id>(pid), capture};
}

std::string capture_take(int capture, size_t limit, const char* log_path) {
  std::string text;
  if (capture < 0) return text;
  if (log_path != nullptr && log_path[0] != '\0') copy_to_log(capture, log_path);
  struct stat st;
  if (fstat(capture, &st) == 0 && st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    const size_t wanted = size < limit ? size : limit;
    text.resize(wanted);
    size_t got = 0;
    while (got < wanted) {
      ssize_t n = pread(capture, text.data() + got, wanted - got, static_cast<off_t>(size - wanted + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  close(capture);
  return text;
}

bool process_run(const std::vector<std::string>& argv, bool search_path, const char* log_path, int* exit_code) {
  const int log = open_log(log_path);
  const int output_plan = log >= 0 ? log : use_null_device;
  pid_t pid = start_child(argv, search_path, use_null_device, output_plan, output_plan);
  if (log >= 0) close(log);
  if (pid <= 0) return false;
  int code = process_wait(pid);
  if (exit_code != nullptr) *exit_code = code;
  return true;
}

bool process_run_captured(const std::vector<std::string>& argv, bool search_path, const char* log_path,
                          int* exit_code, std::string* output, size_t limit) {
  const int scratch = make_scratch_file();
  if (scratch < 0) {
    if (output != nullptr) output->clear();
    return process_run(argv, search_path, log_path, exit_code);
  }
  pid_t pid = start_child(argv, search_path, use_null_device, scratch, scratch);
  if (pid <= 0) {
    close(scratch);
    return false;
  }
  int code = process_wait(pid);
  if (exit_code != nullptr) *exit_code = code;
  std::string text = capture_take(scratch, limit, log_path);
  if (output != nullptr) *output = std::move(text);
  return true;
}

int process_wait(child_id child) {
  if (child <= 0) return 0;
  // Wait for the end without reaping, strike the child off, then reap it.
  siginfo_t ended;
  while (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  forget_child(static_cast<pid_t>(child));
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

void process_end_all() {
  child_table& table = children();
  std::lock_guard guard(table.lock);
  if (getpid() != table.owner) return;
  table.closed = true;
  for (pid_t pid : table.running) {
    // Each child heads a group of its own; whatever it started goes with it.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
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
