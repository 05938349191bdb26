// Denoising: short clips in memory with the temporal blend, everything else (and every clip
// the in-memory way fails on) with one ffmpeg atadenoise pass.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/status.h"
#include "media/video_io.h"
#include "pipeline/operations.h"
#include "pipeline/temporal_blend.h"

namespace {

// Both the longest probed clip taken in memory and the most frames blended there. Container
// counts are often wrong, so one frame more is read: a clip that delivers it is longer than
// the in-memory path holds and goes to the filter pass whole.
constexpr int32_t in_memory_frame_limit = 48;
constexpr int32_t window_frames = 5;
constexpr int32_t window_centre = 2;
constexpr const char* denoise_filter_format = "atadenoise=0a=%.2f:0b=%.2f:1a=%.2f:1b=%.2f:s=9";
// atadenoise never ends on a clip of fewer frames than this: it waits for the middle of its
// window, and the end of the stream does not release it. Such a clip (or one whose frames
// cannot be counted) gets clones of its first frame in front, cut off again after the filter.
constexpr int32_t pass_min_frames = 4;
constexpr const char* short_clip_lead = "tpad=start=3:start_mode=clone,";
constexpr const char* short_clip_tail = ",trim=start_frame=3,setpts=PTS-STARTPTS";
static_assert(pass_min_frames == 4, "the lead and tail pad and cut pass_min_frames - 1 frames");
constexpr float pass_default_strength = 0.3f;
constexpr const char* video_encoder = "libx264";
constexpr uint64_t message_capacity = 512;

// Decodes the clip, blends every frame with the two on either side (clamped at the ends)
// and encodes the result with the source's audio. False, with the clip left to the filter
// pass, when any step fails; everything allocated is released on every way out.
bool denoise_in_memory(const char* input_path, const char* output_path, const pipeline_options* options,
                       char* message) {
  int32_t width = 0;
  int32_t height = 0;
  double fps = 24.0;
  int32_t count = 0;
  uint8_t** frames = nullptr;
  picture_description picture{};
  if (video_io_read_rgb_frames(input_path, in_memory_frame_limit + 1, &width, &height, &fps, &count, &frames, message,
                               message_capacity, &picture) != 0) {
    return false;
  }
  if (count <= 0 || count > in_memory_frame_limit) {
    video_io_free_frames(frames, count);
    return false;
  }

  const size_t frame_bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3u;
  auto** outputs = static_cast<uint8_t**>(std::calloc(static_cast<size_t>(count), sizeof(uint8_t*)));
  bool blended = outputs != nullptr;
  for (int32_t i = 0; blended && i < count; ++i) {
    outputs[i] = static_cast<uint8_t*>(std::malloc(frame_bytes));
    if (outputs[i] == nullptr) {
      blended = false;
      break;
    }
    const uint8_t* window[window_frames];
    for (int32_t k = 0; k < window_frames; ++k) {
      window[k] = frames[std::clamp(i - window_centre + k, 0, count - 1)];
    }
    temporal_blend(window, window_frames, window_centre, outputs[i], options->denoise_strength, width, height);
  }

  bool written = false;
  if (blended) {
    written = video_io_write_rgb_frames(output_path, input_path, outputs, count, width, height, fps, options->codec,
                                        options->quality, message, message_capacity, &picture) == 0;
  }
  if (outputs != nullptr) {
    for (int32_t i = 0; i < count; ++i) std::free(outputs[i]);
    std::free(outputs);
  }
  video_io_free_frames(frames, count);
  return written;
}

}  // namespace

int32_t op_denoise(const char* input_path, const char* output_path, const pipeline_options* options) {
  if (refuse_output_path(input_path, output_path)) return -1;
  char message[message_capacity] = {};
  probe_info probe{};
  if (video_io_probe(input_path, &probe, message, message_capacity) == 0 && probe.frame_count >= 1 &&
      probe.frame_count <= in_memory_frame_limit &&
      denoise_in_memory(input_path, output_path, options, message)) {
    return 0;
  }
  // The decoder counts the frames the pass will meet: the probe's count may be missing or
  // wrong (a still picture, a cut-off recording), and the in-memory read samples at a constant
  // rate, which repeats the frames of a clip with uneven frame times.
  const bool short_clip = video_io_count_frames(input_path, pass_min_frames) < pass_min_frames;

  // Not greater than 0 (NaN included) takes the default's numbers; beyond the strongest blend
  // (an infinite strength included), the strongest blend's.
  const float s = options->denoise_strength > 0.0f ? std::min(options->denoise_strength, strongest_strength)
                                                   : pass_default_strength;
  const float a0 = s * 0.28f + 0.02f;
  const float b0 = (s + s) + 0.04f;
  const float a1 = 0.6f * a0;
  const float b1 = b0 * 0.6f;
  char numbers[128];
  std::snprintf(numbers, sizeof numbers, denoise_filter_format, static_cast<double>(a0), static_cast<double>(b0),
                static_cast<double>(a1), static_cast<double>(b1));
  char video_filter[256];
  std::snprintf(video_filter, sizeof video_filter, "%s%s%s", short_clip ? short_clip_lead : "", numbers,
                short_clip ? short_clip_tail : "");
  if (video_io_filter_pass(input_path, output_path, video_filter, nullptr, video_encoder, options->quality, message,
                           message_capacity) == 0) {
    return 0;
  }
  status_set_error(message);
  return -1;
}
