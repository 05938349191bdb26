// Footage as real files come: a probe that misreports the picture size or the frame count,
// and clips with uneven frame times whose picture and sound differ in length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>

#include "e2e_support.h"
#include "fake_tools.h"

using namespace e2e;
using test_support::temp_folder;

namespace {

// The real program along the search path, never a fake in the working directory.
std::string real_tool(const std::string& name) {
  const std::string found = test_support::os::find_on_search_path(name);
  return found.empty() ? name : found;
}

double number(const ordered_json& value) {
  return value.is_string() ? std::atof(value.get<std::string>().c_str()) : 0.0;
}

struct timing {
  double duration = 0;        // the file's
  double audio_duration = 0;  // its first audio stream's
  double video_fps = 0;
  int video_frames = 0;
};

timing timing_of(const std::string& path) {
  timing t;
  const ordered_json j = ffprobe(path);
  if (!j.is_object()) return t;
  t.duration = number(j["format"].value("duration", ordered_json()));
  for (const auto& s : j["streams"]) {
    if (s.value("codec_type", "") == "audio" && t.audio_duration == 0) t.audio_duration = number(s["duration"]);
    if (s.value("codec_type", "") == "video" && t.video_frames == 0) {
      t.video_fps = rate_of(s.value("avg_frame_rate", ""));
      t.video_frames = std::atoi(s.value("nb_frames", "0").c_str());
    }
  }
  return t;
}

std::string decoded_frames(const std::string& path) {
  std::string bytes;
  test_support::run_capture({"ffmpeg", "-loglevel", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                            &bytes);
  return bytes;
}

// A probe that reports another picture size than the clip's (as codecs that crop do): the
// in-memory denoise hands out and writes frames of the reported size, the picture intact.
TEST(FootageE2E, DenoiseOfAClipProbedAtAnotherSizeKeepsThePicture) {
  temp_folder folder;
  const std::string clip = folder.file("in.mp4");
  const std::string out = folder.file("out.mp4");
  ASSERT_EQ(test_support::run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                               "nullsrc=s=64x48:r=10,geq=r='3*X':g='4*Y':b='2*(X+Y)'", "-frames:v", "4", "-c:v",
                               "libx264", "-qp", "0", "-pix_fmt", "yuv444p", clip}),
            0);
  const std::string source = decoded_frames(clip).substr(0, 64 * 48 * 3);
  test_support::working_directory cwd(folder.path());
  test_support::write_fake_tool(folder.path(), "ffprobe",
                                "echo '{\"streams\":[{\"codec_type\":\"video\",\"width\":32,\"height\":24,"
                                "\"avg_frame_rate\":\"10/1\",\"nb_frames\":\"4\"}],\"format\":{}}'");
  ASSERT_EQ(morvic_denoise(clip.c_str(), out.c_str(), nullptr), 0) << morvic_last_error();

  const std::string written = decoded_frames(out);
  ASSERT_EQ(written.size(), 4u * 32u * 24u * 3u) << "four frames of the reported size";
  // The first written frame against the source's 2 x 2 block averages.
  double squared = 0;
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 32; ++x) {
      for (int c = 0; c < 3; ++c) {
        int sum = 0;
        for (int k = 0; k < 4; ++k) sum += static_cast<uint8_t>(source[((2 * y + k / 2) * 64 + 2 * x + k % 2) * 3 + c]);
        const double d = static_cast<uint8_t>(written[(y * 32 + x) * 3 + c]) - sum / 4.0;
        squared += d * d;
      }
    }
  }
  const double psnr = 10.0 * std::log10(255.0 * 255.0 / std::max(squared / (32.0 * 24.0 * 3.0), 1e-9));
  EXPECT_GT(psnr, 28.0);
}

// A container that under-counts its frames: the denoise keeps every frame and all the sound.
TEST(FootageE2E, DenoiseOfAnUnderCountedClipKeepsEveryFrame) {
  temp_folder folder;
  const std::string clip = folder.file("in.mp4");
  const std::string out = folder.file("out.mp4");
  ASSERT_TRUE(test_support::make_clip(clip, 64, 48, 30, 60, true));
  const timing in = timing_of(clip);
  test_support::working_directory cwd(folder.path());
  test_support::write_fake_tool(folder.path(), "ffprobe",
                                "'" + real_tool("ffprobe") + "' \"$@\" | sed 's/\"nb_frames\": \"[0-9]*\"/\"nb_frames\": \"40\"/'");
  ASSERT_EQ(morvic_denoise(clip.c_str(), out.c_str(), nullptr), 0) << morvic_last_error();
  const timing got = timing_of(out);
  EXPECT_EQ(got.video_frames, 60);
  EXPECT_GE(got.audio_duration, in.audio_duration - 0.01);
}

