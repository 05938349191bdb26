// Windows child processes: starts with pipes or a log file, waiting, and the replaceable table
// of the calls involved.
#if defined(_WIN32)

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32_calls.h"
#include "platform/win32_unload.h"

namespace platform {
namespace {

constexpr win32_calls the_system_calls() {
  return {&::CreatePipe, &::CreateProcessA, &::WaitForSingleObject, &::GetExitCodeProcess};
}
constinit const win32_calls system_calls = the_system_calls();
constinit win32_calls live_calls = the_system_calls();

// Frames cross the library one at a time: while it writes a frame to an encoder it does not
// read the decoder, and the other way round. A pipe that holds a whole frame lets the tool on
// the other side go on meanwhile.
constexpr DWORD pipe_size = 8 << 20;

// Every start runs from the making of its inheritable handles to their closing under this
// lock, so no other start's child can inherit them; each child also gets the list of exactly
// the handles that are its own, which keeps out inheritable handles the host made itself.
constinit static_lock start_lock;

// A kernel handle keeps its meaning when cut to 32 bits and widened again with its sign (the
// system keeps handle values within that range so that 32-bit and 64-bit processes can share
// them), so a child's process handle fits the child id.
child_id id_of(HANDLE process) {
  return static_cast<child_id>(static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(process)));
}
HANDLE handle_of(child_id child) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(static_cast<std::int32_t>(child)));
}

bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// The start attribute that places a new process in jobs (Windows 10 and later), spelled out
// for headers that lack it.
#if defined(PROC_THREAD_ATTRIBUTE_JOB_LIST)
constexpr DWORD_PTR job_list_attribute = PROC_THREAD_ATTRIBUTE_JOB_LIST;
#else
constexpr DWORD_PTR job_list_attribute = ProcThreadAttributeValue(13, FALSE, TRUE, FALSE);
#endif

// The children started and not yet waited for, so that the unload can end them. A child is
// struck off once it has ended and before its handle is closed, so a handle in the table
// always names that child. Never destroyed: running work may start or wait for a child while
// the process ends.
struct child_table {
  static_lock lock;
  std::vector<HANDLE> running;  // guarded by lock
  bool closed = false;          // guarded by lock; set by the unload
  // Every child is placed in this job, so that what a child starts in turn ends with it at
  // the unload, and with the process when the process ends in any way. Null when the system
  // gave none; the children are then ended one by one only.
  HANDLE job = nullptr;
};

HANDLE make_job() {
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

child_table& children() {
  static child_table* table = [] {
    auto* made = new child_table;
    made->job = make_job();
    return made;
  }();
  return *table;
}

void forget_child(HANDLE process) {
  child_table& table = children();
  std::lock_guard guard(table.lock);
  auto found = std::find(table.running.begin(), table.running.end(), process);
  if (found != table.running.end()) table.running.erase(found);
}

void close_if_open(HANDLE* handle) {
  if (usable(*handle)) CloseHandle(*handle);
  *handle = nullptr;
}

SECURITY_ATTRIBUTES inheritable() { return {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

HANDLE open_null_device() {
  SECURITY_ATTRIBUTES attributes = inheritable();
  return CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                     OPEN_EXISTING, 0, nullptr);
}

// An inheritable copy of one of the library's own standard handles; null when it has none.
HANDLE own_standard_handle(DWORD which) {
  HANDLE own = GetStdHandle(which);
  if (!usable(own)) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// One argument as the C runtime splits a command line: kept bare when it holds no blank or
// quote, otherwise quoted, with a quote and the backslashes before a quote (or before the
// closing quote) escaped.
void append_argument(std::string* line, const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    line->append(argument);
    return;
  }
  line->push_back('"');
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line->append(backslashes * 2 + 1, '\\');
    } else {
      line->append(backslashes, '\\');
    }
    backslashes = 0;
    line->push_back(c);
  }
  line->append(backslashes * 2, '\\');
  line->push_back('"');
}

bool has_directory_part(const char* path) { return std::strpbrk(path, "\\/:") != nullptr; }

