// The neural bridge over the library's own engine with the tiny ESRGAN model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "neural/neural.h"
#include "neural/resample.h"
#include "rrdb_net.h"
#include "test_support.h"

namespace {

TEST(NeuralEngine, TinyModelFrameMatchesTheReferenceAndResamplesFromIt) {
  const std::string dir = test_support::models_dir();
  const std::string input = test_support::read_file(dir + "/tiny_input_rgb_u8_hwc_16x16.bin");
  const std::string expected = test_support::read_file(dir + "/tiny_output_rgb_u8_hwc_64x64.bin");
  ASSERT_EQ(input.size(), 16u * 16 * 3);
  ASSERT_EQ(expected.size(), 64u * 64 * 3);
  // The reference is f32 arithmetic; bf16, which the engine takes where the processor has it,
  // moves bytes further than the bound below.
  esrgan::set_precision(esrgan::precision::f32);
  ASSERT_EQ(neural_init((dir + "/tiny-rrdb-x4.pth").c_str(), nullptr, "cpu", 4), 0) << neural_last_error();
  ASSERT_TRUE(neural_upscaler_ready());
  const auto* src = reinterpret_cast<const uint8_t*>(input.data());

  uint8_t* native = nullptr;
  int32_t width = 0, height = 0;
  ASSERT_EQ(qj_zq_sd_upscale_frame(src, 16, 16, 4, &native, &width, &height), 0) << neural_last_error();
  ASSERT_EQ(width, 64);
  ASSERT_EQ(height, 64);
  int worst = 0;
  for (size_t i = 0; i < expected.size(); ++i)
    worst = std::max(worst, std::abs(int(native[i]) - int(uint8_t(expected[i]))));
  EXPECT_LE(worst, 1);

  // Factor 2 is the same model image, resampled.
  uint8_t* half = nullptr;
  ASSERT_EQ(qj_zq_sd_upscale_frame(src, 16, 16, 2, &half, &width, &height), 0) << neural_last_error();
  ASSERT_EQ(width, 32);
  ASSERT_EQ(height, 32);
  std::vector<uint8_t> resampled(32 * 32 * 3);
  resample_bilinear(native, 64, 64, resampled.data(), 32, 32);
  EXPECT_EQ(std::vector<uint8_t>(half, half + resampled.size()), resampled);

  neural_free_frame(native);
  neural_free_frame(half);
  neural_free();
  EXPECT_FALSE(neural_upscaler_ready());
  esrgan::set_precision(esrgan::precision::automatic);
}

}  // namespace
