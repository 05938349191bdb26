// What the test helpers need from the operating system, one file per platform behind it.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace test_support::os {

// Runs a program (no shell) with standard input on the null device. A name without a folder is
// looked for along the search path only, never in the working directory. Standard output
// (and standard error when `with_stderr`) is collected into `out`, or goes to the null device
// when `out` is null. Returns the exit status, -1 when the program could not run.
int run_program(const std::vector<std::string>& argv, std::string* out, bool with_stderr);

// The program that a search-path lookup of `name` finds, skipping relative folders (so never
// a fake in the working directory); empty when there is none.
std::string find_on_search_path(const std::string& name);

// Installs `dir`/`name` as a program that runs `body`, written in the small part of the shell
// language the fake tools use (see fake_tools.h), with $HERE standing for `dir`. With `record`,
// each run first appends its arguments to `dir`/`name`.calls and answers the encoder-list
// question from `dir`/`name`.encoders.
void install_script_program(const std::string& dir, const std::string& name, const std::string& body, bool record);

// The file name a program installed as `name` has on disk.
std::string program_file_name(const std::string& name);

// Makes a file executable (where the file system knows the difference).
void make_executable(const std::string& path);

// Sets (or with null, unsets) an environment variable for this process and its children.
void set_environment(const char* name, const char* value);

// True when the process has no child left, running or unreaped.
bool no_children_left();

// The names that the shared library at `path` exports as functions.
std::set<std::string> exported_functions(const std::string& path);

}  // namespace test_support::os
