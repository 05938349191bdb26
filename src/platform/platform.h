// The operating system services the library uses: module path, file tests, temporary
// directory, null device, dynamic loading, and child processes with pipes.
// Every other file reaches the operating system through this header only.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>
#if !defined(_WIN32)
#include <mutex>
#endif

namespace platform {

// Path separator used when the library forms paths.
inline constexpr char path_separator = '/';

// Every character that separates a path's parts where the library reads paths: Windows
// accepts the backslash and the slash alike.
#if defined(_WIN32)
inline constexpr char path_separators[] = "\\/";
#else
inline constexpr char path_separators[] = "/";
#endif

// True where a path may begin with a drive letter and a colon ("C:\\clips\\in.mp4"), which
// programs of the platform (ffmpeg among them) read as a local path, never as a protocol.
#if defined(_WIN32)
inline constexpr bool drive_letter_paths = true;
#else
inline constexpr bool drive_letter_paths = false;
#endif

// A lock for process-wide state. It is ready before any code runs (constinit), so two threads
// that take it first at the same moment are safe. It works with std::lock_guard and
// std::unique_lock. (mingw's std::mutex cannot be constant-initialised.)
class static_lock {
 public:
  constexpr static_lock() noexcept = default;
  static_lock(const static_lock&) = delete;
  static_lock& operator=(const static_lock&) = delete;
#if defined(_WIN32)
  void lock() noexcept;
  void unlock() noexcept;
  bool try_lock() noexcept;

