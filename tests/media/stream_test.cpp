// Streaming reader and writer: real decode and encode, abort, turned clips, and decoders or
// encoders that die while the library talks to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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

// The clip is 80 by 48 at 20 frames a second with 15 frames and sound, as the checks below
// require, and every decoded frame is handed straight to a writer that takes the reader's size and
// rate.
TEST(stream_real, ReaderIntoWriterKeepsEveryFrame) {
  temp_folder folder;
  const std::string clip = folder.file("clip.mp4");
  const std::string out = folder.file("out.mp4");
  ASSERT_TRUE(test_support::make_clip(clip, 80, 48, 20, 15, true));

  video_io_reader* reader = nullptr;
  char error[256] = "";
  // All out-parameters may be null; the size, rate and frame size are read from the reader's
  // fields instead.
  ASSERT_EQ(video_io_reader_open(clip.c_str(), nullptr, nullptr, nullptr, nullptr, &reader, error, sizeof error), 0)
      << error;
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->width, 80);
  EXPECT_EQ(reader->height, 48);
  EXPECT_DOUBLE_EQ(reader->fps, 20.0);
  // One frame is packed RGB with 3 bytes a pixel: 80 × 48 × 3 = 11,520 bytes.
  EXPECT_EQ(reader->frame_bytes, 80u * 48u * 3u);
  EXPECT_EQ(reader->frames_read, 0);

  video_io_writer* writer = nullptr;
  // The clip is also given as the writer's second argument, and the probe below finds sound in the
  // output.
  ASSERT_EQ(video_io_writer_open(out.c_str(), clip.c_str(), reader->width, reader->height, reader->fps, "h264",
                                 "high", &writer, error, sizeof error),
            0)
      << error;
  std::vector<uint8_t> frame(reader->frame_bytes);
  int result;
  // The reader returns 1 for each frame and 0 at a clean end, and -1 on failure, as the fake-tool
  // tests show; keeping `result` tells the end apart from an error.
  while ((result = video_io_reader_next(reader, frame.data(), error, sizeof error)) == 1) {
    ASSERT_EQ(video_io_writer_frame(writer, frame.data(), error, sizeof error), 0) << error;
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(reader->frames_read, 15);
  // Reading past the end keeps returning 0 rather than failing.
  EXPECT_EQ(video_io_reader_next(reader, frame.data(), error, sizeof error), 0) << "the end stays the end";
  EXPECT_EQ(writer->frames_written, 15);
  video_io_reader_close(reader);
  // Only the writer's close finishes the encode and reports its status, so the output is complete
  // only after this succeeds.
  ASSERT_EQ(video_io_writer_close(writer, error, sizeof error), 0) << error;

  int32_t width = 0, height = 0, count = 0;
  double fps = 0;
  // Reopening with out-parameters checks what the written file reports: the same size, rate and
  // all 15 frames.
  ASSERT_EQ(video_io_reader_open(out.c_str(), &width, &height, &fps, &count, &reader, error, sizeof error), 0);
  EXPECT_EQ(width, 80);
  EXPECT_EQ(height, 48);
  EXPECT_DOUBLE_EQ(fps, 20.0);
  EXPECT_EQ(count, 15);
  video_io_reader_close(reader);  // closed before the end: the decoder still ends
  probe_info info;
  // A null error buffer with size 0 is accepted.
  ASSERT_EQ(video_io_probe(out.c_str(), &info, nullptr, 0), 0);
  EXPECT_EQ(info.has_audio, 1);
}