// A probe that reports a rate no clip has, as odd ffprobe builds do: the denoise takes the
// clip's frames neither at that rate nor at a made-up one, keeps its ten frames, and ends.
// Without a frame count and a length to give the rate, the frame readers refuse the clip and
// the filter pass, which takes the frames as they are stored, does the work.
TEST(FootageE2E, DenoiseOfAClipProbedAtAnAbsurdRateKeepsItsFrames) {
  struct rate_case {
    const char* rate;
    bool count_and_length;
  };
  for (const rate_case& c : {rate_case{"2147483647/1", true}, rate_case{"1/0", true}, rate_case{"2147483647/1", false}}) {
    SCOPED_TRACE(std::string(c.rate) + (c.count_and_length ? ", with" : ", without") + " a count and a length");
    temp_folder folder;
    const std::string clip = folder.file("in.mp4");
    const std::string out = folder.file("out.mp4");
    ASSERT_TRUE(test_support::make_clip(clip, 64, 48, 25, 10, false));
    ordered_json answer = ffprobe(clip);
    ASSERT_TRUE(answer.is_object());
    for (auto& stream : answer["streams"]) {
      if (stream.value("codec_type", "") != "video") continue;
      stream["r_frame_rate"] = c.rate;
      stream["avg_frame_rate"] = c.rate;
      if (!c.count_and_length) stream.erase("nb_frames");
    }
    if (!c.count_and_length) answer["format"].erase("duration");
    test_support::write_file(folder.file("ffprobe.json"), answer.dump());
    test_support::write_fake_tool(folder.path(), "ffprobe", "cat \"$HERE/ffprobe.json\"");
    test_support::working_directory cwd(folder.path());
    ASSERT_EQ(morvic_denoise(clip.c_str(), out.c_str(), nullptr), 0) << morvic_last_error();
    EXPECT_EQ(decoded_frames(out).size(), 10u * 64u * 48u * 3u);
  }
}

// The major version of the filter library of the ffmpeg on the search path (8 is ffmpeg 5's;
// builds from the development tree name no ffmpeg version); 0 when the banner has none.
int libavfilter_major_version() {
  std::string banner;
  if (test_support::run_capture({"ffmpeg", "-version"}, &banner) != 0) return 0;
  const size_t at = banner.find("libavfilter");
  int major = 0;
  return at != std::string::npos && std::sscanf(banner.c_str() + at, "libavfilter %d", &major) == 1 ? major : 0;
}

