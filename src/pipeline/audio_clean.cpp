// Audio cleaning: one ffmpeg pass of noise reduction and band limits; the video is copied.
#include "core/message.h"
#include "core/status.h"
#include "media/video_io.h"
#include "pipeline/operations.h"

namespace {

constexpr const char* audio_filters = "afftdn=nr=18:nf=-25:tn=1,highpass=f=60,lowpass=f=16000";
constexpr const char* copy_video = "copy";
constexpr const char* operation_options = "{}";
constexpr const char* invalid_arguments = "Invalid arguments to dlopen_audio_clean_run";
constexpr uint64_t message_capacity = 512;

}  // namespace

// The options text is part of the runner's shape and not read.
int32_t dlopen_audio_clean_run(const char* input_path, const char* output_path, const char* /*options_text*/,
                               const char* quality, char* message, uint64_t message_size) {
  if (input_path == nullptr || output_path == nullptr) {
    message_write(message, message_size, invalid_arguments);
    return -1;
  }
  return video_io_filter_pass(input_path, output_path, nullptr, audio_filters, copy_video, quality, message,
                              message_size);
}

int32_t op_audio_clean(const char* input_path, const char* output_path, const pipeline_options* options) {
  if (refuse_output_path(input_path, output_path)) return -1;
  char message[message_capacity] = {};
  if (dlopen_audio_clean_run(input_path, output_path, operation_options, options->quality, message,
                             message_capacity) == 0) {
    return 0;
  }
  status_set_error(message);
  return -1;
}