// Both frame writers: the whole clip read and written back, and the clip streamed through a
// reader into a writer. Each output is named after `stem`.
void through_both_writers(const std::string& clip, const std::string& stem, std::string* whole, std::string* streamed) {
  // The ASSERTs in this helper return only from the helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test too.
  char error[256] = "";
  *whole = stem + "-whole.mp4";
  int32_t width = 0, height = 0, count = 0;
  double fps = 0;
  // The library allocates `count` frame buffers here; they go back through video_io_free_frames
  // with that same count.
  uint8_t** frames = nullptr;
  // The read fills in the source's pixel shape and colour description, and passing it to the write
  // is what carries them into the output.
  picture_description picture{};
  ASSERT_EQ(video_io_read_rgb_frames(clip.c_str(), 0, &width, &height, &fps, &count, &frames, error, sizeof error,
                                     &picture),
            0)
      << error;
  // The result is kept so the frames are freed before the ASSERT can leave the helper.
  const int32_t written = video_io_write_rgb_frames(whole->c_str(), clip.c_str(), frames, count, width, height, fps,
                                                    "h264", "high", error, sizeof error, &picture);
  video_io_free_frames(frames, count);
  ASSERT_EQ(written, 0) << error;

  *streamed = stem + "-streamed.mp4";
  video_io_reader* reader = nullptr;
  ASSERT_EQ(video_io_reader_open(clip.c_str(), nullptr, nullptr, nullptr, nullptr, &reader, error, sizeof error), 0)
      << error;
  video_io_writer* writer = nullptr;
  // A plain `if` instead of an ASSERT lets the reader be closed before FAIL returns. The streamed
  // writer gets the reader's picture description as its last argument.
  if (video_io_writer_open(streamed->c_str(), clip.c_str(), reader->width, reader->height, reader->fps, "h264", "high",
                           &writer, error, sizeof error, &reader->picture) != 0) {
    video_io_reader_close(reader);
    FAIL() << error;
  }
  std::vector<uint8_t> frame(reader->frame_bytes);
  while (video_io_reader_next(reader, frame.data(), error, sizeof error) == 1) {
    ASSERT_EQ(video_io_writer_frame(writer, frame.data(), error, sizeof error), 0) << error;
  }
  // The reader is closed before the writer's close finishes the encode.
  video_io_reader_close(reader);
  ASSERT_EQ(video_io_writer_close(writer, error, sizeof error), 0) << error;
}

// Frames handed through RGB keep what the picture is meant to look like: its pixel shape (an
// anamorphic 4:3 picture stays 4:3) and its colour description, in both writers.
TEST(stream_real, BothWritersKeepPixelShapeAndColourDescription) {
  temp_folder folder;
  const std::string clip = folder.file("anamorphic.mp4");
  // The source is 64 by 48 with 4 frames, a sample aspect ratio of 16/15 and bt709 matrix,
  // primaries and transfer in tv range; each check below expects the same value back.
  ASSERT_EQ(test_support::run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                               "testsrc2=size=64x48:rate=10", "-frames:v", "4", "-vf", "setsar=16/15", "-c:v",
                               "libx264", "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709",
                               "-color_trc", "bt709", "-color_range", "tv", clip}),
            0);
  std::string whole, streamed;
  ASSERT_NO_FATAL_FAILURE(through_both_writers(clip, folder.file("out"), &whole, &streamed));
  for (const std::string& out : {whole, streamed}) {
    // Each failure names the output it came from.
    SCOPED_TRACE(out);
    probe_info info;
    ASSERT_EQ(video_io_probe(out.c_str(), &info, nullptr, 0), 0);
    EXPECT_EQ(info.picture.sar_num, 16);
    EXPECT_EQ(info.picture.sar_den, 15);
    EXPECT_STREQ(info.picture.matrix, "bt709");
    EXPECT_STREQ(info.picture.primaries, "bt709");
    EXPECT_STREQ(info.picture.transfer, "bt709");
    EXPECT_STREQ(info.picture.range, "tv");
    EXPECT_EQ(info.frame_count, 4);
  }
}

