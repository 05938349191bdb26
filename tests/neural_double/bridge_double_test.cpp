// The neural bridge against the fake engine: what it passes to the engine, what it hands back,
// every failure it reports and the serialisation of its calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_engine.h"
#include "neural/neural.h"

// The out-of-memory case asks for more than any machine has; under the address and thread
// sanitizers that must come back as null like it does from the plain allocator.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
// Each hook is read only by its own sanitizer runtime. In a build without that sanitizer it is an
// unused function.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using fake_engine::answer;
using fake_engine::fake;

// These texts are compared exactly. The exception test below expects kEngineException for the
// fake's throws answer and kOutOfMemoryText for throws_bad_alloc, on both upscale and img2img.
constexpr const char kUpscaleFailed[] = "ESRGAN upscale failed for frame";
constexpr const char kGenerateFailed[] = "generate_image img2img failed";
constexpr const char kEngineException[] = "The neural engine raised an exception";
constexpr const char kOutOfMemoryText[] = "Out of memory in the neural bridge";

class Bridge : public ::testing::Test {
 protected:
  // The bridge is freed before the fake is reset. Any context releases made by neural_free
  // therefore land before the counters go back to zero, and each test starts with zero freed.
  void SetUp() override {
    neural_free();
    fake_engine::reset();
  }
  void TearDown() override { neural_free(); }

  // A frame whose bytes differ from pixel to pixel and from channel to channel.
  static std::vector<uint8_t> frame(int32_t width, int32_t height) {
    // Byte i holds i*37+11 modulo 256. For example, bytes 0, 1 and 2 are 11, 48 and 85. Because 37
    // is odd, any 256 consecutive bytes are all different, so a shifted or swapped copy shows.
    std::vector<uint8_t> f(size_t(width) * height * 3);
    for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(i * 37 + 11);
    return f;
  }

  // This makes the fake answer each upscale with this grey image instead of its own output. Known
  // values therefore reach the bridge's resampling.
  void use_fixed_image(uint32_t width, uint32_t height, const std::vector<uint8_t>& grey_values) {
    fake().use_fixed_image = true;
    fake().fixed_width = width;
    fake().fixed_height = height;
    fake().fixed_image.clear();
    for (uint8_t v : grey_values) fake().fixed_image.insert(fake().fixed_image.end(), {v, v, v});
  }
};

// Output of one upscale call; the frame is released at the end of the scope.
struct upscaled {
  // The three outputs start at sentinels that untouched() checks. A failed call must leave all
  // three as they are.
  int32_t result = 0;
  uint8_t* pixels = reinterpret_cast<uint8_t*>(0x1234);
  int32_t width = -7, height = -8;
  upscaled() = default;
  upscaled(const upscaled&) = delete;
  upscaled& operator=(const upscaled&) = delete;
  ~upscaled() {
    // Only a call that returned 0 handed over a frame, so only then is it released. After -1,
    // pixels still holds the sentinel.
    if (result == 0) neural_free_frame(pixels);
  }
  bool untouched() const { return pixels == reinterpret_cast<uint8_t*>(0x1234) && width == -7 && height == -8; }
  // This reads width*height*3 bytes, so it is only meaningful after a successful call.
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(pixels, pixels + size_t(width) * height * 3); }
};

void run_upscale(upscaled& u, const std::vector<uint8_t>& src, int32_t width, int32_t height, int32_t factor) {
  // The outputs are the addresses of u's own fields, so the sentinels reveal whether the bridge
  // wrote them.
  u.result = qj_zq_sd_upscale_frame(src.data(), width, height, factor, &u.pixels, &u.width, &u.height);
}

// Each value is repeated into three channels, giving a grey RGB image row by row.
std::vector<uint8_t> grey(const std::vector<uint8_t>& values) {
  std::vector<uint8_t> rgb;
  for (uint8_t v : values) rgb.insert(rgb.end(), {v, v, v});
  return rgb;
}

// ---- contexts, lock and error text

