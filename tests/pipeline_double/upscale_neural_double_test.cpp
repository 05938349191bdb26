// The neural upscale path over the fake engine, which can change a frame's size mid-clip.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"
#include "fake_engine.h"
#include "neural/neural.h"
#include "operations_support.h"
#include "pipeline/operations.h"

namespace {

using operations_test::progress_recorder;
using operations_test::scratch;

class UpscaleNeuralDouble : public scratch {
 protected:
  void SetUp() override {
    scratch::SetUp();
    fake_engine::reset();
    ASSERT_EQ(neural_init("fake-x4.pth", nullptr, "cpu", 4), 0);
    status_clear_cancel();
    status_set_error("");
  }
  void TearDown() override {
    test_support::write_file(file("go"), "");
    neural_free();
    fake_engine::reset();
    scratch::TearDown();
  }
};

TEST_F(UpscaleNeuralDouble, LaterFrameOfAnotherSizeFallsBackToLanczos) {
  std::string in = clip("in.mp4", 16, 12, 6, false);
  // The decoder hands over two frames, then holds the rest until "go" appears.
  install_held_decoder(2 * 16 * 12 * 3);
  pipeline_options o = defaults();
  o.use_esrgan = 1;
  o.upscale_factor = 4;  // the model's own factor: its image is handed over at whatever size it has
  int32_t result = -9;
  std::string mode;  // the mode record belongs to the thread that upscaled
  std::thread upscaler([&] {
    result = op_upscale(in.c_str(), file("out.mp4").c_str(), &o);
    mode = upscale_mode_name();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  const int32_t first_written = static_cast<int32_t>(85.0 / 6) + 10;
  while (status_get_progress() != first_written && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The path is now waiting for the third frame; that one comes back a pixel wider.
  fake_engine::fake().upscale_answer = fake_engine::answer::wrong_size;
  test_support::write_file(file("go"), "");
  upscaler.join();

  EXPECT_EQ(fake_engine::fake().upscale_calls, 3);
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(status_get_error(), "Upscaler returned inconsistent frame dimensions");
  EXPECT_EQ(mode, "lanczos");
  probe_info p = probe(file("out.mp4"));
  EXPECT_EQ(p.width, 64);
  EXPECT_EQ(p.height, 48);
  EXPECT_EQ(p.frame_count, 6);
}

// Inside a pipeline the upscale enlarges the source picture, not the even-side pad that the
// stage before it (here the denoise) gave an odd picture: the output has the single
// operation's size, padded only where the enlarged side is odd, and ends in picture.
TEST_F(UpscaleNeuralDouble, InAPipelineTheSourcePictureIsEnlargedNotAnEarlierPad) {
  const std::string in = file("odd.mpg");
  ASSERT_TRUE(test_support::make_yuv420_clip(in, 33, 25, 3, nullptr));
  for (int32_t factor : {2, 3}) {
    SCOPED_TRACE(testing::Message() << "x" << factor);
    pipeline_options o = defaults();
    o.stabilize = 0;
    o.audio_clean = 0;
    o.use_esrgan = 1;
    o.upscale_factor = factor;
    const std::string out = file("out" + std::to_string(factor) + ".mp4");
    ASSERT_EQ(pipeline_run_full(in.c_str(), out.c_str(), &o), 0) << status_get_error();
    EXPECT_STREQ(upscale_mode_name(), "esrgan");
    const int picture_width = 33 * factor, picture_height = 25 * factor;
    const int width = (picture_width + 1) / 2 * 2, height = (picture_height + 1) / 2 * 2;
    const probe_info p = probe(out);
    EXPECT_EQ(p.width, width);
    EXPECT_EQ(p.height, height);
    EXPECT_EQ(test_support::padded_edge_fault(test_support::first_luma(out, width, height), width, height,
                                              picture_width, picture_height),
              "");
  }
}

// Inside a pipeline the upscale reports within its stage's share, and a fall back to lanczos
// after some neural frames holds the percent reached rather than starting again.
TEST_F(UpscaleNeuralDouble, InAPipelineShareProgressNeverGoesBackThroughAFallBack) {
  const std::string in = clip("in.mp4", 16, 12, 8, false);
  fake_engine::fake().call_delay_ms = 50;
  pipeline_options o = defaults();
  o.use_esrgan = 1;
  o.upscale_factor = 4;
  upscale_progress share(36, 63);
  upscale_stage stage;
  stage.progress = &share;
  status_set_progress(36, "upscale");
  progress_recorder recorder;
  int32_t result = -9;
  std::string mode;
  std::thread upscaler([&] {
    result = op_upscale_stage(in.c_str(), file("out.mp4").c_str(), &o, stage);
    mode = upscale_mode_name();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (status_get_progress() <= 36 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A frame after the first comes back a pixel wider.
  fake_engine::fake().upscale_answer = fake_engine::answer::wrong_size;
  upscaler.join();
  const std::vector<int32_t> seen = recorder.finish();

  EXPECT_EQ(result, 0);
  EXPECT_EQ(mode, "lanczos");
  EXPECT_STREQ(status_get_error(), "Upscaler returned inconsistent frame dimensions");
  EXPECT_STREQ(status_get_phase(), "upscale-lanczos");
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << testing::PrintToString(seen);
  ASSERT_FALSE(seen.empty());
  EXPECT_GE(seen.front(), 36);
  EXPECT_LE(seen.back(), 63);
  EXPECT_GT(status_get_progress(), 36);
  EXPECT_EQ(probe(file("out.mp4")).width, 64);
}

// The neural path samples a clip with uneven frame times at its base rate: every frame it
// holds is enlarged and written (gaps held by repeats), in order, and the output lasts as long
// within a frame.
TEST_F(UpscaleNeuralDouble, UnevenFrameTimesKeepEveryFrame) {
  const std::string in = uneven_clip("in.mp4");
  const std::vector<int> source = operations_test::frame_cells(in, 1);
  ASSERT_EQ(source.size(), 37u) << "48 frames at 30 a second, 11 of them left out";
  pipeline_options o = defaults();
  o.use_esrgan = 1;
  o.upscale_factor = 4;
  ASSERT_EQ(op_upscale(in.c_str(), file("out.mp4").c_str(), &o), 0) << status_get_error();
  ASSERT_STREQ(upscale_mode_name(), "esrgan") << status_get_error();

  const std::vector<int> written = operations_test::frame_cells(file("out.mp4"), 4);
  const std::set<int> shown(written.begin(), written.end());
  for (int cell : source) EXPECT_TRUE(shown.count(cell)) << "frame " << cell << " is missing";
  EXPECT_TRUE(std::is_sorted(written.begin(), written.end())) << "frames stay in order";
  EXPECT_NEAR(probe(file("out.mp4")).duration, probe(in).duration, 1.0 / 30 + 0.01);
  // Progress counts the frames the path takes, more than the clip stores.
  EXPECT_EQ(status_get_progress(), 95);
}

// Enlarged frames come out looking as the source does in a player (matrix, tags, BT.709 for
// an untagged picture enlarged to an HD size), and with the source's pixel shape, which an
// equal enlargement of both sides keeps.
TEST_F(UpscaleNeuralDouble, OutputLooksAsTheSourceDoes) {
  for (const auto& c : operations_test::look_cases(16)) {
    SCOPED_TRACE(c.name);
    const std::string in = colour_clip("in.mp4", c.width, c.height, c.tagged, c.sar, c.bars);
    pipeline_options o = defaults();
    o.use_esrgan = 1;
    o.upscale_factor = 4;
    ASSERT_EQ(op_upscale(in.c_str(), file("out.mp4").c_str(), &o), 0) << status_get_error();
    ASSERT_STREQ(upscale_mode_name(), "esrgan") << status_get_error();
    operations_test::expect_same_look(in, file("out.mp4"), 3.0);
    const probe_info got = probe(file("out.mp4"));
    EXPECT_EQ(got.width, c.width * 4);
    EXPECT_STREQ(got.picture.matrix, "bt709");
    EXPECT_STREQ(got.picture.primaries, "bt709");
    EXPECT_STREQ(got.picture.range, "tv");
    EXPECT_EQ(got.picture.sar_num, c.sar_num);
  }
}

}  // namespace
