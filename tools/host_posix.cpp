// POSIX services of the example host.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "host_platform.h"
#include "morvic.h"

// Present only in a program built with a sanitizer: where its reports are written.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace host {
namespace {

// The standard error the host was started with, once the process's own was sent elsewhere.
std::FILE* own_stream = nullptr;

volatile sig_atomic_t interrupt_count = 0;

void on_interrupt(int) { interrupt_count = interrupt_count + 1; }

// The first request to end; later ones change nothing.
volatile sig_atomic_t end_signal = 0;

void on_end_request(int number) {
  if (end_signal == 0) end_signal = number;
}

void catch_signal(int number, void (*handler)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(number, &action, nullptr);
}

}  // namespace

void catch_end_requests() {
  catch_signal(SIGTERM, on_end_request);
  catch_signal(SIGHUP, on_end_request);
}

end_request end_requested() {
  const int number = end_signal;
  if (number == 0) return {};
  return {128 + number, number == SIGTERM ? "SIGTERM" : "SIGHUP"};
}

void count_interrupts() { catch_signal(SIGINT, on_interrupt); }

int interrupts() { return interrupt_count; }

bool send_standard_error_to(const std::string& path) {
  if (own_stream != nullptr) return true;
  std::fflush(stderr);
  const int file = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (file < 0) return false;
  // Above the standard three, and never handed to a child.
  const int own = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  std::FILE* stream = own >= 0 ? fdopen(own, "w") : nullptr;
  if (stream == nullptr || dup2(file, STDERR_FILENO) < 0) {
    if (stream != nullptr) {
      std::fclose(stream);
    } else if (own >= 0) {
      close(own);
    }
    close(file);
    return false;
  }
  close(file);
  // Written at once, as standard error is.
  setvbuf(stream, nullptr, _IONBF, 0);
  own_stream = stream;
  // A sanitizer's report is the developer's, not ffmpeg's: it goes where the host's lines go.
  if (__sanitizer_set_report_fd != nullptr) {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(own)));
  }
  return true;
}

void restore_standard_error() {
  if (own_stream == nullptr) return;
  std::fflush(stderr);
  dup2(fileno(own_stream), STDERR_FILENO);
}

std::FILE* own_errors() { return own_stream != nullptr ? own_stream : stderr; }

bool error_is_terminal() { return isatty(fileno(own_errors())) != 0; }

std::string make_private_file(const char* prefix) {
  const char* dir = getenv("TMPDIR");
  std::string path = (dir != nullptr && dir[0] != '\0') ? dir : "/tmp";
  if (path.back() != '/') path.push_back('/');
  path += prefix;
  path += "XXXXXX";
  // mkstemp creates the file with mode 0600 and never opens an existing name.
  int fd = mkstemp(path.data());
  if (fd < 0) return {};
  close(fd);
  return path;
}

std::string make_private_folder(const char* prefix) {
  const char* dir = getenv("TMPDIR");
  std::string path = (dir != nullptr && dir[0] != '\0') ? dir : "/tmp";
  if (path.back() != '/') path.push_back('/');
  path += prefix;
  path += "XXXXXX";
  // mkdtemp creates the folder with mode 0700 under a name no other file has.
  if (mkdtemp(path.data()) == nullptr) return {};
  return path;
}

void set_environment(const char* name, const char* value) { setenv(name, value, 1); }

std::string library_folder() {
  // Looked up by name rather than taken as &morvic_version: in a program built without
  // position-independent code, a library function's address is a stub inside the program.
  void* function = dlsym(RTLD_DEFAULT, "morvic_version");
  Dl_info info;
  if (function == nullptr || dladdr(function, &info) == 0 || info.dli_fname == nullptr) return {};
  char* real = realpath(info.dli_fname, nullptr);
  if (real == nullptr) return {};
  std::string path = real;
  free(real);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

const char* const program_suffix = "";

std::vector<std::string> search_path_folders() {
  std::vector<std::string> folders;
  const char* path = getenv("PATH");
  if (path == nullptr) return folders;
  std::string list = path;
  size_t start = 0;
  while (true) {
    const size_t colon = list.find(':', start);
    std::string folder = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry stands for the working directory.
    folders.push_back(folder.empty() ? "." : folder);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return folders;
}

bool runnable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::filesystem::path native_path(const std::string& text) { return std::filesystem::path(text); }

bool remove_file(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace host