// One still picture held for minutes under a few seconds of sound (as podcasts are made): its
// rate, 1/260 of a frame a second, is no rate of 0.00 that decodes to nothing.
TEST(stream_real, StillPictureOfMinutesKeepsItsPicture) {
  temp_folder folder;
  const std::string still = folder.file("still.png");
  const std::string clip = folder.file("podcast.mp4");
  ASSERT_EQ(test_support::run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=0x3080C0:size=32x24",
                               "-frames:v", "1", still}),
            0);
  // `-framerate 1/260` before the image input holds the single picture for 260 seconds, while the
  // sine input gives 3 seconds of sound.
  ASSERT_EQ(test_support::run({"ffmpeg", "-y", "-loglevel", "error", "-framerate", "1/260", "-i", still, "-f", "lavfi",
                               "-i", "sine=duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", clip}),
            0);
  probe_info source;
  ASSERT_EQ(video_io_probe(clip.c_str(), &source, nullptr, 0), 0);
  // 1/260 ≈ 0.0038 frames a second; written with two decimals, as the commands in the fake-tool
  // tests write rates (24 becomes "24.00"), it turns into "0.00".
  ASSERT_LT(source.fps, 0.005) << "the fixture's rate rounds to 0.00";

  std::string whole, streamed;
  ASSERT_NO_FATAL_FAILURE(through_both_writers(clip, folder.file("out"), &whole, &streamed));
  for (const std::string& out : {whole, streamed}) {
    SCOPED_TRACE(out);
    probe_info info;
    ASSERT_EQ(video_io_probe(out.c_str(), &info, nullptr, 0), 0);
    EXPECT_EQ(info.has_video, 1);
    EXPECT_EQ(info.has_audio, 1);
    EXPECT_EQ(info.frame_count, 1);
    // The output keeps the source rate to within 1e-9, far closer than any two-decimal text of
    // 0.0038 could give.
    EXPECT_NEAR(info.fps, source.fps, 1e-9);
  }
}

TEST(stream_real, AbortDeletesThePartialOutput) {
  temp_folder folder;
  const std::string out = folder.file("partial.mp4");
  video_io_writer* writer = nullptr;
  ASSERT_EQ(video_io_writer_open(out.c_str(), nullptr, 64, 32, 10.0, nullptr, nullptr, &writer, nullptr, 0), 0);
  // 64 × 32 × 3 = 6,144 bytes of mid-grey, one frame at the size opened.
  std::vector<uint8_t> frame(64 * 32 * 3, 128);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(video_io_writer_frame(writer, frame.data(), nullptr, 0), 0);
  // The abort ends the encoder and removes the partial file without finishing it.
  video_io_writer_abort(writer);
  EXPECT_FALSE(std::filesystem::exists(out));
  // Aborting a null writer does nothing and must not crash.
  video_io_writer_abort(nullptr);
}

// The clip turned by a quarter: frames come upright at the decoded size, matching the
// unturned clip's frames turned by 90 degrees.
TEST(stream_real, TurnedClipGivesUprightFrames) {
  temp_folder folder;
  const std::string clip = folder.file("clip.mp4");
  const std::string turned = folder.file("turned.mp4");
  ASSERT_TRUE(test_support::make_clip(clip, 64, 48, 10, 4, false));
  // The stream is copied unchanged; only the rotate=90 tag differs, so any turning must happen in
  // the reader.
  ASSERT_EQ(test_support::run({"ffmpeg", "-y", "-loglevel", "error", "-i", clip, "-c", "copy", "-metadata:s:v:0",
                               "rotate=90", turned}),
            0);
  video_io_reader* plain = nullptr;
  video_io_reader* upright = nullptr;
  ASSERT_EQ(video_io_reader_open(clip.c_str(), nullptr, nullptr, nullptr, nullptr, &plain, nullptr, 0), 0);
  int32_t width = 0, height = 0;
  ASSERT_EQ(video_io_reader_open(turned.c_str(), &width, &height, nullptr, nullptr, &upright, nullptr, 0), 0);
  // The turned reader reports the sizes swapped, 48 wide and 64 high.
  EXPECT_EQ(width, 48);
  EXPECT_EQ(height, 64);
  // Both buffers hold 64 × 48 × 3 = 9,216 bytes, so their sizes alone cannot show whether the
  // frame was turned.
  std::vector<uint8_t> a(plain->frame_bytes), b(upright->frame_bytes);
  ASSERT_EQ(video_io_reader_next(plain, a.data(), nullptr, 0), 1);
  ASSERT_EQ(video_io_reader_next(upright, b.data(), nullptr, 0), 1);

  // Compare with both quarter turns of the plain frame; the right one is close, and a frame
  // read at the wrong size would match neither.
  double best = 1e9;
  // Direction 0 takes upright pixel (x, y) from plain (y, 47 − x), a clockwise turn: (0, 0) comes
  // from (0, 47). Direction 1 takes it from (63 − y, x), the other turn: (0, 0) comes from (63,
  // 0).
  for (int direction = 0; direction < 2; ++direction) {
    double total = 0;
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 48; ++x) {
        const int sx = direction == 0 ? y : 63 - y;
        const int sy = direction == 0 ? 47 - x : x;
        for (int c = 0; c < 3; ++c) {
          // Upright rows are 48 pixels wide and plain rows 64; the bytes widen to int before
          // subtracting, so the difference can be negative and std::abs gives its size.
          total += std::abs(b[(y * 48 + x) * 3 + c] - a[(sy * 64 + sx) * 3 + c]);
        }
      }
    }
    // The mean absolute difference per channel byte, on the 0 to 255 scale; the better turn must
    // be under 8.
    best = std::min(best, total / (64.0 * 48.0 * 3.0));
  }
  EXPECT_LT(best, 8.0);
  // The count starts at 1 for the frame already read above; the turned clip must give all 4.
  int frames = 1;
  while (video_io_reader_next(upright, b.data(), nullptr, 0) == 1) ++frames;
  EXPECT_EQ(frames, 4);
  video_io_reader_close(plain);
  video_io_reader_close(upright);
}