// The file that a bare program name names along the PATH folders (".exe" added when the name
// has no extension); empty when there is none. Unlike the system's own search for a start, the
// working directory and the host program's folder are not looked in: a program is run from
// there only when the caller names it so.
std::string search_path_for(const char* name) {
  const DWORD needed = GetEnvironmentVariableA("PATH", nullptr, 0);
  if (needed == 0) return {};
  std::string folders(needed, '\0');
  const DWORD got = GetEnvironmentVariableA("PATH", folders.data(), needed);
  if (got == 0 || got >= needed) return {};
  folders.resize(got);
  std::string found(32768, '\0');
  DWORD n = SearchPathA(folders.c_str(), name, ".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
  if (n == 0 || n >= found.size()) return {};
  found.resize(n);
  return found;
}

// The command line for `argv`. The program's own word is read by the system up to the next
// quote with no escapes, so a program path holding a quote cannot be given: empty result.
// A bare program name is searched along PATH, or without a search names a file in the working
// directory.
std::string command_line(const std::vector<std::string>& argv, bool search_path) {
  std::string program = argv[0];
  if (program.find('"') != std::string::npos) return {};
  if (!has_directory_part(program.c_str())) program = search_path ? search_path_for(program.c_str()) : ".\\" + program;
  if (program.empty()) return {};
  std::string line = "\"";
  line.append(program).append("\"");
  for (size_t i = 1; i < argv.size(); ++i) {
    line.push_back(' ');
    append_argument(&line, argv[i]);
  }
  return line;
}

// The child's standard handles, each inheritable, and the ones this start opened for it.
struct child_handles {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

// Starts the child with exactly these standard handles as the only ones it inherits, in a
// process group of its own and without a console window. Returns its process handle, or null.
HANDLE start_child(const std::vector<std::string>& argv, bool search_path, const child_handles& handles) {
  if (argv.empty() || argv[0].empty()) return nullptr;
  std::string line = command_line(argv, search_path);
  if (line.empty()) return nullptr;

  HANDLE list[3];
  DWORD listed = 0;
  for (HANDLE h : {handles.input, handles.output, handles.error}) {
    if (!usable(h)) continue;
    bool seen = false;
    for (DWORD i = 0; i < listed; ++i) seen = seen || list[i] == h;
    if (!seen) list[listed++] = h;
  }

  child_table& table = children();
  // The job is handed to the system with the start, so the child is in it from the moment it
  // exists: a thread ended between the start and any later step of its own (as every other
  // thread is when the host returns from main) cannot leave a child outside the job.
  HANDLE job_list[1] = {table.job};
  SIZE_T attribute_size = 0;
  InitializeProcThreadAttributeList(nullptr, 2, 0, &attribute_size);
  std::vector<unsigned char> attribute_storage(attribute_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
  bool have_list = attribute_size > 0 && InitializeProcThreadAttributeList(attributes, 2, 0, &attribute_size);
  if (have_list && listed > 0 &&
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, listed * sizeof(HANDLE),
                                 nullptr, nullptr)) {
    DeleteProcThreadAttributeList(attributes);
    have_list = false;
  }
  const bool born_in_job = have_list && table.job != nullptr &&
                           UpdateProcThreadAttribute(attributes, 0, job_list_attribute, job_list, sizeof job_list,
                                                     nullptr, nullptr);

  STARTUPINFOEXA startup{};
  startup.StartupInfo.cb = have_list ? sizeof startup : sizeof startup.StartupInfo;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles.input;
  startup.StartupInfo.hStdOutput = handles.output;
  startup.StartupInfo.hStdError = handles.error;
  if (have_list) startup.lpAttributeList = attributes;

  DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
  if (have_list) flags |= EXTENDED_STARTUPINFO_PRESENT;
  // A system that takes no job with the start: the child waits, suspended, until it is in the
  // job, so that nothing it starts escapes the job.
  if (!born_in_job) flags |= CREATE_SUSPENDED;
  PROCESS_INFORMATION information{};
  BOOL started = FALSE;
  {
    // Held across the start, so that the unload finds every child that has started.
    std::lock_guard guard(table.lock);
    if (!table.closed) {
      started = live_calls.create_process(nullptr, line.data(), nullptr, nullptr, listed > 0 ? TRUE : FALSE, flags,
                                          nullptr, nullptr, &startup.StartupInfo, &information);
    }
    if (started) {
      if (!born_in_job && table.job != nullptr) AssignProcessToJobObject(table.job, information.hProcess);
      table.running.push_back(information.hProcess);
    }
  }
  if (have_list) DeleteProcThreadAttributeList(attributes);
  if (!started) return nullptr;
  if (!born_in_job) ResumeThread(information.hThread);
  CloseHandle(information.hThread);
  return information.hProcess;
}

// The library's end of a pipe as a binary C stream; the handle is the stream's from then on,
// also when no stream could be made (it is then closed).
FILE* stream_over(HANDLE end, bool reading) {
  int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(end), reading ? (_O_RDONLY | _O_BINARY) : (_O_WRONLY | _O_BINARY));
  if (fd < 0) {
    CloseHandle(end);
    return nullptr;
  }
  FILE* stream = _fdopen(fd, reading ? "rb" : "wb");
  if (stream == nullptr) {
    _close(fd);
    return nullptr;
  }
  // A frame counts as taken only once it is in the pipe, so writes are not held back.
  if (!reading) setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

// The log file opened for appending (created when missing), inheritable; null when none is
// named or it cannot be opened. Appending only: what the file holds is never overwritten, and
// several runs may append to one file at once.
HANDLE open_log(const char* log_path) {
  if (log_path == nullptr || log_path[0] == '\0') return nullptr;
  SECURITY_ATTRIBUTES attributes = inheritable();
  HANDLE log = CreateFileA(log_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  return usable(log) ? log : nullptr;
}

// A child's output that the library reads back once the child has ended. It comes through a
// pipe that a thread of its own drains as the child writes, so that the child never waits on
// a full pipe and no file ever stands for it in a folder. Never destroyed, like the table of
// children: running work may take a capture while the process ends.
struct output_capture {
  HANDLE pipe = nullptr;    // our end, read by the thread
  HANDLE thread = nullptr;  // null when none could be started: the output is then dropped
  std::string text;         // everything the child wrote; whole once the thread has ended
};

struct capture_table {
  static_lock lock;
  std::vector<std::pair<int, output_capture*>> open;  // guarded by lock
  int next = 0;                                         // guarded by lock
};

capture_table& captures() {
  static capture_table* table = new capture_table;
  return *table;
}

DWORD WINAPI drain_capture(void* parameter) {
  auto* capture = static_cast<output_capture*>(parameter);
  char chunk[4096];
  DWORD n = 0;
  while (ReadFile(capture->pipe, chunk, sizeof chunk, &n, nullptr) && n > 0) capture->text.append(chunk, n);
  return 0;
}

// A pipe for a child's output: the child's end (inheritable) in `theirs`, ours drained from
// now on. Null when no pipe could be made.
output_capture* capture_open(HANDLE* theirs) {
  SECURITY_ATTRIBUTES attributes = inheritable();
  HANDLE read_end = nullptr;
  if (!CreatePipe(&read_end, theirs, &attributes, 0)) return nullptr;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  auto* capture = new output_capture;
  capture->pipe = read_end;
  return capture;
}

// Starts the draining once the child holds its end and ours is the only other: the thread sees
// the end of the pipe when the child (and whatever inherited the end from it) has ended.
int capture_start(output_capture* capture) {
  capture->thread = CreateThread(nullptr, 0, drain_capture, capture, 0, nullptr);
  capture_table& table = captures();
  std::lock_guard guard(table.lock);
  const int id = table.next++;
  if (table.next < 0) table.next = 0;
  table.open.emplace_back(id, capture);
  return id;
}

void capture_discard(output_capture* capture) {
  close_if_open(&capture->pipe);
  delete capture;
}

// Appends `text` to the log file.
void append_to_log(const std::string& text, const char* log_path) {
  HANDLE log = CreateFileA(log_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!usable(log)) return;
  for (size_t done = 0; done < text.size();) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(log, text.data() + done, want, &written, nullptr) || written == 0) break;
    done += written;
  }
  CloseHandle(log);
}

}  // namespace

