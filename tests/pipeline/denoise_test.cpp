// Denoising: short clips blended in memory, longer ones (and failures) by the atadenoise pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <string>

#include "core/status.h"
#include "media/video_io.h"
#include "operations_support.h"
#include "pipeline/operations.h"

namespace {

using operations_test::scratch;
using test_support::read_file;

class Denoise : public scratch {
 protected:
  bool ran_in_memory() const { return ffmpeg_log().find("-vframes 49 -vf ") != std::string::npos; }
  bool ran_pass() const { return ffmpeg_log().find("atadenoise=") != std::string::npos; }

  // The decoded frames of a clip, back to back.
  static std::string decoded(const std::string& path) {
    int32_t w = 0, h = 0, count = 0;
    double fps = 0;
    uint8_t** frames = nullptr;
    char error[256] = {};
    EXPECT_EQ(video_io_read_rgb_frames(path.c_str(), 0, &w, &h, &fps, &count, &frames, error, sizeof error), 0)
        << error;
    std::string bytes;
    for (int32_t i = 0; i < count; ++i) bytes.append(reinterpret_cast<char*>(frames[i]), size_t(w) * h * 3);
    video_io_free_frames(frames, count);
    return bytes;
  }
};

TEST_F(Denoise, FortyEightFramesInMemoryWithTheSourceAudio) {
  std::string in = clip("in.mp4", 64, 48, 48, true);
  ASSERT_EQ(probe(in).frame_count, 48);
  install_logging_ffmpeg();
  pipeline_options o = defaults();
  ASSERT_EQ(op_denoise(in.c_str(), file("out.mp4").c_str(), &o), 0);
  EXPECT_TRUE(ran_in_memory());
  EXPECT_FALSE(ran_pass());
  probe_info out = probe(file("out.mp4"));
  EXPECT_EQ(out.frame_count, 48);
  EXPECT_EQ(out.width, 64);
  EXPECT_TRUE(out.has_audio);
}

TEST_F(Denoise, FortyNineFramesTakeThePass) {
  std::string in = clip("in.mp4", 64, 48, 49, true);
  install_logging_ffmpeg();
  pipeline_options o = defaults();
  ASSERT_EQ(op_denoise(in.c_str(), file("out.mp4").c_str(), &o), 0);
  EXPECT_FALSE(ran_in_memory());
  EXPECT_NE(ffmpeg_log().find("atadenoise=0a=0.10:0b=0.64:1a=0.06:1b=0.38:s=9"), std::string::npos);
  probe_info out = probe(file("out.mp4"));
  EXPECT_EQ(out.frame_count, 49);
  EXPECT_TRUE(out.has_audio);
}

// A clip with uneven frame times is blended in memory at its base rate: every frame it holds
// is in the output (gaps are held by repeats), and the output lasts as long within a frame.
TEST_F(Denoise, UnevenFrameTimesKeepEveryFrameInMemory) {
  install_logging_ffmpeg();
  const std::string in = uneven_clip("in.mp4");
  const std::vector<int> source = operations_test::frame_cells(in, 1);
  ASSERT_EQ(source.size(), 37u) << "48 frames at 30 a second, 11 of them left out";
  pipeline_options o = defaults();
  ASSERT_EQ(op_denoise(in.c_str(), file("out.mp4").c_str(), &o), 0) << status_get_error();
  ASSERT_TRUE(ran_in_memory());

  const std::vector<int> written = operations_test::frame_cells(file("out.mp4"), 1);
  const std::set<int> shown(written.begin(), written.end());
  for (int cell : source) EXPECT_TRUE(shown.count(cell)) << "frame " << cell << " is missing";
  EXPECT_TRUE(std::is_sorted(written.begin(), written.end())) << "frames stay in order";
  const probe_info got = probe(file("out.mp4"));
  EXPECT_NEAR(got.duration, probe(in).duration, 1.0 / 30 + 0.01);
}

// Frames that pass through RGB come out looking as the source does in a player: the same
// matrix both ways, the output tagged with it (BT.709 for an untagged HD picture; an untagged
// SD one stays untagged, as players show it by ffmpeg's own matrix), and the pixel shape kept.
TEST_F(Denoise, InMemoryOutputLooksAsTheSourceDoes) {
  for (const auto& c : operations_test::look_cases(64)) {
    SCOPED_TRACE(c.name);
    const std::string in = colour_clip("in.mp4", c.width, c.height, c.tagged, c.sar, c.bars);
    pipeline_options o = defaults();
    ASSERT_EQ(op_denoise(in.c_str(), file("out.mp4").c_str(), &o), 0) << status_get_error();
    operations_test::expect_same_look(in, file("out.mp4"), 3.0);
    const probe_info got = probe(file("out.mp4"));
    const bool tags = c.tagged || operations_test::hd_size(c.width, c.height);
    EXPECT_STREQ(got.picture.matrix, tags ? "bt709" : "");
    EXPECT_STREQ(got.picture.primaries, tags ? "bt709" : "");
    EXPECT_STREQ(got.picture.range, tags ? "tv" : "");
    EXPECT_EQ(got.picture.sar_num, c.sar_num);
  }
}

TEST_F(Denoise, PassStrengths) {
  std::string in = clip("in.mp4", 32, 32, 49, false);
  // The pass only needs to be seen, not run.
  install_logging_ffmpeg("case \"$*\" in *atadenoise*) echo written > '" + file("out.mp4") + "'; exit 0;; esac");
  struct row {
    float strength;
    const char* numbers;
  };
  const row rows[] = {
      {0.0f, "0a=0.10:0b=0.64:1a=0.06:1b=0.38"},  {-1.0f, "0a=0.10:0b=0.64:1a=0.06:1b=0.38"},
      {0.3f, "0a=0.10:0b=0.64:1a=0.06:1b=0.38"},  {0.1f, "0a=0.05:0b=0.24:1a=0.03:1b=0.14"},
      {0.2f, "0a=0.08:0b=0.44:1a=0.05:1b=0.26"},  {0.4f, "0a=0.13:0b=0.84:1a=0.08:1b=0.50"},
      {0.5f, "0a=0.16:0b=1.04:1a=0.10:1b=0.62"},  {1.0f, "0a=0.30:0b=2.04:1a=0.18:1b=1.22"},
      {0.001f, "0a=0.02:0b=0.04:1a=0.01:1b=0.03"},
      // Beyond the strongest row, its numbers: atadenoise takes them, and none is infinite.
      {1.5f, "0a=0.30:0b=2.04:1a=0.18:1b=1.22"},  {3e38f, "0a=0.30:0b=2.04:1a=0.18:1b=1.22"},
      {std::numeric_limits<float>::infinity(), "0a=0.30:0b=2.04:1a=0.18:1b=1.22"},
  };
  for (const row& r : rows) {
    std::remove(file("ffmpeg.log").c_str());
    pipeline_options o = defaults();
    o.denoise_strength = r.strength;
    ASSERT_EQ(op_denoise(in.c_str(), file("out.mp4").c_str(), &o), 0);
    EXPECT_NE(ffmpeg_log().find(std::string("atadenoise=") + r.numbers + ":s=9"), std::string::npos)
        << r.strength << "\n" << ffmpeg_log();
  }
}

// The encoder's input is caught by the fake ffmpeg, so the frames are seen before encoding.
TEST_F(Denoise, OneFrameClipAndCopyStrengthsPassFramesUnchanged) {
  install_logging_ffmpeg("case \"$*\" in *pipe:0*) cat > '" + file("frames.raw") + "'; echo written > '" +
                         file("out.mp4") + "'; exit 0;; esac");
  std::string one = clip("one.mp4", 48, 32, 1, false);
  std::string six = clip("six.mp4", 48, 32, 6, false);
  const std::string one_frames = decoded(one), six_frames = decoded(six);
  ASSERT_EQ(six_frames.size(), 6u * one_frames.size());
  struct row {
    const std::string& path;
    float strength;
    const std::string& frames;
  };
  for (const row& r : {row{one, 0.9f, one_frames}, row{six, 0.001f, six_frames}, row{six, -1.0f, six_frames}}) {
    SCOPED_TRACE(r.path + " at " + std::to_string(r.strength));
    std::remove(file("frames.raw").c_str());
    pipeline_options o = defaults();
    o.denoise_strength = r.strength;
    ASSERT_EQ(op_denoise(r.path.c_str(), file("out.mp4").c_str(), &o), 0);
    EXPECT_EQ(read_file(file("frames.raw")), r.frames);
  }
  // A real strength does change the six frames.
  pipeline_options o = defaults();
  o.denoise_strength = 0.9f;
  ASSERT_EQ(op_denoise(six.c_str(), file("out.mp4").c_str(), &o), 0);
  EXPECT_EQ(read_file(file("frames.raw")).size(), six_frames.size());
  EXPECT_NE(read_file(file("frames.raw")), six_frames);
}

// ffmpeg's atadenoise never ends on fewer than four frames: a clip that short reaches the pass
// padded in front, and still ends with its own frames, picture and length.
TEST_F(Denoise, ClipsTooShortForThePlainPassStillEnd) {
  const std::string still = file("still.png");
  ASSERT_EQ(test_support::run({operations_test::real_ffmpeg(), "-v", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc=s=48x32", "-frames:v", "1", still}),
            0);
  ASSERT_EQ(probe(still).frame_count, 0) << "a still picture has no count to go by";
  // Three frames stored over two seconds of a 30 fps base: read at that constant rate they
  // are 60, too many for memory, while the pass still meets only three.
  const std::string uneven = file("uneven.mp4");
  ASSERT_EQ(test_support::run({operations_test::real_ffmpeg(), "-v", "error", "-y", "-f", "lavfi", "-t", "2", "-i",
                               "testsrc=s=48x32:r=30", "-vf", "select='eq(n\\,0)+eq(n\\,30)+eq(n\\,59)'",
                               "-vsync", "vfr", "-c:v", "libx264", "-pix_fmt", "yuv420p", uneven}),
            0);
  ASSERT_EQ(probe(uneven).frame_count, 3);
  struct row {
    std::string input;
    int frames;  // 0: the output's rate fills the clip's gaps, as ffmpeg chooses
    const char* ffmpeg_body;  // the in-memory encode fails where this says so
    bool padded;
  };
  const row rows[] = {
      {still, 1, "", true},
      {clip("three.mp4", 48, 32, 3, true), 3, "case \"$*\" in *pipe:0*) exit 1;; esac", true},
      {clip("five.mp4", 48, 32, 5, false), 5, "case \"$*\" in *pipe:0*) exit 1;; esac", false},
      {uneven, 0, "", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.input);
    install_logging_ffmpeg(r.ffmpeg_body);
    std::remove(file("ffmpeg.log").c_str());
    const std::string out = file("out.mp4");
    pipeline_options o = defaults();
    o.denoise_strength = 0.5f;
    ASSERT_EQ(op_denoise(r.input.c_str(), out.c_str(), &o), 0) << status_get_error();
    ASSERT_TRUE(ran_pass());
    EXPECT_EQ(ffmpeg_log().find("tpad=start=3:start_mode=clone,atadenoise=0a=0.16:0b=1.04:1a=0.10:1b=0.62:s=9,"
                                "trim=start_frame=3,setpts=PTS-STARTPTS") != std::string::npos,
              r.padded)
        << ffmpeg_log();
    if (r.frames > 0) {
      EXPECT_EQ(probe(out).frame_count, r.frames);
    }
    const std::string source = test_support::first_luma(r.input, 48, 32);
    ASSERT_EQ(source.size(), 48u * 32u);
    EXPECT_GT(test_support::luma_psnr(source, 48, 32, test_support::first_luma(out, 48, 32), 48), 30.0);
  }
}

TEST_F(Denoise, InMemoryOutputUsesTheCodecOption) {
  std::string in = clip("in.mp4", 64, 48, 4, false);
  install_logging_ffmpeg();
  pipeline_options o = defaults();
  std::snprintf(o.codec, sizeof o.codec, "h265");
  ASSERT_EQ(op_denoise(in.c_str(), file("out.mp4").c_str(), &o), 0);
  EXPECT_STREQ(probe(file("out.mp4")).video_codec, "hevc");
}

TEST_F(Denoise, MissingInputStoresThePassMessage) {
  status_set_error("");
  pipeline_options o = defaults();
  EXPECT_EQ(op_denoise(file("missing.mp4").c_str(), file("out.mp4").c_str(), &o), -1);
  EXPECT_STREQ(status_get_error(), "FFmpeg filter pass execution failed");
}

TEST_F(Denoise, EmptyOutputFailsInMemoryAndThenInThePass) {
  std::string in = clip("in.mp4", 32, 32, 3, false);
  install_logging_ffmpeg();
  pipeline_options o = defaults();
  EXPECT_EQ(op_denoise(in.c_str(), "", &o), -1);
  EXPECT_STREQ(status_get_error(), "Invalid arguments to video_io_filter_pass");
  EXPECT_TRUE(ran_in_memory());
}

}  // namespace
