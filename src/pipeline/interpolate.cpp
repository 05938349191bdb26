// Frame-rate interpolation: one ffmpeg pass that blends neighbouring frames to the target rate.
#include <cstdio>

#include "core/message.h"
#include "core/status.h"
#include "media/video_io.h"
#include "pipeline/operations.h"
#include "pipeline/option_limits.h"

namespace {

// minterpolate makes frames only up to the start of the next-to-last frame it is given, so
// the last source frame's time would be cut off the picture while the sound plays on: two
// copies of that frame, one source interval apart, let the output run to the source's end
// and show the last frame there.
constexpr const char* interpolate_filter_format =
    "tpad=stop=2:stop_mode=clone,minterpolate=fps=%d:mi_mode=blend:scd=none";
constexpr int32_t default_fps = 60;
constexpr const char* video_encoder = "libx264";
constexpr const char* invalid_arguments = "Invalid arguments to dlopen_interpolate_run";
constexpr uint64_t message_capacity = 512;
// minterpolate gives no frame at all for a clip shorter than this, and ffmpeg still ends with
// 0, leaving a file that holds no picture.
constexpr int32_t min_clip_frames = 3;
constexpr const char* too_few_frames = "Clip has too few frames to interpolate (at least 3 are needed)";

}  // namespace

int32_t dlopen_interpolate_run(const char* input_path, const char* output_path, int32_t fps, const char* quality,
                               char* message, uint64_t message_size) {
  if (input_path == nullptr || output_path == nullptr) {
    message_write(message, message_size, invalid_arguments);
    return -1;
  }
  if (fps <= 0) fps = default_fps;
  if (!target_fps_allowed(fps, message, message_size)) return -1;
  // None at all is left to the pass, which says why.
  const int32_t frames = video_io_count_frames(input_path, min_clip_frames);
  if (frames > 0 && frames < min_clip_frames) {
    message_write(message, message_size, too_few_frames);
    return -1;
  }
  char video_filter[256];
  std::snprintf(video_filter, sizeof video_filter, interpolate_filter_format, fps);
  return video_io_filter_pass(input_path, output_path, video_filter, nullptr, video_encoder, quality, message,
                              message_size);
}

int32_t op_interpolate(const char* input_path, const char* output_path, const pipeline_options* options) {
  if (refuse_output_path(input_path, output_path)) return -1;
  char message[message_capacity] = {};
  if (dlopen_interpolate_run(input_path, output_path, target_fps_of(*options), options->quality, message,
                             message_capacity) == 0) {
    return 0;
  }
  status_set_error(message);
  return -1;
}
