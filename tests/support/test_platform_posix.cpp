// The test helpers' POSIX services: spawning, fake scripts, environment, exports.
#if !defined(_WIN32)

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <sstream>

#include "fake_tools.h"
#include "test_platform.h"
#include "test_support.h"

// posix_spawnp is handed this, the current environment, so children see changes made by
// set_environment.
extern char** environ;

namespace test_support::os {
namespace {

// Starts argv with standard input on the null device and standard output (and error, when
// `with_stderr`) into `out_fd`, or on the null device when `out_fd` is -1; waits for it.
int spawn_and_wait(const std::vector<std::string>& argv, int out_fd, bool with_stderr, int read_fd,
                   std::string* out) {
  // posix_spawnp wants a null-terminated array of char pointers; the strings belong to argv, which
  // outlives the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is always the null device, so a child reading it sees end of file at once.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (with_stderr) posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    // The child's copy of the read end is closed; the parent keeps its own and reads from it.
    posix_spawn_file_actions_addclose(&actions, read_fd);
  } else {
    // Without a pipe, standard error stays the caller's own whatever with_stderr says.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end before reading, or read would never return 0 and the loop
  // below would not end.
  if (out_fd >= 0) close(out_fd);
  if (read_fd >= 0) {
    if (rc == 0) {
      char buffer[4096];
      ssize_t n;
      // Reads to end of file or a real error, going round again when a signal interrupts a read.
      while ((n = read(read_fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) out->append(buffer, static_cast<size_t>(n));
      }
    }
    close(read_fd);
  }
  // A failed spawn reports -1 only after the read end has been closed, so neither pipe end stays
  // open.
  if (rc != 0) return -1;
  int status = 0;
  // waitpid is repeated after a signal interruption; any other failure reports -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal reports -1, the same as one that could not start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run_program(const std::vector<std::string>& argv, std::string* out, bool with_stderr) {
  // No pipe is made when output is not wanted, and both descriptors are -1.
  if (out == nullptr) return spawn_and_wait(argv, -1, false, -1, nullptr);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // spawn_and_wait closes both ends, whatever the outcome.
  return spawn_and_wait(argv, fds[1], with_stderr, fds[0], out);
}

std::string find_on_search_path(const std::string& name) {
  const char* env = std::getenv("PATH");
  // With PATH unset, the lookup uses /usr/bin:/bin.
  std::stringstream dirs(env != nullptr ? env : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Empty and relative entries are skipped, so the working directory is never searched.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    // The first folder holding an executable of that name wins.
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

void install_script_program(const std::string& dir, const std::string& name, const std::string& body, bool record) {
  // HERE is set in single quotes, so dir is taken literally as long as it holds no single quote.
  std::string script = "#!/bin/sh\nHERE='" + dir + "'\n";
  if (record) {
    // Recording comes before the body, so even a body that exits at once leaves its run in .calls.
    // The encoder question is recorded too, then answered from .encoders (nothing when that file
    // is missing) with exit 0, never reaching the body.
    script += "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$HERE/" + name + ".calls\"; done\n";
    script += "printf -- '--\\n' >> \"$HERE/" + name + ".calls\"\n";
    script += "if [ \"$*\" = '-hide_banner -encoders' ]; then\n";
    script += "  [ -f \"$HERE/" + name + ".encoders\" ] && cat \"$HERE/" + name + ".encoders\"\n  exit 0\nfi\n";
  }
  script += body;
  script += "\n";
  // The last argument true is what makes the written script executable.
  write_file(dir + "/" + name, script, true);
}

std::string program_file_name(const std::string& name) { return name; }

void make_executable(const std::string& path) { chmod(path.c_str(), 0755); }

void set_environment(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

bool no_children_left() {
  int status = 0;
  // WNOHANG makes this a check, not a wait. Only ECHILD means no child at all; 0 means one still
  // runs, and a pid means an ended one was reaped by this very call.
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

int thread_count() {
  // Linux lists each thread under /proc/self/task a little while after a join has seen it end;
  // from that point its kernel flags (the seventh field after the name) hold PF_EXITING.
  constexpr unsigned long exiting_flag = 0x4;
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/self/task", error);
  if (error) return -1;
  int count = 0;
  for (const auto& task : tasks) {
    const std::string stat = read_file(task.path().string() + "/stat");
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;  // ended while being read
    // Fields are counted from after the last ')', since the name in parentheses may itself hold
    // blanks or ')'.
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    unsigned long flags = 0;
    // After the loop, flags holds the seventh field after the name, parsed as decimal; with fewer
    // fields, the last one read.
    for (int i = 0; i < 7 && fields >> field; ++i) flags = std::strtoul(field.c_str(), nullptr, 10);
    if ((flags & exiting_flag) == 0) ++count;
  }
  return count;
}

char path_list_separator() { return ':'; }

std::string library_file_name(const std::string& base) { return "lib" + base + ".so"; }

// RTLD_NOW resolves every symbol at load, so a missing one fails here; RTLD_LOCAL keeps the
// library's symbols out of later lookups.
void* load_library(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

void unload_library(void* handle) {
  if (handle != nullptr) dlclose(handle);
}

std::string library_error() {
  // dlerror reports the last failure once and then returns null, so a second call gives an empty
  // string.
  const char* reason = dlerror();
  return reason != nullptr ? reason : "";
}

bool library_is_loaded(const std::string& path) {
  // RTLD_NOLOAD finds only a library already loaded; the reference it adds is dropped again by
  // dlclose.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

void* hold_file(const std::string& path) { return std::fopen(path.c_str(), "rb"); }

void release_file(void* held) {
  if (held != nullptr) std::fclose(static_cast<FILE*>(held));
}

void* library_symbol(void* handle, const char* name) { return dlsym(handle, name); }

const char* library_path_variable() { return "LD_LIBRARY_PATH"; }

std::string broken_pipe_signal_state() {
  struct sigaction action {};
  // A null new action only reads the current one.
  sigaction(SIGPIPE, nullptr, &action);
  sigset_t mask;
  // SIG_SETMASK with a null set only reads this thread's mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  sigset_t pending;
  sigpending(&pending);
  std::ostringstream state;
  // Two calls give equal text only when the handler, the blocked bit and the pending bit all
  // match.
  state << "action " << reinterpret_cast<void*>(action.sa_handler) << ", blocked " << sigismember(&mask, SIGPIPE)
        << ", pending " << sigismember(&pending, SIGPIPE);
  return state.str();
}

int process_id() { return static_cast<int>(getpid()); }

const char* null_device() { return "/dev/null"; }

bool is_character_device(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// Root passes write-permission checks on folders, so for it the bits bind nothing.
bool folder_permissions_bind() { return geteuid() != 0; }

const char* temp_folder_variable() { return "TMPDIR"; }

unsigned access_mode(const std::string& path) {
  struct stat st;
  // lstat reads a symbolic link itself, not its target; 07777 keeps the permission, setuid, setgid
  // and sticky bits, and an unreadable path gives 0.
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string interrupt_unsupported_reason() { return {}; }

std::string held_output_command(const std::string& program, size_t bytes, const std::string& go) {
  // dd with iflag=fullblock passes exactly one block of `bytes` even when the pipe delivers it in
  // pieces; the rest waits in the pipe, polled every 10 ms, until go exists, then cat passes it
  // on.
  return "'" + program + "' \"$@\" | { dd bs=" + std::to_string(bytes) + " count=1 iflag=fullblock 2>/dev/null\n" +
         "    while [ ! -e '" + go + "' ]; do sleep 0.01; done; cat; }";
}

std::vector<std::string> awkward_file_names() {
  return {"in put $(touch pwned) `touch pwned2` 'q' \"dq\" ;&|*?\\ \xc3\xa9.mp4", "out \"x\" $HOME.mp4"};
}

std::string awkward_folder_name() { return "a b $HOME `id` it's ; \xc3\xbcn\xc3\xaf"; }

bool make_folder(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }

std::string result_text_of_e9(std::string*) { return "\xEF\xBF\xBD"; }

std::set<std::string> exported_functions(const std::string& path) {
  std::set<std::string> names;
  std::string listing;
  // When nm fails or cannot run, the set stays empty.
  if (run_program({"nm", "-D", "--defined-only", path}, &listing, false) != 0) return names;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    char address[64], type[8], name[512];
    // Only lines with three fields are taken; the widths keep each field inside its buffer.
    if (std::sscanf(line.c_str(), "%63s %7s %511s", address, type, name) == 3) {
      // Text, data and weak symbols; 'A' marks version nodes, not functions.
      if (type[0] != 'A') names.insert(name);
    }
  }
  return names;
}

}  // namespace test_support::os

namespace test_support {

std::string file_size_limit::unsupported_reason() { return {}; }

file_size_limit::file_size_limit(long long bytes) {
  // SIGXFSZ is ignored first, so a write past the limit fails with an error instead of ending the
  // process; the old handler is kept for the destructor.
  previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  previous_soft_ = limit.rlim_cur;
  // Only the soft limit changes; the hard limit stays, so the destructor can raise the soft one
  // back. A failed set aborts, as the test would otherwise run with no limit.
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::abort();
}

file_size_limit::~file_size_limit() {
  rlimit limit{};
  // The hard limit is read again so only the soft one is put back.
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(previous_soft_);
  setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, previous_handler_);
}

}  // namespace test_support

#endif
