// Audio cleaning: one ffmpeg pass of noise reduction and band limits; the video is copied.
#include <string>

#include "core/message.h"
#include "core/status.h"
#include "media/video_io.h"
#include "pipeline/operations.h"

namespace {

constexpr const char* noise_filter = "afftdn=nr=18:nf=-25:tn=1";
constexpr int32_t highpass_hz = 60;
constexpr int32_t lowpass_hz = 16000;
constexpr const char* copy_video = "copy";
constexpr const char* operation_options = "{}";
constexpr const char* invalid_arguments = "Invalid arguments to dlopen_audio_clean_run";
constexpr uint64_t message_capacity = 512;

// The chain for a sound of `sample_rate` samples a second (0 when not known). A sound holds
// nothing at or above half its rate, so a band limit there would take nothing away, and some
// ffmpeg builds refuse it outright: such a limit is left out, and what lies below it passes
// as it does through the whole chain at higher rates. Lowering the limit instead would cut
// into the band that a low-rate recording (speech, a voice memo) does hold.
std::string audio_chain(int32_t sample_rate) {
  const auto below_half = [sample_rate](int32_t hz) { return sample_rate <= 0 || int64_t{hz} * 2 < sample_rate; };
  std::string chain = noise_filter;
  if (below_half(highpass_hz)) chain += ",highpass=f=" + std::to_string(highpass_hz);
  if (below_half(lowpass_hz)) chain += ",lowpass=f=" + std::to_string(lowpass_hz);
  return chain;
}

// The sample rate of the input's first sound, 0 when the probe does not give it.
int32_t sample_rate_of(const char* input_path) {
  probe_info info{};
  char ignored[256];
  if (video_io_probe(input_path, &info, ignored, sizeof ignored) != 0) return 0;
  return info.audio_sample_rate;
}

}  // namespace

// The options text is part of the runner's shape and not read.
int32_t dlopen_audio_clean_run(const char* input_path, const char* output_path, const char* /*options_text*/,
                               const char* quality, char* message, uint64_t message_size) {
  if (input_path == nullptr || output_path == nullptr) {
    message_write(message, message_size, invalid_arguments);
    return -1;
  }
  const std::string audio_filters = audio_chain(sample_rate_of(input_path));
  return video_io_filter_pass(input_path, output_path, nullptr, audio_filters.c_str(), copy_video, quality, message,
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