TEST_F(Bridge, InitPassesDefaultsForBackendAndThreads) {
  // Each case pairs what init is given with what the engine should receive. A null or empty
  // backend becomes "cpu", and zero or negative threads become 4.
  struct init_case {
    const char* backend;
    int32_t threads;
    std::string expected_backend;
    int expected_threads;
  };
  const std::vector<init_case> cases = {
      {nullptr, 0, "cpu", 4}, {"", -3, "cpu", 4}, {"cpu", 1, "cpu", 1}, {"vulkan", 7, "vulkan", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_backend + " " + std::to_string(c.threads));
    // Resetting for each case makes the creation lists hold only this case's entries.
    fake_engine::reset();
    ASSERT_EQ(neural_init("up.pth", "image.safetensors", c.backend, c.threads), 0);
    ASSERT_EQ(fake().upscaler_creations.size(), 1u);
    const auto& up = fake().upscaler_creations[0];
    EXPECT_EQ(up.path, "up.pth");
    EXPECT_FALSE(up.direct);
    EXPECT_EQ(up.n_threads, c.expected_threads);
    // The tile size is 512 whatever backend and thread count are given.
    EXPECT_EQ(up.tile_size, 512);
    EXPECT_EQ(up.backend, c.expected_backend);
    EXPECT_EQ(up.params_backend, c.expected_backend);
    ASSERT_EQ(fake().image_model_creations.size(), 1u);
    const auto& image = fake().image_model_creations[0];
    EXPECT_EQ(image.model_path, "image.safetensors");
    EXPECT_EQ(image.n_threads, c.expected_threads);
    EXPECT_EQ(image.backend, c.expected_backend);
    // The image model's parameter block keeps the fake's default backend, while the upscaler's
    // receives the resolved one.
    EXPECT_EQ(image.params_backend, fake_engine::kDefaultParamsBackend);
    EXPECT_TRUE(neural_upscaler_ready());
    EXPECT_TRUE(neural_image_ready());
    EXPECT_EQ(neural_last_error(), "");
    // Freeing here lets the next case start with no contexts.
    neural_free();
  }
}

TEST_F(Bridge, FailedUpscalerReleasesTheOldOneAndLeavesTheImageModel) {
  ASSERT_EQ(neural_init("first.pth", "image.bin", nullptr, 0), 0);
  ASSERT_EQ(fake().upscalers_live, 1);

  // The 2000-character directory checks that the message carries the path whole.
  const std::string missing = "/models/" + std::string(2000, 'x') + "/missing.pth";
  EXPECT_EQ(neural_init(missing.c_str(), "other-image.bin", nullptr, 0), -1);
  EXPECT_EQ(neural_last_error(), "Failed to initialize ESRGAN upscaler with path: " + missing);
  EXPECT_FALSE(neural_upscaler_ready());
  // The old upscaler was freed even though its replacement failed, so a failed reload leaves no
  // upscaler at all.
  EXPECT_EQ(fake().upscalers_live, 0);
  EXPECT_EQ(fake().upscalers_freed, 1);
  // The image model was neither released nor created again.
  EXPECT_TRUE(neural_image_ready());
  // Only one image model was ever created, so the upscaler failure stopped init before
  // "other-image.bin" was tried.
  EXPECT_EQ(fake().image_model_creations.size(), 1u);
  EXPECT_EQ(fake().image_models_freed, 0);

  // Absent stays absent too.
  neural_free();
  // After a free, the same failure leaves the image model absent, which confirms that the image
  // path is skipped.
  EXPECT_EQ(neural_init("missing.pth", "image.bin", nullptr, 0), -1);
  EXPECT_FALSE(neural_image_ready());
}

