// The limits on frame rate and picture size, at their edges.
#include "pipeline/option_limits.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>


namespace {

// The larger side may reach 16384 and no more. For example, 64*256=16384 passes while 64*257=16448
// is refused. The INT32_MAX row's message shows 1920*2147483647=4123168602240 in full, so the
// products are formed without 32-bit wraparound.
TEST(OptionLimits, PictureSidesAtAndBeyondTheLimit) {
  struct row {
    int32_t width, height, factor;
    const char* message;  // null: allowed
  };
  const row rows[] = {
      {64, 48, 256, nullptr},
      {48, 64, 256, nullptr},
      {64, 48, 257, "Upscale factor 257 makes a 16448x12336 picture, above the largest side of 16384 pixels"},
      {48, 64, 257, "Upscale factor 257 makes a 12336x16448 picture, above the largest side of 16384 pixels"},
      {16384, 16384, 1, nullptr},
      {16385, 2, 1, "Upscale factor 1 makes a 16385x2 picture, above the largest side of 16384 pixels"},
      {1920, 1080, INT32_MAX,
       "Upscale factor 2147483647 makes a 4123168602240x2319282338760 picture, above the largest side of 16384 "
       "pixels"},
      // Size unknown: only a factor beyond the side itself is refused.
      {0, 0, 16384, nullptr},
      {0, 0, 16385, "Upscale factor 16385 is above the largest picture side of 16384 pixels"},
  };
  for (const row& r : rows) {
    char message[512] = {};
    EXPECT_EQ(upscaled_size_allowed(r.width, r.height, r.factor, message, sizeof message), r.message == nullptr);
    // An allowed size must leave the zeroed buffer empty, so only a refusal writes a message.
    EXPECT_EQ(std::string(message), r.message ? r.message : "");
  }
}

TEST(OptionLimits, FrameRatesAndDefaults) {
  char message[512] = {};
  EXPECT_TRUE(target_fps_allowed(max_target_fps, message, sizeof message));
  EXPECT_FALSE(target_fps_allowed(max_target_fps + 1, message, sizeof message));
  // The message places the highest rate at 1000, so max_target_fps + 1 is 1001.
  EXPECT_STREQ(message, "Target frame rate 1001 is above the highest rate of 1000 frames per second");

  pipeline_options o;
  options_set_defaults(&o);
  o.target_fps = -5;
  o.upscale_factor = 0;
  // A rate of -5 reads as 60 and a factor of 0 reads as 2, so neither is judged as given.
  EXPECT_EQ(target_fps_of(o), 60);
  EXPECT_EQ(upscale_factor_of(o), 2);
  // Only the stages switched on are judged.
  o.interpolate = 0;
  o.upscale = 0;
  o.target_fps = INT32_MAX;
  o.upscale_factor = INT32_MAX;
  // Both values are far past their limits, so switching on either stage alone turns these same
  // options into a refusal.
  EXPECT_TRUE(pipeline_options_allowed("missing.mp4", o, message, sizeof message));
  o.upscale = 1;
  EXPECT_FALSE(pipeline_options_allowed("missing.mp4", o, message, sizeof message));
  o.upscale = 0;
  o.interpolate = 1;
  EXPECT_FALSE(pipeline_options_allowed("missing.mp4", o, message, sizeof message));
}

}  // namespace
