// Interpolation to the target rate and audio cleaning, each one ffmpeg pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

// The level of a file's first sound, in dB below full scale, over all its samples.
double sound_level_db(const std::string& path) {
  std::string bytes;
  if (test_support::run_capture({operations_test::real_ffmpeg(), "-loglevel", "error", "-i", path, "-map", "0:a:0",
                                 "-ac", "1", "-f", "f32le", "-"},
                                &bytes) != 0 ||
      bytes.size() < sizeof(float)) {
    return -200.0;
  }
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  double sum = 0.0;
  for (float v : samples) sum += static_cast<double>(v) * v;
  return 10.0 * std::log10(std::max(sum / static_cast<double>(samples.size()), 1e-20));
}

// Every "highpass=f=" and "lowpass=f=" frequency in a command text.
std::vector<double> band_limits(const std::string& command) {
  std::vector<double> limits;
  for (const char* key : {"highpass=f=", "lowpass=f="}) {
    for (size_t at = command.find(key); at != std::string::npos; at = command.find(key, at + 1)) {
      limits.push_back(std::atof(command.c_str() + at + std::strlen(key)));
    }
  }
  return limits;
}

// Voice memos and camera sound recorded at 8 or 16 kHz: some ffmpeg builds refuse a band limit
// at or above half the sound's rate, so none reaches ffmpeg, and the cleaned sound keeps the
// recording's level.
TEST_F(WholeFilePass, AudioCleanOfLowRateRecordingsKeepsTheirLevel) {
  struct row {
    int rate;
    const char* input;
    const char* output;
    bool picture;
  };
  for (row r : {row{8000, "memo.wav", "memo.m4a", false}, row{16000, "camera.mp4", "camera-out.mp4", true}}) {
    SCOPED_TRACE(r.rate);
    // A tone under a little noise, mono, at the recording's rate.
    const std::string sound = "aevalsrc='0.125*sin(2*PI*440*t)+0.02*(2*random(0)-1)':s=" + std::to_string(r.rate) +
                              ":d=2";
    std::vector<std::string> make = {operations_test::real_ffmpeg(), "-y", "-loglevel", "error"};
    if (r.picture) make.insert(make.end(), {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=2"});
    make.insert(make.end(), {"-f", "lavfi", "-i", sound});
    if (r.picture) make.insert(make.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    const std::string in = file(r.input);
    make.push_back(in);
    ASSERT_EQ(test_support::run(make), 0);
    ASSERT_EQ(probe(in).audio_sample_rate, r.rate);

    install_logging_ffmpeg();
    std::remove(file("ffmpeg.log").c_str());
    pipeline_options o = defaults();
    const std::string out = file(r.output);
    ASSERT_EQ(op_audio_clean(in.c_str(), out.c_str(), &o), 0) << status_get_error();
    ASSERT_FALSE(ffmpeg_runs().empty());
    const std::string run = ffmpeg_runs().back();
    EXPECT_NE(run.find("afftdn=nr=18:nf=-25:tn=1"), std::string::npos) << run;
    for (double hz : band_limits(run)) EXPECT_LT(hz * 2.0, r.rate) << run;

    const probe_info cleaned = probe(out);
    EXPECT_TRUE(cleaned.has_audio);
    EXPECT_EQ(cleaned.has_video != 0, r.picture);
    const double before = sound_level_db(in);
    const double after = sound_level_db(out);
    EXPECT_GT(before, -30.0);
    EXPECT_NEAR(after, before, 3.0);
  }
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
