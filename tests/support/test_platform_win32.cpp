// The test helpers' Windows services: starting programs, the compiled fake tool, environment,
// and the export table of a DLL read from its file.
#if defined(_WIN32)

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "fake_tools.h"
#include "test_platform.h"
#include "test_support.h"
#include "win32_command_line.h"

namespace test_support::os {
namespace {

// Any attribute result means the path exists, whether file or folder.
bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

std::string find_on_search_path(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::stringstream dirs(env != nullptr ? env : "");
  std::string dir;
  while (std::getline(dirs, dir, ';')) {
    const bool absolute = dir.size() > 2 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/');
    if (!absolute) continue;
    // name.exe is tried before the bare name in each folder.
    for (const std::string& candidate : {dir + "\\" + name + ".exe", dir + "\\" + name}) {
      if (exists(candidate)) return candidate;
    }
  }
  return {};
}

int run_program(const std::vector<std::string>& argv, std::string* out, bool with_stderr) {
  if (argv.empty()) return -1;
  std::string program = argv[0];
  // A name with no folder part is resolved here, so CreateProcessA gets a full path and does no
  // search of its own.
  if (program.find_first_of("\\/:") == std::string::npos) program = find_on_search_path(program);
  if (program.empty()) {
    std::fprintf(stderr, "test support: %s is not on the search path\n", argv[0].c_str());
    return -1;
  }
  std::vector<std::string> resolved = argv;
  resolved[0] = program;
  // CreateProcessA takes one command line, built from the resolved argv.
  std::string line = win32_command_line(resolved);

  // Handles made with this are inheritable, so the null device and the pipe's write end can be
  // handed to the child.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null_device = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr);
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (out != nullptr) {
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return -1;
    // Only the write end is passed on; the read end stays with the parent.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_device;
  startup.hStdOutput = out != nullptr ? write_end : null_device;
  // Standard error goes into the pipe only with both out and with_stderr; otherwise it goes to the
  // null device.
  startup.hStdError = (out != nullptr && with_stderr) ? write_end : null_device;
  PROCESS_INFORMATION info{};
  // Inheritance is on so the child gets the handles named in startup; CREATE_NO_WINDOW keeps a
  // console program from opening a window. The command line is passed as a writable buffer, which
  // CreateProcessA requires.
  BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                &startup, &info);
  // The error is saved at once, before the CloseHandle calls below can change it.
  const DWORD start_error = started ? 0 : GetLastError();
  CloseHandle(null_device);
  // The parent's write end must be closed before reading, or ReadFile would never see the pipe end
  // once the child exits.
  if (write_end != nullptr) CloseHandle(write_end);
  if (started && read_end != nullptr) {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) out->append(buffer, n);
  }
  if (read_end != nullptr) CloseHandle(read_end);
  if (!started) {
    std::fprintf(stderr, "test support: cannot start %s (error %lu)\n", program.c_str(), start_error);
    return -1;
  }
  // The child is waited for only after its output is read in full, so a child filling the pipe
  // cannot block on a parent that is waiting for it.
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<int>(code);
}

void install_script_program(const std::string& dir, const std::string& name, const std::string& body, bool record) {
  // Windows starts no script: the compiled fake tool runs the body it finds beside itself.
  // It reads <its file name without .exe>.fake.
  const std::string program = program_file_name(name);
  // The same compiled program is copied under each tool's name; FALSE overwrites an earlier copy,
  // and a failed copy aborts.
  if (!CopyFileA(MORVIC_FAKE_TOOL, (dir + "\\" + program).c_str(), FALSE)) std::abort();
  // program always ends in .exe here (program_file_name sees to it), so dropping four characters
  // turns ffmpeg.exe into ffmpeg.
  const std::string base = program.substr(0, program.size() - 4);
  // A first line #record turns recording on in the fake; the body follows as written.
  write_file(dir + "\\" + base + ".fake", (record ? "#record\n" : "") + body + "\n");
}

std::string program_file_name(const std::string& name) {
  // The .exe test ignores case, so FFMPEG.EXE is kept as is; a name of just ".exe" is not long
  // enough and gets another .exe appended.
  const bool has_exe = name.size() > 4 && _stricmp(name.c_str() + name.size() - 4, ".exe") == 0;
  return has_exe ? name : name + ".exe";
}

void make_executable(const std::string&) {}

// An unset is written as an empty value, which _putenv_s takes as removing the variable.
void set_environment(const char* name, const char* value) {
  // The C runtime's copy and the process environment (which children get) change together.
  _putenv_s(name, value != nullptr ? value : "");
}

// When a process was created, as a count of 100-nanosecond ticks; 0 when it cannot be read.
unsigned long long creation_time(HANDLE process) {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(process, &created, &ended, &kernel, &user)) return 0;
  // The two 32-bit halves are joined into one count; for example, high 1 and low 2 give
  // 4294967298.
  return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool no_children_left() {
  // A process names its parent by id only, and ids are used again: one whose parent id is ours
  // but which is older than this process was started by an earlier holder of the id.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  // When no snapshot can be taken, the answer is false, as if a child were left.
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  const DWORD self = GetCurrentProcessId();
  const unsigned long long born = creation_time(GetCurrentProcess());
  bool none = true;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    // Rows whose parent id is not ours are skipped, and so is this process's own row.
    if (entry.th32ParentProcessID != self || entry.th32ProcessID == self) continue;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;  // gone already
    // A zero timeout only polls: WAIT_TIMEOUT means still running. An ended child counts as gone,
    // since Windows has nothing to reap.
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    // A creation time that cannot be read is 0, older than born, so such a process is not counted;
    // an equal time counts as ours.
    if (running && creation_time(process) >= born) none = false;
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return none;
}

int thread_count() {
  // The snapshot lists the threads of every process, so entries are kept by owner id.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = GetCurrentProcessId();
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

char path_list_separator() { return ';'; }

std::string library_file_name(const std::string& base) { return base + ".dll"; }

void* load_library(const std::string& path) {
  // A dependency is looked for in the library's own folder and the default folders, not in the
  // working directory.
  return reinterpret_cast<void*>(
      LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
}

void unload_library(void* handle) {
  if (handle != nullptr) FreeLibrary(static_cast<HMODULE>(handle));
}

// GetLastError must be read right after the failed load, before another call changes it.
std::string library_error() { return "Windows error " + std::to_string(GetLastError()); }

bool library_is_loaded(const std::string& path) {
  char full[MAX_PATH * 4];
  // GetModuleHandleA loads nothing and adds no reference, so it only reports a module already
  // loaded. A result of sizeof full or more is the size needed, meaning the path did not fit.
  DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  return n > 0 && n < sizeof full && GetModuleHandleA(full) != nullptr;
}

void* hold_file(const std::string& path) {
  // Read and write are shared but delete is not, so the file cannot be deleted or renamed while
  // held.
  HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  return held == INVALID_HANDLE_VALUE ? nullptr : held;
}

void release_file(void* held) {
  if (held != nullptr) CloseHandle(static_cast<HANDLE>(held));
}

void* library_symbol(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

const char* library_path_variable() { return "PATH"; }

std::string broken_pipe_signal_state() { return {}; }

int process_id() { return static_cast<int>(GetCurrentProcessId()); }

const char* null_device() { return "NUL"; }

bool is_character_device(const std::string& path) {
  // Access 0 only queries the object, so a device opens without read or write rights.
  HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool device = GetFileType(h) == FILE_TYPE_CHAR;
  CloseHandle(h);
  return device;
}

bool folder_permissions_bind() { return false; }

// GetTempPath reads TMP first.
const char* temp_folder_variable() { return "TMP"; }

unsigned access_mode(const std::string& path) {
  // Private: every entry that grants access names the current user or one of the system's own
  // accounts (LocalSystem, the Administrators group), none a group of other users.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Only the access list is asked for; it lives inside descriptor, which is freed at the end.
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return 0;
  }
  unsigned char user[512];
  DWORD size = 0;
  HANDLE token = nullptr;
  // Private needs both a list and the current user's SID. A null list lets everyone in, so it
  // counts as open.
  bool private_to_user = dacl != nullptr && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                         GetTokenInformation(token, TokenUser, user, sizeof user, &size);
  if (token != nullptr) CloseHandle(token);
  PSID system = nullptr;
  PSID administrators = nullptr;
  // A failed conversion leaves the pointer null, and that account then matches nothing.
  ConvertStringSidToSidA("S-1-5-18", &system);
  ConvertStringSidToSidA("S-1-5-32-544", &administrators);
  // The loop stops at the first entry that fails the test.
  for (DWORD i = 0; private_to_user && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      private_to_user = false;
    } else if (static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      PSID allowed = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
      private_to_user = EqualSid(allowed, reinterpret_cast<TOKEN_USER*>(user)->User.Sid) ||
                        (system != nullptr && EqualSid(allowed, system)) ||
                        (administrators != nullptr && EqualSid(allowed, administrators));
    }
  }
  LocalFree(system);
  LocalFree(administrators);
  LocalFree(descriptor);
  // An unreadable list or token, an unreadable entry, or one allowing any other account gives
  // 0777.
  return private_to_user ? 0700u : 0777u;
}

std::string interrupt_unsupported_reason() {
  return "Ctrl-C reaches a Windows program only through a console it shares, and the tests run without one";
}

// The fake's hold command gets go and program in single quotes, so neither may hold one.
std::string held_output_command(const std::string& program, size_t bytes, const std::string& go) {
  // The compiled fake tool runs no pipeline; it has a command of its own for this.
  return "hold " + std::to_string(bytes) + " '" + go + "' '" + program + "' \"$@\"";
}

std::vector<std::string> awkward_file_names() {
  // No quote, *, ?, | or < > in a Windows file name; % and ^ stand in for what cmd.exe expands.
  // The letter is in the ANSI code page (Windows-1252).
  return {"in put $(touch pwned) `touch pwned2` 'q' %PATH% ^;&!\xe9.mp4", "out %TEMP% $HOME.mp4"};
}

// The letters 0x80-0x9F (euro sign, curly quote, oe) are where the ANSI code page parts from
// Latin-1.
std::string awkward_folder_name() { return "a b $HOME %PATH% `id` it's ; ^&!\xfcn\xef \x80\x92\x9c"; }

// Fails when the folder already exists or its parent does not.
bool make_folder(const std::string& path) { return CreateDirectoryA(path.c_str(), nullptr) != 0; }

std::string result_text_of_e9(std::string* why_not) {
  const UINT page = GetACP();
  // Only code page 1252 has an answer; any other page gives an empty string and, when why_not is
  // given, the reason.
  if (page == 1252) return "\xC3\xA9";
  if (why_not != nullptr) *why_not = "the ANSI code page is " + std::to_string(page) + ", not Windows-1252";
  return {};
}

std::set<std::string> exported_functions(const std::string& path) {
  // The export directory, read from the file itself: the names of the name table.
  std::set<std::string> names;
  const std::string image = read_file(path);
  // at gives a pointer only when size bytes fit inside the file, so u16 and u32 read 0 past the
  // end instead of outside the buffer. Every read below goes through them.
  auto at = [&](size_t offset, size_t size) { return offset + size <= image.size() ? image.data() + offset : nullptr; };
  auto u16 = [&](size_t offset) {
    uint16_t v = 0;
    if (const char* p = at(offset, 2)) std::memcpy(&v, p, 2);
    return v;
  };
  auto u32 = [&](size_t offset) {
    uint32_t v = 0;
    if (const char* p = at(offset, 4)) std::memcpy(&v, p, 4);
    return v;
  };
  // The offset of the PE signature is stored at 0x3c of the file.
  const uint32_t pe = u32(0x3c);
  if (u32(pe) != 0x00004550) return names;  // "PE\0\0"
  // The file header follows the four-byte signature: the section count is at +2 and the optional
  // header's size at +16, and the optional header starts after the header's 20 bytes.
  const size_t file_header = pe + 4;
  const uint16_t sections = u16(file_header + 2);
  const uint16_t optional_size = u16(file_header + 16);
  const size_t optional = file_header + 20;
  // Only 64-bit images are read; any other gives an empty set.
  if (u16(optional) != 0x20b) return names;  // PE32+
  // At 112 into a PE32+ optional header lies the first data-directory entry, the export table's
  // address; 0 means the file exports nothing.
  const uint32_t export_rva = u32(optional + 112);
  const size_t section_table = optional + optional_size;
  // Maps an address to a file position through the section table of 40-byte entries (virtual size
  // at +8, address at +12, raw data at +20); 0 when no section holds it. For example, 0x2010 in a
  // section at 0x2000 with raw data at 0x800 gives 0x810.
  auto file_offset = [&](uint32_t rva) -> size_t {
    for (uint16_t i = 0; i < sections; ++i) {
      const size_t s = section_table + i * 40u;
      const uint32_t virtual_size = u32(s + 8), virtual_address = u32(s + 12), raw = u32(s + 20);
      if (rva >= virtual_address && rva < virtual_address + virtual_size) return rva - virtual_address + raw;
    }
    return 0;
  };
  if (export_rva == 0) return names;
  const size_t directory = file_offset(export_rva);
  // At +24 is the number of names and at +32 the address of the table of name addresses, four
  // bytes each.
  const uint32_t count = u32(directory + 24);
  const size_t name_table = file_offset(u32(directory + 32));
  for (uint32_t i = 0; i < count; ++i) {
    const size_t name = file_offset(u32(name_table + i * 4u));
    // A name offset of 0 or past the end is skipped; c_str guarantees a terminating null, so a
    // name running off the end stops there.
    if (name != 0 && name < image.size()) names.insert(std::string(image.c_str() + name));
  }
  return names;
}

}  // namespace test_support::os

namespace test_support {

std::string file_size_limit::unsupported_reason() {
  return "Windows has no limit on the size of the files a process writes, so a nearly full disk cannot be staged";
}

// The size is ignored: the guard changes nothing here.
file_size_limit::file_size_limit(long long) {}

file_size_limit::~file_size_limit() = default;

}  // namespace test_support

#endif
