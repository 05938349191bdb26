// The filter pass: exact command forms, the bitrate's sources, the log file, the child's
// handles, failures, and real passes, also on paths that a shell would mangle.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "media/video_io.h"
#include "media_fixture.h"
#include "test_platform.h"
#include "test_support.h"

namespace {

using media_test::fake_tools;
using test_support::temp_folder;

std::vector<std::string> pass_args(const char* in, const char* vf, const char* af, const char* encoder,
                                   const char* bitrate, const char* out) {
  std::vector<std::string> args = {"-y", "-loglevel", "error", "-i", in};
  if (vf != nullptr) args.insert(args.end(), {"-vf", vf});
  if (af != nullptr) args.insert(args.end(), {"-af", af});
  if (std::string(encoder) == "copy") {
    args.insert(args.end(), {"-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", out});
  } else {
    args.insert(args.end(), {"-c:v", encoder, "-b:v", bitrate, "-c:a", "aac", "-b:a", "192k", "-pix_fmt", "yuv420p",
                             "-movflags", "+faststart", out});
  }
  return args;
}

TEST_F(fake_tools, CommandForms) {
  probe_answer(1280, 720, "30/1");  // "high" gives 2,666,666
  struct form_case {
    const char* vf;
    const char* af;
    const char* encoder;
    std::vector<std::string> expected;
  };
  const form_case cases[] = {
      {"deshake,unsharp=5:5:0.8", nullptr, "libx264",
       pass_args("in.mp4", "deshake,unsharp=5:5:0.8", nullptr, "libx264", "2666666", "out.mp4")},
      {nullptr, nullptr, nullptr, pass_args("in.mp4", nullptr, nullptr, "libx264", "2666666", "out.mp4")},
      {"", "", "", pass_args("in.mp4", nullptr, nullptr, "libx264", "2666666", "out.mp4")},
      {"scale=iw*2:ih*2:flags=lanczos", "highpass=f=80", "libx265",
       pass_args("in.mp4", "scale=iw*2:ih*2:flags=lanczos", "highpass=f=80", "libx265", "2666666", "out.mp4")},
      {"deshake", "afftdn=nf=-25", "copy", pass_args("in.mp4", nullptr, "afftdn=nf=-25", "copy", nullptr, "out.mp4")},
      {"deshake", nullptr, "copy", pass_args("in.mp4", nullptr, nullptr, "copy", nullptr, "out.mp4")},
      {nullptr, nullptr, "LIBX264", pass_args("in.mp4", nullptr, nullptr, "LIBX264", "2666666", "out.mp4")},
      {nullptr, nullptr, "mpeg4", pass_args("in.mp4", nullptr, nullptr, "mpeg4", "2666666", "out.mp4")},
  };
  for (const auto& c : cases) {
    char error[128] = "";
    ASSERT_EQ(video_io_filter_pass("in.mp4", "out.mp4", c.vf, c.af, c.encoder, "high", error, sizeof error), 0)
        << error;
    EXPECT_EQ(last_ffmpeg_call(), c.expected) << (c.encoder ? c.encoder : "null");
  }
  // Every pass probes its input (for the bitrate, and for a cover picture to leave out) and,
  // since that input has a picture, its output, which must keep one.
  const size_t probes = test_support::fake_tool_calls(folder_.path(), "ffprobe").size();
  EXPECT_EQ(probes, 16u);
}

// Players show an untagged picture 1280 wide or more, or more than 576 high, as BT.709, and a
// smaller one as BT.601. A pass whose output size falls on the other side of that guess than
// its input's converts the picture to the matrix of its new size and tags it; every other pass
// keeps its plain command.
TEST_F(fake_tools, UntaggedPictureCrossingThePlayersHdGuessIsConvertedAndTagged) {
  const std::vector<std::string> converted = {
      "-colorspace", "bt709", "-color_range", "tv", "-color_primaries", "bt709", "-color_trc", "bt709"};
  const std::string conversion = "colorspace=all=bt709:iall=bt601-6-525:fast=1";
  const std::string pad = "format=yuv444p,pad=ceil(iw/2)*2:ceil(ih/2)*2";
  struct colour_case {
    const char* name;
    int width;
    int height;
    const char* tags;  // the stream's colour fields in ffprobe's answer
    video_io_resize resize;
    std::string vf;  // "" for none
    bool tagged;
  };
  const colour_case cases[] = {
      {"SD enlarged to HD", 720, 480, "", {2, 0, 0}, "lanczos," + conversion, true},
      {"SD kept", 720, 480, "", {1, 0, 0}, "lanczos", false},
      {"SD enlarged, still SD", 200, 200, "", {2, 0, 0}, "lanczos", false},
      {"HD enlarged", 1280, 720, "", {2, 0, 0}, "lanczos", false},
      {"tagged SD enlarged to HD", 720, 480,
       ",\"color_space\":\"bt709\",\"color_primaries\":\"bt709\",\"color_transfer\":\"bt709\"", {2, 0, 0},
       "lanczos", true},
      {"odd side padded to HD width", 1279, 480, "", {1, 0, 0}, "lanczos," + pad + "," + conversion, true},
      {"cropped before enlarging", 640, 240, "", {2, 639, 240}, "lanczos", false},
      {"cropped, then enlarged to HD", 640, 290, "", {2, 639, 289}, "lanczos," + conversion, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_file(folder_.file("ffprobe.json"),
                             "{\"streams\":[{\"codec_type\":\"video\",\"width\":" + std::to_string(c.width) +
                                 ",\"height\":" + std::to_string(c.height) + ",\"r_frame_rate\":\"25/1\"" + c.tags +
                                 "}],\"format\":{}}");
    ASSERT_EQ(video_io_filter_pass("in.mp4", "out.mp4", "lanczos", nullptr, "libx264", "high", nullptr, 0, c.resize),
              0);
    const std::vector<std::string> call = last_ffmpeg_call();
    ASSERT_GE(call.size(), 7u);
    EXPECT_EQ(call[6], c.vf);
    const auto tags_at = std::search(call.begin(), call.end(), converted.begin(), converted.end());
    EXPECT_EQ(tags_at != call.end(), c.tagged);
    EXPECT_EQ(call[call.size() - 2], c.tagged ? "+faststart+write_colr" : "+faststart");
  }
}

TEST_F(fake_tools, BitrateFallsBackWhenTheProbeKnowsNoSize) {
  struct rate_case {
    std::string probe;
    const char* bitrate;
  };
  const rate_case cases[] = {
      {"garbage", "5000000"},
      {"{\"streams\":[{\"codec_type\":\"video\",\"width\":0,\"height\":720}]}", "5000000"},
      {"{\"streams\":[{\"codec_type\":\"video\",\"width\":1920,\"height\":1080,\"r_frame_rate\":\"1/1\"}]}",
       "5000000"},
      // 0/1 names no rate: the record's 24 counts.
      {"{\"streams\":[{\"codec_type\":\"video\",\"width\":1920,\"height\":1080,\"r_frame_rate\":\"0/1\"}]}",
       "4800000"},
      {"{\"streams\":[{\"codec_type\":\"video\",\"width\":1920,\"height\":1080,\"r_frame_rate\":\"30/1\"}]}",
       "6000000"},
  };
  for (const auto& c : cases) {
    test_support::write_file(folder_.file("ffprobe.json"), c.probe);
    ASSERT_EQ(video_io_filter_pass("in.mp4", "out.mp4", nullptr, nullptr, "libx264", "high", nullptr, 0), 0);
    EXPECT_EQ(last_ffmpeg_call()[8], c.bitrate) << c.probe;
  }
}

TEST_F(fake_tools, ChildOutputGoesToTheLogFileByAppending) {
  test_support::write_fake_tool(folder_.path(), "ffmpeg",
                                "echo out\necho err >&2\ncat > \"$HERE/stdin.txt\"\n"
                                "for last; do :; done\nprintf written > \"$last\"");
  const std::string log = folder_.file("ffmpeg.log");
  test_support::write_file(log, "earlier\n");
  {
    test_support::environment_variable variable("QJZQ_FFMPEG_LOG", log.c_str());
    ASSERT_EQ(video_io_filter_pass("in.mp4", "out.mp4", nullptr, nullptr, "copy", nullptr, nullptr, 0), 0);
    ASSERT_EQ(video_io_filter_pass("in.mp4", "out.mp4", nullptr, nullptr, "copy", nullptr, nullptr, 0), 0);
  }
  EXPECT_EQ(test_support::read_file(log), "earlier\nout\nerr\nout\nerr\n");
  // Its standard input is the null device: nothing to read, and no wait for the host's own.
  EXPECT_TRUE(std::filesystem::exists(folder_.file("stdin.txt")));
  EXPECT_EQ(test_support::read_file(folder_.file("stdin.txt")), "");

  const std::string fresh = folder_.file("new.log");
  {
    test_support::environment_variable variable("QJZQ_FFMPEG_LOG", fresh.c_str());
    ASSERT_EQ(video_io_filter_pass("in.mp4", "out.mp4", nullptr, nullptr, "copy", nullptr, nullptr, 0), 0);
  }
  EXPECT_EQ(test_support::read_file(fresh), "out\nerr\n");

  // An empty name or one that cannot be opened: the null device, and the pass still runs.
  for (const char* name : {"", "/no/such/folder/ffmpeg.log"}) {
    test_support::environment_variable variable("QJZQ_FFMPEG_LOG", name);
    EXPECT_EQ(video_io_filter_pass("in.mp4", "out.mp4", nullptr, nullptr, "copy", nullptr, nullptr, 0), 0);
  }
  EXPECT_FALSE(std::filesystem::exists("/no/such/folder/ffmpeg.log"));
}

TEST_F(fake_tools, FailuresAndRefusals) {
  char error[128] = "";
  {
    test_support::environment_variable fail("FAKE_EXIT", "1");
    EXPECT_EQ(video_io_filter_pass("in.mp4", "out.mp4", nullptr, nullptr, "copy", nullptr, error, sizeof error), -1);
    EXPECT_STREQ(error, "FFmpeg filter pass execution failed");
  }
  const size_t before = test_support::fake_tool_calls(folder_.path(), "ffmpeg").size();
  const char* bad[][2] = {{nullptr, "o.mp4"}, {"", "o.mp4"}, {"i\".mp4", "o.mp4"},
                          {"i.mp4", nullptr}, {"i.mp4", ""}, {"i.mp4", "o\".mp4"}};
  for (const auto& paths : bad) {
    error[0] = '\0';
    EXPECT_EQ(video_io_filter_pass(paths[0], paths[1], nullptr, nullptr, nullptr, nullptr, error, sizeof error), -1);
    EXPECT_STREQ(error, "Invalid arguments to video_io_filter_pass");
  }
  EXPECT_EQ(test_support::fake_tool_calls(folder_.path(), "ffmpeg").size(), before);
  EXPECT_EQ(video_io_filter_pass(nullptr, "o", nullptr, nullptr, nullptr, nullptr, error, 1), -1);
  EXPECT_STREQ(error, "");
}

// An audio file's cover picture is left out of the output (an MP4 cannot carry it as video),
// so the pass writes the sound alone, as for an audio file without one.
TEST_F(fake_tools, CoverPictureIsLeftOut) {
  test_support::write_file(folder_.file("ffprobe.json"),
                           "{\"streams\":[{\"codec_type\":\"audio\"},{\"codec_type\":\"video\",\"width\":500,"
                           "\"height\":500,\"disposition\":{\"attached_pic\":1}}],\"format\":{}}");
  ASSERT_EQ(video_io_filter_pass("in.mp3", "out.mp4", "deshake", nullptr, "libx264", "high", nullptr, 0), 0);
  std::vector<std::string> expected = pass_args("in.mp3", "deshake", nullptr, "libx264", "5000000", "out.mp4");
  expected.insert(expected.begin() + 5, "-vn");
  EXPECT_EQ(last_ffmpeg_call(), expected);
  ASSERT_EQ(video_io_filter_pass("in.mp3", "out.mp4", nullptr, "highpass=f=60", "copy", "high", nullptr, 0), 0);
  expected = pass_args("in.mp3", nullptr, "highpass=f=60", "copy", nullptr, "out.mp4");
  expected.insert(expected.begin() + 5, "-vn");
  EXPECT_EQ(last_ffmpeg_call(), expected);
}

TEST(filter_pass_search, NoFfmpegAnywhereFails) {
  temp_folder empty;
  test_support::working_directory cwd(empty.path());
  test_support::environment_variable path("PATH", empty.path().c_str());
  char error[128] = "";
  EXPECT_EQ(video_io_filter_pass("in.mp4", "out.mp4", nullptr, nullptr, nullptr, "high", error, sizeof error), -1);
  EXPECT_STREQ(error, "FFmpeg filter pass execution failed");
}

// ---- Real ffmpeg --------------------------------------------------------------------------

// A filter that passes no frame on lets ffmpeg end with 0 and the sound alone: the pass fails
// and leaves nothing. Input without a picture needs none in its output.
TEST(filter_pass_real, OutputThatLostThePictureFails) {
  temp_folder folder;
  const std::string clip = folder.file("clip.mp4");
  const std::string tone = folder.file("tone.m4a");
  const std::string out = folder.file("out.mp4");
  ASSERT_TRUE(test_support::make_clip(clip, 32, 24, 10, 5, true));
  char error[128] = "";
  EXPECT_EQ(video_io_filter_pass(clip.c_str(), out.c_str(), "select=0", nullptr, "libx264", "low", error, sizeof error),
            -1);
  EXPECT_STREQ(error, "FFmpeg left the output without a picture");
  EXPECT_FALSE(std::filesystem::exists(out));
  // Without sound, what is left is a container that holds nothing.
  const std::string silent = folder.file("silent.mp4");
  ASSERT_TRUE(test_support::make_clip(silent, 32, 24, 10, 5, false));
  EXPECT_EQ(video_io_filter_pass(silent.c_str(), out.c_str(), "select=0", nullptr, "libx264", "low", error,
                                 sizeof error),
            -1);
  EXPECT_STREQ(error, "FFmpeg left the output without a picture");
  EXPECT_FALSE(std::filesystem::exists(out));

  ASSERT_EQ(test_support::run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=1", "-c:a",
                               "aac", tone}),
            0);
  EXPECT_EQ(video_io_filter_pass(tone.c_str(), out.c_str(), "select=0", nullptr, "libx264", "low", error, sizeof error),
            0)
      << error;
}

