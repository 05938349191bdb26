// Neural upscaling with the tiny ×4 model: sizes, progress per frame, cancellation between
// frames and the fall back to lanczos after a failure on the neural path.
#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"
#include "neural/neural.h"
#include "operations_support.h"
#include "pipeline/operations.h"

namespace {

using operations_test::progress_recorder;
using operations_test::scratch;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Waits until progress reads `value` (or a minute has gone by); true when it did.
bool wait_for_progress(int32_t value) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (status_get_progress() != value) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class UpscaleNeural : public scratch {
 protected:
  void SetUp() override {
    scratch::SetUp();
    const std::string model = test_support::models_dir() + "/tiny-rrdb-x4.pth";
    ASSERT_EQ(neural_init(model.c_str(), nullptr, "cpu", 4), 0) << neural_last_error();
    ASSERT_TRUE(neural_upscaler_ready());
    status_clear_cancel();
    status_set_error("");
  }
  void TearDown() override {
    test_support::write_file(file("go"), "");  // never leave a held decoder waiting
    neural_free();
    status_clear_cancel();
    scratch::TearDown();
  }

  static pipeline_options neural(int32_t factor) {
    pipeline_options o = defaults();
    o.use_esrgan = 1;
    o.upscale_factor = factor;
    return o;
  }

  bool lanczos_ran() const {
    const auto runs = ffmpeg_runs();
    return std::any_of(runs.begin(), runs.end(),
                       [](const std::string& r) { return r.find("flags=lanczos") != std::string::npos; });
  }

  struct held_run {
    int32_t result = -9;
    std::string mode;  // the mode record belongs to the thread that upscaled
    bool first_written = false;
  };

  // Upscales an 8-frame 16x12 clip on a thread of its own through a decoder that holds back
  // all but two frames; `meanwhile` runs once the first frame is written, then the rest flow.
  template <typename F>
  held_run run_held(int32_t factor, F meanwhile) {
    std::string in = clip("in.mp4", 16, 12, 8, false);
    install_held_decoder(2 * 16 * 12 * 3);  // two frames
    pipeline_options o = neural(factor);
    held_run run;
    std::thread upscaler([&] {
      run.result = op_upscale(in.c_str(), file("out.mp4").c_str(), &o);
      run.mode = upscale_mode_name();
    });
    // The first frame is written once the second is enlarged; the third is held back. Right
    // after writing, the upscaler looks at the cancel flag once more and then waits for the
    // third frame: `meanwhile` is meant for that wait, inside the next frame's work, so the
    // upscaler is given time to get there.
    run.first_written = wait_for_progress(static_cast<int32_t>(85.0 / 8) + 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    meanwhile();
    test_support::write_file(file("go"), "");
    upscaler.join();
    return run;
  }
};

TEST_F(UpscaleNeural, FramesAreEnlargedAndProgressFollowsEachFrame) {
  struct row {
    int32_t factor;
    int frames;
  };
  for (row r : {row{4, 6}, row{2, 6}, row{3, 1}}) {
    SCOPED_TRACE(testing::Message() << "factor " << r.factor << ", " << r.frames << " frames");
    std::string in = clip("in" + std::to_string(r.factor) + ".mp4", 16, 12, r.frames, false);
    std::string out = file("out" + std::to_string(r.factor) + ".mp4");
    pipeline_options o = neural(r.factor);
    status_set_progress(0, "idle");
    progress_recorder recorder;
    ASSERT_EQ(op_upscale(in.c_str(), out.c_str(), &o), 0) << status_get_error();
    const std::vector<int32_t> seen = recorder.finish();

    EXPECT_STREQ(upscale_mode_name(), "esrgan");
    EXPECT_STREQ(status_get_error(), "");
    probe_info p = probe(out);
    EXPECT_EQ(p.width, 16 * r.factor);
    EXPECT_EQ(p.height, 12 * r.factor);
    EXPECT_EQ(p.frame_count, r.frames);
    EXPECT_EQ(status_get_progress(), 95);
    EXPECT_STREQ(status_get_phase(), "upscale-esrgan");

    // 10 at the start, then written × 85 / frames + 10 after each frame.
    std::vector<int32_t> allowed = {10};
    for (int k = 1; k <= r.frames; ++k) allowed.push_back(static_cast<int32_t>(k * 85.0 / r.frames) + 10);
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), seen[i]), allowed.end()) << seen[i];
    }
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  }
}

