// How paths and finished outputs meet ffmpeg and ffprobe: every path as a local file, and the
// checks that tell a finished output from one that ffmpeg only claims to have written.
#include <cstring>
#include <string>

#include "media/media_internal.h"
#include "platform/platform.h"

namespace {

// The characters that ffmpeg reads as a protocol name when a colon follows them.
constexpr char protocol_characters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
constexpr char nested_protocol[] = "subfile,";

// What ffmpeg prints when it could not write the end of a file. Its exit code stays 0 then.
constexpr const char* unfinished_signs[] = {"Error writing trailer", "No space left on device"};

}  // namespace

namespace media {

std::string local_path(const char* path) {
  if (path == nullptr) return {};
  const size_t name_length = std::strspn(path, protocol_characters);
  const bool drive = platform::drive_letter_paths && name_length == 1 && path[1] == ':';
  if ((path[name_length] == ':' && !drive) || std::strncmp(path, nested_protocol, sizeof nested_protocol - 1) == 0) {
    return std::string("file:") + path;
  }
  if (path[0] == '-') return std::string("./") + path;
  return path;
}

bool output_complete(const char* output_path, const std::string& tool_output) {
  // A device or a pipe as the output has no size to look at.
  const platform::file_stamp written = platform::file_stamp_of(output_path);
  if (!written.exists || (written.regular && written.size <= 0)) return false;
  for (const char* sign : unfinished_signs) {
    if (tool_output.find(sign) != std::string::npos) return false;
  }
  return true;
}

void output_discard(const char* output_path, const platform::file_stamp& before, const char* source_path) {
  video_io_probe_forget(output_path);
  const platform::file_stamp now = platform::file_stamp_of(output_path);
  if (!now.regular || now == before) return;
  // Never the file the step read, whatever the caller let through.
  if (source_path != nullptr && platform::same_file(output_path, source_path)) return;
  platform::remove_file(output_path);
}

}  // namespace media
