// What the test helpers need from the operating system, one file per platform behind it.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace test_support::os {

// Runs a program (no shell) with standard input on the null device. A name without a folder is
// looked for along the search path only, never in the working directory. Standard output
// (and standard error when `with_stderr`) is collected into `out` (line ends as "\n"), or goes
// to the null device when `out` is null. Returns the exit status, -1 when the program could not run.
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

// How many threads this process has that have not yet reached the system's end of a thread
// (a thread still running its own exit counts); -1 when that cannot be read.
int thread_count();

// The character between the folders of the PATH variable.
char path_list_separator();

// The file name of a shared library called `base` on this platform ("libbase.so", "base.dll").
std::string library_file_name(const std::string& base);

// Loads a shared library from a path (null on failure, with the reason in library_error),
// unloads it, and tells whether a library of that path is loaded at all.
void* load_library(const std::string& path);
void unload_library(void* handle);
std::string library_error();
bool library_is_loaded(const std::string& path);
// Opens a file for reading, as another program looking into it would, until release_file; on
// Windows the file cannot be deleted meanwhile. Null when it does not open.
void* hold_file(const std::string& path);
void release_file(void* held);

// A function of a loaded library by name; null when it has none.
void* library_symbol(void* handle, const char* name);
// The environment variable whose folders a program's shared libraries are looked for in
// before the usual places ("PATH" on Windows, "LD_LIBRARY_PATH" on Linux).
const char* library_path_variable();

// How this process treats the signal of a broken pipe (its action, whether this thread blocks
// it, whether one is pending), as a text to compare before and after; empty where a broken pipe
// raises no signal.
std::string broken_pipe_signal_state();

// This process's id.
int process_id();

// True when taking the write permission off a folder (std::filesystem::permissions) keeps this
// process from making files in it: not for root, and not on Windows, where those bits only set
// the read-only attribute, which a folder's contents ignore.
bool folder_permissions_bind();

// The null device's name, and whether a path names a character device.
const char* null_device();
bool is_character_device(const std::string& path);

// The environment variable that names the temporary folder.
const char* temp_folder_variable();

// A folder's access as POSIX permission bits: on Windows 0700 when its access list lets in only
// the current user and the system's own accounts, else 0777.
unsigned access_mode(const std::string& path);

// Why this platform's tests cannot interrupt a program; empty when they can.
std::string interrupt_unsupported_reason();

// A line for a fake tool's body: runs `program` with the tool's own arguments, passes on the
// first `bytes` bytes of its output, holds the rest back until the file `go` exists, then
// passes that on too.
std::string held_output_command(const std::string& program, size_t bytes, const std::string& go);

// Two file names full of what a shell or a command line would act on (blanks, quotes, $, `,
// ;, &, a backslash, a non-ASCII letter), as far as the platform's file names allow: an input
// name and an output name.
std::vector<std::string> awkward_file_names();

// A folder name full of the same, and of letters beyond ASCII (UTF-8 on POSIX, the ANSI code
// page on Windows); and making such a folder (its parent exists) the way the library sees
// names, through the platform's 8-bit calls.
std::string awkward_folder_name();
bool make_folder(const std::string& path);

// How a job's result writes the byte 0xE9 of a file name (é in Latin-1 and in Windows-1252):
// U+FFFD on POSIX, where a name is bytes and this one forms no UTF-8; on Windows, where 8-bit
// names are in the ANSI code page, é in UTF-8 when that page is Windows-1252. Empty under any
// other code page, with the reason in `why_not`.
std::string result_text_of_e9(std::string* why_not);

// The names that the shared library at `path` exports as functions.
std::set<std::string> exported_functions(const std::string& path);

}  // namespace test_support::os
