// The neural bridge linked with the library's own engine: contexts, error text and the
// failures that need no loaded model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "neural/neural.h"
#include "test_support.h"

namespace {

// These texts are compared exactly, so each prefix must be followed by the path as given, with
// nothing after it.
constexpr const char kUpscalerPrefix[] = "Failed to initialize ESRGAN upscaler with path: ";
constexpr const char kImagePrefix[] = "Failed to initialize Stable Diffusion context with path: ";
constexpr const char kUpscaleInvalid[] = "Invalid parameters passed to qj_zq_sd_upscale_frame";
constexpr const char kImg2imgInvalid[] = "Invalid parameters passed to qj_zq_sd_img2img_denoise_frame";

// TearDown calls neural_free after every test, which releases any context and empties the error
// text, so no test sees state left by another.
class NeuralBridge : public ::testing::Test {
 protected:
  void TearDown() override { neural_free(); }
  test_support::temp_folder folder_;
};

// This relies only on neural_free emptying the text, which the previous test's TearDown did.
TEST_F(NeuralBridge, LastErrorStartsEmpty) { EXPECT_EQ(neural_last_error(), ""); }

TEST_F(NeuralBridge, InitWithoutPathsOnlyEmptiesTheText) {
  uint8_t pixel[3] = {1, 2, 3};
  uint8_t* out = nullptr;
  int32_t w = 0, h = 0;
  // No upscaler is loaded, so this valid 1x1 call fails and leaves a message for the init below to
  // empty.
  ASSERT_EQ(qj_zq_sd_upscale_frame(pixel, 1, 1, 4, &out, &w, &h), -1);
  ASSERT_FALSE(neural_last_error().empty());

  // Null paths load nothing. The call succeeds, and a success empties the earlier text.
  EXPECT_EQ(neural_init(nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(neural_last_error(), "");
  // Empty paths count as absent, like null, and a negative thread count does not turn the call
  // into a failure. Neither context becomes ready.
  EXPECT_EQ(neural_init("", "", "", -1), 0);
  EXPECT_FALSE(neural_upscaler_ready());
  EXPECT_FALSE(neural_image_ready());
}

TEST_F(NeuralBridge, UnloadableUpscalerNamesTheWholePathAndSkipsTheImageModel) {
  // Longer than any fixed buffer of the library, and with bytes that are not plain ASCII.
  const std::string path = folder_.path() + "/" + std::string(3000, 'm') + "/\xC3\xA9 model \"x\".pth";
  const std::string image_path = folder_.file("image-model.bin");
  // The upscaler path cannot load, so the call returns -1. The text that follows names the
  // upscaler, not the image model.
  EXPECT_EQ(neural_init(path.c_str(), image_path.c_str(), "cpu", 4), -1);
  // The prefix is followed by the full path byte for byte. A cut or re-encoded path of over 3000
  // bytes would fail this comparison.
  EXPECT_EQ(neural_last_error(), kUpscalerPrefix + path);
  EXPECT_FALSE(neural_upscaler_ready());
  EXPECT_FALSE(neural_image_ready());
}

// With an empty upscaler path only the image model is tried, so its failure supplies the prefix
// and the exact path.
TEST_F(NeuralBridge, UnloadableImageModelNamesItsPath) {
  const std::string image_path = folder_.file("no-such-model.safetensors");
  EXPECT_EQ(neural_init("", image_path.c_str(), nullptr, 0), -1);
  EXPECT_EQ(neural_last_error(), kImagePrefix + image_path);
  EXPECT_FALSE(neural_image_ready());

  // A later successful call leaves the text empty.
  EXPECT_EQ(neural_init(nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(neural_last_error(), "");
}

// Two different failures each set text, and each free empties it. The second free runs on a bridge
// that holds nothing.
TEST_F(NeuralBridge, FreeEmptiesTheTextEachTime) {
  const std::string path = folder_.file("missing.pth");
  ASSERT_EQ(neural_init(path.c_str(), nullptr, nullptr, 0), -1);
  neural_free();
  EXPECT_EQ(neural_last_error(), "");
  ASSERT_EQ(qj_zq_sd_img2img_denoise_frame(nullptr, 1, 1, 0.5f, 1, nullptr), -1);
  neural_free();
  EXPECT_EQ(neural_last_error(), "");
  EXPECT_FALSE(neural_upscaler_ready());
}

// The output variables start at sentinel values that are only compared, never dereferenced. Every
// rejected call must leave them unchanged.
TEST_F(NeuralBridge, UpscaleRefusesBadArgumentsAndTouchesNoOutput) {
  uint8_t frame[4 * 3 * 3] = {};
  uint8_t* out = reinterpret_cast<uint8_t*>(0x1234);
  int32_t w = -7, h = -8;
  struct bad_call {
    const char* name;
    const uint8_t* src;
    int32_t width, height;
    uint8_t** out_frame;
    int32_t* out_width;
    int32_t* out_height;
  };
  // Each entry breaks exactly one argument of an otherwise valid 4x3 call.
  const std::vector<bad_call> calls = {
      {"null source", nullptr, 4, 3, &out, &w, &h},   {"null frame pointer", frame, 4, 3, nullptr, &w, &h},
      {"null width pointer", frame, 4, 3, &out, nullptr, &h}, {"null height pointer", frame, 4, 3, &out, &w, nullptr},
      {"width 0", frame, 0, 3, &out, &w, &h},         {"height -1", frame, 4, -1, &out, &w, &h},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qj_zq_sd_upscale_frame(c.src, c.width, c.height, 2, c.out_frame, c.out_width, c.out_height), -1);
    EXPECT_EQ(neural_last_error(), kUpscaleInvalid);
    EXPECT_EQ(out, reinterpret_cast<uint8_t*>(0x1234));
    EXPECT_EQ(w, -7);
    EXPECT_EQ(h, -8);
  }
  // Valid arguments with no upscaler loaded give the not-initialized text. The bad calls above got
  // the invalid-parameters text in the same state, so arguments are checked before readiness.
  EXPECT_EQ(qj_zq_sd_upscale_frame(frame, 4, 3, 2, &out, &w, &h), -1);
  EXPECT_EQ(neural_last_error(), "ESRGAN upscaler is not initialized");
  EXPECT_EQ(out, reinterpret_cast<uint8_t*>(0x1234));
  EXPECT_EQ(w, -7);
  EXPECT_EQ(h, -8);
}

// This follows the same pattern as the upscale test. Argument errors are reported ahead of the
// missing image model.
TEST_F(NeuralBridge, Img2imgRefusesBadArgumentsAndNeedsTheImageModel) {
  uint8_t frame[2 * 2 * 3] = {};
  uint8_t* out = reinterpret_cast<uint8_t*>(0x5678);
  struct bad_call {
    const char* name;
    const uint8_t* src;
    int32_t width, height;
    uint8_t** out_frame;
  };
  const std::vector<bad_call> calls = {
      {"null source", nullptr, 2, 2, &out}, {"null result pointer", frame, 2, 2, nullptr},
      {"width 0", frame, 0, 2, &out},       {"height -1", frame, 2, -1, &out},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qj_zq_sd_img2img_denoise_frame(c.src, c.width, c.height, 0.5f, 42, c.out_frame), -1);
    EXPECT_EQ(neural_last_error(), kImg2imgInvalid);
    EXPECT_EQ(out, reinterpret_cast<uint8_t*>(0x5678));
  }
  EXPECT_EQ(qj_zq_sd_img2img_denoise_frame(frame, 2, 2, 0.5f, 42, &out), -1);
  EXPECT_EQ(neural_last_error(), "Stable Diffusion model is not loaded for img2img restoration");
  EXPECT_EQ(out, reinterpret_cast<uint8_t*>(0x5678));
}

// The test passes if neither call crashes: both null and a malloc'd block are accepted.
TEST_F(NeuralBridge, FreeFrameTakesHeapFramesAndNull) {
  neural_free_frame(nullptr);
  neural_free_frame(static_cast<uint8_t*>(std::malloc(12)));
}

}  // namespace
