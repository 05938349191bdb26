// Encoder settings and whole-clip frames: the bitrate table, the encoder map, exact decoder and
// encoder commands through fake tools, and a round trip through real ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "media/media_internal.h"
#include "media/video_io.h"
#include "media_fixture.h"
#include "test_support.h"

namespace {

using media_test::fake_tools;

// The cases scale a base per quality at 1920 x 1080 and 30 fps by pixel count and rate: high 640 x
// 480 at 30 gives 6,000,000 * 307,200 / 2,073,600 = 888,888 after truncation, and medium 1280 x
// 720 at 29.97 gives 1,332,000.
TEST(encoder_settings, BitrateTable) {
  struct bitrate_case {
    const char* quality;
    int32_t width;
    int32_t height;
    double fps;
    const char* text;
  };
  const bitrate_case cases[] = {
      {"high", 1920, 1080, 30.0, "-b:v 6000000"},
      {"high", 1920, 1080, 25.0, "-b:v 5000000"},
      {"high", 0, 1080, 0.0, "-b:v 5000000"},
      {"high", 640, 480, 30.0, "-b:v 888888"},
      {"medium", 1280, 720, 29.97, "-b:v 1332000"},
      {"low", 320, 240, 25.0, "-b:v 75000"},
      {"low", 16, 16, 30.0, "-b:v 75000"},
      {"ultra", 3840, 2160, 60.0, "-b:v 60000000"},
      {"high", 1920, 1080, 1.5, "-b:v 300000"},
      {"high", 1920, 1080, 1.0, "-b:v 5000000"},
      {"HIGH", 1920, 1080, 30.0, "-b:v 6000000"},
      {"best", 1920, 1080, 30.0, "-b:v 6000000"},
      {"", 1920, 1080, 30.0, "-b:v 6000000"},
      {nullptr, 1920, 1080, 30.0, "-b:v 6000000"},
      {"ultra", 1920, 1080, 30.0, "-b:v 10000000"},
      {"medium", 1920, 1080, 30.0, "-b:v 3000000"},
      {"low", 1920, 1080, 30.0, "-b:v 1500000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoder_bitrate_args(c.quality, c.width, c.height, c.fps), c.text)
        << (c.quality ? c.quality : "null") << " " << c.width << "x" << c.height << "@" << c.fps;
  }
}

// Only the exact lowercase "h265" maps to libkvazaar; "hevc", "H265", empty and null all give
// libopenh264. This is the mapping's own answer, before any check of what an ffmpeg offers.
TEST(encoder_settings, EncoderMap) {
  EXPECT_STREQ(encoder_name("h265"), "libkvazaar");
  for (const char* codec : {"h264", "hevc", "H265", "", static_cast<const char*>(nullptr)}) {
    EXPECT_STREQ(encoder_name(codec), "libopenh264") << (codec ? codec : "null");
  }
}

// The decoder and the encoder name one rate: two decimals where they hold it, a fraction where
// they would change it (a still picture held for minutes would otherwise get the rate 0.00).
TEST(encoder_settings, RateTextNeverRoundsARateAway) {
  // Two decimals where they hold the rate: 30000 / 1001 is 29.97002, shown as 29.97. A rate that
  // two decimals would change gets a fraction: 0.012 is 3/250. Zero and negative rates give 24.00.
  const std::pair<double, const char*> cases[] = {
      {25.0, "25.00"},         {30000.0 / 1001.0, "29.97"}, {24000.0 / 1001.0, "23.98"}, {30.01, "30.01"},
      {0.0, "24.00"},          {-1.0, "24.00"},             {1.0 / 260.0, "1/260"},     {0.012, "3/250"},
      {1.0 / 3.0, "1/3"},      {0.5, "0.50"},               {1000.0, "1000.00"},
  };
  for (const auto& [rate, text] : cases) EXPECT_EQ(media::rate_text(rate), text) << rate;
}

// The picture's pixel shape and colour description reach the decoder (the matrix it turns YUV
// into RGB with) and the encoder (the same matrix back, and the tags); a square-pixel,
// untagged picture below HD keeps the plain commands.
TEST(encoder_settings, PictureDescriptionReachesBothCommands) {
  // One case per picture description: the text expected in the decoder's filter and in the
  // encoder's filter, tags and movflags.
  struct description_case {
    const char* name;
    picture_description picture;
    int32_t width;
    int32_t height;
    const char* decoder_matrix;  // what follows "scale=W:H" in the decoder's filter
    const char* encoder_filter;  // the encoder's -vf, "" for none
    const char* encoder_tags;    // what stands between "-pix_fmt yuv420p " and "-movflags"
    const char* movflags;
  };
  // A picture 576 high is below HD, so the anamorphic case gains only setsar, with no conversion
  // and no tags.
  const description_case cases[] = {
      {"untagged SD", {}, 64, 48, "", "", "", "+faststart"},
      {"square pixels", {1, 1, "", "", "", ""}, 64, 48, "", "", "", "+faststart"},
      {"anamorphic", {16, 15, "", "", "", ""}, 720, 576, "", "setsar=16/15", "", "+faststart"},
      {"tagged BT.709",
       {0, 0, "bt709", "bt709", "bt709", "tv"},
       64,
       48,
       ":in_color_matrix=bt709",
       "scale=out_color_matrix=bt709:out_range=tv",
       "-colorspace bt709 -color_range tv -color_primaries bt709 -color_trc bt709 ",
       "+faststart+write_colr"},
      {"untagged HD",
       {},
       1280,
       720,
       ":in_color_matrix=bt709",
       "scale=out_color_matrix=bt709:out_range=tv",
       "-colorspace bt709 -color_range tv -color_primaries bt709 -color_trc bt709 ",
       "+faststart+write_colr"},
      {"tagged PAL, anamorphic, odd",
       {64, 45, "bt470bg", "bt470bg", "", "tv"},
       63,
       48,
       ":in_color_matrix=bt470",
       "setsar=64/45,scale=out_color_matrix=bt470:out_range=tv,format=yuv444p,pad=ceil(iw/2)*2:ceil(ih/2)*2",
       "-colorspace bt470bg -color_range tv -color_primaries bt470bg ",
       "+faststart+write_colr"},
      // Players judge the stored picture, which the pad makes 1280 wide.
      {"untagged, padded to an HD width",
       {},
       1279,
       480,
       "",
       "scale=out_color_matrix=bt709:out_range=tv,format=yuv444p,pad=ceil(iw/2)*2:ceil(ih/2)*2",
       "-colorspace bt709 -color_range tv -color_primaries bt709 -color_trc bt709 ",
       "+faststart+write_colr"},
      {"RGB source at HD", {0, 0, "gbr", "bt709", "iec61966-2-1", "pc"}, 1920, 1080, ":in_color_matrix=bt709",
       "scale=out_color_matrix=bt709:out_range=tv",
       "-colorspace bt709 -color_range tv -color_primaries bt709 -color_trc iec61966-2-1 ", "+faststart+write_colr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A rate of 25.0 appears as fps=25.00, ahead of the scale to the case's size.
    const std::string decoder = media::decoder_command("in.mp4", 0, c.width, c.height, 25.0, &c.picture);
    EXPECT_NE(decoder.find("-vf fps=25.00:start_time=0,scale=" + std::to_string(c.width) + ":" +
                           std::to_string(c.height) + c.decoder_matrix + " -f rawvideo"),
              std::string::npos)
        << decoder;
    const std::string encoder = media::encoder_command(c.width, c.height, 25.0, "in.mp4", "libx264", "-b:v 1000",
                                                       "out.mp4", &c.picture);
    // The encoder filter appears only when it is non-empty, quoted and placed between the audio
    // map and the codec.
    const std::string filter = c.encoder_filter[0] != '\0' ? std::string("-vf \"") + c.encoder_filter + "\" " : "";
    EXPECT_NE(encoder.find("-map 1:a:0? " + filter + "-c:v libx264"), std::string::npos) << encoder;
    EXPECT_NE(encoder.find(std::string("-pix_fmt yuv420p ") + c.encoder_tags + "-movflags " + c.movflags + " \"out.mp4\""),
              std::string::npos)
        << encoder;
  }
}

// ---- Whole-clip read through fake tools -------------------------------------------------

constexpr size_t fake_frame = 4 * 2 * 3;

// The expected command shows the size and rate the read takes from the probe: 4 x 2 at 25.00.
TEST_F(fake_tools, ReadWholeClipWithoutFrameLimit) {
  decoder_output(fake_frame, 3);
  int32_t width = 0, height = 0, count = 0;
  double fps = 0;
  uint8_t** frames = nullptr;
  char error[128] = "";
  // A path with a space reaches the decoder as one argument.
  ASSERT_EQ(video_io_read_rgb_frames("in put.mp4", 0, &width, &height, &fps, &count, &frames, error, sizeof error), 0)
      << error;
  const std::vector<std::string> expected = {"-y",       "-loglevel", "error",     "-i",
                                             "in put.mp4", "-vf",     "fps=25.00:start_time=0,scale=4:2",
                                             "-f",       "rawvideo",  "-pix_fmt", "rgb24",     "pipe:1"};
  EXPECT_EQ(last_ffmpeg_call(), expected);
  EXPECT_EQ(width, 4);
  EXPECT_EQ(height, 2);
  EXPECT_DOUBLE_EQ(fps, 25.0);
  ASSERT_EQ(count, 3);
  for (int i = 0; i < count; ++i) {
    // Frame i holds the byte value i, so its first and last bytes show both order and length.
    EXPECT_EQ(frames[i][0], i);
    EXPECT_EQ(frames[i][fake_frame - 1], i);
  }
  video_io_free_frames(frames, count);
}

TEST_F(fake_tools, ReadWithFrameLimitStopsAtTheLimit) {
  // The decoder offers 50 frames, but the limit of 48 adds -vframes 48 ahead of the filter and
  // caps the count.
  decoder_output(fake_frame, 50);
  int32_t width, height, count = 0;
  double fps;
  uint8_t** frames = nullptr;
  ASSERT_EQ(video_io_read_rgb_frames("clip.mp4", 48, &width, &height, &fps, &count, &frames, nullptr, 0), 0);
  const std::vector<std::string> expected = {"-y",       "-loglevel", "error",    "-i",
                                             "clip.mp4", "-vframes",  "48",       "-vf",
                                             "fps=25.00:start_time=0,scale=4:2",     "-f",
                                             "rawvideo", "-pix_fmt",  "rgb24",    "pipe:1"};
  EXPECT_EQ(last_ffmpeg_call(), expected);
  EXPECT_EQ(count, 48);
  video_io_free_frames(frames, count);

  // Above 999 the list starts small and grows.
  decoder_output(fake_frame, 130);
  ASSERT_EQ(video_io_read_rgb_frames("clip.mp4", 1000, &width, &height, &fps, &count, &frames, nullptr, 0), 0);
  // Index 6 is the value after -vframes.
  EXPECT_EQ(last_ffmpeg_call()[6], "1000");
  ASSERT_EQ(count, 130);
  // The last of 130 frames still holds its own index, so nothing was lost while the list grew.
  EXPECT_EQ(frames[129][0], static_cast<uint8_t>(129));
  video_io_free_frames(frames, count);
}

TEST_F(fake_tools, TruncatedLastFrameIsDroppedAndNoWholeFrameFails) {
  // Two whole frames followed by half a frame: the 12 trailing bytes are dropped and the read ends
  // well.
  decoder_output(fake_frame, 2, fake_frame / 2);
  int32_t width, height, count = 0;
  double fps;
  uint8_t** frames = nullptr;
  ASSERT_EQ(video_io_read_rgb_frames("clip.mp4", 0, &width, &height, &fps, &count, &frames, nullptr, 0), 0);
  EXPECT_EQ(count, 2);
  video_io_free_frames(frames, count);

  // No whole frame, only 23 bytes: the read fails and leaves count and frames as they were.
  decoder_output(fake_frame, 0, fake_frame - 1);
  char error[128] = "";
  count = -5;
  frames = nullptr;
  EXPECT_EQ(video_io_read_rgb_frames("clip.mp4", 0, &width, &height, &fps, &count, &frames, error, sizeof error), -1);
  EXPECT_STREQ(error, "No frames could be read from video stream");
  EXPECT_EQ(count, -5);
  EXPECT_EQ(frames, nullptr);
}

TEST_F(fake_tools, ReadRefusesBadArgumentsAndSizelessOrRatelessProbes) {
  int32_t width = -1, height = -1, count;
  double fps = -1;
  uint8_t** frames;
  char error[128] = "";
  // A double quote in the path is refused, and so is a null frame list.
  EXPECT_EQ(video_io_read_rgb_frames("a\"b.mp4", 0, &width, &height, &fps, &count, &frames, error, sizeof error), -1);
  EXPECT_STREQ(error, "Invalid arguments to video_io_read_rgb_frames");
  EXPECT_EQ(video_io_read_rgb_frames("clip.mp4", 0, &width, &height, &fps, &count, nullptr, error, sizeof error), -1);
  EXPECT_STREQ(error, "Invalid arguments to video_io_read_rgb_frames");

  // A zero width, an answer that is not JSON, and a rate of 1/0 are each refused before decoding.
  probe_answer(0, 480, "25/1");
  EXPECT_EQ(video_io_read_rgb_frames("clip.mp4", 0, &width, &height, &fps, &count, &frames, error, sizeof error), -1);
  EXPECT_STREQ(error, "Failed to probe input video dimensions");
  test_support::write_file(folder_.file("ffprobe.json"), "not json");
  EXPECT_EQ(video_io_read_rgb_frames("clip.mp4", 0, &width, &height, &fps, &count, &frames, error, sizeof error), -1);
  EXPECT_STREQ(error, "Failed to probe input video dimensions");
  probe_answer(640, 480, "1/0");
  EXPECT_EQ(video_io_read_rgb_frames("clip.mp4", 0, &width, &height, &fps, &count, &frames, error, sizeof error), -1);
  EXPECT_STREQ(error, "Failed to probe input video frame rate");
  // Outputs are left unchanged on these failures.
  EXPECT_EQ(width, -1);
  // None of the refusals ran the decoder.
  EXPECT_TRUE(test_support::fake_tool_calls(folder_.path(), "ffmpeg").empty());
}

// ---- Whole-clip write through fake tools ------------------------------------------------

std::vector<std::string> encoder_args(const std::string& size, const std::string& rate, const char* audio,
                                      const std::string& encoder, const std::string& bitrate, const std::string& out) {
  // Raw RGB frames arrive on pipe 0 at the given size and rate; a source adds a second input whose
  // first audio stream is mapped, and the trailing ? lets a source without audio through. Without
  // a source, -an drops audio.
  std::vector<std::string> args = {"-y", "-loglevel", "error", "-f", "rawvideo", "-pixel_format", "rgb24",
                                   "-video_size", size, "-framerate", rate, "-i", "pipe:0"};
  if (audio != nullptr) {
    args.insert(args.end(), {"-i", audio, "-map", "0:v:0", "-map", "1:a:0?", "-c:v", encoder, "-b:v", bitrate,
                             "-c:a", "aac", "-b:a", "192k", "-pix_fmt", "yuv420p", "-movflags",
                             "+faststart", out});
  } else {
    args.insert(args.end(), {"-an", "-c:v", encoder, "-b:v", bitrate, "-pix_fmt", "yuv420p", "-movflags",
                             "+faststart", out});
  }
  return args;
}

TEST_F(fake_tools, WriteCommandsWithAndWithoutAudio) {
  std::vector<uint8_t> a(fake_frame, 1), b(fake_frame, 2);
  uint8_t* frames[] = {a.data(), nullptr, b.data()};
  char error[128] = "";
  // An empty source counts as none, a rate of 0 is written as 24.00, and the null frame in the
  // middle is skipped; high at 4 x 2 expects 300,000.
  ASSERT_EQ(video_io_write_rgb_frames("out file.mp4", "", frames, 3, 4, 2, 0.0, "h264", "high", error, sizeof error), 0)
      << error;
  EXPECT_EQ(last_ffmpeg_call(), encoder_args("4x2", "24.00", nullptr, "libx264", "300000", "out file.mp4"));
  EXPECT_EQ(fed(), std::string(fake_frame, '\1') + std::string(fake_frame, '\2'));

  ASSERT_EQ(video_io_write_rgb_frames("o.mp4", "src 'a'.mp4", frames, 3, 4, 2, 30000.0 / 1001.0, nullptr, "low",
                                      error, sizeof error),
            0)
      << error;
  // A source path with a space and quotes is passed unchanged as one argument; low at this size
  // expects 75,000.
  EXPECT_EQ(last_ffmpeg_call(), encoder_args("4x2", "29.97", "src 'a'.mp4", "libx264", "75000", "o.mp4"));

  // Only null frames: nothing is fed, and the encoder's exit code decides.
  uint8_t* none[] = {nullptr, nullptr};
  // Every frame is null, so nothing is fed, and the result follows the encoder's exit code, here
  // 0.
  EXPECT_EQ(video_io_write_rgb_frames("o.mp4", nullptr, none, 2, 4, 2, 25.0, "h264", "high", nullptr, 0), 0);
  EXPECT_EQ(fed(), "");
}

TEST_F(fake_tools, EncoderNamesFollowWhatThisFfmpegOffers) {
  std::vector<uint8_t> frame(fake_frame, 0);
  uint8_t* frames[] = {frame.data()};
  ASSERT_EQ(video_io_write_rgb_frames("o.mp4", nullptr, frames, 1, 4, 2, 25.0, "h265", "high", nullptr, 0), 0);
  // Index 15 is the value after -c:v; with this fixture's ffmpeg, "h265" becomes libx265.
  EXPECT_EQ(last_ffmpeg_call()[15], "libx265");
  ASSERT_TRUE(test_support::fake_tool_asked_encoders(folder_.path(), "ffmpeg"));

  // A different ffmpeg (another folder) that offers both is asked for itself.
  test_support::temp_folder other;
  test_support::working_directory cwd(other.path());
  test_support::write_fake_tool(other.path(), "ffmpeg", "cat > /dev/null\nprintf written > o.mp4");
  // This listing offers libopenh264 and libkvazaar, so the two writes below must use those names.
  test_support::write_file(other.file("ffmpeg.encoders"),
                           "Encoders:\n V..... = Video\n ------\n V....D libopenh264          OpenH264 (codec h264)\n"
                           " V....D libkvazaar           kvazaar (codec hevc)\n A....D aac   AAC\n");
  ASSERT_EQ(video_io_write_rgb_frames("o.mp4", nullptr, frames, 1, 4, 2, 25.0, "h265", "high", nullptr, 0), 0);
  ASSERT_EQ(video_io_write_rgb_frames("o.mp4", nullptr, frames, 1, 4, 2, 25.0, "h264", "high", nullptr, 0), 0);
  auto calls = test_support::fake_tool_calls(other.path(), "ffmpeg");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][15], "libkvazaar");
  EXPECT_EQ(calls[1][15], "libopenh264");
  const std::string recorded = test_support::read_file(other.file("ffmpeg.calls"));
  size_t questions = 0;
  // Counts the recorded -encoders questions in the calls file: two writes to the same ffmpeg ask
  // it only once.
  for (size_t at = recorded.find("-encoders\n"); at != std::string::npos; at = recorded.find("-encoders\n", at + 1)) {
    ++questions;
  }
  EXPECT_EQ(questions, 1u) << "each ffmpeg is asked once";
}

TEST_F(fake_tools, WriteFailuresCarryTheirMessages) {
  std::vector<uint8_t> frame(fake_frame, 0);
  uint8_t* frames[] = {frame.data()};
  char error[128] = "";
  {
    // The fake ffmpeg exits with 1, so a write that fed its frame still fails on the exit code.
    test_support::environment_variable fail("FAKE_EXIT", "1");
    EXPECT_EQ(video_io_write_rgb_frames("o.mp4", nullptr, frames, 1, 4, 2, 25.0, "h264", "high", error, sizeof error),
              -1);
    EXPECT_STREQ(error, "FFmpeg encoder pipe finished with error code");
  }
  struct invalid_case {
    const char* out;
    const char* audio;
    uint8_t* const* list;
    int32_t count;
    int32_t width;
    int32_t height;
  };
  // Each of these is refused: a null, empty or quoted output, a quoted audio path, a null list, a
  // count of 0, a zero width and a negative height.
  const invalid_case cases[] = {
      {nullptr, nullptr, frames, 1, 4, 2}, {"", nullptr, frames, 1, 4, 2},  {"a\"b", nullptr, frames, 1, 4, 2},
      {"o.mp4", "s\"", frames, 1, 4, 2},   {"o.mp4", nullptr, nullptr, 1, 4, 2}, {"o.mp4", nullptr, frames, 0, 4, 2},
      {"o.mp4", nullptr, frames, 1, 0, 2}, {"o.mp4", nullptr, frames, 1, 4, -2},
  };
  const size_t calls_before = test_support::fake_tool_calls(folder_.path(), "ffmpeg").size();
  for (const auto& c : cases) {
    error[0] = '\0';
    EXPECT_EQ(video_io_write_rgb_frames(c.out, c.audio, c.list, c.count, c.width, c.height, 25.0, nullptr, nullptr,
                                        error, sizeof error),
              -1);
    EXPECT_STREQ(error, "Invalid arguments to video_io_write_rgb_frames");
  }
  // No refused call started ffmpeg.
  EXPECT_EQ(test_support::fake_tool_calls(folder_.path(), "ffmpeg").size(), calls_before);
}

TEST_F(fake_tools, EncoderThatStopsReadingFailsTheFrameWrite) {
  // This encoder exits without reading its input.
  test_support::write_fake_tool(folder_.path(), "ffmpeg", "exit 3");
  // 2048 * 1536 * 3 is 9,437,184 bytes per frame, so feeding blocks until the closed pipe makes
  // the write fail, and the message names the write, not the exit.
  std::vector<uint8_t> frame(2048 * 1536 * 3, 9);  // larger than a pipe holds
  uint8_t* frames[] = {frame.data(), frame.data()};
  char error[128] = "";
  EXPECT_EQ(video_io_write_rgb_frames("o.mp4", nullptr, frames, 2, 2048, 1536, 25.0, "h264", "high", error, sizeof error),
            -1);
  EXPECT_STREQ(error, "Failed writing complete frame to ffmpeg encoder pipe");
}

// What a failing encoder says reaches the ffmpeg log, where a host finds the cause.
TEST_F(fake_tools, EncoderWordsReachTheLog) {
  // The encoder reads its input, writes a complaint on its error output and exits 1.
  test_support::write_fake_tool(folder_.path(), "ffmpeg",
                                "cat > /dev/null\necho 'height not divisible by 2 (64x47)' >&2\nexit 1");
  const std::string log = folder_.path() + "/ffmpeg.log";
  test_support::environment_variable variable("QJZQ_FFMPEG_LOG", log.c_str());
  std::vector<uint8_t> frame(64 * 48 * 3, 9);
  uint8_t* frames[] = {frame.data()};
  char error[128] = "";
  EXPECT_EQ(video_io_write_rgb_frames("o.mp4", nullptr, frames, 1, 64, 48, 25.0, "h264", "high", error, sizeof error),
            -1);
  EXPECT_NE(test_support::read_file(log).find("height not divisible by 2 (64x47)"), std::string::npos);
}

// ---- Real ffmpeg ----------------------------------------------------------------------

double mean_difference(const uint8_t* a, const uint8_t* b, size_t size) {
  // Mean absolute difference of byte values, on a scale of 0 to 255.
  double total = 0;
  for (size_t i = 0; i < size; ++i) total += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
  return total / static_cast<double>(size);
}

TEST(frames_real, RoundTripKeepsCountSizeAndPicture) {
  test_support::temp_folder folder;
  const std::string clip = folder.file("clip.mp4");
  const std::string copy = folder.file("copy.mp4");
  // A 96 x 64 clip at 25 fps, 12 frames long, with sound.
  ASSERT_TRUE(test_support::make_clip(clip, 96, 64, 25, 12, true));
  int32_t width, height, count;
  double fps;
  uint8_t** frames = nullptr;
  char error[256] = "";
  ASSERT_EQ(video_io_read_rgb_frames(clip.c_str(), 0, &width, &height, &fps, &count, &frames, error, sizeof error), 0)
      << error;
  EXPECT_EQ(width, 96);
  EXPECT_EQ(height, 64);
  EXPECT_DOUBLE_EQ(fps, 25.0);
  ASSERT_EQ(count, 12);
  // Written back with the first clip as source, so its sound is carried into the copy.
  ASSERT_EQ(video_io_write_rgb_frames(copy.c_str(), clip.c_str(), frames, count, width, height, fps, "h264", "ultra",
                                      error, sizeof error),
            0)
      << error;

  probe_info info;
  ASSERT_EQ(video_io_probe(copy.c_str(), &info, nullptr, 0), 0);
  // The sound came through from the source clip.
  EXPECT_EQ(info.has_audio, 1);
  int32_t width2, height2, count2;
  double fps2;
  uint8_t** again = nullptr;
  // The second read stops at the limit of 5.
  ASSERT_EQ(video_io_read_rgb_frames(copy.c_str(), 5, &width2, &height2, &fps2, &count2, &again, error, sizeof error), 0)
      << error;
  EXPECT_EQ(width2, 96);
  EXPECT_EQ(height2, 64);
  EXPECT_EQ(count2, 5);
  // Frame 2 differs from the original by under 12 of 255 on average, which allows for lossy
  // encoding.
  EXPECT_LT(mean_difference(frames[2], again[2], 96u * 64u * 3u), 12.0);
  video_io_free_frames(frames, count);
  video_io_free_frames(again, count2);
}

}  // namespace
