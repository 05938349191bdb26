// The operating system services the library uses: module path, file tests, temporary
// directory, null device, dynamic loading, and child processes with pipes.
// Every other file reaches the operating system through this header only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// Path separator used when the library forms paths.
inline constexpr char path_separator = '/';

// Full path of the loaded module whose file name is `module_file_name`; when no loaded
// object bears that name, the path of the host executable. Empty when neither is known.
std::string module_path(const char* module_file_name);

// File name of the library itself on this platform.
const char* library_file_name();

// True when anything (file, directory, other) exists at `path`.
bool path_exists(const char* path);

// The temporary directory, ending in a separator ("$TMPDIR/" or "/tmp/").
std::string temp_dir();

// The null device.
const char* null_device();

// Current process id.
int process_id();

// Deletes a file; true on success.
bool remove_file(const char* path);

// Size of a file in bytes, or -1 when it cannot be read.
long long file_size(const char* path);

// Dynamic loading. Handles are opaque; null on failure.
void* library_open(const char* path);
void* library_symbol(void* handle, const char* name);
void library_close(void* handle);

// ---- Private working directories ------------------------------------------------------

// Makes a new directory that only this user can enter (mode 0700), named from `prefix`
// plus a unique suffix, inside `parent` (which ends in a separator). Returns its path
// ending in a separator, or an empty text when it could not be made.
std::string make_private_dir(const std::string& parent, const std::string& prefix);

// Removes an empty directory; true on success.
bool remove_dir(const char* path);

}  // namespace platform

// ---- Running a program to its end -------------------------------------------------------
namespace platform {

// Runs the program at argv[0] (a path; the program search path is never consulted) with
// the arguments exactly as given, its standard input, output and error on the null device,
// and waits for it without a time limit. Returns its exit status, 128 + the signal number
// when a signal ended it, or -1 when it could not be started.
int run_program(const std::vector<std::string>& argv);

}  // namespace platform
