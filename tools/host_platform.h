// The few operating-system services the example host needs beyond the library: Ctrl-C
// counting, the requests to end, its own standard error apart from the library's, the
// terminal test, private temporary files, the library's own folder, the program search path,
// and paths read as the library reads them.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace host {

// Counts Ctrl-C from now on instead of letting it end the program.
void count_interrupts();
// Ctrl-C presses counted so far.
int interrupts();

// A request to end the program: a terminate or hang-up signal, or the console closing.
struct end_request {
  int exit_code = 0;      // 0 while none came; else 128 + the signal's number
  const char* cause = "";  // what came, for the user
};
// Catches the requests to end from now on instead of letting them end the program at once:
// the host then quits as at a second Ctrl-C, which lets the library end its children.
void catch_end_requests();
// The first request to end caught so far.
end_request end_requested();

// The host's own lines go to the standard error it was started with; the library and the
// tools it starts write to the process's standard error, which can be sent elsewhere.
//
// Points the process's standard error at the file `path` (appending; created when missing)
// and keeps the one the host was started with for own_errors(). Sanitizer reports go with the
// host's own lines. False, with nothing changed, when either cannot be done.
bool send_standard_error_to(const std::string& path);
// Points the process's standard error back where it was, so that the file is let go.
void restore_standard_error();
// Where the host writes its own lines: its standard error as it was started.
std::FILE* own_errors();
// True when own_errors() is a terminal, where a line can be rewritten in place.
bool error_is_terminal();

// A new empty file that only this user can read, in the temporary directory, named from
// `prefix`; empty when none could be made.
std::string make_private_file(const char* prefix);

// A new empty folder that only this user can enter, in the temporary directory, named from
// `prefix`; empty when none could be made.
std::string make_private_folder(const char* prefix);

// Sets an environment variable for this process and the programs it starts.
void set_environment(const char* name, const char* value);

// The folder of the loaded library (where it looks for its default model); empty when unknown.
std::string library_folder();

// The folders of the program search path (PATH), in its order.
std::vector<std::string> search_path_folders();
// What a search along PATH adds to a program's name: ".exe" on Windows.
extern const char* const program_suffix;
// True when a start of `path` could run it: an executable file.
bool runnable_file(const std::string& path);
// A path as the command line and the library take it (8-bit, in the ANSI code page on
// Windows), for std::filesystem, which would otherwise read its bytes some other way.
std::filesystem::path native_path(const std::string& text);

// Deletes a file of the host's own; false when it is still there. Right after an operation
// returns, another process may hold the file open for a moment (on Windows it cannot be
// deleted meanwhile), so a busy file is tried again for a short while.
bool remove_file(const std::string& path);

}  // namespace host
