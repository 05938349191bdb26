// Stage file names of the full pipeline.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/operations.h"

namespace {

TEST(PipelineTempPath, NamesFollowThePatternAndCountUp) {
  char paths[8][512] = {};
  int32_t count = 0;
  // The pattern is directory, "qj_zq_", the number, the stage, then the count before the call. The
  // path is also stored in paths[count] before count goes up.
  EXPECT_STREQ(pipeline_temp_path(paths, &count, "/tmp/run/", 4242, "stab"), "/tmp/run/qj_zq_4242_stab_0.mp4");
  EXPECT_STREQ(pipeline_temp_path(paths, &count, "/tmp/run/", 4242, "denoise"),
               "/tmp/run/qj_zq_4242_denoise_1.mp4");
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(paths[1], "/tmp/run/qj_zq_4242_denoise_1.mp4");
}

TEST(PipelineTempPath, NeverCutsANameNorOverrunsTheTable) {
  char paths[8][512] = {};
  int32_t count = 0;
  std::string deep = "/" + std::string(490, 'd') + "/";
  // The directory is 492 characters, and "qj_zq_4242_upscale_0.mp4" adds 24, giving 516, past the
  // 512-byte slot. The name is refused rather than cut, count stays 0, and slot 0 is untouched.
  EXPECT_EQ(pipeline_temp_path(paths, &count, deep.c_str(), 4242, "upscale"), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_STREQ(paths[0], "");

  for (int i = 0; i < 8; ++i) ASSERT_NE(pipeline_temp_path(paths, &count, "./", 1, "interp"), nullptr);
  // All eight slots are taken, so a ninth name is refused and count stays at 8.
  EXPECT_EQ(pipeline_temp_path(paths, &count, "./", 1, "interp"), nullptr);
  EXPECT_EQ(count, 8);
}

}  // namespace
