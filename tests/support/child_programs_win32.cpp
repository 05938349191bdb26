// The Windows forms of the watched programs: pipes on the standard handles, and processes
// found by id. A console's Ctrl-C and a terminal of a program's own are out of the tests' reach.
#if defined(_WIN32)

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <thread>

#include "child_programs.h"
#include "win32_command_line.h"

namespace test_support {

struct piped_program::handles {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE input = nullptr, output = nullptr, error = nullptr;
};

namespace {

void close_handle(HANDLE* h) {
  if (*h != nullptr) CloseHandle(*h);
  *h = nullptr;
}

// A pipe whose end `child_end` (0 read, 1 write) is inheritable and the other is not.
bool make_pipe(HANDLE ends[2], int child_end) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&ends[0], &ends[1], &inheritable, 0)) return false;
  SetHandleInformation(ends[1 - child_end], HANDLE_FLAG_INHERIT, 0);
  return true;
}

// Reads what is there into `text`, as a test reads text: the C runtime writes a program's
// lines with CR LF. False at the end.
bool read_some(HANDLE h, std::string* text) {
  char buffer[512];
  DWORD n = 0;
  if (h == nullptr || !ReadFile(h, buffer, sizeof buffer, &n, nullptr) || n == 0) return false;
  text->append(buffer, n);
  for (size_t at = text->find("\r\n"); at != std::string::npos; at = text->find("\r\n", at)) text->erase(at, 1);
  return true;
}

}  // namespace

piped_program::piped_program(std::vector<std::string> argv, const std::string& dir)
    : handles_(std::make_unique<handles>()) {
  HANDLE in[2], out[2], err[2];
  if (argv.empty() || !make_pipe(in, 0)) return;
  if (!make_pipe(out, 1)) return;
  if (!make_pipe(err, 1)) return;
  std::string line = win32_command_line(argv);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in[0];
  startup.hStdOutput = out[1];
  startup.hStdError = err[1];
  PROCESS_INFORMATION info{};
  if (CreateProcessA(argv[0].c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, dir.c_str(),
                     &startup, &info)) {
    CloseHandle(info.hThread);
    handles_->process = info.hProcess;
    handles_->pid = info.dwProcessId;
  }
  CloseHandle(in[0]);
  CloseHandle(out[1]);
  CloseHandle(err[1]);
  handles_->input = in[1];
  handles_->output = out[0];
  handles_->error = err[0];
}

piped_program::~piped_program() {
  close_input();
  close_handle(&handles_->output);
  close_handle(&handles_->error);
  if (handles_->process != nullptr) {
    if (!waited_) {
      TerminateProcess(handles_->process, 137);
      WaitForSingleObject(handles_->process, INFINITE);
    }
    CloseHandle(handles_->process);
  }
}

int piped_program::pid() const { return static_cast<int>(handles_->pid); }

void piped_program::close_input() { close_handle(&handles_->input); }

bool piped_program::read_until(bool from_error, const std::string& text) {
  std::string& seen = from_error ? error_text_ : output_text_;
  while (seen.find(text) == std::string::npos) {
    if (!read_some(from_error ? handles_->error : handles_->output, &seen)) return false;
  }
  return true;
}

bool piped_program::interrupt() { return false; }

bool piped_program::request_end(bool) { return false; }

int piped_program::finish() {
  if (handles_->process == nullptr) return -1;
  // Reads until the program has ended and its pipe holds nothing more, not until the pipe's
  // end: under wine a service process that the program started may hold the other end on.
  for (;;) {
    const bool ended = WaitForSingleObject(handles_->process, 0) == WAIT_OBJECT_0;
    DWORD waiting = 0;
    if (handles_->error == nullptr || !PeekNamedPipe(handles_->error, nullptr, 0, nullptr, &waiting, nullptr)) break;
    if (waiting > 0) {
      if (!read_some(handles_->error, &error_text_)) break;
    } else if (ended) {
      break;
    } else {
      Sleep(10);
    }
  }
  WaitForSingleObject(handles_->process, INFINITE);
  waited_ = true;
  DWORD code = 0;
  if (!GetExitCodeProcess(handles_->process, &code)) return -1;
  return static_cast<int>(code);
}

orphan_catcher::orphan_catcher() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  made_ = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}
orphan_catcher::~orphan_catcher() = default;

std::vector<int> orphan_catcher::still_running(const std::vector<int>& pids) {
  // A Windows process keeps running after its parent ends; a handle opened on it by id tells
  // whether it still runs.
  std::vector<int> running;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    running.clear();
    for (int pid : pids) {
      HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
      if (process == nullptr) continue;
      if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) running.push_back(pid);
      CloseHandle(process);
    }
    if (running.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  for (int pid : running) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) continue;
    TerminateProcess(process, 137);
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
  }
  return running;
}

std::vector<int> orphan_catcher::left_by(int host_pid) {
  // A process names its parent by id even after the parent has ended; ids are used again, so
  // only processes made after this catcher count.
  std::vector<int> found;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (entry.th32ParentProcessID != static_cast<DWORD>(host_pid)) continue;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    FILETIME created, ended, kernel, user;
    const bool ours = GetProcessTimes(process, &created, &ended, &kernel, &user) &&
                      ((static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime) >= made_;
    if (ours) found.push_back(static_cast<int>(entry.th32ProcessID));
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return still_running(found);
}

int run_on_terminal(const std::vector<std::string>&, std::string*) { return -1; }

std::string terminal_unsupported_reason() {
  return "a Windows program gets a terminal of its own only through a pseudo console, which the tests do not set up";
}

}  // namespace test_support

#endif
