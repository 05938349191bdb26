// Frame decoders on real footage's faults, through both readers (whole clip and streaming):
// a decoder whose own picture size differs from the probe's, decoder messages on its error
// output, and a decoder that fails part way through the clip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "media/video_io.h"
#include "media_fixture.h"
#include "test_support.h"

namespace {

using media_test::fake_tools;

// Either reader fills one of these, so each test body can compare both readers with the same
// checks.
struct read_outcome {
  // For the streaming reader this is the last value its next call returned, or 0 when the frame
  // limit stopped the loop first.
  int32_t result = 0;  // 0 the clip was read, -1 failure
  int32_t width = 0;
  int32_t height = 0;
  // Each frame is copied into its own string so it outlives the reader's buffers and the freed
  // frame list.
  std::vector<std::string> frames;
  std::string error;
};

// Calls the whole-clip read once; only on success does it copy count frames of width * height * 3
// bytes each and free the list, so a failed read leaves frames empty.
read_outcome read_whole(const char* path, int32_t max_frames) {
  read_outcome out;
  double fps = 0;
  int32_t count = 0;
  uint8_t** frames = nullptr;
  // Starts empty so that a call which writes no message leaves "" in the outcome.
  char error[256] = "";
  out.result = video_io_read_rgb_frames(path, max_frames, &out.width, &out.height, &fps, &count, &frames, error,
                                        sizeof error);
  out.error = error;
  if (out.result == 0) {
    // Both sides are widened to size_t before multiplying; a 4 x 2 picture gives 24 bytes per
    // frame.
    const size_t bytes = static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 3u;
    for (int32_t i = 0; i < count; ++i) out.frames.emplace_back(reinterpret_cast<char*>(frames[i]), bytes);
    video_io_free_frames(frames, count);
  }
  return out;
}

// Reads until the end, a failure, or `max_frames` frames when that is above 0 (then the
// reader is closed early, which is no failure).
read_outcome read_streaming(const char* path, int32_t max_frames) {
  read_outcome out;
  video_io_reader* reader = nullptr;
  char error[256] = "";
  out.result = video_io_reader_open(path, &out.width, &out.height, nullptr, nullptr, &reader, error, sizeof error);
  if (out.result == 0) {
    // One buffer of the reader's frame size is reused for every next call and copied out after
    // each.
    std::vector<uint8_t> frame(reader->frame_bytes);
    int32_t got = 0;
    // The limit is tested before next is called, so once max_frames frames are held no further
    // frame is pulled; got keeps the last return, and the loop runs while it is 1.
    while ((max_frames <= 0 || static_cast<int32_t>(out.frames.size()) < max_frames) &&
           (got = video_io_reader_next(reader, frame.data(), error, sizeof error)) == 1) {
      out.frames.emplace_back(reinterpret_cast<char*>(frame.data()), frame.size());
    }
    // Only when the reader itself stopped, and not the limit, is got the outcome; calling next
    // once more checks that an end or a failure repeats rather than yielding more frames.
    if (max_frames <= 0 || static_cast<int32_t>(out.frames.size()) < max_frames) {
      out.result = got;
      EXPECT_EQ(video_io_reader_next(reader, frame.data(), error, sizeof error), got) << "the end stays as it was";
    }
    // Closed on every successful open, including when the limit stops the read early.
    video_io_reader_close(reader);
  }
  // Taken after the reads so it holds whatever the last call wrote, not only the open's message.
  out.error = error;
  return out;
}

// Pairs a trace name with the read function; later tests also compare the function address with
// read_whole to tell the two readers apart.
struct reader_kind {
  const char* name;
  read_outcome (*read)(const char*, int32_t);
};
// Every test loops over this array, so both readers face the same fake tools.
constexpr reader_kind readers[] = {{"whole clip", read_whole}, {"streaming", read_streaming}};

// ---- A decoder's own size never shifts the bytes ------------------------------------------

// Each 2 x 2 block averaged: a frame of half the width and height.
std::string halve(const std::string& frame, int width, int height) {
  // Integer halving drops an odd last row or column; 64 x 48 gives 32 x 24, or 2304 bytes.
  std::string out(static_cast<size_t>(width / 2) * static_cast<size_t>(height / 2) * 3u, '\0');
  for (int y = 0; y < height / 2; ++y) {
    for (int x = 0; x < width / 2; ++x) {
      for (int c = 0; c < 3; ++c) {
        int sum = 0;
        for (int k = 0; k < 4; ++k) {
          // k steps through the 2 x 2 block: k / 2 gives row offsets 0, 0, 1, 1 and k % 2 gives
          // column offsets 0, 1, 0, 1, each within interleaved RGB.
          sum += static_cast<uint8_t>(frame[((2 * y + k / 2) * width + 2 * x + k % 2) * 3 + c]);
        }
        // Adding 2 rounds to nearest: a sum of 10 gives 12 / 4 = 3.
        out[(y * (width / 2) + x) * 3 + c] = static_cast<char>((sum + 2) / 4);
      }
    }
  }
  return out;
}

double psnr(const std::string& a, const std::string& b) {
  // A size mismatch or an empty frame returns 0, which fails any quality bound used here.
  if (a.size() != b.size() || a.empty()) return 0;
  double squared = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<uint8_t>(a[i]) - static_cast<uint8_t>(b[i]);
    squared += d * d;
  }
  const double mean = squared / static_cast<double>(a.size());
  // Equal frames give a mean of 0, where the logarithm would divide by zero, so they get 99; a
  // mean of 1 gives 10 * log10(65025), about 48.1.
  return mean == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mean);
}

