// Fake tool scripts and the guards that tool tests use.
#include "fake_tools.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "test_platform.h"
#include "test_support.h"

namespace test_support {

// Recording is always on here, so each run leaves its arguments in name.calls for fake_tool_calls
// and fake_tool_asked_encoders to read.
void write_fake_tool(const std::string& dir, const std::string& name, const std::string& body) {
  os::install_script_program(dir, name, body, true);
}

std::vector<std::vector<std::string>> fake_tool_calls(const std::string& dir, const std::string& name) {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(read_file(dir + "/" + name + ".calls"));
  std::vector<std::string> current;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "--") {
      // Only runs whose whole argument list is exactly -hide_banner -encoders are dropped; those
      // two with anything more are kept. A run with no closing "--" yet is never pushed.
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
  // Searches the raw record for those two arguments followed by a run's closing "--" line.
  return read_file(dir + "/" + name + ".calls").find("-hide_banner\n-encoders\n--\n") != std::string::npos;
}

working_directory::working_directory(const std::string& dir) {
  // The old folder is saved before the change, so the destructor can return to it.
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir);
}

working_directory::~working_directory() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  // A destructor cannot throw, so a failed restore ends the process rather than leaving later code
  // in another folder.
  if (ec) std::abort();
}

environment_variable::environment_variable(const char* name, const char* value) : name_(name) {
  // getenv's pointer may not survive the change below, so the old value is copied into previous_
  // first; had_previous_ tells an unset variable from an empty one.
  const char* old = std::getenv(name);
  had_previous_ = old != nullptr;
  if (had_previous_) previous_ = old;
  os::set_environment(name, value);
}

environment_variable::~environment_variable() {
  os::set_environment(name_.c_str(), had_previous_ ? previous_.c_str() : nullptr);
}

namespace {

std::string with_system_path(const std::string& folder) {
  const char* path = std::getenv("PATH");
  // The folder comes first so its fakes are found first; with PATH unset the result is the folder
  // and a lone separator.
  return folder + os::path_list_separator() + (path != nullptr ? path : "");
}

}  // namespace

// folder_ is declared before path_, so it exists before PATH names it, and PATH is restored before
// folder_ is destroyed.
tools_on_path::tools_on_path() : path_("PATH", with_system_path(folder_.path()).c_str()) {}

bool no_children_left() { return os::no_children_left(); }

}  // namespace test_support