// The upscaler is replaced first and kept although the image load then fails. The old image model
// was freed, and its failed replacement leaves none.
TEST_F(Bridge, FailedImageModelKeepsTheNewUpscaler) {
  ASSERT_EQ(neural_init("up.pth", "image.bin", nullptr, 0), 0);
  EXPECT_EQ(neural_init("up2.pth", "missing-image.bin", nullptr, 0), -1);
  EXPECT_EQ(neural_last_error(), "Failed to initialize Stable Diffusion context with path: missing-image.bin");
  EXPECT_TRUE(neural_upscaler_ready());
  EXPECT_FALSE(neural_image_ready());
  EXPECT_EQ(fake().upscalers_live, 1);
  EXPECT_EQ(fake().image_models_live, 0);
  EXPECT_EQ(fake().image_models_freed, 1);

  // Success after a failure leaves the text empty.
  EXPECT_EQ(neural_init("", "image.bin", nullptr, 0), 0);
  EXPECT_EQ(neural_last_error(), "");
}

// A null or empty path leaves that context as it is. A non-empty path frees and replaces only its
// own context.
TEST_F(Bridge, EachPathReplacesOnlyItsOwnContext) {
  ASSERT_EQ(neural_init("", "image.bin", nullptr, 0), 0);
  EXPECT_FALSE(neural_upscaler_ready());
  EXPECT_TRUE(neural_image_ready());

  ASSERT_EQ(neural_init("up.pth", nullptr, nullptr, 0), 0);
  ASSERT_EQ(neural_init("up2.pth", "", nullptr, 0), 0);
  EXPECT_EQ(fake().upscaler_creations.size(), 2u);
  EXPECT_EQ(fake().upscalers_live, 1);
  // "up2.pth" replaced "up.pth", giving two creations, one live upscaler and one freed.
  EXPECT_EQ(fake().upscalers_freed, 1);
  EXPECT_EQ(fake().image_model_creations.size(), 1u);
  EXPECT_EQ(fake().image_models_live, 1);

  // Both empty: no engine call, nothing changes.
  ASSERT_EQ(neural_init(nullptr, "", nullptr, 0), 0);
  EXPECT_EQ(fake().upscaler_creations.size(), 2u);
  EXPECT_TRUE(neural_upscaler_ready());
  EXPECT_TRUE(neural_image_ready());
}

// A failing call between the two frees sets text again. The second free finds nothing to release,
// so both freed counts stay at 1.
TEST_F(Bridge, FreeReleasesBothAndEmptiesTheTextTwice) {
  ASSERT_EQ(neural_init("up.pth", "image.bin", nullptr, 0), 0);
  uint8_t* out = nullptr;
  ASSERT_EQ(qj_zq_sd_img2img_denoise_frame(nullptr, 1, 1, 0.5f, 0, &out), -1);
  neural_free();
  EXPECT_EQ(neural_last_error(), "");
  EXPECT_EQ(fake().upscalers_live, 0);
  EXPECT_EQ(fake().image_models_live, 0);
  ASSERT_EQ(qj_zq_sd_img2img_denoise_frame(nullptr, 1, 1, 0.5f, 0, &out), -1);
  neural_free();
  EXPECT_EQ(neural_last_error(), "");
  EXPECT_EQ(fake().upscalers_freed, 1);
  EXPECT_EQ(fake().image_models_freed, 1);

  // A frame that starts after the release finds no upscaler.
  const auto src = frame(2, 2);
  upscaled u;
  // Valid arguments after the free fail with the not-initialized text, and the engine's upscale is
  // never called.
  run_upscale(u, src, 2, 2, 4);
  EXPECT_EQ(u.result, -1);
  EXPECT_EQ(neural_last_error(), "ESRGAN upscaler is not initialized");
  EXPECT_EQ(fake().upscale_calls, 0);
}