TEST_F(UpscaleNeural, AudioIsCarriedAndAnUnknownLengthReportsFifty) {
  std::string with_audio = clip("audio.mp4", 16, 12, 6, true);
  pipeline_options o = neural(4);
  ASSERT_EQ(op_upscale(with_audio.c_str(), file("out_audio.mp4").c_str(), &o), 0) << status_get_error();
  EXPECT_TRUE(probe(file("out_audio.mp4")).has_audio);

  // A raw stream tells the probe neither a frame count nor a duration.
  std::string raw = file("raw.h264");
  ASSERT_EQ(test_support::run({operations_test::real_ffmpeg(), "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                               "testsrc2=size=16x12:rate=24", "-frames:v", "4", "-c:v", "libx264", "-pix_fmt",
                               "yuv420p", raw}),
            0);
  ASSERT_EQ(probe(raw).frame_count, 0);
  status_set_progress(0, "idle");
  progress_recorder recorder;
  ASSERT_EQ(op_upscale(raw.c_str(), file("out_raw.mp4").c_str(), &o), 0) << status_get_error();
  const std::vector<int32_t> seen = recorder.finish();
  EXPECT_EQ(probe(file("out_raw.mp4")).frame_count, 4);
  EXPECT_EQ(status_get_progress(), 50);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_TRUE(seen[i] == 10 || seen[i] == 50) << seen[i];
}

TEST_F(UpscaleNeural, CancelSetBeforeTheStartEndsAtTheFirstCheck) {
  std::string in = clip("in.mp4", 16, 12, 4, false);
  install_logging_ffmpeg();
  status_set_error("earlier");
  status_request_cancel();
  pipeline_options o = neural(4);
  EXPECT_EQ(op_upscale(in.c_str(), file("out.mp4").c_str(), &o), 2);
  EXPECT_FALSE(exists(file("out.mp4")));
  EXPECT_FALSE(lanczos_ran());
  EXPECT_STREQ(upscale_mode_name(), "esrgan");
  EXPECT_STREQ(status_get_error(), "earlier");
  EXPECT_EQ(status_get_progress(), 10);
  EXPECT_STREQ(status_get_phase(), "upscale-esrgan");
}

TEST_F(UpscaleNeural, CancelDuringAFrameIsSeenAfterThatFrameIsWritten) {
  held_run run = run_held(4, [] { status_request_cancel(); });
  ASSERT_TRUE(run.first_written);

  EXPECT_EQ(run.result, 2);
  EXPECT_FALSE(exists(file("out.mp4")));
  EXPECT_FALSE(lanczos_ran());
  EXPECT_EQ(run.mode, "esrgan");
  EXPECT_EQ(status_get_progress(), static_cast<int32_t>(2 * 85.0 / 8) + 10);
  EXPECT_STREQ(status_get_phase(), "upscale-esrgan");
}

TEST_F(UpscaleNeural, FailingFrameFallsBackToLanczosKeepingTheBridgeMessage) {
  held_run run = run_held(2, [] { neural_free(); });  // the next frame finds no upscaler
  ASSERT_TRUE(run.first_written);

  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(lanczos_ran());
  EXPECT_EQ(run.mode, "lanczos");
  EXPECT_STREQ(status_get_error(), "ESRGAN upscaler is not initialized");
  EXPECT_EQ(status_get_progress(), 10);
  EXPECT_STREQ(status_get_phase(), "upscale-lanczos");
  probe_info p = probe(file("out.mp4"));
  EXPECT_EQ(p.width, 32);
  EXPECT_EQ(p.height, 24);
  EXPECT_EQ(p.frame_count, 8);
}

TEST_F(UpscaleNeural, MediaFailuresOnTheNeuralPathFallBackToLanczos) {
  std::string in = clip("in.mp4", 16, 12, 3, false);
  const std::string real = "'" + operations_test::real_ffmpeg() + "'";
  struct row {
    const char* what;
    std::string body;
    const char* message;
  };
  const row rows[] = {
      {"decoder gives nothing", "case \"$*\" in *pipe:1*) exit 0;; esac", "No frames could be decoded from the input"},
      {"decoder cuts the last frame short", "case \"$*\" in *pipe:1*) " + real + " \"$@\"; printf xyz; exit 0;; esac",
       "Truncated frame from ffmpeg decoder pipe"},
      {"encoder ends with an error", "case \"$*\" in *pipe:0*) cat > /dev/null; exit 1;; esac",
       "FFmpeg encoder pipe finished with error code"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::remove(file("ffmpeg.log").c_str());
    install_logging_ffmpeg(r.body);
    status_set_error("");
    pipeline_options o = neural(2);
    ASSERT_EQ(op_upscale(in.c_str(), file("out.mp4").c_str(), &o), 0);
    EXPECT_STREQ(status_get_error(), r.message);
    EXPECT_STREQ(upscale_mode_name(), "lanczos");
    EXPECT_TRUE(lanczos_ran());
    probe_info p = probe(file("out.mp4"));
    EXPECT_EQ(p.width, 32);
    EXPECT_EQ(p.frame_count, 3);
  }
}

}  // namespace