// ---- Fake tools ---------------------------------------------------------------------

constexpr size_t fake_frame = 4 * 2 * 3;

TEST_F(fake_tools, ReaderDeliversWholeFramesThenReportsTheCutOne) {
  // A fake frame is 4 × 2 × 3 = 24 bytes; the decoder output is set so that two whole frames come
  // through and the third read meets a cut one.
  decoder_output(fake_frame, 2, 5);
  probe_answer(4, 2, "24/1");
  video_io_reader* reader = nullptr;
  double fps = 0;
  int32_t count = -1;
  ASSERT_EQ(video_io_reader_open("clip.mp4", nullptr, nullptr, &fps, &count, &reader, nullptr, 0), 0);
  EXPECT_DOUBLE_EQ(fps, 24.0);
  EXPECT_EQ(count, 0);
  std::vector<uint8_t> frame(fake_frame);
  char error[128] = "";
  EXPECT_EQ(video_io_reader_next(reader, frame.data(), error, sizeof error), 1);
  EXPECT_EQ(video_io_reader_next(reader, frame.data(), error, sizeof error), 1);
  EXPECT_EQ(video_io_reader_next(reader, frame.data(), error, sizeof error), -1);
  EXPECT_STREQ(error, "Truncated frame from ffmpeg decoder pipe");
  // The cut frame does not count as read.
  EXPECT_EQ(reader->frames_read, 2);
  // A null frame buffer is rejected with its own message even after the failure.
  EXPECT_EQ(video_io_reader_next(reader, nullptr, error, sizeof error), -1);
  EXPECT_STREQ(error, "Invalid arguments to video_io_reader_next");
  EXPECT_EQ(video_io_reader_next(nullptr, frame.data(), error, sizeof error), -1);
  video_io_reader_close(reader);
  // Closing a null reader does nothing.
  video_io_reader_close(nullptr);
  // The decode command writes the probed rate with two decimals, starts at time 0, scales to the
  // probed 4 by 2 and sends raw rgb24 to standard output.
  const std::vector<std::string> expected = {"-y",       "-loglevel", "error",     "-i",
                                             "clip.mp4", "-vf",       "fps=24.00:start_time=0,scale=4:2",
                                             "-f",       "rawvideo",  "-pix_fmt", "rgb24", "pipe:1"};
  EXPECT_EQ(last_ffmpeg_call(), expected);
}

