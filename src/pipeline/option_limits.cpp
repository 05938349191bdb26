// Limits on the frame rate and picture size that the options ask of the operations.
#include "pipeline/option_limits.h"

#include <cstdio>

#include "core/message.h"
#include "media/video_io.h"

namespace {

// Used when the option is 0 or less: an upscale_factor of -3 makes the operations use 2.
constexpr int32_t default_factor = 2;
constexpr int32_t default_fps = 60;

}  // namespace

int32_t upscale_factor_of(const pipeline_options& options) {
  return options.upscale_factor > 0 ? options.upscale_factor : default_factor;
}

int32_t target_fps_of(const pipeline_options& options) {
  return options.target_fps > 0 ? options.target_fps : default_fps;
}

bool target_fps_allowed(int32_t fps, char* message, uint64_t message_size) {
  if (fps <= max_target_fps) return true;
  char text[160];
  std::snprintf(text, sizeof text, "Target frame rate %d is above the highest rate of %d frames per second", fps,
                max_target_fps);
  message_write(message, message_size, text);
  return false;
}

bool upscaled_size_allowed(int32_t width, int32_t height, int32_t factor, char* message, uint64_t message_size) {
  // Widened to 64 bits so the product cannot overflow int32: a 10000-wide picture at factor 4
  // gives 40000, above 16384, and is refused.
  const int64_t out_width = int64_t{width} * factor;
  const int64_t out_height = int64_t{height} * factor;
  char text[200];
  // A side of 0 or less counts as unknown, so the check falls back to the factor alone, as if each
  // side were 1.
  if (width > 0 && height > 0) {
    if (out_width <= max_picture_side && out_height <= max_picture_side) return true;
    std::snprintf(text, sizeof text,
                  "Upscale factor %d makes a %lldx%lld picture, above the largest side of %lld pixels", factor,
                  static_cast<long long>(out_width), static_cast<long long>(out_height),
                  static_cast<long long>(max_picture_side));
  } else {
    if (factor <= max_picture_side) return true;
    std::snprintf(text, sizeof text, "Upscale factor %d is above the largest picture side of %lld pixels", factor,
                  static_cast<long long>(max_picture_side));
  }
  message_write(message, message_size, text);
  return false;
}

bool upscale_allowed(const char* input_path, int32_t factor, char* message, uint64_t message_size) {
  // A factor beyond the side itself fails whatever the picture, without asking ffprobe.
  if (!upscaled_size_allowed(0, 0, factor, message, message_size)) return false;
  probe_info info{};
  char ignored[256];
  // When the probe fails, the function returns true and drops the probe's text, so only the
  // factor-only check above has applied.
  if (video_io_probe(input_path, &info, ignored, sizeof ignored) != 0) return true;
  return upscaled_size_allowed(info.width, info.height, factor, message, message_size);
}

bool pipeline_options_allowed(const char* input_path, const pipeline_options& options, char* message,
                              uint64_t message_size) {
  // Each check runs only for a stage that is switched on, using the value that will actually be
  // used: interpolate with target_fps 0 is checked as 60.
  if (options.interpolate != 0 && !target_fps_allowed(target_fps_of(options), message, message_size)) return false;
  if (options.upscale != 0 && !upscale_allowed(input_path, upscale_factor_of(options), message, message_size)) {
    return false;
  }
  return true;
}