TEST_F(Bridge, EngineExceptionsStayInsideAndReleaseTheLock) {
  fake().throw_on_create = true;
  // The exception from creation is caught inside the bridge and turned into -1 with the generic
  // text.
  EXPECT_EQ(neural_init("up.pth", nullptr, nullptr, 0), -1);
  EXPECT_EQ(neural_last_error(), kEngineException);
  EXPECT_FALSE(neural_upscaler_ready());
  fake().throw_on_create = false;
  // This later init can only succeed if the throwing call let go of the bridge's lock.
  ASSERT_EQ(neural_init("up.pth", "image.bin", nullptr, 0), 0);

  const auto src = frame(2, 2);
  const std::vector<std::pair<answer, const char*>> throwing = {{answer::throws, kEngineException},
                                                                {answer::throws_bad_alloc, kOutOfMemoryText}};
  for (const auto& [how, text] : throwing) {
    SCOPED_TRACE(text);
    fake().upscale_answer = how;
    // A fresh upscaled each round gives new sentinels, so neither exception kind writes any
    // output.
    upscaled u;
    run_upscale(u, src, 2, 2, 4);
    EXPECT_EQ(u.result, -1);
    EXPECT_TRUE(u.untouched());
    EXPECT_EQ(neural_last_error(), text);

    fake().generate_answer = how;
    // The img2img output gets its own sentinel, which must also survive the exception.
    uint8_t* out = reinterpret_cast<uint8_t*>(0x99);
    EXPECT_EQ(qj_zq_sd_img2img_denoise_frame(src.data(), 2, 2, 0.5f, 1, &out), -1);
    EXPECT_EQ(out, reinterpret_cast<uint8_t*>(0x99));
    EXPECT_EQ(neural_last_error(), text);
  }
  // The lock was released on every way out.
  EXPECT_TRUE(neural_upscaler_ready());
}

// ---- per-frame upscale

TEST_F(Bridge, ModelFactorHandsOverTheEnginesImageWithoutACopy) {
  ASSERT_EQ(neural_init("up.pth", nullptr, nullptr, 0), 0);
  const auto src = frame(5, 3);
  // Factors 4, 0 and -1 all make the bridge ask the model for 4 and hand over the engine's buffer.
  // For example, 5x3 becomes 20x12.
  for (int32_t factor : {4, 0, -1}) {
    SCOPED_TRACE(factor);
    upscaled u;
    run_upscale(u, src, 5, 3, factor);
    ASSERT_EQ(u.result, 0);
    // The returned pointer is the fake's own buffer, so the bridge neither copies it nor resamples
    // it.
    EXPECT_EQ(u.pixels, fake().last_handed_pixels);
    EXPECT_EQ(u.width, 20);
    EXPECT_EQ(u.height, 12);
    EXPECT_EQ(fake().last_upscale_factor, 4u);
    // The engine reads the caller's buffer directly; the input is not copied either.
    EXPECT_EQ(fake().last_upscale_input.data, src.data());
    EXPECT_EQ(fake().last_upscale_input.width, 5u);
    EXPECT_EQ(fake().last_upscale_input.height, 3u);
    EXPECT_EQ(fake().last_upscale_input.channel, 3u);
    // Nearest-neighbour ×4 of the source, untouched by the bridge.
    EXPECT_EQ(u.pixels[(11 * 20 + 19) * 3 + 2], src[(2 * 5 + 4) * 3 + 2]);
  }
}

TEST_F(Bridge, SizeComesFromTheEnginesImage) {
  ASSERT_EQ(neural_init("up.pth", nullptr, nullptr, 0), 0);
  fake().upscale_answer = answer::wrong_size;
  const auto src = frame(3, 2);
  upscaled u;
  run_upscale(u, src, 3, 2, 4);
  ASSERT_EQ(u.result, 0);
  // The wrong_size answer returns 13x8 for a 3x2 request. The bridge reports the image's own size,
  // not 3*4 by 2*4.
  EXPECT_EQ(u.width, 13);
  EXPECT_EQ(u.height, 8);
}

