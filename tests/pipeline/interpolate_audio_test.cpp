// Interpolation to the target rate and audio cleaning, each one ffmpeg pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/status.h"
#include "operations_support.h"
#include "pipeline/operations.h"

namespace {

using operations_test::scratch;

class WholeFilePass : public scratch {};

TEST_F(WholeFilePass, InterpolateRateFollowsTargetFpsWithSixtyForNoneGiven) {
  std::string in = clip("in.mp4", 64, 48, 12, false);
  install_logging_ffmpeg();
  struct row {
    int32_t target;
    int expected;
  };
  for (row r : {row{0, 60}, row{-5, 60}, row{30, 30}}) {
    SCOPED_TRACE(r.target);
    std::remove(file("ffmpeg.log").c_str());
    pipeline_options o = defaults();
    o.target_fps = r.target;
    std::string out = file("out" + std::to_string(r.expected) + ".mp4");
    ASSERT_EQ(op_interpolate(in.c_str(), out.c_str(), &o), 0);
    const std::string filter =
        "tpad=stop=2:stop_mode=clone,minterpolate=fps=" + std::to_string(r.expected) + ":mi_mode=blend:scd=none";
    // The last run is the pass; any before it only count the frames.
    ASSERT_FALSE(ffmpeg_runs().empty());
    EXPECT_NE(ffmpeg_runs().back().find(filter), std::string::npos) << ffmpeg_runs().back();
    EXPECT_DOUBLE_EQ(probe(out).fps, r.expected);
  }
}

// The interpolated picture lasts as long as the source's, its last frame included: it runs to
// within one output frame of the target rate times the source's length and ends on the
// source's last picture, at an even rate and at an uneven one with sound.
TEST_F(WholeFilePass, InterpolationCoversTheWholeClipToItsLastPicture) {
  struct row {
    const char* name;
    std::string path;
    int last_cell;
  };
  const row rows[] = {{"25 frames a second", grid_clip("even.mp4", 25, 40), 39},
                      {"uneven frame times, with sound", uneven_clip("uneven.mp4"), 47}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    pipeline_options o = defaults();
    o.target_fps = 60;
    const std::string out = file("out.mp4");
    ASSERT_EQ(op_interpolate(r.path.c_str(), out.c_str(), &o), 0) << status_get_error();
    const probe_info source = probe(r.path);
    const std::vector<int> written = operations_test::frame_cells(out, 1);
    ASSERT_FALSE(written.empty());
    EXPECT_NEAR(static_cast<double>(written.size()), 60 * source.duration, 1.0);
    EXPECT_EQ(written.back(), r.last_cell);
    EXPECT_EQ(probe(out).has_audio, source.has_audio);
  }
}

TEST_F(WholeFilePass, InterpolateRunnerTakesSixtyForZero) {
  std::string in = clip("in.mp4", 64, 48, 6, false);
  install_logging_ffmpeg();
  char message[128] = {};
  ASSERT_EQ(dlopen_interpolate_run(in.c_str(), file("out.mp4").c_str(), 0, "low", message, sizeof message), 0);
  EXPECT_NE(ffmpeg_log().find("fps=60:"), std::string::npos);
}

TEST_F(WholeFilePass, AudioCleanCopiesTheVideoAndFiltersTheAudio) {
  std::string in = clip("in.mp4", 64, 48, 24, true);
  install_logging_ffmpeg();
  status_set_error("earlier");
  pipeline_options o = defaults();
  ASSERT_EQ(op_audio_clean(in.c_str(), file("out.mp4").c_str(), &o), 0);
  EXPECT_STREQ(status_get_error(), "earlier");
  ASSERT_EQ(ffmpeg_runs().size(), 1u);
  const std::string run = ffmpeg_runs()[0];
  EXPECT_NE(run.find("afftdn=nr=18:nf=-25:tn=1,highpass=f=60,lowpass=f=16000"), std::string::npos) << run;
  EXPECT_NE(run.find("-c:v copy"), std::string::npos) << run;
  probe_info src = probe(in), out = probe(file("out.mp4"));
  EXPECT_TRUE(out.has_audio);
  EXPECT_EQ(out.frame_count, src.frame_count);
  EXPECT_STREQ(out.video_codec, src.video_codec);
}

TEST_F(WholeFilePass, FailedPassStoresItsMessage) {
  install_logging_ffmpeg();
  pipeline_options o = defaults();
  status_set_error("");
  EXPECT_EQ(op_audio_clean(file("missing.mp4").c_str(), file("out.mp4").c_str(), &o), -1);
  EXPECT_STREQ(status_get_error(), "FFmpeg filter pass execution failed");
  status_set_error("");
  EXPECT_EQ(op_interpolate(file("missing.mp4").c_str(), file("out.mp4").c_str(), &o), -1);
  EXPECT_STREQ(status_get_error(), "FFmpeg filter pass execution failed");
}

// minterpolate gives no frame at all for a clip of one or two frames, and ffmpeg still ends
// with 0: such a clip is refused with its reason before any pass, and nothing is written.
TEST_F(WholeFilePass, InterpolateRefusesClipsOfFewerThanThreeFrames) {
  pipeline_options o = defaults();
  for (int frames : {1, 2, 3}) {
    SCOPED_TRACE(frames);
    const std::string in = clip("in" + std::to_string(frames) + ".mp4", 64, 48, frames, false);
    const std::string out = file("out" + std::to_string(frames) + ".mp4");
    status_set_error("");
    if (frames < 3) {
      EXPECT_EQ(op_interpolate(in.c_str(), out.c_str(), &o), -1);
      EXPECT_STREQ(status_get_error(), "Clip has too few frames to interpolate (at least 3 are needed)");
      EXPECT_FALSE(std::filesystem::exists(out));
    } else {
      ASSERT_EQ(op_interpolate(in.c_str(), out.c_str(), &o), 0) << status_get_error();
      EXPECT_GE(probe(out).frame_count, 3);
    }
  }
}

}  // namespace