TEST_F(fake_tools, ReaderOpenFailures) {
  video_io_reader* reader = nullptr;
  char error[128] = "";
  EXPECT_EQ(video_io_reader_open("clip.mp4", nullptr, nullptr, nullptr, nullptr, nullptr, error, sizeof error), -1);
  EXPECT_STREQ(error, "Invalid arguments to video_io_reader_open");
  // A quote in the path is rejected before any tool runs.
  EXPECT_EQ(video_io_reader_open("c\"lip.mp4", nullptr, nullptr, nullptr, nullptr, &reader, error, sizeof error), -1);
  EXPECT_STREQ(error, "Invalid arguments to video_io_reader_open");
  // A probe giving height 0 fails the open and leaves the out-pointer null.
  probe_answer(4, 0, "25/1");
  EXPECT_EQ(video_io_reader_open("clip.mp4", nullptr, nullptr, nullptr, nullptr, &reader, error, sizeof error), -1);
  EXPECT_STREQ(error, "Failed to probe input video dimensions");
  EXPECT_EQ(reader, nullptr);
  // A clip whose probe gives no rate at all is not decoded at a made-up one.
  for (const char* rate : {"0/1", "25/0", "2147483647/1"}) {
    probe_answer(4, 2, rate);
    EXPECT_EQ(video_io_reader_open("clip.mp4", nullptr, nullptr, nullptr, nullptr, &reader, error, sizeof error), -1);
    EXPECT_STREQ(error, "Failed to probe input video frame rate") << rate;
    EXPECT_EQ(reader, nullptr);
  }
  // No failure here gets as far as starting the ffmpeg decoder.
  EXPECT_TRUE(test_support::fake_tool_calls(folder_.path(), "ffmpeg").empty());
}

