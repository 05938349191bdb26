// Stabilization: the sibling stabilizer program when it delivers, else ffmpeg's deshake
// pass, else a plain re-encode.
#include <cstdio>
#include <string>

#include "core/status.h"
#include "core/message.h"
#include "media/tools.h"
#include "media/video_io.h"
#include "pipeline/operations.h"
#include "platform/platform.h"

namespace {

constexpr const char* stabilizer_program = "quorvane-corvinet.exe";
constexpr const char* stabilizer_command = "stabilize";
constexpr const char* empty_options = "{}";
constexpr const char* operation_options = "{\"strength\":5}";
// An output this small or smaller is taken for a failed run, whatever the exit status.
constexpr long long least_refused_output_bytes = 1000;
constexpr const char* deshake_filters = "deshake,unsharp=5:5:0.5:3:3:0.3";
constexpr const char* video_encoder = "libx264";
constexpr const char* invalid_arguments = "Invalid arguments to dlopen_stabilize_run";
constexpr uint64_t message_capacity = 512;

// Runs the sibling program when one is found beside the library or in the working
// directory (never along the search path); true when its output can be taken.
bool run_stabilizer_program(const char* input_path, const char* output_path, const char* options_text) {
  const std::string program = tool_resolve_path(stabilizer_program);
  if (!platform::path_exists(program.c_str())) return false;
  // No shell: each argument reaches the program exactly as given. Its output goes to the
  // null device.
  int status = -1;
  const bool ran = platform::process_run(
      {program, stabilizer_command, input_path, output_path, options_text != nullptr ? options_text : empty_options},
      false, nullptr, &status);
  video_io_probe_forget(output_path);
  if (!ran || status != 0) return false;
  std::FILE* output = std::fopen(output_path, "rb");
  if (output == nullptr) return false;
  std::fclose(output);
  return platform::file_size(output_path) > least_refused_output_bytes;
}

}  // namespace

int32_t dlopen_stabilize_run(const char* input_path, const char* output_path, const char* options_text,
                             const char* quality, char* message, uint64_t message_size) {
  if (input_path == nullptr || output_path == nullptr) {
    message_write(message, message_size, invalid_arguments);
    return -1;
  }
  if (run_stabilizer_program(input_path, output_path, options_text)) return 0;
  if (video_io_filter_pass(input_path, output_path, deshake_filters, nullptr, video_encoder, quality, message,
                           message_size) == 0) {
    return 0;
  }
  return video_io_filter_pass(input_path, output_path, nullptr, nullptr, video_encoder, quality, message,
                              message_size);
}

int32_t op_stabilize(const char* input_path, const char* output_path, const pipeline_options* options) {
  if (refuse_output_path(input_path, output_path)) return -1;
  char message[message_capacity] = {};
  if (dlopen_stabilize_run(input_path, output_path, operation_options, options->quality, message,
                           message_capacity) == 0) {
    return 0;
  }
  status_set_error(message);
  return -1;
}
