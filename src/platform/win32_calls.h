// The Windows calls that make pipes, start children and wait for them, gathered in one table
// so that tests can make any of them fail. Only the Windows process code and its tests use
// this. Reads and writes go through the C runtime's streams over the pipe handles.
#pragma once

#include <windows.h>

namespace platform {

struct win32_calls {
  BOOL(WINAPI* create_pipe)(HANDLE* read_end, HANDLE* write_end, SECURITY_ATTRIBUTES* attributes, DWORD size);
  BOOL(WINAPI* create_process)(const char* application, char* command_line, SECURITY_ATTRIBUTES* process_attributes,
                               SECURITY_ATTRIBUTES* thread_attributes, BOOL inherit_handles, DWORD flags,
                               void* environment, const char* directory, STARTUPINFOA* startup,
                               PROCESS_INFORMATION* information);
  DWORD(WINAPI* wait)(HANDLE handle, DWORD milliseconds);
  BOOL(WINAPI* exit_code)(HANDLE process, DWORD* code);
};

// The live table. Swap entries only while no other thread starts or talks to a child.
win32_calls& win32_call_table();
// The table as the system provides it, for restoring.
const win32_calls& win32_system_calls();

}  // namespace platform