// Clips with uneven frame times, as phones record them: the output keeps the input's
// duration within one frame, and its whole sound.
TEST(FootageE2E, UnevenFrameTimesKeepTheDurationAndTheSound) {
  struct clip_case {
    const char* name;
    const char* picture_seconds;
    const char* picture_filter;  // frames dropped unevenly, kept at their own times
    int (*run)(const char*, const char*, const char*);
    int oldest_libavfilter;  // major version this case needs
  };
  const char* uneven = "select='not(between(n,10,16)+between(n,30,33))'";
  const std::string late = std::string("trim=start=0.2,") + uneven;
  const clip_case cases[] = {
      {"frames dropped, through the denoise", "1.6", uneven, morvic_denoise, 0},
      {"picture starting after the sound, through the denoise", "1.6", late.c_str(), morvic_denoise, 0},
      // ffmpeg 4's afftdn (libavfilter 7), which the audio clean runs, drops the last part of a
      // frame of sound.
      {"picture ending before the sound, through the default pipeline", "1.4", uneven, morvic_process, 8},
  };
  const int libavfilter_major = libavfilter_major_version();
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (libavfilter_major > 0 && libavfilter_major < c.oldest_libavfilter) {
      skipped += std::string(skipped.empty() ? "" : "; ") + c.name + ": needs libavfilter " +
                 std::to_string(c.oldest_libavfilter) + ", this ffmpeg has " + std::to_string(libavfilter_major);
      continue;
    }
    temp_folder folder;
    const std::string clip = folder.file("in.mp4");
    const std::string out = folder.file("out.mp4");
    ASSERT_EQ(test_support::run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                 std::string("testsrc2=size=64x48:rate=30:duration=") + c.picture_seconds, "-f",
                                 "lavfi", "-i", "sine=frequency=440:duration=1.6", "-vf", c.picture_filter, "-vsync",
                                 "vfr", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", clip}),
              0);
    const timing in = timing_of(clip);
    ASSERT_NEAR(in.duration, 1.6, 0.01);
    ASSERT_NE(in.video_fps, 30.0) << "the fixture's frame times are uneven";

    ASSERT_EQ(c.run(clip.c_str(), out.c_str(), nullptr), 0) << morvic_last_error();
    const timing got = timing_of(out);
    ASSERT_GT(got.video_fps, 0.0);
    EXPECT_NEAR(got.duration, in.duration, 1.0 / got.video_fps + 0.01);
    EXPECT_GE(got.audio_duration, in.audio_duration - 0.01);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

struct streams {
  int video = 0;
  int audio = 0;
};

streams streams_of(const std::string& path) {
  streams n;
  const ordered_json j = ffprobe(path);
  if (!j.is_object() || !j.contains("streams")) return n;
  for (const auto& s : j["streams"]) {
    if (s.value("codec_type", "") == "video") ++n.video;
    if (s.value("codec_type", "") == "audio") ++n.audio;
  }
  return n;
}

// One still picture held for minutes under its sound, as podcasts are made: its rate (1/260
// of a frame a second here) never rounds to a rate that decodes to nothing, and no operation
// reports success with the picture gone.
TEST(FootageE2E, StillPictureOfMinutesIsNeverLost) {
  temp_folder folder;
  const std::string still = folder.file("still.png");
  const std::string clip = folder.file("podcast.mp4");
  ASSERT_EQ(test_support::run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                               "color=c=0x3080C0:size=32x24", "-frames:v", "1", still}),
            0);
  ASSERT_EQ(test_support::run({"ffmpeg", "-y", "-loglevel", "error", "-framerate", "1/260", "-i", still, "-f", "lavfi",
                               "-i", "sine=duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", clip}),
            0);
  const std::string denoised = folder.file("denoised.mp4");
  ASSERT_EQ(morvic_denoise(clip.c_str(), denoised.c_str(), nullptr), 0) << morvic_last_error();
  EXPECT_EQ(streams_of(denoised).video, 1);
  EXPECT_EQ(timing_of(denoised).video_frames, 1);

  // One frame is too few to interpolate: a refusal, never an output of sound alone.
  const std::string interpolated = folder.file("interpolated.mp4");
  EXPECT_EQ(morvic_interpolate(clip.c_str(), interpolated.c_str(), nullptr), -1);
  EXPECT_STREQ(morvic_last_error(), "Clip has too few frames to interpolate (at least 3 are needed)");
  EXPECT_EQ(morvic_process(clip.c_str(), interpolated.c_str(),
                           "{\"stabilize\":false,\"denoise\":false,\"upscale\":false,\"interpolate\":true,"
                           "\"audio_clean\":false}"),
            -1);
  EXPECT_FALSE(fs::exists(interpolated));
}

// An audio file with its cover picture is an audio file to every operation: the output is its
// sound alone, as for the same file without a cover, where an MP4 output would otherwise fail
// on the picture.
TEST(FootageE2E, AudioWithCoverPictureIsTreatedAsAudio) {
  temp_folder folder;
  const std::string song = folder.file("song.mp3");
  ASSERT_TRUE(test_support::make_audio_with_cover(song));
  ASSERT_EQ(streams_of(song).video, 1) << "the fixture carries its cover";
  const std::string probed = morvic_probe(song.c_str());
  EXPECT_NE(probed.find("\"has_video\":false"), std::string::npos) << probed;

  const std::pair<const char*, int (*)(const char*, const char*, const char*)> operations[] = {
      {"stabilize", morvic_stabilize}, {"denoise", morvic_denoise},         {"upscale", morvic_upscale},
      {"interpolate", morvic_interpolate}, {"audio_clean", morvic_audio_clean}, {"process", morvic_process},
  };
  for (const auto& [name, run] : operations) {
    SCOPED_TRACE(name);
    const std::string out = folder.file(std::string(name) + ".mp4");
    ASSERT_EQ(run(song.c_str(), out.c_str(), nullptr), 0) << morvic_last_error();
    const streams got = streams_of(out);
    EXPECT_EQ(got.video, 0);
    EXPECT_EQ(got.audio, 1);
  }
}

}  // namespace