win32_calls& win32_call_table() { return live_calls; }
const win32_calls& win32_system_calls() { return system_calls; }

piped_child process_open_pipe(const std::vector<std::string>& argv, bool search_path, bool reading,
                              child_output other, const char* log_path) {
  HANDLE ours = nullptr;
  HANDLE process = nullptr;
  HANDLE capture_end = nullptr;
  output_capture* capture = nullptr;
  {
    std::lock_guard guard(start_lock);
    // A capture whose pipe cannot be made leaves the output on the null device.
    if (!reading && other == child_output::capture) capture = capture_open(&capture_end);
    SECURITY_ATTRIBUTES attributes = inheritable();
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!live_calls.create_pipe(&read_end, &write_end, &attributes, pipe_size)) {
      close_if_open(&capture_end);
      if (capture != nullptr) capture_discard(capture);
      return {};
    }
    ours = reading ? read_end : write_end;
    HANDLE theirs = reading ? write_end : read_end;
    SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);

    // No child reads the host's standard input: it gets the null device.
    HANDLE null_device = open_null_device();
    HANDLE own_output = nullptr;
    HANDLE own_error = nullptr;
    if (other == child_output::library) {
      own_output = own_standard_handle(STD_OUTPUT_HANDLE);
      own_error = own_standard_handle(STD_ERROR_HANDLE);
    }
    HANDLE log = other == child_output::null_device ? open_log(log_path) : nullptr;
    auto other_output = [&](HANDLE own) {
      if (other == child_output::pipe) return theirs;
      if (other == child_output::library && usable(own)) return own;
      if (log != nullptr) return log;
      if (capture_end != nullptr) return capture_end;
      return null_device;
    };
    child_handles handles;
    if (reading) {
      handles = {null_device, theirs, other_output(own_error)};
    } else {
      handles = {theirs, other_output(own_output), other_output(own_error)};
    }
    process = start_child(argv, search_path, handles);
    close_if_open(&theirs);
    close_if_open(&null_device);
    close_if_open(&own_output);
    close_if_open(&own_error);
    close_if_open(&log);
    close_if_open(&capture_end);
    if (process == nullptr) {
      CloseHandle(ours);
      if (capture != nullptr) capture_discard(capture);
      return {};
    }
  }
  const int capture_id = capture != nullptr ? capture_start(capture) : -1;
  FILE* stream = stream_over(ours, reading);
  if (stream == nullptr) {
    process_kill(id_of(process));
    capture_take(capture_id, 0);
    return {};
  }
  return {stream, id_of(process), capture_id};
}

