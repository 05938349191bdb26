// Upscaling: the neural path when asked for and ready, else (and after it fails) one ffmpeg
// pass of lanczos scaling with sharpening; and the calling thread's record of the mode used.
#include <cstdio>
#include <cstring>

#include "core/message.h"
#include "core/status.h"
#include "media/video_io.h"
#include "neural/neural.h"
#include "pipeline/operations.h"
#include "pipeline/option_limits.h"
#include "platform/platform.h"

namespace {

constexpr const char* scale_filter_format = "scale=iw*%d:ih*%d:flags=lanczos,unsharp=5:5:0.6:3:3:0.3";
constexpr const char* mode_esrgan = "esrgan";
constexpr const char* mode_lanczos = "lanczos";
constexpr const char* mode_none = "none";
constexpr int32_t lanczos_progress = 10;
constexpr const char* lanczos_phase = "upscale-lanczos";
constexpr const char* video_encoder = "libx264";
constexpr uint64_t message_capacity = 512;

// Each thread's own, so a job reads the mode of its own run; empty until it upscales.
thread_local char last_upscale_mode[32] = "";

}  // namespace

void upscale_mode_record(const char* mode) { text_copy(last_upscale_mode, sizeof last_upscale_mode, mode); }

const char* upscale_mode_name() { return last_upscale_mode[0] != '\0' ? last_upscale_mode : mode_none; }

int32_t op_upscale(const char* input_path, const char* output_path, const pipeline_options* options) {
  if (refuse_same_file(input_path, output_path)) return -1;
  char error[message_capacity] = {};
  const int32_t factor = upscale_factor_of(*options);
  upscale_mode_record("");
  if (!upscale_allowed(input_path, factor, error, message_capacity)) {
    status_set_error(error);
    return -1;
  }

  if (options->use_esrgan != 0 && neural_upscaler_ready()) {
    upscale_mode_record(mode_esrgan);
    const int32_t result = op_upscale_neural(input_path, output_path, options, factor, error, message_capacity);
    if (result == 0 || result == 2) return result;
    // A failure the neural path reported itself is already stored, and the buffer is empty.
    if (error[0] != '\0') status_set_error(error);
    platform::remove_file(output_path);
  }

  upscale_mode_record(mode_lanczos);
  status_set_progress(lanczos_progress, lanczos_phase);
  char video_filter[256];
  std::snprintf(video_filter, sizeof video_filter, scale_filter_format, factor, factor);
  if (video_io_filter_pass(input_path, output_path, video_filter, nullptr, video_encoder, options->quality, error,
                           message_capacity) == 0) {
    return 0;
  }
  status_set_error(error);
  return -1;
}