// The real ffmpeg behind a fake ffprobe that reports another picture size than the clip's.
TEST(decoder_size, FramesAreAlwaysTheReportedSize) {
  test_support::temp_folder folder;
  const std::string clip = folder.file("clip.mp4");
  // Smooth colour ramps that move from frame to frame: any scaler gives about the block average.
  ASSERT_EQ(test_support::run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                               "nullsrc=s=64x48:r=10,geq=r='3*X+4*N':g='4*Y':b='2*(X+Y)'", "-frames:v", "4", "-c:v",
                               "libx264", "-qp", "0", "-pix_fmt", "yuv444p", clip}),
            0);
  std::string decoded;
  // The reference is the real decoder's output at native size: 4 frames of 9216 bytes.
  ASSERT_EQ(test_support::run_capture({"ffmpeg", "-loglevel", "error", "-i", clip, "-f", "rawvideo", "-pix_fmt",
                                       "rgb24", "-"},
                                      &decoded),
            0);
  const size_t source_bytes = 64u * 48u * 3u;
  ASSERT_EQ(decoded.size(), 4 * source_bytes);
  // The reads below run from the folder into which the ffprobe script is written in the loop.
  test_support::working_directory cwd(folder.path());

  struct size_case {
    int width;
    int height;
  };
  // Half and double the real 64 x 48 size, so the frame decoder must scale down in one case and up
  // in the other.
  for (const size_case reported : {size_case{32, 24}, size_case{128, 96}}) {
    // This ffprobe answers only a size and a rate; the real ffmpeg still decodes the clip.
    test_support::write_fake_tool(folder.path(), "ffprobe",
                                  "echo '{\"streams\":[{\"codec_type\":\"video\",\"width\":" +
                                      std::to_string(reported.width) + ",\"height\":" +
                                      std::to_string(reported.height) + ",\"avg_frame_rate\":\"10/1\"}],\"format\":{}}'");
    for (const auto& kind : readers) {
      SCOPED_TRACE(std::string(kind.name) + " at " + std::to_string(reported.width) + "x" +
                   std::to_string(reported.height));
      const read_outcome out = kind.read(clip.c_str(), 0);
      ASSERT_EQ(out.result, 0) << out.error;
      // The reported size follows the probe's answer, not the clip's own picture.
      EXPECT_EQ(out.width, reported.width);
      EXPECT_EQ(out.height, reported.height);
      ASSERT_EQ(out.frames.size(), 4u);
      for (size_t i = 0; i < out.frames.size(); ++i) {
        const std::string source = decoded.substr(i * source_bytes, source_bytes);
        // Compared at the smaller size: the source is halved to 32 x 24, or the 128 x 96 output is
        // halved to 64 x 48; above 30 dB every frame must be the scaled picture with its bytes in
        // place.
        const double quality = reported.width < 64 ? psnr(out.frames[i], halve(source, 64, 48))
                                                   : psnr(halve(out.frames[i], 128, 96), source);
        EXPECT_GT(quality, 30.0) << "frame " << i;
      }
    }
  }
}

