// Lanczos upscaling: the factor rules, the progress it reports and the per-thread mode record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "core/status.h"
#include "operations_support.h"
#include "pipeline/operations.h"

namespace {

using operations_test::scratch;

class Upscale : public scratch {};

TEST_F(Upscale, OutputIsInputTimesFactorWithTwoForNone) {
  std::string in = clip("in.mp4", 32, 24, 3, false);
  install_logging_ffmpeg();
  struct row {
    int32_t factor, expected;
  };
  for (row r : {row{0, 2}, row{-1, 2}, row{1, 1}, row{3, 3}}) {
    SCOPED_TRACE(r.factor);
    std::remove(file("ffmpeg.log").c_str());
    pipeline_options o = defaults();
    o.upscale_factor = r.factor;
    std::string out = file("out" + std::to_string(r.factor) + ".mp4");
    ASSERT_EQ(op_upscale(in.c_str(), out.c_str(), &o), 0);
    probe_info p = probe(out);
    EXPECT_EQ(p.width, 32 * r.expected);
    EXPECT_EQ(p.height, 24 * r.expected);
    const std::string e = std::to_string(r.expected);
    EXPECT_NE(ffmpeg_log().find("scale=iw*" + e + ":ih*" + e + ":flags=lanczos,unsharp=5:5:0.6:3:3:0.3"),
              std::string::npos);
    EXPECT_STREQ(upscale_mode_name(), "lanczos");
    EXPECT_EQ(status_get_progress(), 10);
    EXPECT_STREQ(status_get_phase(), "upscale-lanczos");
  }
}

// The lanczos pass and the pipeline (whose upscale stage reads an earlier stage's file) write
// a picture that looks in a player as the source does. An untagged picture below HD enlarged
// to an HD size, which players would show by another matrix, is converted to BT.709 and
// tagged with it; a tagged picture keeps its own description, and an untagged one that stays
// on its side keeps the pass's command as it was.
class UpscaleLook : public scratch {
 protected:
  void expect_looks_as_the_source(bool whole_pipeline) {
    install_logging_ffmpeg();
    for (const auto& c : operations_test::look_cases(16)) {
      SCOPED_TRACE(c.name);
      std::remove(file("ffmpeg.log").c_str());
      const std::string in = colour_clip("in.mp4", c.width, c.height, c.tagged, c.sar, c.bars);
      const std::string out = file("out.mp4");
      pipeline_options o = defaults();
      ASSERT_EQ(whole_pipeline ? pipeline_run_full(in.c_str(), out.c_str(), &o) : op_upscale(in.c_str(), out.c_str(), &o),
                0)
          << status_get_error();
      operations_test::expect_same_look(in, out, 3.0);
      const probe_info got = probe(out);
      EXPECT_EQ(got.width, c.width * 2);
      const bool crosses = !operations_test::hd_size(c.width, c.height) &&
                           operations_test::hd_size(c.width * 2, c.height * 2);
      // An untagged HD picture that stays HD may or may not be tagged: either way it is shown
      // as BT.709 (the pipeline's in-memory denoise tags it).
      if (c.tagged || crosses) {
        EXPECT_STREQ(got.picture.matrix, "bt709");
      }
      // Square pixels, stated or not.
      EXPECT_EQ(std::max(got.picture.sar_num, 1), std::max(c.sar_num, 1));
      std::string pass;
      for (const std::string& run : ffmpeg_runs()) {
        if (run.find("flags=lanczos") != std::string::npos) pass = run;
      }
      EXPECT_EQ(pass.find("colorspace=all=bt709") != std::string::npos, crosses) << pass;
      // A tagged picture's description is written out by the pass itself; in the pipeline an
      // untagged HD picture may reach the upscale tagged by an earlier stage.
      const bool may_be_tagged = whole_pipeline && !c.tagged && operations_test::hd_size(c.width, c.height);
      if (!may_be_tagged) {
        EXPECT_EQ(pass.find("-colorspace bt709") != std::string::npos, crosses || c.tagged) << pass;
      }
    }
  }
};

TEST_F(UpscaleLook, LanczosOutputLooksAsTheSourceDoes) { expect_looks_as_the_source(false); }

TEST_F(UpscaleLook, PipelineOutputLooksAsTheSourceDoes) { expect_looks_as_the_source(true); }

TEST_F(Upscale, NeuralRequestWithoutAnUpscalerTakesLanczos) {
  std::string in = clip("in.mp4", 32, 24, 2, false);
  pipeline_options o = defaults();
  o.use_esrgan = 1;
  ASSERT_EQ(op_upscale(in.c_str(), file("out.mp4").c_str(), &o), 0);
  EXPECT_STREQ(upscale_mode_name(), "lanczos");
  EXPECT_EQ(probe(file("out.mp4")).width, 64);
}

TEST_F(Upscale, FailedPassStoresItsMessageAndStillRecordsLanczos) {
  status_set_error("");
  pipeline_options o = defaults();
  EXPECT_EQ(op_upscale(file("missing.mp4").c_str(), file("out.mp4").c_str(), &o), -1);
  EXPECT_STREQ(status_get_error(), "FFmpeg filter pass execution failed");
  EXPECT_STREQ(upscale_mode_name(), "lanczos");
}

TEST_F(Upscale, ModeRecordBelongsToEachThread) {
  std::string in = clip("in.mp4", 32, 24, 2, false);
  std::string never_upscaled;
  std::thread idle([&] { never_upscaled = upscale_mode_name(); });
  idle.join();
  EXPECT_EQ(never_upscaled, "none");

  // One thread upscales while another holds a different mode; each reads its own.
  std::atomic<bool> recorded{false}, upscaled{false};
  std::string upscaler_mode, other_mode;
  int32_t result = -9;
  std::thread upscaler([&] {
    while (!recorded) std::this_thread::yield();
    pipeline_options o = defaults();
    result = op_upscale(in.c_str(), file("out.mp4").c_str(), &o);
    upscaler_mode = upscale_mode_name();
    upscaled = true;
  });
  std::thread other([&] {
    upscale_mode_record("esrgan");
    recorded = true;
    while (!upscaled) std::this_thread::yield();
    other_mode = upscale_mode_name();
  });
  upscaler.join();
  other.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(upscaler_mode, "lanczos");
  EXPECT_EQ(other_mode, "esrgan");
}

}  // namespace
