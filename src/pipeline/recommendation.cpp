// Recommended pipeline settings for a probed file, written as an options text.
#include <new>

#include "core/json.h"
#include "pipeline/operations.h"

namespace {

constexpr double fallback_fps = 24.0;
constexpr double sparse_bits_per_pixel = 0.12;  // below this the encoder starved the picture
constexpr double starved_bits_per_pixel = 0.06;
constexpr float mild_strength = 0.28f;
constexpr float strong_strength = 0.4f;
constexpr float noisy_below_score = 70.0f;
constexpr float shaky_below_score = 65.0f;

}  // namespace

char* auto_detect_to_json(const probe_info* info) {
  if (info == nullptr) return nullptr;
  const int32_t w = info->width;
  const int32_t h = info->height;
  const float q = info->quality_score;
  const double r = info->fps > 0.0 ? info->fps : fallback_fps;  // also for a NaN rate
  // The pixel count wraps like the signed 32-bit product it is.
  const int32_t pixels = static_cast<int32_t>(int64_t{w} * int64_t{h});

  bool upscale = true;
  int32_t factor = 4;
  bool denoise = false;
  float strength = mild_strength;
  bool rate_test = true;
  if (w >= 1280 && h > 360) {
    factor = 2;
    upscale = h < 720;
  } else if (w > 640 && h > 360) {
    factor = 2;
  } else if (pixels <= 0) {
    denoise = true;
    rate_test = false;
  }
  if (rate_test) {
    const double b = static_cast<double>(info->bitrate) / (r * static_cast<double>(pixels));
    if (b < sparse_bits_per_pixel) {
      denoise = true;
      strength = b < starved_bits_per_pixel ? strong_strength : mild_strength;
    } else {
      denoise = q < noisy_below_score;
    }
  }
  const bool stabilize = q < shaky_below_score;

  try {
    json::object_writer out;
    // A member that cannot be allocated is left out; the rest still follow in order.
    auto member = [](auto&& add) {
      try {
        add();
      } catch (const std::bad_alloc&) {
      }
    };
    member([&] { out.add_bool("ok", true); });
    member([&] { out.add_bool("stabilize", stabilize); });
    member([&] { out.add_bool("denoise", denoise); });
    member([&] { out.add_real("denoise_strength", static_cast<double>(strength)); });
    member([&] { out.add_bool("upscale", upscale); });
    member([&] { out.add_int("upscale_factor", factor); });
    member([&] { out.add_bool("interpolate", false); });
    member([&] { out.add_int("target_fps", 60); });
    member([&] { out.add_bool("audio_clean", info->has_audio != 0); });
    member([&] { out.add_int("temporal_chunk_size", 8); });
    member([&] { out.add_int("temporal_overlap", 4); });
    member([&] { out.add_string("codec", "h264"); });
    member([&] { out.add_string("quality", "high"); });
    return out.write_malloc();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