std::string capture_take(int capture, size_t limit, const char* log_path) {
  std::string text;
  if (capture < 0) return text;
  output_capture* taken = nullptr;
  {
    capture_table& table = captures();
    std::lock_guard guard(table.lock);
    for (auto it = table.open.begin(); it != table.open.end(); ++it) {
      if (it->first == capture) {
        taken = it->second;
        table.open.erase(it);
        break;
      }
    }
  }
  if (taken == nullptr) return text;
  if (taken->thread != nullptr) {
    WaitForSingleObject(taken->thread, INFINITE);
    CloseHandle(taken->thread);
  }
  if (log_path != nullptr && log_path[0] != '\0' && !taken->text.empty()) append_to_log(taken->text, log_path);
  const size_t wanted = std::min(taken->text.size(), limit);
  text.assign(taken->text, taken->text.size() - wanted, wanted);
  capture_discard(taken);
  return text;
}

bool process_run(const std::vector<std::string>& argv, bool search_path, const char* log_path, int* exit_code) {
  HANDLE process = nullptr;
  {
    std::lock_guard guard(start_lock);
    HANDLE null_device = open_null_device();
    HANDLE log = open_log(log_path);
    HANDLE output = log != nullptr ? log : null_device;
    process = start_child(argv, search_path, {null_device, output, output});
    close_if_open(&log);
    close_if_open(&null_device);
  }
  if (process == nullptr) return false;
  int code = process_wait(id_of(process));
  if (exit_code != nullptr) *exit_code = code;
  return true;
}

