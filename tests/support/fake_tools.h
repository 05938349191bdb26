// Fake ffmpeg and ffprobe scripts that record how they were started, and guards for the
// process-wide settings (working directory, environment) that tool tests change.
#pragma once

#include <string>
#include <vector>

#include "test_support.h"

namespace test_support {

// Installs a fake tool `dir`/`name` that appends each run's arguments to `dir`/`name`.calls
// (one per line, then a line "--"), answers "-hide_banner -encoders" with the text of
// `dir`/`name`.encoders (when present), and otherwise runs `body`, a few lines of shell. Inside
// `body`, $HERE is `dir`. On POSIX the tool is a shell script; on Windows it is a compiled
// program (`name`.exe) that understands the lines the tests write: cat, head -c, echo,
// printf, exit, kill -9 $$, exec, running a program, [ -f ] &&, case and a for loop.
void write_fake_tool(const std::string& dir, const std::string& name, const std::string& body);

// Every recorded run of a fake tool, arguments in order; encoder-list questions left out.
std::vector<std::vector<std::string>> fake_tool_calls(const std::string& dir, const std::string& name);

// True when a fake tool was asked for its encoder list.
bool fake_tool_asked_encoders(const std::string& dir, const std::string& name);

// Changes the working directory for the guard's lifetime.
class working_directory {
 public:
  explicit working_directory(const std::string& dir);
  ~working_directory();
  working_directory(const working_directory&) = delete;
  working_directory& operator=(const working_directory&) = delete;

 private:
  std::string previous_;
};

// Sets (or with null, unsets) an environment variable for the guard's lifetime.
class environment_variable {
 public:
  environment_variable(const char* name, const char* value);
  ~environment_variable();
  environment_variable(const environment_variable&) = delete;
  environment_variable& operator=(const environment_variable&) = delete;

 private:
  std::string name_;
  std::string previous_;
  bool had_previous_;
};

// Limits the size of any file this process and its children write, as a nearly full disk
// would: writes beyond it fail (the signal that would end the writer is ignored). For the
// guard's lifetime. Where the platform has no such limit, the guard does nothing and
// unsupported_reason says why.
class file_size_limit {
 public:
  static std::string unsupported_reason();
  explicit file_size_limit(long long bytes);
  ~file_size_limit();
  file_size_limit(const file_size_limit&) = delete;
  file_size_limit& operator=(const file_size_limit&) = delete;

 private:
  unsigned long long previous_soft_ = 0;
  void (*previous_handler_)(int) = nullptr;
};

// A folder of fake tools put in front of the search path for the guard's lifetime.
class tools_on_path {
 public:
  tools_on_path();
  tools_on_path(const tools_on_path&) = delete;
  tools_on_path& operator=(const tools_on_path&) = delete;
  void add(const std::string& name, const std::string& body) const { write_fake_tool(folder_.path(), name, body); }

 private:
  temp_folder folder_;
  environment_variable path_;
};

// True when the process has no child left, running or unreaped.
bool no_children_left();

}  // namespace test_support
