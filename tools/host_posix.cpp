// POSIX services of the example host.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host_platform.h"
#include "morvic.h"

namespace host {
namespace {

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

bool error_is_terminal() { return isatty(STDERR_FILENO) != 0; }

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