// ---- Real ffmpeg on awkward paths ----------------------------------------------------------

// Paths that a shell would split, expand or choke on reach the tools unchanged.
TEST(media_paths, AwkwardPathsWorkThroughEveryTool) {
  temp_folder folder;
  const std::string dir = folder.file(test_support::os::awkward_folder_name());
  ASSERT_TRUE(test_support::os::make_folder(dir)) << dir;
  const std::string clip = dir + "/clip $x.mp4";
  ASSERT_TRUE(test_support::make_clip(clip, 64, 48, 10, 6, true));

  probe_info info;
  char error[256] = "";
  ASSERT_EQ(video_io_probe(clip.c_str(), &info, error, sizeof error), 0) << error;
  EXPECT_EQ(info.width, 64);

  int32_t width, height, count;
  double fps;
  uint8_t** frames = nullptr;
  ASSERT_EQ(video_io_read_rgb_frames(clip.c_str(), 0, &width, &height, &fps, &count, &frames, error, sizeof error), 0)
      << error;
  EXPECT_EQ(count, 6);
  const std::string written = dir + "/written `x`.mp4";
  ASSERT_EQ(video_io_write_rgb_frames(written.c_str(), clip.c_str(), frames, count, width, height, fps, nullptr,
                                      "low", error, sizeof error),
            0)
      << error;
  video_io_free_frames(frames, count);

  const std::string scaled = dir + "/scaled 'q'.mp4";
  ASSERT_EQ(video_io_filter_pass(written.c_str(), scaled.c_str(), "scale=iw*2:ih*2:flags=lanczos", nullptr, "libx264",
                                 "medium", error, sizeof error),
            0)
      << error;
  ASSERT_EQ(video_io_probe(scaled.c_str(), &info, error, sizeof error), 0);
  EXPECT_EQ(info.width, 128);
  EXPECT_EQ(info.height, 96);
  EXPECT_EQ(info.has_audio, 1);

  const std::string copied = dir + "/copied.mp4";
  ASSERT_EQ(video_io_filter_pass(scaled.c_str(), copied.c_str(), "ignored", "volume=0.5", "copy", nullptr, error,
                                 sizeof error),
            0)
      << error;
  EXPECT_GT(test_support::read_file(copied).size(), 1000u);

  // A path holding a double quote is refused before anything starts.
  const std::string quoted = dir + "/bad\".mp4";
  EXPECT_EQ(video_io_filter_pass(clip.c_str(), quoted.c_str(), nullptr, nullptr, nullptr, nullptr, error, sizeof error),
            -1);
  EXPECT_STREQ(error, "Invalid arguments to video_io_filter_pass");
  EXPECT_FALSE(std::filesystem::exists(quoted));
}

}  // namespace