bool process_run_captured(const std::vector<std::string>& argv, bool search_path, const char* log_path,
                          int* exit_code, std::string* output, size_t limit) {
  HANDLE process = nullptr;
  output_capture* capture = nullptr;
  {
    std::lock_guard guard(start_lock);
    HANDLE capture_end = nullptr;
    capture = capture_open(&capture_end);
    if (capture == nullptr) {
      if (output != nullptr) output->clear();
    } else {
      HANDLE null_device = open_null_device();
      process = start_child(argv, search_path, {null_device, capture_end, capture_end});
      close_if_open(&capture_end);
      close_if_open(&null_device);
      if (process == nullptr) {
        capture_discard(capture);
        return false;
      }
    }
  }
  if (capture == nullptr) return process_run(argv, search_path, log_path, exit_code);
  const int capture_id = capture_start(capture);
  int code = process_wait(id_of(process));
  if (exit_code != nullptr) *exit_code = code;
  std::string text = capture_take(capture_id, limit, log_path);
  if (output != nullptr) *output = std::move(text);
  return true;
}

int process_wait(child_id child) {
  if (child == 0) return 0;
  HANDLE process = handle_of(child);
  DWORD code = 0;
  if (live_calls.wait(process, INFINITE) != WAIT_OBJECT_0 || !live_calls.exit_code(process, &code)) code = 0;
  forget_child(process);
  CloseHandle(process);
  return static_cast<int>(code);
}

void process_kill(child_id child) {
  if (child == 0) return;
  TerminateProcess(handle_of(child), 1);
  process_wait(child);
}

// Whether the job still holds a process that runs; false when it cannot be asked.
bool job_has_running_process(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr)) {
    return false;
  }
  return accounting.ActiveProcesses > 0;
}

void process_end_all() {
  child_table& table = children();
  unload_guard guard(table.lock);
  table.closed = true;
  // Each child is ended by its own handle first, and the job is left only what the children
  // started in turn. Ending a whole job while one of its processes is still starting a process
  // of its own (a console host, say) can bring down wine's server, and with it every program
  // of the prefix; the same happens when the job's last handle closes with this process, so
  // the children are waited for, and the job for a moment, before anything is left to it.
  for (HANDLE process : table.running) TerminateProcess(process, 1);
  for (size_t first = 0; first < table.running.size(); first += MAXIMUM_WAIT_OBJECTS) {
    const size_t count = std::min<size_t>(MAXIMUM_WAIT_OBJECTS, table.running.size() - first);
    WaitForMultipleObjects(static_cast<DWORD>(count), table.running.data() + first, TRUE, 2000);
  }
  if (table.job == nullptr) return;
  for (int i = 0; i < 25 && job_has_running_process(table.job); ++i) Sleep(20);
  if (job_has_running_process(table.job)) TerminateJobObject(table.job, 1);
}

std::string absolute_path(const char* path) {
  if (path == nullptr || path[0] == '\0' || !path_exists(path)) return {};
  std::string result(32768, '\0');
  DWORD n = GetFullPathNameA(path, static_cast<DWORD>(result.size()), result.data(), nullptr);
  if (n == 0 || n >= result.size()) return {};
  result.resize(n);
  return result;
}

std::string program_search(const char* name) {
  if (name == nullptr || name[0] == '\0') return {};
  if (has_directory_part(name)) return absolute_path(name);
  const std::string found = search_path_for(name);
  return found.empty() ? std::string() : absolute_path(found.c_str());
}

}  // namespace platform

#endif
