// The few operating-system services the example host needs beyond the library: Ctrl-C
// counting, the terminal test, a private temporary file, the library's own folder, and paths
// read as the library reads them.
#pragma once

#include <filesystem>
#include <string>

namespace host {

// Counts Ctrl-C from now on instead of letting it end the program.
void count_interrupts();
// Ctrl-C presses counted so far.
int interrupts();

// True when standard error is a terminal, where a line can be rewritten in place.
bool error_is_terminal();

// A new empty file that only this user can read, in the temporary directory, named from
// `prefix`; empty when none could be made.
std::string make_private_file(const char* prefix);

// Sets an environment variable for this process and the programs it starts.
void set_environment(const char* name, const char* value);

// The folder of the loaded library (where it looks for its default model); empty when unknown.
std::string library_folder();

// A path as the command line and the library take it (8-bit, in the ANSI code page on
// Windows), for std::filesystem, which would otherwise read its bytes some other way.
std::filesystem::path native_path(const std::string& text);

// Deletes a file of the host's own; false when it is still there. Right after an operation
// returns, another process may hold the file open for a moment (on Windows it cannot be
// deleted meanwhile), so a busy file is tried again for a short while.
bool remove_file(const std::string& path);

}  // namespace host
