// Option values beyond what an operation can produce, through the exports: rates and factors
// fail at once with their own message and no ffmpeg run; strengths beyond the strongest
// denoise like the strongest; values read as they are keep their rule.
#include <gtest/gtest.h>

#include <string>

#include "e2e_support.h"
#include "fake_tools.h"

using namespace e2e;
using test_support::temp_folder;

namespace {

class OptionLimitsE2E : public clip_test {};

TEST_F(OptionLimitsE2E, RatesAndPictureSizesBeyondTheLimitsFailBeforeFfmpegStarts) {
  // ffprobe stays the real one, for the picture size; ffmpeg is a fake that records any start.
  temp_folder tools;
  test_support::write_fake_tool(tools.path(), "ffmpeg", "exit 1");
  test_support::working_directory cwd(tools.path());

  const std::string fps_message =
      "Target frame rate 2000000000 is above the highest rate of 1000 frames per second";
  const std::string factor_message = "Upscale factor 1000000000 is above the largest picture side of 16384 pixels";
  const std::string size_message =
      "Upscale factor 257 makes a 16448x12336 picture, above the largest side of 16384 pixels";
  struct row {
    int (*run)(const char*, const char*, const char*);
    const char* options;
    std::string message;
  };
  const row rows[] = {
      {morvic_interpolate, R"({"target_fps":2000000000})", fps_message},
      {morvic_interpolate, R"({"target_fps":1001})",
       "Target frame rate 1001 is above the highest rate of 1000 frames per second"},
      {morvic_upscale, R"({"upscale_factor":1000000000})", factor_message},
      {morvic_upscale, R"({"upscale_factor":1000000000,"use_esrgan":true})", factor_message},
      {morvic_upscale, R"({"upscale_factor":257})", size_message},
      {morvic_process, R"({"interpolate":true,"target_fps":2000000000})", fps_message},
      {morvic_process, R"({"upscale_factor":257})", size_message},
  };
  const std::string out = folder.file("out.mp4");
  for (const row& r : rows) {
    SCOPED_TRACE(r.options);
    EXPECT_EQ(r.run(clip.c_str(), out.c_str(), r.options), -1);
    EXPECT_EQ(morvic_last_error(), r.message);
    EXPECT_EQ(file_size(out), -1);
  }
  EXPECT_STREQ(morvic_progress_phase(), "error");

  // A job fails at once in the same way.
  int id = morvic_process_start(clip.c_str(), out.c_str(), R"({"stabilize":false,"upscale_factor":1000000000})");
  ASSERT_GT(id, 0);
  EXPECT_EQ(wait_job(id), -1);
  ordered_json expected = {{"ok", false}, {"error", factor_message}};
  EXPECT_EQ(std::string(morvic_result(id)), expected.dump());
  morvic_free(id);

  EXPECT_TRUE(test_support::fake_tool_calls(tools.path(), "ffmpeg").empty());
  EXPECT_FALSE(test_support::fake_tool_asked_encoders(tools.path(), "ffmpeg"));
  EXPECT_EQ(file_size(out), -1);
}

TEST_F(OptionLimitsE2E, AFactorReadAsTwoStillUpscales) {
  // The reader keeps the low 32 bits of an integer: 4294967298 is 2.
  std::string out = folder.file("out.mp4");
  ASSERT_EQ(morvic_upscale(clip.c_str(), out.c_str(), R"({"upscale_factor":4294967298})"), 0) << morvic_last_error();
  media_facts f = facts(out);
  EXPECT_EQ(f.width, 128);
  EXPECT_EQ(f.height, 96);
}

// The decoded frames of a clip, back to back.
std::string decoded(const std::string& path) {
  std::string frames;
  EXPECT_EQ(test_support::run_capture({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                                      &frames),
            0);
  return frames;
}

TEST_F(OptionLimitsE2E, HugeDenoiseStrengthsBlendAsTheStrongest) {
  const std::string strongest = folder.file("strongest.mp4");
  ASSERT_EQ(morvic_denoise(clip.c_str(), strongest.c_str(), R"({"denoise_strength":1.0})"), 0);
  const std::string source = decoded(clip), expected = decoded(strongest);
  ASSERT_EQ(expected.size(), source.size());
  // A real blend of the clip: close to its source, far from black.
  double difference = 0, brightness = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    difference += std::abs(int(uint8_t(source[i])) - int(uint8_t(expected[i])));
    brightness += uint8_t(expected[i]);
  }
  EXPECT_LT(difference / source.size(), 12.0);
  EXPECT_GT(brightness / source.size(), 40.0);
  for (const char* options : {R"({"denoise_strength":3e38})", R"({"denoise_strength":1e300})"}) {
    SCOPED_TRACE(options);
    const std::string out = folder.file("out.mp4");
    ASSERT_EQ(morvic_denoise(clip.c_str(), out.c_str(), options), 0) << morvic_last_error();
    EXPECT_TRUE(decoded(out) == expected);
  }
}

}  // namespace
