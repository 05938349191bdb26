// Fake tool scripts and the guards that tool tests use.
#include "fake_tools.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "test_support.h"

namespace test_support {

void write_fake_tool(const std::string& dir, const std::string& name, const std::string& body) {
  std::string script = "#!/bin/sh\nHERE='" + dir + "'\n";
  script += "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$HERE/" + name + ".calls\"; done\n";
  script += "printf -- '--\\n' >> \"$HERE/" + name + ".calls\"\n";
  script += "if [ \"$*\" = '-hide_banner -encoders' ]; then\n";
  script += "  [ -f \"$HERE/" + name + ".encoders\" ] && cat \"$HERE/" + name + ".encoders\"\n  exit 0\nfi\n";
  script += body;
  script += "\n";
  write_file(dir + "/" + name, script, true);
}

std::vector<std::vector<std::string>> fake_tool_calls(const std::string& dir, const std::string& name) {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(read_file(dir + "/" + name + ".calls"));
  std::vector<std::string> current;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "--") {
      if (!(current.size() == 2 && current[0] == "-hide_banner" && current[1] == "-encoders")) {
        calls.push_back(current);
      }
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return calls;
}

bool fake_tool_asked_encoders(const std::string& dir, const std::string& name) {
  return read_file(dir + "/" + name + ".calls").find("-hide_banner\n-encoders\n--\n") != std::string::npos;
}

working_directory::working_directory(const std::string& dir) {
  previous_ = std::filesystem::current_path().string();
  if (chdir(dir.c_str()) != 0) std::abort();
}

working_directory::~working_directory() {
  if (chdir(previous_.c_str()) != 0) std::abort();
}

environment_variable::environment_variable(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_previous_ = old != nullptr;
  if (had_previous_) previous_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

environment_variable::~environment_variable() {
  if (had_previous_) {
    setenv(name_.c_str(), previous_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

file_size_limit::file_size_limit(long long bytes) {
  previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  previous_soft_ = limit.rlim_cur;
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::abort();
}

file_size_limit::~file_size_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(previous_soft_);
  setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, previous_handler_);
}

bool no_children_left() {
  int status = 0;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace test_support