TEST_F(Bridge, UnknownModelFactorCountsAsFour) {
  ASSERT_EQ(neural_init("up.pth", nullptr, nullptr, 0), 0);
  const auto src = frame(3, 2);
  // A native factor of 0 or -2 is treated as 4: the model is asked for 4 and its 12x8 buffer is
  // handed over.
  for (int native : {0, -2}) {
    SCOPED_TRACE(native);
    fake().native_factor = native;
    upscaled u;
    run_upscale(u, src, 3, 2, 4);
    ASSERT_EQ(u.result, 0);
    EXPECT_EQ(fake().last_upscale_factor, 4u);
    EXPECT_EQ(u.pixels, fake().last_handed_pixels);
    EXPECT_EQ(u.width, 12);
    EXPECT_EQ(u.height, 8);
  }
}

TEST_F(Bridge, OtherFactorsAreResampledFromTheModelsImage) {
  ASSERT_EQ(neural_init("up.pth", nullptr, nullptr, 0), 0);
  const auto src = frame(5, 3);
  // For any other factor the model still produces its own scale. The result is resampled into a
  // new buffer of width*factor by height*factor; factor 3, for example, turns 20x12 into 15x9.
  for (int32_t factor : {1, 2, 3, 8}) {
    SCOPED_TRACE(factor);
    upscaled u;
    run_upscale(u, src, 5, 3, factor);
    ASSERT_EQ(u.result, 0);
    EXPECT_EQ(fake().last_upscale_factor, 4u);  // the model is always asked for its own scale
    EXPECT_NE(u.pixels, fake().last_handed_pixels);
    ASSERT_EQ(u.width, 5 * factor);
    ASSERT_EQ(u.height, 3 * factor);
    // Corners are the source corners, since the engine's image is nearest-neighbour.
    const auto at = [&](int x, int y, int c) { return u.pixels[(size_t(y) * u.width + x) * 3 + c]; };
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(at(0, 0, c), src[c]);
      // The last output pixel must equal source pixel (4,2), at index (2*5+4)*3.
      EXPECT_EQ(at(u.width - 1, u.height - 1, c), src[(2 * 5 + 4) * 3 + c]);
    }
  }
  // Factor 1 with a 2x model: the 2x image shrinks back to the source exactly.
  fake().native_factor = 2;
  upscaled same;
  run_upscale(same, src, 5, 3, 1);
  ASSERT_EQ(same.result, 0);
  EXPECT_EQ(same.bytes(), src);
}

TEST_F(Bridge, ResamplingGivesTheWorkedValues) {
  ASSERT_EQ(neural_init("up.pth", nullptr, nullptr, 0), 0);
  struct worked_case {
    uint32_t up_width, up_height;
    std::vector<uint8_t> up;
    int32_t width, height;
    std::vector<uint8_t> expected;
  };
  // These are the same cases as the standalone resampler's. In the first, for example, the middle
  // of three pixels samples position 0.5 of {0,255}, and 127.5 rounds up to 128.
  const std::vector<worked_case> cases = {
      {2, 1, {0, 255}, 3, 1, {0, 128, 255}},
      {2, 1, {0, 255}, 4, 1, {0, 85, 170, 255}},
      {2, 1, {0, 255}, 5, 1, {0, 64, 128, 191, 255}},
      {2, 2, {0, 100, 200, 50}, 3, 3, {0, 50, 100, 100, 88, 75, 200, 125, 50}},
      {2, 2, {0, 100, 200, 50}, 3, 1, {0, 50, 100}},  // one row samples upscaled row 0 only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    use_fixed_image(c.up_width, c.up_height, c.up);
    const auto src = frame(c.width, c.height);
    upscaled u;
    // Factor 1 resamples the fixed image to the frame's own size. The frame's bytes play no part;
    // only its size matters.
    run_upscale(u, src, c.width, c.height, 1);
    ASSERT_EQ(u.result, 0);
    ASSERT_EQ(u.width, c.width);
    ASSERT_EQ(u.height, c.height);
    EXPECT_EQ(u.bytes(), grey(c.expected));
  }
}

