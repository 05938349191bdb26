// The system calls that start, feed, read and wait for children, gathered in one table so
// that tests can make any of them fail. Only the POSIX process code and its tests use this.
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace platform {

struct posix_calls {
  int (*spawn)(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
               const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);
  int (*spawnp)(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);
  int (*make_pipe)(int fds[2], int flags);
  ssize_t (*read)(int fd, void* buffer, size_t size);
  ssize_t (*write)(int fd, const void* buffer, size_t size);
  pid_t (*wait)(pid_t pid, int* status, int options);
};

// The live table. Swap entries only while no other thread starts or talks to a child.
posix_calls& posix_call_table();
// The table as the system provides it, for restoring.
const posix_calls& posix_system_calls();

}  // namespace platform
