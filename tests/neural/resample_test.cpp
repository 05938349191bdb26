// Bilinear resampling of the upscaler's image: worked values and the corner rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "neural/resample.h"

namespace {

// An image whose three channels all hold the given values, row by row.
std::vector<uint8_t> grey(const std::vector<uint8_t>& values) {
  std::vector<uint8_t> rgb;
  for (uint8_t v : values) rgb.insert(rgb.end(), {v, v, v});
  return rgb;
}

std::vector<uint8_t> resample(const std::vector<uint8_t>& src, int32_t sw, int32_t sh, int32_t dw, int32_t dh) {
  std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3, 0xEE);
  resample_bilinear(src.data(), sw, sh, dst.data(), dw, dh);
  return dst;
}

struct worked_case {
  int32_t src_width, src_height;
  std::vector<uint8_t> src;
  int32_t dst_width, dst_height;
  std::vector<uint8_t> expected;
};

TEST(Resample, WorkedValuesInEveryChannel) {
  const std::vector<worked_case> cases = {
      {2, 1, {0, 255}, 3, 1, {0, 128, 255}},
      {2, 1, {0, 255}, 4, 1, {0, 85, 170, 255}},
      {2, 1, {0, 255}, 5, 1, {0, 64, 128, 191, 255}},
      {2, 2, {0, 100, 200, 50}, 3, 3, {0, 50, 100, 100, 88, 75, 200, 125, 50}},
      // One output row samples source row 0 only; one output column, column 0 only.
      {2, 2, {0, 100, 200, 50}, 3, 1, {0, 50, 100}},
      {2, 2, {0, 100, 200, 50}, 1, 3, {0, 100, 200}},
      {2, 2, {0, 100, 200, 50}, 1, 1, {0}},
      // A shrink keeps both corners.
      {4, 1, {10, 20, 30, 40}, 2, 1, {10, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.src_width << "x" << c.src_height << " -> " << c.dst_width << "x"
                                      << c.dst_height);
    EXPECT_EQ(resample(grey(c.src), c.src_width, c.src_height, c.dst_width, c.dst_height), grey(c.expected));
  }
}

TEST(Resample, ChannelsStayApartAndCornersMatch) {
  // 3x2 image with distinct channels; corners of the 7x5 result are the source corners.
  std::vector<uint8_t> src;
  for (int i = 0; i < 6; ++i) src.insert(src.end(), {uint8_t(10 + i), uint8_t(100 + 7 * i), uint8_t(250 - 30 * i)});
  const auto out = resample(src, 3, 2, 7, 5);
  auto pixel = [&](const std::vector<uint8_t>& img, int w, int x, int y) {
    return std::vector<uint8_t>(img.begin() + (y * w + x) * 3, img.begin() + (y * w + x) * 3 + 3);
  };
  EXPECT_EQ(pixel(out, 7, 0, 0), pixel(src, 3, 0, 0));
  EXPECT_EQ(pixel(out, 7, 6, 0), pixel(src, 3, 2, 0));
  EXPECT_EQ(pixel(out, 7, 0, 4), pixel(src, 3, 0, 1));
  EXPECT_EQ(pixel(out, 7, 6, 4), pixel(src, 3, 2, 1));
  // Column 3 of 7 lands on source column 1, row 2 of 5 halfway between (11,107,220) and
  // (14,128,130); halves round up.
  EXPECT_EQ(pixel(out, 7, 3, 2), (std::vector<uint8_t>{13, 118, 175}));
}

}  // namespace