 private:
  struct slim_lock {
    void* state = nullptr;  // a Windows slim reader/writer lock; all zero when released
  } lock_;
#else
  void lock() { mutex_.lock(); }
  void unlock() noexcept { mutex_.unlock(); }
  bool try_lock() noexcept { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
#endif
};

// Full path of the loaded module whose file name is `module_file_name`; when no loaded
// object bears that name, the path of the host executable. Empty when neither is known.
std::string module_path(const char* module_file_name);

// File name of the library itself on this platform.
const char* library_file_name();

// True when anything (file, directory, other) exists at `path`.
bool path_exists(const char* path);

// True when `path` names an existing folder.
bool folder_exists(const char* path);

// The temporary directory, ending in a separator ("$TMPDIR/" or "/tmp/"; on Windows the folder
// that GetTempPath names).
std::string temp_dir();

// The null device.
const char* null_device();

// Current process id.
int process_id();

// Deletes a file; true on success.
bool remove_file(const char* path);

// Size of a file in bytes, or -1 when it cannot be read.
long long file_size(const char* path);

// True when both paths name one file: the same text, or one existing file reached by two
// names (links, "./" forms) as the file system identifies it.
bool same_file(const char* a, const char* b);

// True when the folder that would hold `file_path` exists and new files may be made in it.
bool folder_writable(const char* file_path);

// What stands at a path at one moment, to tell afterwards whether a child wrote there.
struct file_stamp {
  bool exists = false;
  bool regular = false;  // a plain file, not a device, pipe or folder
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size = 0;
  long long modified_ns = 0;
  bool operator==(const file_stamp&) const = default;
};
file_stamp file_stamp_of(const char* path);

// A text in the system's 8-bit encoding for paths and messages (a path as the library got
// it, an error text holding one) as UTF-8. Bytes that form no UTF-8 may remain: the JSON
// writer replaces them.
std::string native_text_to_utf8(std::string_view text);

// Dynamic loading. Handles are opaque; null on failure. On Windows a bare name is looked for
// beside the program and in the system folders only, never in the working directory.
void* library_open(const char* path);
void* library_symbol(void* handle, const char* name);
void library_close(void* handle);

// Keeps this library loaded until the process ends: a later FreeLibrary or dlclose by the host
// leaves it mapped. Its own threads (job workers, the upscaler's thread pool, output drains)
// may then still be running its code, which must not vanish under them.
void library_pin();

// ---- Private working directories ------------------------------------------------------

// Makes a new directory that only this user can enter (mode 0700, or on Windows an access list
// for the user alone), named from `prefix`
// plus a unique suffix, inside `parent` (which ends in a separator). Returns its path
// ending in a separator, or an empty text when it could not be made.
std::string make_private_dir(const std::string& parent, const std::string& prefix);

// Removes an empty directory; true on success. A private directory removed here is no longer
// tracked.
bool remove_dir(const char* path);

// ---- Child processes and pipes ----------------------------------------------------------
// Programs start directly from an argument list, never through a shell, each heading a
// process group of its own so that an interrupt at the host's terminal does not reach it.
// No child ever reads the host's standard input: it gets the null device instead.

// Splits a command text into arguments at blanks (space, tab) outside double quotes and
// removes the double quotes; nothing else is interpreted or expanded. "" gives an empty
// argument.
std::vector<std::string> command_split(std::string_view command);

// Identifies a started child until it has been waited for; 0 is no child.
using child_id = long;

// Where a piped child's other output goes: into the same pipe (read pipes only), to the null
// device, or to the library's own standard output and error.
// `capture` (write pipes only) keeps that output in a nameless scratch file that the library
// reads back once the child has ended.
enum class child_output { pipe, null_device, library, capture };

struct piped_child {
  FILE* stream = nullptr;  // binary; reads the child's output or feeds its input
  child_id child = 0;
  int capture = -1;  // the kept output of child_output::capture; -1 when there is none
};

// The last `limit` bytes of a child's kept output (all of it when shorter), which is then
// released; the whole of it is first appended to `log_path` when that names a file that opens.
// Nothing for -1. On Windows the output comes through a pipe that a thread drains, and this
// waits for the end of it.
std::string capture_take(int capture, size_t limit, const char* log_path = nullptr);

// Starts argv[0] (searched along PATH when `search_path` is set and it names no folder; never
// looked for in the working directory unless named so) with a
// pipe. Reading: the pipe carries the child's standard output, and its standard error as
// `other` says. Writing: the pipe feeds the child's standard input, and its standard output
// and error go as `other` says. With `other` the null device and `log_path` naming a file that
// can be opened, that output is appended to the file (created when missing) instead. Writes
// into a child that has gone fail with EPIPE; they never raise SIGPIPE in the host. On failure
// nothing is left behind and the result is empty.
piped_child process_open_pipe(const std::vector<std::string>& argv, bool search_path, bool reading,
                              child_output other, const char* log_path = nullptr);

// Runs argv[0] to its end with its standard input on the null device and its standard output
// and error appended to `log_path` (created when missing), or on the null device when
// `log_path` is null, empty or cannot be opened. False when the child could not be started;
// otherwise true with its exit code in `exit_code`.
bool process_run(const std::vector<std::string>& argv, bool search_path, const char* log_path,
                 int* exit_code);
// The same, and the child's output is also handed back: its last `limit` bytes in `output`.
// The log file, when one opens, still receives all of it.
bool process_run_captured(const std::vector<std::string>& argv, bool search_path, const char* log_path,
                          int* exit_code, std::string* output, size_t limit);

// Waits for a child without a time limit and returns its exit code; a child ended by a
// signal gives 128 + the signal number, one ended by process_kill on Windows 1. 0 when the code
// cannot be read.
int process_wait(child_id child);

// Ends a child at once and waits for it.
void process_kill(child_id child);

// ---- The library's unload ------------------------------------------------------------------
// Children and private directories are tracked from their start (or making) until they are
// waited for (or removed), so that a host that ends while work runs leaves neither behind.

// Ends every child started here and not yet waited for, with every process in the group it
// heads, without waiting for them. From then on no child starts: a start fails as when the
// program cannot be run. Threads waiting for an ended child see it end (killed by a signal).
// In a forked copy of the process that started them it does nothing. On Windows every child
// runs in a job of the library's, and the job's processes (what the children started too)
// end with it, here or when the process ends in any way.
void process_end_all();

// Removes every directory made by make_private_dir and not yet removed by remove_dir, with the
// files in it. From then on make_private_dir makes none and gives an empty text. In a forked
// copy of the process that made them it does nothing.
void private_dirs_remove_all();

// True when the library's other threads may still be running while its unload step runs:
// always on POSIX, where that step runs inside exit. On Windows the step runs when the library
// is detached; when that is because the process ends, the system has already ended every
// other thread (possibly inside a lock), so there is no work left to wait for or to cancel.
bool other_threads_run_at_unload();

// The absolute, resolved form of an existing path; empty when it cannot be resolved.
std::string absolute_path(const char* path);

// The absolute path of the program that a PATH search for `name` would run; empty when none.
std::string program_search(const char* name);

}  // namespace platform