TEST_F(fake_tools, WriterCommandsAndKeptDestination) {
  video_io_writer* writer = nullptr;
  // An output path far beyond 1,023 characters, in nested folders, is kept whole.
  std::string deep = folder_.path();
  // Eight nested folders of 200 characters each add 8 × 201 = 1,608 characters to the path.
  for (int i = 0; i < 8; ++i) deep += "/" + std::string(200, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  const std::string out = deep + "/out.mp4";
  // The fake keeps its last argument in `last`, saves standard input to fed.bin, writes "written"
  // to `last` unless FAKE_SILENT is set and not 0, then exits with FAKE_EXIT or 0.
  test_support::write_fake_tool(folder_.path(), "ffmpeg",
                                "for last; do :; done\ncat > \"$HERE/fed.bin\"\n"
                                "case ${FAKE_SILENT:-0} in 0) printf written > \"$last\" ;; esac\nexit ${FAKE_EXIT:-0}");
  // A rate of -1 becomes 24 frames a second; the empty sound path gives `-an` in the command
  // below.
  ASSERT_EQ(video_io_writer_open(out.c_str(), "", 4, 2, -1.0, "h265", "medium", &writer, nullptr, 0), 0);
  EXPECT_EQ(writer->destination_path, out);
  EXPECT_DOUBLE_EQ(writer->fps, 24.0);
  std::vector<uint8_t> frame(fake_frame, 5);
  ASSERT_EQ(video_io_writer_frame(writer, frame.data(), nullptr, 0), 0);
  video_io_writer_abort(writer);
  EXPECT_FALSE(std::filesystem::exists(out));
  // The encoder received exactly the one frame of bytes valued 5.
  EXPECT_EQ(fed(), std::string(fake_frame, '\5'));
  const std::vector<std::string> expected = {"-y", "-loglevel", "error", "-f", "rawvideo", "-pixel_format", "rgb24",
                                             "-video_size", "4x2", "-framerate", "24.00", "-i", "pipe:0", "-an",
                                             "-c:v", "libx265", "-b:v", "150000", "-pix_fmt", "yuv420p",
                                             "-movflags", "+faststart", out};
  // The destination is the last argument, passed whole despite its length.
  EXPECT_EQ(last_ffmpeg_call(), expected);

  // Closed after no frame: the encoder's exit code decides, and the file stays.
  char error[128] = "";
  // The sound file takes position 14 of the encoder's arguments.
  ASSERT_EQ(video_io_writer_open(out.c_str(), "audio.m4a", 4, 2, 25.0, nullptr, nullptr, &writer, error, sizeof error),
            0);
  // With no frame written the close still succeeds because the fake exits 0, and the file it wrote
  // stays.
  EXPECT_EQ(video_io_writer_close(writer, error, sizeof error), 0);
  EXPECT_EQ(last_ffmpeg_call()[14], "audio.m4a");
  EXPECT_TRUE(std::filesystem::exists(out));
  {
    test_support::environment_variable fail("FAKE_EXIT", "2");
    ASSERT_EQ(video_io_writer_open(out.c_str(), nullptr, 4, 2, 25.0, nullptr, nullptr, &writer, error, sizeof error),
              0);
    // A non-zero exit code from the encoder makes the close fail.
    EXPECT_EQ(video_io_writer_close(writer, error, sizeof error), -1);
    EXPECT_STREQ(error, "FFmpeg encoder pipe finished with error code");
    // What a failed encoder wrote is no output: it is gone.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  {
    // An encoder that ended without opening its output leaves the file that was there before,
    // even when the writer is thrown away.
    test_support::environment_variable silent("FAKE_SILENT", "1");
    test_support::write_file(out, "earlier");
    // The silent fake never writes `out`, so the abort must not delete the earlier content.
    ASSERT_EQ(video_io_writer_open(out.c_str(), nullptr, 4, 2, 25.0, nullptr, nullptr, &writer, error, sizeof error),
              0);
    video_io_writer_abort(writer);
    EXPECT_EQ(test_support::read_file(out), "earlier");
  }
}

TEST_F(fake_tools, WriterArgumentChecks) {
  video_io_writer* writer = nullptr;
  char error[128] = "";
  struct invalid_case {
    const char* out;
    const char* audio;
    int32_t width;
    int32_t height;
    bool with_out;
  };
  // The seven cases are: a null output, an empty output, a quote in the output, a quote in the
  // sound path, zero width, zero height, and no place for the writer.
  const invalid_case cases[] = {{nullptr, nullptr, 4, 2, true}, {"", nullptr, 4, 2, true},
                                {"o\".mp4", nullptr, 4, 2, true}, {"o.mp4", "a\".m4a", 4, 2, true},
                                {"o.mp4", nullptr, 0, 2, true},   {"o.mp4", nullptr, 4, 0, true},
                                {"o.mp4", nullptr, 4, 2, false}};
  for (const auto& c : cases) {
    // The error is cleared so each case's message is checked on its own.
    error[0] = '\0';
    EXPECT_EQ(video_io_writer_open(c.out, c.audio, c.width, c.height, 25.0, nullptr, nullptr,
                                   c.with_out ? &writer : nullptr, error, sizeof error),
              -1);
    EXPECT_STREQ(error, "Invalid arguments to video_io_writer_open");
  }
  // None of the rejected opens starts the encoder.
  EXPECT_TRUE(test_support::fake_tool_calls(folder_.path(), "ffmpeg").empty());
  EXPECT_EQ(video_io_writer_close(nullptr, error, sizeof error), -1);
  EXPECT_STREQ(error, "Invalid writer in video_io_writer_close");
  EXPECT_EQ(video_io_writer_frame(nullptr, nullptr, error, sizeof error), -1);
  EXPECT_STREQ(error, "Invalid arguments to video_io_writer_frame");
}

// A write into an encoder that has ended fails with the message; the test process lives and
// its signal settings are as they were.
TEST_F(fake_tools, WriteIntoDeadEncoderFailsWithoutSignal) {
  test_support::write_fake_tool(folder_.path(), "ffmpeg", "exit 1");
  // The state of the broken-pipe signal is recorded before the test and compared at its end.
  const std::string signal_before = test_support::os::broken_pipe_signal_state();

  video_io_writer* writer = nullptr;
  // Frames larger than a pipe holds, so the first write meets the dead encoder.
  ASSERT_EQ(video_io_writer_open("o.mp4", nullptr, 2048, 1536, 25.0, nullptr, nullptr, &writer, nullptr, 0), 0);
  std::vector<uint8_t> frame(writer->frame_bytes, 1);
  char error[128] = "";
  EXPECT_EQ(video_io_writer_frame(writer, frame.data(), error, sizeof error), -1);
  EXPECT_STREQ(error, "Failed writing frame to ffmpeg encoder pipe");
  // A frame counts as written only when all of its bytes went through.
  EXPECT_EQ(writer->frames_written, 0);
  // Later writes keep failing instead of killing the process.
  EXPECT_EQ(video_io_writer_frame(writer, frame.data(), error, sizeof error), -1);
  // The close still waits for the encoder and reports its exit code 1 as a failure.
  EXPECT_EQ(video_io_writer_close(writer, error, sizeof error), -1);
  EXPECT_STREQ(error, "FFmpeg encoder pipe finished with error code");

  EXPECT_EQ(test_support::os::broken_pipe_signal_state(), signal_before);
}

}  // namespace
