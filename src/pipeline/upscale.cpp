// Upscaling: the neural path when asked for and ready, else (and after it fails) one ffmpeg
// pass of lanczos scaling with sharpening; and the calling thread's record of the mode used.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/message.h"
#include "core/status.h"
#include "media/video_io.h"
#include "neural/neural.h"
#include "pipeline/operations.h"
#include "pipeline/option_limits.h"
#include "platform/platform.h"

namespace {

constexpr const char* scale_filter_format = "scale=iw*%d:ih*%d:flags=lanczos,unsharp=5:5:0.6:3:3:0.3";
// Before the scale, when the input carries an earlier encode's pad: the source picture alone.
// In 4:2:0 the crop would round an odd side down to even, dropping the last source column.
constexpr const char* crop_filter_format = "format=yuv444p,crop=%d:%d:0:0,";
constexpr const char* mode_esrgan = "esrgan";
constexpr const char* mode_lanczos = "lanczos";
constexpr const char* mode_none = "none";
constexpr int32_t lanczos_progress = 10;
constexpr const char* lanczos_phase = "upscale-lanczos";
constexpr const char* video_encoder = "libx264";
constexpr uint64_t message_capacity = 512;
// The operation's own progress scale: the start of either way, and the end of the neural one.
constexpr int32_t own_first = 10;
constexpr int32_t own_last = 95;

// Each thread's own, so a job reads the mode of its own run; empty until it upscales.
thread_local char last_upscale_mode[32] = "";

}  // namespace

void upscale_mode_record(const char* mode) { text_copy(last_upscale_mode, sizeof last_upscale_mode, mode); }

const char* upscale_mode_name() { return last_upscale_mode[0] != '\0' ? last_upscale_mode : mode_none; }

void upscale_progress::report(int32_t percent, const char* phase) {
  if (!shared_) {
    status_set_progress(percent, phase);
    return;
  }
  const int32_t own = std::clamp(percent, own_first, own_last);
  const int32_t placed = first_ + (own - own_first) * (last_ - first_) / (own_last - own_first);
  // A fall back to lanczos after some neural frames starts its own scale again: hold the
  // percent already reached.
  reached_ = std::max(reached_, placed);
  status_set_progress(reached_, phase);
}

bool upscale_crops_pad(int32_t width, int32_t height, const upscale_stage& stage) {
  const int32_t source_width = stage.source_width;
  const int32_t source_height = stage.source_height;
  if (source_width <= 0 || source_height <= 0 || !video_io_odd_picture(source_width, source_height)) return false;
  return width == source_width + source_width % 2 && height == source_height + source_height % 2;
}

int32_t op_upscale(const char* input_path, const char* output_path, const pipeline_options* options) {
  return op_upscale_stage(input_path, output_path, options, upscale_stage{});
}

int32_t op_upscale_stage(const char* input_path, const char* output_path, const pipeline_options* options,
                         const upscale_stage& stage) {
  if (refuse_output_path(input_path, output_path)) return -1;
  char error[message_capacity] = {};
  const int32_t factor = upscale_factor_of(*options);
  upscale_mode_record("");
  if (!upscale_allowed(input_path, factor, error, message_capacity)) {
    status_set_error(error);
    return -1;
  }
  upscale_progress own_scale;
  upscale_stage run = stage;
  if (run.progress == nullptr) run.progress = &own_scale;

  if (options->use_esrgan != 0 && neural_upscaler_ready()) {
    upscale_mode_record(mode_esrgan);
    const int32_t result =
        op_upscale_neural(input_path, output_path, options, factor, error, message_capacity, run);
    if (result == 0 || result == 2) return result;
    // A failure the neural path reported itself is already stored, and the buffer is empty.
    if (error[0] != '\0') status_set_error(error);
    platform::remove_file(output_path);
  }

  upscale_mode_record(mode_lanczos);
  run.progress->report(lanczos_progress, lanczos_phase);
  char scale[160];
  std::snprintf(scale, sizeof scale, scale_filter_format, factor, factor);
  std::string video_filter = scale;
  video_io_resize resize;
  resize.factor = factor;
  // Only inside a pipeline whose source has an odd side is the stage input probed here.
  probe_info info{};
  char ignored[256];
  if (run.source_width > 0 && video_io_probe(input_path, &info, ignored, sizeof ignored) == 0 &&
      upscale_crops_pad(info.width, info.height, run)) {
    char crop[64];
    std::snprintf(crop, sizeof crop, crop_filter_format, run.source_width, run.source_height);
    video_filter = crop + video_filter;
    resize.from_width = run.source_width;
    resize.from_height = run.source_height;
    // The input's sides are even, so the pass adds no pad of its own; the source has an odd
    // side, which an odd factor keeps odd.
    if (factor % 2 != 0) {
      video_filter += std::string(",") + video_io_even_picture_filter;
    }
  }
  if (video_io_filter_pass(input_path, output_path, video_filter.c_str(), nullptr, video_encoder, options->quality,
                           error, message_capacity, resize) == 0) {
    return 0;
  }
  status_set_error(error);
  return -1;
}
