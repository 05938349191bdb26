// Finding ffmpeg, ffprobe and sibling programs, starting tool commands with a pipe, and the
// table that ties each open stream to its child until the stream is closed.
#include "media/tools.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "media/media_internal.h"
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

constexpr size_t tool_output_limit = 65536;

struct tool_pipe_entry {
  FILE* stream = nullptr;
  platform::child_id process = 0;
  int capture = -1;        // what a fed tool printed, kept until the stream is closed
  bool forward = false;    // that text belongs on the library's own standard error
};

// The open tool streams, each with the child to wait for when it is closed. It starts with
// 16 entries and grows when a start finds them all taken, so every stream can be closed.
struct tool_pipe_registry {
  std::mutex lock;
  std::vector<tool_pipe_entry> entries;  // guarded by lock
};

// Never destroyed: a job may still close its pipes while the process ends.
tool_pipe_registry& tool_pipe_table() {
  static tool_pipe_registry* table = new tool_pipe_registry{{}, std::vector<tool_pipe_entry>(tool_pipe_table_size)};
  return *table;
}

void tool_pipe_store(const platform::piped_child& child, bool forward) {
  tool_pipe_registry& table = tool_pipe_table();
  std::lock_guard<std::mutex> guard(table.lock);
  const tool_pipe_entry stored{child.stream, child.child, child.capture, forward};
  for (auto& entry : table.entries) {
    if (entry.stream == nullptr) {
      entry = stored;
      return;
    }
  }
  table.entries.push_back(stored);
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

// Starts the command with a pipe and ties the stream to its child.
FILE* tool_start(const std::string& command, bool search_path, bool reading, platform::child_output other,
                 bool forward, const char* log_path = nullptr) {
  std::vector<std::string> argv = platform::command_split(command);
  platform::piped_child child = platform::process_open_pipe(argv, search_path, reading, other, log_path);
  if (child.stream == nullptr) return nullptr;
  tool_pipe_store(child, forward);
  return child.stream;
}

// What a start through the command interpreter did elsewhere: the program is found on the
// search path, and the pipe carries only its standard output (or feeds only its input) while
// its other output goes where the library's own goes. A fed tool's output is held until it
// has ended, so that its closing can be looked at, and then passed on.
FILE* tool_start_searched(const std::string& command, bool reading) {
  return tool_start(command, true, reading,
                    reading ? platform::child_output::library : platform::child_output::capture, true);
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
  // encoder's chatter is held until it ends, then dropped.
  FILE* stream = tool_start(quoted, false, reading,
                            reading ? platform::child_output::pipe : platform::child_output::capture, false);
  return stream != nullptr ? stream : tool_start_searched(quoted, reading);
}

FILE* tool_popen_output(const char* command, const char* log_path) {
  if (command == nullptr) return nullptr;
  std::string line = command;
  bool search_path = true;
  const char* tool = nullptr;
  const char* rest = nullptr;
  if (is_tool_command(command, &tool, &rest)) {
    const char* resolved = tool_resolve_path(tool);
    if (platform::path_exists(resolved)) {
      line = std::string("\"") + resolved + "\"" + rest;
      search_path = false;
    }
  }
  return tool_start(line, search_path, true, platform::child_output::null_device, false, log_path);
}

int tool_pclose_output(FILE* stream, std::string* output) {
  if (output != nullptr) output->clear();
  if (stream == nullptr) return -1;
  tool_pipe_entry entry;
  if (!tool_pipe_take(stream, &entry)) return -1;
  std::fclose(stream);
  const int code = platform::process_wait(entry.process);
  // An encoder's own words go to the ffmpeg log too: they hold the cause of its failure.
  std::string text = platform::capture_take(entry.capture, tool_output_limit, media::ffmpeg_log_path());
  if (entry.forward && !text.empty()) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  if (output != nullptr) *output = std::move(text);
  return code;
}

int tool_pclose(FILE* stream) { return tool_pclose_output(stream, nullptr); }