TEST_F(Bridge, UpscaleFailuresReleaseEverythingAndTouchNoOutput) {
  ASSERT_EQ(neural_init("up.pth", nullptr, nullptr, 0), 0);
  const auto src = frame(4, 4);
  // Images the bridge cannot hand on, however the engine packs them.
  for (answer how : {answer::false_with_images, answer::null_array, answer::zero_count, answer::first_data_null,
                     answer::zero_width, answer::four_channels}) {
    // Factor 4 tests the hand-over path and factor 2 the resampling path. Both must refuse every
    // broken answer with the same text and write nothing.
    for (int32_t factor : {4, 2}) {
      SCOPED_TRACE(::testing::Message() << "answer " << int(how) << " factor " << factor);
      fake().upscale_answer = how;
      upscaled u;
      run_upscale(u, src, 4, 4, factor);
      EXPECT_EQ(u.result, -1);
      EXPECT_TRUE(u.untouched());
      EXPECT_EQ(neural_last_error(), kUpscaleFailed);
    }
  }
  EXPECT_TRUE(neural_upscaler_ready());  // a failing frame changes no context
}

TEST_F(Bridge, ResampledFrameBeyondMemoryOrBeyond32Bits) {
  ASSERT_EQ(neural_init("up.pth", nullptr, nullptr, 0), 0);
  const auto src = frame(1, 1);
  {
    // 2e9 × 2e9 pixels fits the 32-bit sizes but no allocator.
    upscaled u;
    // Each side, 2e9, fits in 32 bits, but the 4e18 pixels of 3 bytes each cannot be allocated.
    // The failure has its own text.
    run_upscale(u, src, 1, 1, 2000000000);
    EXPECT_EQ(u.result, -1);
    EXPECT_TRUE(u.untouched());
    EXPECT_EQ(neural_last_error(), "Out of memory allocating resampled frame");
  }
  {
    const auto wide = frame(2, 1);
    upscaled u;
    // The width 2*2^30 = 2^31 exceeds the largest int32, so the call is refused for size rather
    // than memory.
    run_upscale(u, wide, 2, 1, 1 << 30);
    EXPECT_EQ(u.result, -1);
    EXPECT_TRUE(u.untouched());
    EXPECT_EQ(neural_last_error(), "Upscale factor too large for the frame size");
  }
}

// ---- image-to-image

TEST_F(Bridge, Img2imgPassesTheFixedRequestAndHandsBackTheImage) {
  // The empty upscaler path loads only the image model.
  ASSERT_EQ(neural_init("", "image.bin", nullptr, 0), 0);
  const auto src = frame(6, 4);
  uint8_t* out = nullptr;
  // The seed reaches the engine unchanged, and a negative value beyond 32 bits shows it is not
  // narrowed.
  ASSERT_EQ(qj_zq_sd_img2img_denoise_frame(src.data(), 6, 4, 0.6f, -1234567890123LL, &out), 0);
  ASSERT_EQ(fake().generations.size(), 1u);
  const auto& g = fake().generations[0];
  // The prompts are fixed; the call itself supplies none.
  EXPECT_EQ(g.prompt, "high quality, ultra detailed, sharp clean footage, masterpiece");
  EXPECT_EQ(g.negative_prompt, "noise, compression artifacts, blur, dirty, grain, distortion");
  EXPECT_EQ(g.init_image.data, src.data());
  EXPECT_EQ(g.init_image.width, 6u);
  EXPECT_EQ(g.init_image.height, 4u);
  EXPECT_EQ(g.init_image.channel, 3u);
  EXPECT_EQ(g.width, 6);
  EXPECT_EQ(g.height, 4);
  EXPECT_EQ(g.strength, 0.6f);
  EXPECT_EQ(g.seed, -1234567890123LL);
  EXPECT_EQ(g.batch_count, 1);
  EXPECT_NE(fake().last_generate_context, nullptr);

  // The engine's buffer is handed back itself. The fake's image is the inverse of the source, and
  // the loop checks that every byte arrives unchanged.
  ASSERT_EQ(out, fake().last_handed_pixels);
  for (size_t i = 0; i < src.size(); ++i) ASSERT_EQ(out[i], uint8_t(255 - src[i])) << i;
  neural_free_frame(out);
}

