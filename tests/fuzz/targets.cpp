// Fuzz entry points: feed arbitrary bytes to the readers and check what must always hold.
#include "targets.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/options.h"
#include "media/media_internal.h"
#include "media/video_io.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool terminated(const char* field, size_t capacity) { return std::memchr(field, '\0', capacity) != nullptr; }

}  // namespace

int fuzz_options_reader(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // the reader sees up to the first NUL
  pipeline_options options;
  int result = options_load(text.c_str(), &options);
  require(result == 0 || result == -1);
  for (uint8_t flag : {options.stabilize, options.denoise, options.upscale, options.use_esrgan,
                       options.interpolate, options.audio_clean}) {
    require(flag == 0 || flag == 1);
  }
  require(terminated(options.codec, sizeof options.codec) && terminated(options.quality, sizeof options.quality));
  require(terminated(options.esrgan_path, sizeof options.esrgan_path));
  require(terminated(options.sd_model_path, sizeof options.sd_model_path));
  return 0;
}

int fuzz_probe_reader(const uint8_t* data, size_t size) {
  probe_info info;
  if (!media::probe_read_output(std::string_view(reinterpret_cast<const char*>(data), size), &info)) return 0;
  require(terminated(info.video_codec, sizeof info.video_codec));
  require(terminated(info.audio_codec, sizeof info.audio_codec));
  require(info.has_video <= 1 && info.has_audio <= 1);
  require(info.quality_score >= 20.0f && info.quality_score <= 100.0f);
  // Whatever ffprobe says, the rates are ones a real clip can have (a sampling rate of 0 is an
  // unknown one) and the length is finite, so the probe JSON is always written.
  require(info.fps > 0.0 && info.fps <= 1000.0);
  require(info.sampling_fps >= 0.0 && info.sampling_fps <= 1000.0);
  require(std::isfinite(info.duration) && info.duration >= 0.0);
  require(info.frame_count >= 0 && info.audio_sample_rate >= 0 && info.bitrate >= 0);
  char* text = probe_to_json(&info);
  require(text != nullptr);
  // What is written reads back as JSON, whatever bytes the codec names hold.
  require(text == nullptr || json::parse(text) != nullptr);
  std::free(text);
  return 0;
}
