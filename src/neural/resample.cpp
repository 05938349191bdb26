// Bilinear resampling of the upscaler's image to the size a caller asked for.
#include "neural/resample.h"

#include <cstddef>

namespace {

constexpr int kChannels = 3;

// A target of one sample takes the divisor 1, so it samples position 0 only.
float sample_step(int32_t src_size, int32_t dst_size) {
  const int32_t divisor = dst_size < 2 ? 1 : dst_size - 1;
  return static_cast<float>(src_size - 1) / static_cast<float>(divisor);
}

// Where output position `i` samples the source: the two neighbouring source indices and the
// weight of the second.
struct sample_point {
  int32_t first;
  int32_t second;
  float weight;
};

sample_point sample_at(int32_t i, float step, int32_t src_size) {
  const float f = static_cast<float>(i) * step;
  int32_t first = static_cast<int32_t>(f);
  const float weight = f - static_cast<float>(first);
  // Past 2^24 a float no longer holds every integer, and the last position can round up
  // beyond the image; keep the read inside it.
  if (first > src_size - 1) first = src_size - 1;
  return {first, first + 1 < src_size ? first + 1 : first, weight};
}

uint8_t to_byte(float v) {
  if (v < 0.0f) return 0;
  if (v > 255.0f) return 255;
  return static_cast<uint8_t>(static_cast<int32_t>(v + 0.5f));
}

}  // namespace

void resample_bilinear(const uint8_t* src, int32_t src_width, int32_t src_height, uint8_t* dst,
                       int32_t dst_width, int32_t dst_height) {
  const float step_x = sample_step(src_width, dst_width);
  const float step_y = sample_step(src_height, dst_height);
  const size_t src_stride = static_cast<size_t>(src_width) * kChannels;
  uint8_t* out = dst;

  for (int32_t y = 0; y < dst_height; ++y) {
    const sample_point sy = sample_at(y, step_y, src_height);
    const float wy = sy.weight;
    const float iy = 1.0f - wy;
    const uint8_t* row0 = src + static_cast<size_t>(sy.first) * src_stride;
    const uint8_t* row1 = src + static_cast<size_t>(sy.second) * src_stride;

    for (int32_t x = 0; x < dst_width; ++x) {
      const sample_point sx = sample_at(x, step_x, src_width);
      const float wx = sx.weight;
      const float ix = 1.0f - wx;
      const uint8_t* p00 = row0 + static_cast<size_t>(sx.first) * kChannels;
      const uint8_t* p01 = row0 + static_cast<size_t>(sx.second) * kChannels;
      const uint8_t* p10 = row1 + static_cast<size_t>(sx.first) * kChannels;
      const uint8_t* p11 = row1 + static_cast<size_t>(sx.second) * kChannels;

      for (int c = 0; c < kChannels; ++c) {
        const float t00 = (static_cast<float>(p00[c]) * ix) * iy;
        const float t01 = (static_cast<float>(p01[c]) * wx) * iy;
        const float t10 = (static_cast<float>(p10[c]) * ix) * wy;
        const float t11 = (static_cast<float>(p11[c]) * wx) * wy;
        *out++ = to_byte(((t00 + t01) + t10) + t11);
      }
    }
  }
}
