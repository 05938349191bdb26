// Finding ffmpeg, ffprobe and sibling programs, starting tool commands with a pipe, and the
// table that ties each open stream to its child until the stream is closed.
#include "media/tools.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

constexpr size_t tool_path_capacity = 512;
constexpr size_t tool_path_ring_size = 8;
constexpr size_t tool_pipe_table_size = 16;

struct tool_path_ring {
  char paths[tool_path_ring_size][tool_path_capacity];
  size_t next = 0;
};

thread_local tool_path_ring path_ring;

struct tool_pipe_entry {
  FILE* stream = nullptr;
  platform::child_id process = 0;
};

// The open tool streams, each with the child to wait for when it is closed. It starts with
// 16 entries and grows when a start finds them all taken, so every stream can be closed.
struct tool_pipe_registry {
  std::mutex lock;
  std::vector<tool_pipe_entry> entries;  // guarded by lock
};

tool_pipe_registry& tool_pipe_table() {
  static tool_pipe_registry table{{}, std::vector<tool_pipe_entry>(tool_pipe_table_size)};
  return table;
}

void tool_pipe_store(FILE* stream, platform::child_id process) {
  tool_pipe_registry& table = tool_pipe_table();
  std::lock_guard<std::mutex> guard(table.lock);
  for (auto& entry : table.entries) {
    if (entry.stream == nullptr) {
      entry = {stream, process};
      return;
    }
  }
  table.entries.push_back({stream, process});
}

bool tool_pipe_take(FILE* stream, tool_pipe_entry* taken) {
  tool_pipe_registry& table = tool_pipe_table();
  std::lock_guard<std::mutex> guard(table.lock);
  for (auto& entry : table.entries) {
    if (entry.stream == stream) {
      *taken = entry;
      entry = {};
      return true;
    }
  }
  return false;
}

// The directory of the library (or of the host program when the library was loaded under
// another name); empty when unknown or when its path would not fit a path buffer.
std::string module_directory() {
  std::string module = platform::module_path(platform::library_file_name());
  if (module.empty() || module.size() >= tool_path_capacity) return {};
  size_t slash = module.find_last_of(platform::path_separators);
  if (slash == std::string::npos) return {};
  return module.substr(0, slash);
}

// A command of the form "<tool> ..." for one of the two tools the library knows by name.
bool is_tool_command(const char* command, const char** tool, const char** rest) {
  static const char* const known[] = {"ffmpeg", "ffprobe"};
  for (const char* name : known) {
    size_t length = std::strlen(name);
    if (std::strncmp(command, name, length) == 0 && command[length] == ' ') {
      *tool = name;
      *rest = command + length;
      return true;
    }
  }
  return false;
}

// What a start through the command interpreter did elsewhere: the program is found on the
// search path, and the pipe carries only its standard output (or feeds only its input) while
// its other output goes where the library's own goes.
FILE* tool_start_searched(const std::string& command, bool reading) {
  std::vector<std::string> argv = platform::command_split(command);
  platform::piped_child child =
      platform::process_open_pipe(argv, true, reading, platform::child_output::library);
  if (child.stream == nullptr) return nullptr;
  tool_pipe_store(child.stream, child.child);
  return child.stream;
}

}  // namespace

const char* tool_resolve_path(const char* name) {
  char* result = path_ring.paths[path_ring.next];
  path_ring.next = (path_ring.next + 1) % tool_path_ring_size;
  if (name == nullptr) name = "";

  const std::string directory = module_directory();
  if (!directory.empty()) {
    std::snprintf(result, tool_path_capacity, "%s/%s.exe", directory.c_str(), name);
    if (platform::path_exists(result)) return result;
    std::snprintf(result, tool_path_capacity, "%s/%s", directory.c_str(), name);
    if (platform::path_exists(result)) return result;
  }
  std::snprintf(result, tool_path_capacity, "./%s.exe", name);
  if (platform::path_exists(result)) return result;
  std::snprintf(result, tool_path_capacity, "./%s", name);
  if (platform::path_exists(result)) return result;
  std::snprintf(result, tool_path_capacity, "%s", name);
  return result;
}

FILE* tool_popen(const char* command, const char* mode) {
  if (command == nullptr || mode == nullptr) return nullptr;
  const char direction = mode[0] == 'R' ? 'r' : mode[0] == 'W' ? 'w' : mode[0];
  if (direction != 'r' && direction != 'w') return nullptr;
  const bool reading = direction == 'r';

  const char* tool = nullptr;
  const char* rest = nullptr;
  if (!is_tool_command(command, &tool, &rest)) return tool_start_searched(command, reading);
  const char* resolved = tool_resolve_path(tool);
  if (!platform::path_exists(resolved)) return tool_start_searched(command, reading);

  std::string quoted;
  quoted.reserve(std::strlen(resolved) + std::strlen(rest) + 2);
  quoted.append("\"").append(resolved).append("\"").append(rest);
  const bool plain_mode = (mode[1] == '\0');
  if (!plain_mode) return tool_start_searched(quoted, reading);

  // A direct start: a reader gets the tool's output and its errors in one stream, and an
  // encoder's chatter goes to the null device.
  std::vector<std::string> argv = platform::command_split(quoted);
  platform::piped_child child = platform::process_open_pipe(
      argv, false, reading, reading ? platform::child_output::pipe : platform::child_output::null_device);
  if (child.stream == nullptr) return tool_start_searched(quoted, reading);
  tool_pipe_store(child.stream, child.child);
  return child.stream;
}

int tool_pclose(FILE* stream) {
  if (stream == nullptr) return -1;
  tool_pipe_entry entry;
  if (!tool_pipe_take(stream, &entry)) return -1;
  std::fclose(stream);
  return platform::process_wait(entry.process);
}