TEST_F(Bridge, Img2imgStrengthNotAboveZeroBecomesAQuarter) {
  ASSERT_EQ(neural_init("", "image.bin", nullptr, 0), 0);
  const auto src = frame(2, 2);
  // A strength that is not above zero becomes 0.25. This includes NaN, since NaN > 0 is false, and
  // -0.0. Values above zero, even 1.5, pass unchanged.
  const std::vector<std::pair<float, float>> cases = {
      {0.0f, 0.25f}, {-0.5f, 0.25f}, {std::nanf(""), 0.25f}, {-0.0f, 0.25f}, {0.6f, 0.6f}, {1.5f, 1.5f}};
  for (const auto& [given, passed] : cases) {
    SCOPED_TRACE(given);
    uint8_t* out = nullptr;
    ASSERT_EQ(qj_zq_sd_img2img_denoise_frame(src.data(), 2, 2, given, 7, &out), 0);
    EXPECT_EQ(fake().generations.back().strength, passed);
    neural_free_frame(out);
  }
}

TEST_F(Bridge, Img2imgFailuresReleaseEverythingAndTouchNoOutput) {
  ASSERT_EQ(neural_init("", "image.bin", nullptr, 0), 0);
  const auto src = frame(3, 3);
  for (answer how : {answer::false_with_images, answer::null_array, answer::zero_count, answer::first_data_null,
                     answer::zero_width, answer::four_channels, answer::wrong_size}) {
    SCOPED_TRACE(int(how));
    fake().generate_answer = how;
    uint8_t* out = reinterpret_cast<uint8_t*>(0x77);
    EXPECT_EQ(qj_zq_sd_img2img_denoise_frame(src.data(), 3, 3, 0.5f, 1, &out), -1);
    EXPECT_EQ(out, reinterpret_cast<uint8_t*>(0x77));
    EXPECT_EQ(neural_last_error(), kGenerateFailed);
  }
  EXPECT_TRUE(neural_image_ready());
}

// ---- one frame at a time

TEST_F(Bridge, CallsFromManyThreadsRunOneAtATime) {
  ASSERT_EQ(neural_init("up.pth", "image.bin", nullptr, 0), 0);
  // The 2 ms delay in each fake call widens the window in which unserialised calls would overlap.
  fake().call_delay_ms = 2;
  const auto src = frame(4, 3);
  std::vector<std::thread> threads;
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        upscaled u;
        // Even threads use factor 4 (hand-over) and odd threads factor 2 (resampling), so both
        // paths run at once.
        run_upscale(u, src, 4, 3, (t % 2 == 0) ? 4 : 2);
        if (u.result != 0) ++failures[t];
        // The text is read while other threads may be setting it.
        neural_last_error();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) {
      uint8_t* out = nullptr;
      if (qj_zq_sd_img2img_denoise_frame(src.data(), 4, 3, 0.3f, i, &out) != 0) ++failures[4];
      // After a failure out stays null, which neural_free_frame accepts.
      neural_free_frame(out);
    }
  });
  threads.emplace_back([&] {
    // Reloading waits for a frame in progress and never pulls the upscaler from under it.
    for (int i = 0; i < 5; ++i) {
      // Every reload must wait for its turn and succeed. Afterwards exactly one upscaler is live.
      if (neural_init("up-again.pth", nullptr, nullptr, 0) != 0) ++failures[5];
      neural_upscaler_ready();
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(6, 0));
  // Four threads making five calls each give 20 upscale calls, none lost to a reload.
  EXPECT_EQ(fake().upscale_calls, 20);
  // A most_inside of 1 means the fake never saw two engine calls inside at the same time.
  EXPECT_EQ(fake().most_inside.load(), 1);
  EXPECT_EQ(fake().upscalers_live, 1);
}

}  // namespace
