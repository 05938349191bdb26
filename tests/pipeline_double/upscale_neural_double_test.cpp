// The neural upscale path over the fake engine, which can change a frame's size mid-clip.
#include <gtest/gtest.h>


#include <chrono>
#include <string>
#include <thread>

#include "core/status.h"
#include "fake_engine.h"
#include "neural/neural.h"
#include "operations_support.h"
#include "pipeline/operations.h"

namespace {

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

}  // namespace