// ---- Decoder messages stay out of the frames --------------------------------------------

constexpr size_t fake_frame = 4 * 2 * 3;

TEST_F(fake_tools, DecoderMessagesNeverEnterTheFrames) {
  // Three frames of 24 bytes each; frame i is filled with the byte value i, as the check below
  // expects.
  decoder_output(fake_frame, 3);
  // The first message comes before any frame, and the second falls between the first frame and the
  // rest; tail -c counts from 1, so +25 starts at the second frame.
  test_support::write_fake_tool(folder_.path(), "ffmpeg",
                                "echo 'error while decoding MB 7 3, bytestream -5' >&2\n"
                                "head -c " + std::to_string(fake_frame) + " \"$HERE/frames.bin\"\n"
                                "echo 'concealing 99 DC, 99 AC, 99 MV errors' >&2\n"
                                "tail -c +" + std::to_string(fake_frame + 1) + " \"$HERE/frames.bin\"");
  const std::string log = folder_.file("ffmpeg log.txt");
  // Runs once with no log setting and once with a log file; in both, the messages must stay out of
  // the frames.
  for (const char* log_setting : {static_cast<const char*>(nullptr), log.c_str()}) {
    test_support::environment_variable variable("QJZQ_FFMPEG_LOG", log_setting);
    for (const auto& kind : readers) {
      SCOPED_TRACE(std::string(kind.name) + (log_setting ? ", with a log file" : ", no log file"));
      const read_outcome out = kind.read("clip.mp4", 0);
      ASSERT_EQ(out.result, 0) << out.error;
      ASSERT_EQ(out.frames.size(), 3u);
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(out.frames[i], std::string(fake_frame, static_cast<char>(i)));
    }
  }
  // After the run with the log file, both messages written to the error output are found in it.
  const std::string logged = test_support::read_file(log);
  EXPECT_NE(logged.find("error while decoding MB 7 3"), std::string::npos);
  EXPECT_NE(logged.find("concealing 99 DC"), std::string::npos);
}

// ---- A decoder that fails part way through ---------------------------------------------

TEST_F(fake_tools, DecoderThatFailsMidClipFailsTheRead) {
  decoder_output(fake_frame, 3);
  // Sends two whole frames of the three, 48 bytes.
  const std::string two_frames = "head -c " + std::to_string(fake_frame * 2) + " \"$HERE/frames.bin\"\n";
  struct failure_case {
    const char* name;
    std::string body;
    int32_t max_frames;
    int32_t result;
    size_t frames;  // frames handed out before the end
  };
  // A nonzero exit fails the read even when every frame arrived; a read stopped by its limit ends
  // well even though the decoder later exits 1.
  const failure_case cases[] = {
      {"exits 1 after 2 of 3 frames", two_frames + "exit 1", 0, -1, 2},
      {"killed after 2 of 3 frames", two_frames + "kill -9 $$", 0, -1, 2},
      {"exits 1 after every frame", "cat \"$HERE/frames.bin\"; exit 1", 0, -1, 3},
      {"ends well", "cat \"$HERE/frames.bin\"", 0, 0, 3},
      {"stopped at the frame limit, then exits 1", "cat \"$HERE/frames.bin\"; exit 1", 2, 0, 2},
  };
  for (const auto& c : cases) {
    test_support::write_fake_tool(folder_.path(), "ffmpeg", c.body);
    for (const auto& kind : readers) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
      const read_outcome out = kind.read("clip.mp4", c.max_frames);
      EXPECT_EQ(out.result, c.result);
      // Cases that end well carry no error text to check, only the frame count.
      if (c.result == 0) {
        EXPECT_EQ(out.frames.size(), c.frames);
        continue;
      }
      // The same fixed message for an exit code and for a kill.
      EXPECT_EQ(out.error, "FFmpeg frame decoder finished with error code");
      // The whole-clip read hands out nothing; the streaming one has handed out what came.
      EXPECT_EQ(out.frames.size(), kind.read == read_whole ? 0u : c.frames);
    }
  }
}

}  // namespace
