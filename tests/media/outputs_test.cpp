// What every encode leaves and how paths reach the tools: paths as local files, outputs that
// ffmpeg claims but did not finish (fake tools, and a real ffmpeg on a nearly full disk), and
// pictures of odd size that yuv420p cannot hold as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "media/video_io.h"
#include "platform/platform.h"
#include "media_fixture.h"
#include "test_platform.h"
#include "test_support.h"

namespace {

using media_test::fake_tools;
using test_support::temp_folder;
namespace fs = std::filesystem;

constexpr size_t fake_frame = 4 * 2 * 3;
constexpr char incomplete[] = "FFmpeg left the output file missing, empty or unfinished";

// The argument that follows `option` in a recorded run, or the last one for an empty option.
std::string argument(const std::vector<std::string>& call, const std::string& option) {
  if (option.empty()) return call.empty() ? std::string() : call.back();
  for (size_t i = 0; i + 1 < call.size(); ++i) {
    if (call[i] == option) return call[i + 1];
  }
  return {};
}

TEST_F(fake_tools, PathsReachTheToolsAsLocalFiles) {
  decoder_output(fake_frame, 1);
  struct path_case {
    const char* path;
    const char* seen;
  };
  const path_case cases[] = {
      // Ordinary paths keep their exact text.
      {"in put.mp4", "in put.mp4"},
      {"/abs/-dash.mp4", "/abs/-dash.mp4"},
      {"dir/a:b.mp4", "dir/a:b.mp4"},
      // An option, or the standard input or output, to ffmpeg.
      {"-version", "./-version"},
      {"-", "./-"},
      // Protocols.
      {"concat:a|b", "file:concat:a|b"},
      {"http://127.0.0.1:9/", "file:http://127.0.0.1:9/"},
      {"subfile,,start,0,end,9,,:in.mp4", "file:subfile,,start,0,end,9,,:in.mp4"},
      // A drive letter, where the platform has them.
      {"C:clip.mp4", platform::drive_letter_paths ? "C:clip.mp4" : "file:C:clip.mp4"},
      {"file:in.mp4", "file:file:in.mp4"},
  };
  std::vector<uint8_t> frame(fake_frame, 1);
  uint8_t* frames[] = {frame.data()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    probe_info info;
    video_io_probe(c.path, &info, nullptr, 0);
    EXPECT_EQ(argument(test_support::fake_tool_calls(folder_.path(), "ffprobe").back(), ""), c.seen);

    int32_t width, height, count = 0;
    double fps;
    uint8_t** read = nullptr;
    ASSERT_EQ(video_io_read_rgb_frames(c.path, 0, &width, &height, &fps, &count, &read, nullptr, 0), 0);
    video_io_free_frames(read, count);
    EXPECT_EQ(argument(last_ffmpeg_call(), "-i"), c.seen);

    video_io_reader* reader = nullptr;
    ASSERT_EQ(video_io_reader_open(c.path, nullptr, nullptr, nullptr, nullptr, &reader, nullptr, 0), 0);
    video_io_reader_close(reader);
    EXPECT_EQ(argument(last_ffmpeg_call(), "-i"), c.seen);

    video_io_filter_pass(c.path, c.path, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(argument(last_ffmpeg_call(), "-i"), c.seen);
    EXPECT_EQ(argument(last_ffmpeg_call(), ""), c.seen);

    // As the output of a frame writer, with itself as the audio source.
    video_io_write_rgb_frames(c.path, c.path, frames, 1, 4, 2, 25.0, nullptr, nullptr, nullptr, 0);
    const std::vector<std::string> call = last_ffmpeg_call();
    EXPECT_EQ(call[std::find(call.begin(), call.end(), "pipe:0") - call.begin() + 2], c.seen);
    EXPECT_EQ(argument(call, ""), c.seen);
  }
}

// An ffmpeg that ends with 0 is not taken at its word: a missing, empty or unfinished output
// fails every encode with a message of its own, and what the step left is removed. An output
// that a failed step never touched keeps its bytes.
TEST_F(fake_tools, EncodesThatLeaveNoFinishedOutputFail) {
  test_support::write_fake_tool(folder_.path(), "ffmpeg",
                                "for last; do :; done\n"
                                "case \" $* \" in *' pipe:0 '*) cat > /dev/null ;; esac\n"
                                "case \"$FAKE_OUTPUT\" in\n"
                                "  none) ;;\n"
                                "  empty) : > \"$last\" ;;\n"
                                "  trailer) printf partial > \"$last\"\n"
                                "    echo \"Error writing trailer of $last: No space left on device\" >&2 ;;\n"
                                "  failed) printf partial > \"$last\"; exit 1 ;;\n"
                                "  untouched) exit 1 ;;\n"
                                "  *) printf written > \"$last\" ;;\n"
                                "esac\n"
                                "exit 0");
  struct output_case {
    const char* behaviour;
    const char* pass_message;    // null: success
    const char* writer_message;  // null: success
    bool output_left;
  };
  const output_case cases[] = {
      {"written", nullptr, nullptr, true},
      {"none", incomplete, incomplete, false},
      {"empty", incomplete, incomplete, false},
      {"trailer", incomplete, incomplete, false},
      {"failed", "FFmpeg filter pass execution failed", "FFmpeg encoder pipe finished with error code", false},
      {"untouched", "FFmpeg filter pass execution failed", "FFmpeg encoder pipe finished with error code", true},
  };
  const std::string out = folder_.file("out.mp4");
  std::vector<uint8_t> frame(fake_frame, 1);
  uint8_t* frames[] = {frame.data()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    test_support::environment_variable behaviour("FAKE_OUTPUT", c.behaviour);
    const bool untouched = std::string(c.behaviour) == "untouched";
    const std::string earlier = "an earlier file";
    auto expect = [&](int32_t result, const char* error, const char* message, const char* step) {
      SCOPED_TRACE(step);
      EXPECT_EQ(result, message == nullptr ? 0 : -1);
      EXPECT_STREQ(error, message == nullptr ? "" : message);
      EXPECT_EQ(fs::exists(out), c.output_left);
      if (untouched) {
        EXPECT_EQ(test_support::file_bytes(out), earlier);
      }
      fs::remove(out);
    };

    char error[128] = "";
    if (untouched) test_support::write_file(out, earlier);
    expect(video_io_filter_pass("in.mp4", out.c_str(), nullptr, nullptr, nullptr, nullptr, error, sizeof error),
           error, c.pass_message, "filter pass");

    error[0] = '\0';
    if (untouched) test_support::write_file(out, earlier);
    expect(video_io_write_rgb_frames(out.c_str(), "in.mp4", frames, 1, 4, 2, 25.0, nullptr, nullptr, error,
                                     sizeof error),
           error, c.writer_message, "whole-clip writer");

    error[0] = '\0';
    if (untouched) test_support::write_file(out, earlier);
    video_io_writer* writer = nullptr;
    ASSERT_EQ(video_io_writer_open(out.c_str(), "in.mp4", 4, 2, 25.0, nullptr, nullptr, &writer, nullptr, 0), 0);
    ASSERT_EQ(video_io_writer_frame(writer, frame.data(), nullptr, 0), 0);
    expect(video_io_writer_close(writer, error, sizeof error), error, c.writer_message, "streaming writer");
  }

  // A device as the output has no size to look at, and is never removed.
  for (const char* behaviour : {"written", "failed"}) {
    test_support::environment_variable output_behaviour("FAKE_OUTPUT", behaviour);
    const char* device = test_support::os::null_device();
    EXPECT_EQ(video_io_filter_pass("in.mp4", device, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              std::string(behaviour) == "written" ? 0 : -1);
    EXPECT_TRUE(test_support::os::is_character_device(device));
  }
}

// A real ffmpeg whose file cannot grow (a nearly full disk) prints "Error writing trailer"
// and still ends with 0: every encode fails and leaves nothing behind.
TEST(full_disk, EveryEncodeFailsAndLeavesNothing) {
  const std::string unsupported = test_support::file_size_limit::unsupported_reason();
  if (!unsupported.empty()) GTEST_SKIP() << unsupported;
  temp_folder folder;
  const std::string clip = folder.file("clip.mp4");
  ASSERT_TRUE(test_support::make_clip(clip, 64, 48, 10, 10, true));
  int32_t width, height, count = 0;
  double fps;
  uint8_t** frames = nullptr;
  ASSERT_EQ(video_io_read_rgb_frames(clip.c_str(), 0, &width, &height, &fps, &count, &frames, nullptr, 0), 0);
  const std::string out = folder.file("out.mp4");
  char error[128] = "";
  {
    test_support::file_size_limit nearly_full(4096);
    EXPECT_EQ(video_io_filter_pass(clip.c_str(), out.c_str(), nullptr, nullptr, "libx264", "low", error,
                                   sizeof error),
              -1);
    EXPECT_STREQ(error, incomplete);
    EXPECT_FALSE(fs::exists(out));

    error[0] = '\0';
    EXPECT_EQ(video_io_write_rgb_frames(out.c_str(), clip.c_str(), frames, count, width, height, fps, nullptr, "low",
                                        error, sizeof error),
              -1);
    EXPECT_STREQ(error, incomplete);
    EXPECT_FALSE(fs::exists(out));

    error[0] = '\0';
    video_io_writer* writer = nullptr;
    ASSERT_EQ(video_io_writer_open(out.c_str(), clip.c_str(), width, height, fps, nullptr, "low", &writer, nullptr, 0),
              0);
    for (int32_t i = 0; i < count; ++i) ASSERT_EQ(video_io_writer_frame(writer, frames[i], nullptr, 0), 0);
    EXPECT_EQ(video_io_writer_close(writer, error, sizeof error), -1);
    EXPECT_STREQ(error, incomplete);
    EXPECT_FALSE(fs::exists(out));
  }
  video_io_free_frames(frames, count);
  // With room, the same pass succeeds.
  EXPECT_EQ(video_io_filter_pass(clip.c_str(), out.c_str(), nullptr, nullptr, "libx264", "low", error, sizeof error),
            0)
      << error;
}

// yuv420p holds only even sides. A picture with odd sides gets one black column and row, and
// every source pixel survives: the last source column and row stay white, the pad is dark.
TEST(odd_pictures, EveryEncodeKeepsEveryPixel) {
  temp_folder folder;
  const std::string clip = folder.file("odd.mpg");
  std::string source;
  ASSERT_TRUE(test_support::make_yuv420_clip(clip, 853, 479, 3, &source));

  auto check = [&](const std::string& path, const char* step) {
    SCOPED_TRACE(step);
    probe_info info;
    ASSERT_EQ(video_io_probe(path.c_str(), &info, nullptr, 0), 0);
    EXPECT_EQ(info.width, 854);
    EXPECT_EQ(info.height, 480);
    const std::string plane = test_support::first_luma(path, 854, 480);
    ASSERT_FALSE(plane.empty());
    EXPECT_GT(test_support::luma_psnr(source, 853, 479, plane, 854), 30.0);
    EXPECT_GT(static_cast<unsigned char>(plane[100 * 854 + 852]), 200);  // last source column
    EXPECT_GT(static_cast<unsigned char>(plane[478 * 854 + 100]), 200);  // last source row
    EXPECT_LT(static_cast<unsigned char>(plane[100 * 854 + 853]), 40);   // the pad
    EXPECT_LT(static_cast<unsigned char>(plane[479 * 854 + 100]), 40);
  };

  char error[128] = "";
  const std::string passed = folder.file("passed.mp4");
  ASSERT_EQ(video_io_filter_pass(clip.c_str(), passed.c_str(), nullptr, nullptr, "libx264", "high", error,
                                 sizeof error),
            0)
      << error;
  check(passed, "filter pass");

  int32_t width, height, count = 0;
  double fps;
  uint8_t** frames = nullptr;
  ASSERT_EQ(video_io_read_rgb_frames(clip.c_str(), 0, &width, &height, &fps, &count, &frames, nullptr, 0), 0);
  const std::string written = folder.file("written.mp4");
  ASSERT_EQ(video_io_write_rgb_frames(written.c_str(), nullptr, frames, count, width, height, fps, nullptr, "high",
                                      error, sizeof error),
            0)
      << error;
  check(written, "frame writer");

  // A chain that keeps the sides odd (x3) is padded after it; one that makes them even (x2) is
  // left as it is.
  const struct {
    const char* chain;
    int width;
    int height;
  } scales[] = {{"scale=iw*3:ih*3", 2560, 1438}, {"scale=iw*2:ih*2", 1706, 958}};
  for (const auto& s : scales) {
    const std::string scaled = folder.file("scaled.mp4");
    ASSERT_EQ(video_io_filter_pass(clip.c_str(), scaled.c_str(), s.chain, nullptr, "libx264", "low", error,
                                   sizeof error),
              0)
        << error;
    probe_info info;
    ASSERT_EQ(video_io_probe(scaled.c_str(), &info, nullptr, 0), 0);
    EXPECT_EQ(info.width, s.width) << s.chain;
    EXPECT_EQ(info.height, s.height) << s.chain;
  }
  video_io_free_frames(frames, count);
}

}  // namespace
