// The probe: canned ffprobe answers for the reading rules and the quality score, real ffprobe
// on made clips, and the probe JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "fake_tools.h"
#include "media/video_io.h"
#include "test_support.h"

namespace {

using test_support::temp_folder;

// A fake ffprobe in a fresh working directory that answers with the text of ffprobe.json.
class canned_probe : public ::testing::Test {
 protected:
  // The fake ffprobe prints ffprobe.json and then exits with $PROBE_EXIT, or 0 when it is unset.
  // cwd_ is built from folder_.path(), so the folder must already exist when cwd_ is made;
  // declaring folder_ first below guarantees that.
  canned_probe() : cwd_(folder_.path()) {
    test_support::write_fake_tool(folder_.path(), "ffprobe", "cat \"$HERE/ffprobe.json\"\nexit ${PROBE_EXIT:-0}");
  }
  // Writes the answer before each probe, so one fixture can serve many cases in a loop. The clip
  // name is relative and never has to exist, because the fake does not read it. With no error
  // buffer given (null, size 0), messages are dropped.
  int probe(const std::string& json, probe_info* info, char* error = nullptr, uint64_t size = 0) {
    test_support::write_file(folder_.file("ffprobe.json"), json);
    return video_io_probe("clip.mp4", info, error, size);
  }
  // Members are built in declaration order: moving cwd_ above folder_ would make its initializer
  // read the path of a folder not yet made.
  temp_folder folder_;
  test_support::working_directory cwd_;
};

// `members` must not be empty, or the comma after codec_type would leave invalid JSON. For
// example, video_stream("\"width\":4") gives {"codec_type":"video","width":4}.
std::string video_stream(const std::string& members) { return "{\"codec_type\":\"video\"," + members + "}"; }

// `streams` is zero or more stream objects already joined by commas; document("") gives an empty
// streams array, which still parses.
std::string document(const std::string& streams, const std::string& format = "{}") {
  return "{\"streams\":[" + streams + "],\"format\":" + format + "}";
}

struct rate_case {
  const char* members;
  double fps;
};

// Case by case: avg_frame_rate wins when it is a rate ("25/1" with "24/1" gives 24); otherwise
// r_frame_rate counts ("50/2" gives 25). A plain decimal text such as "12.5" is read as it is. A
// JSON number rather than text, a zero or negative numerator, a zero denominator, "N/A" or a
// missing member each leave the default 24.
TEST_F(canned_probe, FrameRateTextsFollowTheRules) {
  const rate_case cases[] = {
      {"\"r_frame_rate\":\"30000/1001\",\"avg_frame_rate\":\"0/0\"", 30000.0 / 1001.0},
      {"\"r_frame_rate\":\"25/1\",\"avg_frame_rate\":\"24/1\"", 24.0},
      {"\"r_frame_rate\":\"25/0\"", 24.0},
      {"\"r_frame_rate\":\"0/0\"", 24.0},
      {"\"r_frame_rate\":\"N/A\"", 24.0},
      {"\"r_frame_rate\":\"\"", 24.0},
      {"\"avg_frame_rate\":\"\",\"r_frame_rate\":\"50/2\"", 25.0},
      {"\"r_frame_rate\":30", 24.0},
      {"\"codec_name\":\"h264\"", 24.0},
      {"\"r_frame_rate\":\"0/1\"", 24.0},
      {"\"r_frame_rate\":\"-30/1\"", 24.0},
      {"\"r_frame_rate\":\"12.5\"", 12.5},
      {"\"r_frame_rate\":\"30/1\",\"avg_frame_rate\":\"30/0\"", 30.0},
  };
  // A fresh record for each case, so nothing carries over from the case before.
  for (const auto& c : cases) {
    probe_info info;
    ASSERT_EQ(probe(document(video_stream(c.members)), &info), 0) << c.members;
    EXPECT_DOUBLE_EQ(info.fps, c.fps) << c.members;
  }
}

// A rate that is zero, negative, divided by zero, no number, or beyond any real clip names no
// rate: the other rate text counts, else the frames over the file's length, else the rate is
// not known (24 in the record and its JSON, and a sampling rate of 0 that the frame readers
// refuse). Counts, lengths, bitrates and angles beyond their fields are read without overflow.
TEST_F(canned_probe, AbsurdValuesAreUnknownAndFallBack) {
  // `sampling` is the rate the frame readers would sample at, where 0 means they refuse; `frames`
  // is the expected frame_count.
  struct absurd_case {
    std::string members;
    std::string format;
    double fps;
    double sampling;
    int32_t frames;
  };
  // Ten frames over 0.4 seconds make the fallback estimate 10 / 0.4 = 25 frames a second, used
  // whenever both rate texts are refused.
  const std::string ten_frames = "\"nb_frames\":\"10\",";
  const std::string short_clip = "{\"duration\":\"0.400000\"}";
  // The cases set the limits: 1000/1 is kept but 1001/1 is not, and 1/99999999999 is too slow to
  // count. A length of 1e308 or 1e-9 with ten frames gives an estimate outside those limits, so
  // the rate stays unknown. In the last case, 25 × 1e308 frames is held at INT32_MAX rather than
  // overflowing.
  const absurd_case cases[] = {
      {ten_frames + "\"r_frame_rate\":\"2147483647/1\",\"avg_frame_rate\":\"2147483647/1\"", short_clip, 25.0, 25.0,
       10},
      {ten_frames + "\"r_frame_rate\":\"1/0\",\"avg_frame_rate\":\"1/0\"", short_clip, 25.0, 25.0, 10},
      {ten_frames + "\"r_frame_rate\":\"-25/1\",\"avg_frame_rate\":\"0/1\"", short_clip, 25.0, 25.0, 10},
      {ten_frames + "\"r_frame_rate\":\"nan\",\"avg_frame_rate\":\"inf\"", short_clip, 25.0, 25.0, 10},
      {"\"r_frame_rate\":\"30/1\",\"avg_frame_rate\":\"2147483647/1\"", "{}", 30.0, 30.0, 0},
      {"\"r_frame_rate\":\"2147483647/1\",\"avg_frame_rate\":\"25/1\"", "{}", 25.0, 25.0, 0},
      {"\"r_frame_rate\":\"1000/1\"", "{}", 1000.0, 1000.0, 0},
      {"\"r_frame_rate\":\"1001/1\"", "{}", 24.0, 0.0, 0},
      {"\"r_frame_rate\":\"99999999999999999999/1\",\"avg_frame_rate\":\"1e400/1\"", "{}", 24.0, 0.0, 0},
      {"\"r_frame_rate\":\"1/99999999999\"", "{}", 24.0, 0.0, 0},
      // Nothing gives a rate: no frame count is made up from the record's 24.
      {"\"r_frame_rate\":\"0/1\"", "{\"duration\":\"10\"}", 24.0, 0.0, 0},
      {"\"codec_name\":\"h264\"", "{\"duration\":\"10\"}", 24.0, 0.0, 0},
      {ten_frames + "\"r_frame_rate\":\"1/0\"", "{\"duration\":\"1e308\"}", 24.0, 0.0, 10},
      {ten_frames + "\"r_frame_rate\":\"1/0\"", "{\"duration\":\"1e-9\"}", 24.0, 0.0, 10},
      // A count beyond its field, or below 0, is not known and the estimate takes its place.
      {"\"nb_frames\":\"99999999999\",\"r_frame_rate\":\"25/1\"", "{\"duration\":\"2\"}", 25.0, 25.0, 50},
      {"\"nb_frames\":\"-5\",\"r_frame_rate\":\"25/1\"", "{\"duration\":\"2\"}", 25.0, 25.0, 50},
      {"\"r_frame_rate\":\"25/1\"", "{\"duration\":\"1e308\"}", 25.0, 25.0, INT32_MAX},
  };
  // SCOPED_TRACE names the failing case in every expectation below, since the plain struct values
  // print nothing useful.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members + " " + c.format);
    probe_info info;
    ASSERT_EQ(probe(document(video_stream(c.members), c.format), &info), 0);
    EXPECT_DOUBLE_EQ(info.fps, c.fps);
    EXPECT_DOUBLE_EQ(info.sampling_fps, c.sampling);
    EXPECT_EQ(info.frame_count, c.frames);
    // probe_to_json returns malloc'd text, released here with free. It returns null for a
    // non-finite real (see NullRecordAndNonFiniteRealsGiveNull), so non-null text with "fps" shows
    // that no absurd input left a NaN or infinity in the record.
    std::unique_ptr<char, decltype(&std::free)> text(probe_to_json(&info), &std::free);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text.get()).find("\"fps\":"), std::string::npos);
  }

  // Lengths that are not finite or below 0 are not known; numbers beyond their fields are 0.
  probe_info info;
  // 99999999999 does not fit the sample-rate field and must read as 0; the value is checked only
  // after the loop.
  const std::string audio = "{\"codec_type\":\"audio\",\"sample_rate\":\"99999999999\"}";
  // With no video, the frame count is the length at 24 frames a second (10 s gives 240 in the
  // count test). An unknown length of 0 must therefore also give 0 frames, not a product with
  // infinity or NaN.
  for (const char* duration : {"inf", "-3", "nan", "1e999"}) {
    ASSERT_EQ(probe(document(audio, std::string("{\"duration\":\"") + duration + "\"}"), &info), 0);
    EXPECT_EQ(info.duration, 0.0) << duration;
    EXPECT_EQ(info.frame_count, 0) << duration;
  }
  // `info` still holds the last probe of the loop, which used the same audio stream.
  EXPECT_EQ(info.audio_sample_rate, 0);
  // 99999999999999999999 exceeds even a 64-bit bitrate, and 99999999999 exceeds the aspect
  // numerator; both become 0 instead of wrapping.
  ASSERT_EQ(probe(document(video_stream("\"sample_aspect_ratio\":\"99999999999:1\""),
                           "{\"bit_rate\":\"99999999999999999999\"}"),
                  &info),
            0);
  // 0 here marks an unknown bitrate, the same value a missing bit_rate would give.
  EXPECT_EQ(info.bitrate, 0);
  EXPECT_EQ(info.picture.sar_num, 0);
}

// nb_frames counts only as a string of digits. The JSON number 120 is ignored, so 2 s × 24 gives
// 48. The estimate is rounded to the nearest frame: 10 × 30000/1001 = 299.7 gives 300. With no
// rate (0/1) or no length, the count is 0; audio alone uses 24, giving 240.
TEST_F(canned_probe, FrameCountComesFromNbFramesOrTheEstimate) {
  struct count_case {
    std::string json;
    int32_t frames;
  };
  const count_case cases[] = {
      {document(video_stream("\"nb_frames\":\"120\",\"r_frame_rate\":\"25/1\""), "{\"duration\":\"10.0\"}"), 120},
      {document(video_stream("\"r_frame_rate\":\"30000/1001\""), "{\"duration\":\"10.000000\"}"), 300},
      {document(video_stream("\"nb_frames\":\"N/A\",\"r_frame_rate\":\"30000/1001\""), "{\"duration\":\"10.000000\"}"),
       300},
      {document(video_stream("\"nb_frames\":120,\"r_frame_rate\":\"24/1\""), "{\"duration\":\"2\"}"), 48},
      {document("{\"codec_type\":\"audio\"}", "{\"duration\":\"10\"}"), 240},
      {document(video_stream("\"r_frame_rate\":\"0/1\""), "{\"duration\":\"10\"}"), 0},
      {document(video_stream("\"r_frame_rate\":\"25/1\"")), 0},
  };
  for (const auto& c : cases) {
    probe_info info;
    ASSERT_EQ(probe(c.json, &info), 0) << c.json;
    EXPECT_EQ(info.frame_count, c.frames) << c.json;
  }
}

// Every score starts from 20 ("{}" scores 20). One audio channel adds 5 and two add 10. Size,
// bitrate and codec add more only when width and height are both integers. In the 853 × 480 case,
// b is the bitrate over pixels per second: 1000000 / (853 × 480 × 24) ≈ 0.102.
TEST_F(canned_probe, QualityScoreWorkedValues) {
  struct score_case {
    std::string json;
    float score;
  };
  // The mono stream names no codec, which shows that the channel bonus does not depend on one.
  const std::string stereo = "{\"codec_type\":\"audio\",\"codec_name\":\"aac\",\"channels\":2}";
  const std::string mono = "{\"codec_type\":\"audio\",\"channels\":1}";
  const score_case cases[] = {
      {document(video_stream("\"width\":1920,\"height\":1080,\"codec_name\":\"h264\",\"r_frame_rate\":\"30000/1001\"") +
                    std::string(",") + stereo,
                "{\"bit_rate\":\"8000000\"}"),
       85.0f},
      {document(video_stream("\"width\":3840,\"height\":2160,\"codec_name\":\"hevc\",\"r_frame_rate\":\"25/1\"") + "," +
                    stereo,
                "{\"bit_rate\":\"40000000\"}"),
       100.0f},
      {"{}", 20.0f},
      {document(mono), 25.0f},
      {document(stereo), 30.0f},
      // A real or a string width gives no size, so no base, bitrate or codec bonus.
      {document(video_stream("\"width\":1920.0,\"height\":1080,\"codec_name\":\"hevc\""), "{\"bit_rate\":\"90000000\"}"),
       20.0f},
      {document(video_stream("\"width\":\"1920\",\"height\":1080,\"codec_name\":\"av1\"")), 20.0f},
      {document(video_stream("\"width\":1280,\"height\":720,\"codec_name\":\"H264\"")), 40.0f},
      {document(video_stream("\"width\":854,\"height\":480,\"codec_name\":\"libh264x\"")), 35.0f},
      {document(video_stream("\"width\":853,\"height\":480,\"codec_name\":\"h265\",\"r_frame_rate\":\"0/1\""),
                "{\"bit_rate\":\"1000000\"}"),
       20.0f + 20.0f + 10.0f},  // 0/1 is no rate: 24 frames a second count, b is about 0.10
      {document(video_stream("\"width\":640,\"height\":360,\"codec_name\":\"av1\""), "{\"bit_rate\":\"400000\"}"),
       20.0f + 10.0f + 10.0f},
  };
  // EXPECT_FLOAT_EQ allows a few ulps, since the score is a float assembled from several parts.
  for (const auto& c : cases) {
    probe_info info;
    ASSERT_EQ(probe(c.json, &info), 0) << c.json;
    EXPECT_FLOAT_EQ(info.quality_score, c.score) << c.json;
  }
}

// Entries that are not objects (7), or whose codec_type is not text (3), are skipped. The first
// audio stream is found even though it comes before the video. The second video stream and the
// second audio stream are ignored.
TEST_F(canned_probe, StreamsAreTakenFirstOfEachKindWhateverTheirOrder) {
  const std::string json =
      "{\"streams\":[7,{\"codec_type\":3},"
      "{\"codec_type\":\"audio\",\"codec_name\":\"opus\",\"sample_rate\":\"48000\",\"channels\":6},"
      "{\"codec_type\":\"video\",\"codec_name\":\"vp9\",\"width\":320,\"width\":999,\"height\":240},"
      "{\"codec_type\":\"video\",\"codec_name\":\"h264\",\"width\":1920,\"height\":1080},"
      "{\"codec_type\":\"audio\",\"codec_name\":\"aac\",\"channels\":2}],"
      "\"format\":{\"duration\":\"4.5\",\"bit_rate\":\"123456789012\",\"duration\":\"9\"}}";
  probe_info info;
  ASSERT_EQ(probe(json, &info), 0);
  EXPECT_EQ(info.has_video, 1);
  EXPECT_EQ(info.has_audio, 1);
  // The same first-wins rule gives a duration of 4.5, not 9.
  EXPECT_EQ(info.width, 320);  // the first of duplicate members counts
  EXPECT_EQ(info.height, 240);
  EXPECT_STREQ(info.video_codec, "vp9");
  EXPECT_STREQ(info.audio_codec, "opus");
  EXPECT_EQ(info.audio_sample_rate, 48000);
  EXPECT_EQ(info.audio_channels, 6);
  EXPECT_DOUBLE_EQ(info.duration, 4.5);
  // 123456789012 exceeds 32 bits, so the record's bitrate must be 64-bit to hold it.
  EXPECT_EQ(info.bitrate, 123456789012LL);
}

// A longer codec name is cut, not refused: 63 characters plus the terminator fill the field.
TEST_F(canned_probe, CodecNamesAreCutAt63Characters) {
  const std::string name(100, 'x');
  probe_info info;
  ASSERT_EQ(probe(document(video_stream("\"codec_name\":\"" + name + "\"")), &info), 0);
  EXPECT_EQ(std::string(info.video_codec), name.substr(0, 63));
}

TEST_F(canned_probe, QuarterTurnedStreamsReportTheDecodedFrameSize) {
  struct turn_case {
    const char* members;
    int32_t width;
    int32_t height;
  };
  const turn_case cases[] = {
      {"\"side_data_list\":[{\"side_data_type\":\"Display Matrix\",\"rotation\":-90}]", 48, 64},
      {"\"side_data_list\":[{\"side_data_type\":\"Display Matrix\",\"rotation\":90}]", 48, 64},
      {"\"side_data_list\":[{\"side_data_type\":\"Display Matrix\",\"rotation\":180}]", 64, 48},
      {"\"side_data_list\":[{\"side_data_type\":\"Display Matrix\",\"rotation\":-270.0}]", 48, 64},
      {"\"tags\":{\"rotate\":\"270\"}", 48, 64},
      {"\"tags\":{\"rotate\":\"180\"}", 64, 48},
      {"\"tags\":{\"rotate\":\"0\"}", 64, 48},
      {"\"side_data_list\":[{\"rotation\":450.0}]", 48, 64},
      {"\"side_data_list\":[{\"rotation\":-89.6}]", 48, 64},
      {"\"tags\":{\"rotate\":\"-630\"}", 48, 64},
      // Angles far beyond a turn are brought within one before any rounding.
      {"\"side_data_list\":[{\"rotation\":1e300}]", 64, 48},
      {"\"side_data_list\":[{\"rotation\":-1e300}]", 64, 48},
      {"\"side_data_list\":[{\"rotation\":-9223372036854775808}]", 64, 48},
      {"\"tags\":{\"rotate\":\"-9223372036854775808\"}", 64, 48},
      {"\"tags\":{\"rotate\":\"1e999\"}", 64, 48},
      {"\"tags\":{\"rotate\":\"nan\"}", 64, 48},
  };
  for (const auto& c : cases) {
    probe_info info;
    // A 64 × 48 picture, so a swap shows as 48 × 64.
    ASSERT_EQ(probe(document(video_stream(std::string("\"width\":64,\"height\":48,") + c.members)), &info), 0);
    EXPECT_EQ(info.width, c.width) << c.members;
    EXPECT_EQ(info.height, c.height) << c.members;
  }
}

// The frame readers sample a variable-rate clip at its base rate so that none of its frames is
// dropped; a time base posing as a rate, or an interlaced stream's field rate, is not taken.
TEST_F(canned_probe, SamplingRateHoldsEveryFrameOfAVariableRateClip) {
  // The cases show the rule. r_frame_rate is kept when it is not below avg_frame_rate (30.01
  // against 27.02) and is not a time base (90000). Values within rounding of each other give the
  // average (29.997). An interlaced field order makes 50 mean 25. An r below avg (20 against 25),
  // or an r that is missing, gives the average.
  struct sampling_case {
    const char* members;
    double sampling;
  };
  const sampling_case cases[] = {
      {"\"r_frame_rate\":\"3001/100\",\"avg_frame_rate\":\"2702/100\"", 30.01},
      {"\"r_frame_rate\":\"30000/1001\",\"avg_frame_rate\":\"30000/1001\"", 30000.0 / 1001.0},
      {"\"r_frame_rate\":\"30/1\",\"avg_frame_rate\":\"29997/1000\"", 29.997},  // within rounding
      {"\"r_frame_rate\":\"1/260\",\"avg_frame_rate\":\"1/260\"", 1.0 / 260.0},
      {"\"r_frame_rate\":\"90000/1\",\"avg_frame_rate\":\"25/1\"", 25.0},
      {"\"r_frame_rate\":\"50/1\",\"avg_frame_rate\":\"25/1\",\"field_order\":\"tt\"", 25.0},
      {"\"r_frame_rate\":\"50/1\",\"avg_frame_rate\":\"25/1\",\"field_order\":\"progressive\"", 50.0},
      {"\"r_frame_rate\":\"20/1\",\"avg_frame_rate\":\"25/1\"", 25.0},
      {"\"avg_frame_rate\":\"25/1\"", 25.0},
  };
  for (const auto& c : cases) {
    probe_info info;
    ASSERT_EQ(probe(document(video_stream(c.members)), &info), 0) << c.members;
    EXPECT_DOUBLE_EQ(info.sampling_fps, c.sampling) << c.members;
  }
  // With no video, the sampling rate is the default 24 and is never 0.
  probe_info audio_only;
  ASSERT_EQ(probe(document("{\"codec_type\":\"audio\"}"), &audio_only), 0);
  EXPECT_DOUBLE_EQ(audio_only.sampling_fps, 24.0);
}

// "unknown" colour text reads as an empty string, while known names are kept as they are. 16:15 is
// the pixel shape of this 720 × 576 picture.
TEST_F(canned_probe, PixelShapeAndColourDescriptionAreRead) {
  probe_info info;
  ASSERT_EQ(probe(document(video_stream("\"width\":720,\"height\":576,\"sample_aspect_ratio\":\"16:15\","
                                        "\"color_space\":\"bt709\",\"color_primaries\":\"bt709\","
                                        "\"color_transfer\":\"unknown\",\"color_range\":\"tv\"")),
                  &info),
            0);
  EXPECT_EQ(info.picture.sar_num, 16);
  EXPECT_EQ(info.picture.sar_den, 15);
  EXPECT_STREQ(info.picture.matrix, "bt709");
  EXPECT_STREQ(info.picture.primaries, "bt709");
  EXPECT_STREQ(info.picture.transfer, "");
  EXPECT_STREQ(info.picture.range, "tv");

  // A turned picture's pixels turn with it; "0:1" says nothing.
  ASSERT_EQ(probe(document(video_stream("\"sample_aspect_ratio\":\"16:15\",\"tags\":{\"rotate\":\"90\"}")), &info), 0);
  EXPECT_EQ(info.picture.sar_num, 15);
  EXPECT_EQ(info.picture.sar_den, 16);
  // "0:1" leaves the shape unknown, and sar_num is 0.
  ASSERT_EQ(probe(document(video_stream("\"sample_aspect_ratio\":\"0:1\"")), &info), 0);
  EXPECT_EQ(info.picture.sar_num, 0);
}

// A file ffprobe cannot read at all still parses (as "{}"); only a named container says that
// the file is media.
TEST_F(canned_probe, ContainerIsKnownOnlyByItsName) {
  // "{}" has neither streams nor format, but it still parses as an empty record.
  probe_info info;
  ASSERT_EQ(probe("{}", &info), 0);
  EXPECT_EQ(info.container_known, 0);
  // A format name alone marks the container as known, even though the streams list is empty and
  // there is no video.
  ASSERT_EQ(probe(document("", "{\"format_name\":\"mov,mp4,m4a,3gp,3g2,mj2\"}"), &info), 0);
  EXPECT_EQ(info.container_known, 1);
  EXPECT_EQ(info.has_video, 0);
}

// An audio file's artwork is a video stream of one still frame: the file is still audio alone.
TEST_F(canned_probe, CoverPictureIsNotTheClipsVideo) {
  // attached_pic 1 marks the stream as a still picture. Its 90000/1 rate and 500 × 500 size must
  // not reach the record.
  const std::string cover =
      "{\"codec_type\":\"video\",\"codec_name\":\"mjpeg\",\"width\":500,\"height\":500,"
      "\"r_frame_rate\":\"90000/1\",\"avg_frame_rate\":\"0/0\",\"disposition\":{\"attached_pic\":1}}";
  const std::string audio = "{\"codec_type\":\"audio\",\"codec_name\":\"mp3\",\"channels\":2}";
  probe_info info;
  ASSERT_EQ(probe(document(audio + "," + cover, "{\"duration\":\"10.0\"}"), &info), 0);
  EXPECT_EQ(info.has_video, 0);
  EXPECT_EQ(info.has_cover_picture, 1);
  EXPECT_EQ(info.width, 0);
  // The cover adds no rate, so 10 s at the default 24 gives 240 frames.
  EXPECT_DOUBLE_EQ(info.fps, 24.0);
  EXPECT_STREQ(info.video_codec, "");
  EXPECT_EQ(info.frame_count, 240);

  // A clip's own video after or before a cover is still found.
  ASSERT_EQ(probe(document(cover + "," + video_stream("\"width\":64,\"height\":48,\"disposition\":{\"attached_pic\":0}")), &info), 0);
  EXPECT_EQ(info.has_video, 1);
  EXPECT_EQ(info.width, 64);
}

// The padding sizes put the end of the text just below, at and far beyond 65536 bytes. Text cut at
// any of those points would miss the newline or fail to parse, and the width would be lost.
TEST_F(canned_probe, OutputLongerThanTheFirstBufferIsReadWhole) {
  // Padding after the value is white space, so the text stays valid only if read to its end.
  for (size_t padding : {size_t{65536 - 70}, size_t{65535}, size_t{300000}}) {
    std::string json = document(video_stream("\"width\":640,\"height\":360"));
    json += std::string(padding, ' ');
    json += "\n";
    probe_info info;
    ASSERT_EQ(probe(json, &info), 0) << padding;
    EXPECT_EQ(info.width, 640);
  }
  // A 200000-character string value comes before bit_rate, so the member after it is read only if
  // the whole output is kept.
  std::string long_member = "{\"format\":{\"filename\":\"" + std::string(200000, 'a') + "\",\"bit_rate\":\"77\"}}";
  probe_info info;
  ASSERT_EQ(probe(long_member, &info), 0);
  EXPECT_EQ(info.bitrate, 77);
}

// With the fake exiting 3, the output is still parsed and the probe succeeds; only the text
// decides.
TEST_F(canned_probe, ExitCodeIsNotLookedAt) {
  test_support::environment_variable exit_code("PROBE_EXIT", "3");
  probe_info info;
  EXPECT_EQ(probe(document(video_stream("\"width\":2,\"height\":2")), &info), 0);
  EXPECT_EQ(info.width, 2);
}

TEST_F(canned_probe, UnreadableOutputFailsWithTheParseMessage) {
  // In order: empty text, white space only, a trailing comma, two values, NaN, a byte that is not
  // UTF-8, and a comment. The parser must refuse all seven.
  const char* outputs[] = {"", "   ", "{\"streams\":[],}", "{} {}", "NaN", "{\"a\":\"\xff\"}", "// c\n{}"};
  for (const char* output : outputs) {
    probe_info info;
    // width is set to 77 before each probe; finding 0 afterwards shows the record is reset even
    // when parsing fails.
    info.width = 77;
    char error[128] = "";
    EXPECT_EQ(probe(output, &info, error, sizeof error), -1) << output;
    EXPECT_STREQ(error, "Failed to parse ffprobe JSON output");
    EXPECT_EQ(info.width, 0) << "the record is cleared before ffprobe runs";
  }
}

TEST_F(canned_probe, DirectStartDeliversStandardErrorInTheSameStream) {
  // The warning reaches the parsed text before the JSON, so "{}" fails to parse. This is how the
  // test shows that standard error is read along with standard output.
  test_support::write_fake_tool(folder_.path(), "ffprobe", "echo 'warning: odd file' >&2\ncat \"$HERE/ffprobe.json\"");
  probe_info info;
  char error[128] = "";
  EXPECT_EQ(probe("{}", &info, error, sizeof error), -1);
  EXPECT_STREQ(error, "Failed to parse ffprobe JSON output");
}

TEST_F(canned_probe, CommandCarriesThePathWholeAsOneArgument) {
  // Spaces, $, backticks, single quotes and over 1500 characters. A shell would expand or split
  // any of these, so seeing the text unchanged as one argument shows ffprobe is started without
  // one.
  const std::string long_path = folder_.path() + "/" + std::string(1500, 'p') + " $x `y` 'z'.mp4";
  probe_info info;
  test_support::write_file(folder_.file("ffprobe.json"), "{}");
  ASSERT_EQ(video_io_probe(long_path.c_str(), &info, nullptr, 0), 0);
  auto calls = test_support::fake_tool_calls(folder_.path(), "ffprobe");
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string> expected = {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams",
                                             long_path};
  EXPECT_EQ(calls[0], expected);
}

TEST_F(canned_probe, InvalidArgumentsLeaveTheRecordAndStartNothing) {
  probe_info info;
  // Filling with 0x5a and comparing bytes afterwards shows that refused arguments leave the record
  // exactly as it was. A parse failure, by contrast, clears it.
  std::memset(&info, 0x5a, sizeof info);
  const probe_info before = info;
  char error[128] = "";
  // A null path, an empty path and a path containing a double quote are each refused before
  // ffprobe starts.
  for (const char* path : {static_cast<const char*>(nullptr), "", "a\"b.mp4"}) {
    error[0] = '\0';
    EXPECT_EQ(video_io_probe(path, &info, error, sizeof error), -1);
    EXPECT_STREQ(error, "Invalid arguments to video_io_probe");
  }
  EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
  // A null record is refused too; then the record of calls shows that no case above started the
  // fake.
  EXPECT_EQ(video_io_probe("clip.mp4", nullptr, error, sizeof error), -1);
  EXPECT_TRUE(test_support::fake_tool_calls(folder_.path(), "ffprobe").empty());

  // Error buffers: none, size 0, and a size that cuts the message.
  EXPECT_EQ(video_io_probe("", &info, nullptr, 100), -1);
  error[0] = 'x';
  EXPECT_EQ(video_io_probe("", &info, error, 0), -1);
  EXPECT_EQ(error[0], 'x');
  // Size 10 holds nine characters and the terminator, so the message is cut to "Invalid a".
  EXPECT_EQ(video_io_probe("", &info, error, 10), -1);
  EXPECT_STREQ(error, "Invalid a");
}

// ---- Within a run ---------------------------------------------------------------------

// In a run, a file that is as it was probed is answered from memory; a change to it, or the
// word of whatever wrote it, sends the next probe to ffprobe again, and so does a probe that
// failed. Outside a run, and on another thread, every probe starts ffprobe.
TEST_F(canned_probe, RunAnswersAnUnchangedFileFromMemoryAndNeverAStaleRecord) {
  // starts() counts the fake's recorded calls, one per real ffprobe start. Each expected count
  // below follows from which probes were answered from memory.
  const char* clip = "clip.mp4";
  auto answer = [&](int width) {
    test_support::write_file(folder_.file("ffprobe.json"),
                             document(video_stream("\"width\":" + std::to_string(width) + ",\"height\":2")));
  };
  auto probed_width = [&]() {
    probe_info info{};
    EXPECT_EQ(video_io_probe(clip, &info, nullptr, 0), 0);
    return info.width;
  };
  auto starts = [&]() { return test_support::fake_tool_calls(folder_.path(), "ffprobe").size(); };
  test_support::write_file(folder_.file(clip), "first picture");
  answer(64);
  // Outside a run, two probes of the same unchanged file start ffprobe twice.
  probed_width();
  probed_width();
  EXPECT_EQ(starts(), 2u);
  {
    // A run is a scope object; it answers from memory only on the thread that made it.
    video_io_probe_run run;
    EXPECT_EQ(probed_width(), 64);
    answer(32);  // what ffprobe says from now on; the file itself is as it was
    {
      // The inner run sees the record made in the outer run, so 64 comes back with no new start.
      video_io_probe_run nested;
      EXPECT_EQ(probed_width(), 64);
    }
    EXPECT_EQ(probed_width(), 64);
    EXPECT_EQ(starts(), 3u);
    // Another thread with its own run starts ffprobe anew (4 starts) and sees the newer answer of
    // 32.
    std::thread([&] {
      video_io_probe_run other;
      EXPECT_EQ(probed_width(), 32);
    }).join();
    EXPECT_EQ(starts(), 4u);

    // The longer text changes the file's size, so the stamp differs, and the next probe starts
    // ffprobe (5 starts).
    test_support::write_file(folder_.file(clip), "second, longer picture");
    // Given back once, the time is one that the platform's setter keeps exactly.
    const auto modified = std::filesystem::last_write_time(folder_.file(clip));
    // Setting the time to what was just read leaves a value that can be set again exactly below.
    std::filesystem::last_write_time(folder_.file(clip), modified);
    EXPECT_EQ(probed_width(), 32);
    EXPECT_EQ(starts(), 5u);

    // The same size and modification time, which no stamp tells apart: the writer's word.
    const platform::file_stamp stamp = platform::file_stamp_of(clip);
    // The same length and the same time give an equal stamp. Only video_io_probe_forget makes the
    // next probe see 16 (6 starts).
    test_support::write_file(folder_.file(clip), "second, longer pictur3");
    std::filesystem::last_write_time(folder_.file(clip), modified);
    ASSERT_TRUE(platform::file_stamp_of(clip) == stamp);
    answer(16);
    video_io_probe_forget(clip);
    EXPECT_EQ(probed_width(), 16);
    EXPECT_EQ(starts(), 6u);

    // Unreadable output fails and leaves nothing behind.
    test_support::write_file(folder_.file("ffprobe.json"), "not json");
    test_support::write_file(folder_.file(clip), "third");
    probe_info info{};
    EXPECT_EQ(video_io_probe(clip, &info, nullptr, 0), -1);
    answer(8);
    EXPECT_EQ(probed_width(), 8);
    EXPECT_EQ(starts(), 8u);
  }
  // Once the run has ended, even the unchanged file starts ffprobe again (9).
  EXPECT_EQ(probed_width(), 8);
  EXPECT_EQ(starts(), 9u);
}

// A file that changes while ffprobe reads it may have been read half old, half new: it is
// probed again next time.
TEST_F(canned_probe, RunKeepsNoRecordOfAFileThatChangedWhileProbed) {
  // When the grow file exists, each probe appends to the clip, so its stamp after the probe
  // differs from the stamp before it. Neither probe leaves a record, and both start ffprobe.
  test_support::write_fake_tool(folder_.path(), "ffprobe",
                                "cat \"$HERE/ffprobe.json\"\n[ -f \"$HERE/grow\" ] && echo more >> \"$HERE/clip.mp4\"");
  test_support::write_file(folder_.file("clip.mp4"), "picture");
  test_support::write_file(folder_.file("grow"), "");
  test_support::write_file(folder_.file("ffprobe.json"), document(video_stream("\"width\":4,\"height\":2")));
  video_io_probe_run run;
  probe_info info{};
  for (int i = 0; i < 2; ++i) ASSERT_EQ(video_io_probe("clip.mp4", &info, nullptr, 0), 0);
  EXPECT_EQ(test_support::fake_tool_calls(folder_.path(), "ffprobe").size(), 2u);
}

TEST(probe_launch, NoProgramAnywhereGivesTheLaunchMessage) {
  // An empty working directory and an empty PATH leave no ffprobe anywhere to start.
  temp_folder empty;
  test_support::working_directory cwd(empty.path());
  test_support::environment_variable path("PATH", empty.path().c_str());
  probe_info info;
  char error[128] = "";
  EXPECT_EQ(video_io_probe("clip.mp4", &info, error, sizeof error), -1);
  EXPECT_STREQ(error, "Failed to launch ffprobe command");
  // The record is reset to its defaults before the launch is tried, so fps is already 24 when the
  // launch fails.
  EXPECT_DOUBLE_EQ(info.fps, 24.0);
}

TEST(probe_json, ClearedRecordGivesTheCompactDefaultText) {
  // Only fps and quality_score are set, to the values a probe that found nothing gives.
  probe_info info{};
  info.fps = 24.0;
  info.quality_score = 20.0f;
  std::unique_ptr<char, decltype(&std::free)> text(probe_to_json(&info), &std::free);
  ASSERT_NE(text, nullptr);
  // Reals always carry a fraction (24.0, 0.0), flags are written as true and false, and there are
  // no spaces. The picture fields, container_known and has_cover_picture do not appear.
  EXPECT_STREQ(text.get(),
               "{\"ok\":true,\"width\":0,\"height\":0,\"fps\":24.0,\"duration\":0.0,\"frame_count\":0,"
               "\"bitrate\":0,\"has_video\":false,\"has_audio\":false,\"video_codec\":\"\",\"audio_codec\":\"\","
               "\"audio_sample_rate\":0,\"audio_channels\":0,\"quality_score\":20.0}");
}

TEST(probe_json, FilledRecordKeepsOrderTypesAndShortestReals) {
  probe_info info{};
  info.width = 1920;
  info.height = 1080;
  // 30000/1001 must appear as 29.97002997002997: the shortest text that reads back to the same
  // double.
  info.fps = 30000.0 / 1001.0;
  info.duration = 10.5;
  info.frame_count = 300;
  // 8000000000 exceeds 32 bits and must be written in full.
  info.bitrate = 8000000000LL;
  info.has_video = 1;
  info.has_audio = 1;
  // The quote in the codec name must come out escaped as \".
  std::strcpy(info.video_codec, "h\"264");
  std::strcpy(info.audio_codec, "aac");
  info.audio_sample_rate = 48000;
  info.audio_channels = 2;
  info.quality_score = 85.0f;
  std::unique_ptr<char, decltype(&std::free)> text(probe_to_json(&info), &std::free);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text.get(),
               "{\"ok\":true,\"width\":1920,\"height\":1080,\"fps\":29.97002997002997,\"duration\":10.5,"
               "\"frame_count\":300,\"bitrate\":8000000000,\"has_video\":true,\"has_audio\":true,"
               "\"video_codec\":\"h\\\"264\",\"audio_codec\":\"aac\",\"audio_sample_rate\":48000,"
               "\"audio_channels\":2,\"quality_score\":85.0}");
}

TEST(probe_json, NullRecordAndNonFiniteRealsGiveNull) {
  // A null record, or any non-finite real in it, gives null rather than invalid JSON.
  EXPECT_EQ(probe_to_json(nullptr), nullptr);
  probe_info info{};
  info.fps = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(probe_to_json(&info), nullptr);
  info.fps = 24.0;
  info.duration = std::numeric_limits<double>::infinity();
  EXPECT_EQ(probe_to_json(&info), nullptr);
}

// ---- Real ffprobe --------------------------------------------------------------------

TEST(probe_real, ClipWithVideoAndAudio) {
  temp_folder folder;
  const std::string clip = folder.file("clip.mp4");
  // A 320 × 240 clip of 50 frames at 25 a second, with audio. The assertions below expect a
  // 2-second length and one channel at 48000 Hz.
  ASSERT_TRUE(test_support::make_clip(clip, 320, 240, 25, 50, true));
  probe_info info;
  char error[256] = "";
  ASSERT_EQ(video_io_probe(clip.c_str(), &info, error, sizeof error), 0) << error;
  EXPECT_EQ(info.width, 320);
  EXPECT_EQ(info.height, 240);
  EXPECT_DOUBLE_EQ(info.fps, 25.0);
  EXPECT_EQ(info.frame_count, 50);
  EXPECT_EQ(info.has_video, 1);
  EXPECT_EQ(info.has_audio, 1);
  EXPECT_STREQ(info.video_codec, "h264");
  EXPECT_STREQ(info.audio_codec, "aac");
  EXPECT_EQ(info.audio_sample_rate, 48000);
  EXPECT_EQ(info.audio_channels, 1);
  EXPECT_NEAR(info.duration, 2.0, 0.1);
  EXPECT_GT(info.bitrate, 0);
  // 320 x 240 is below the lowest size step; h264 and one audio channel add 5 each.
  EXPECT_GE(info.quality_score, 30.0f);
}

TEST(probe_real, AudioOnlyFile) {
  temp_folder folder;
  const std::string file = folder.file("tone.m4a");
  // Two seconds of a stereo tone at 44100 Hz, encoded as AAC, with no video stream.
  ASSERT_EQ(test_support::run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=44100:duration=2", "-ac", "2", "-c:a", "aac", file}),
            0);
  probe_info info;
  ASSERT_EQ(video_io_probe(file.c_str(), &info, nullptr, 0), 0);
  EXPECT_EQ(info.has_video, 0);
  EXPECT_EQ(info.has_audio, 1);
  EXPECT_EQ(info.width, 0);
  EXPECT_DOUBLE_EQ(info.fps, 24.0);
  EXPECT_EQ(info.audio_channels, 2);
  EXPECT_EQ(info.audio_sample_rate, 44100);
  // EXPECT_NEAR allows one frame either way, since the AAC length need not be exactly 2 s.
  EXPECT_NEAR(info.frame_count, 48, 1);  // about 2 seconds at the default 24
  EXPECT_FLOAT_EQ(info.quality_score, 30.0f);
}

TEST(probe_real, AudioWithCoverPictureIsAudioOnly) {
  temp_folder folder;
  const std::string file = folder.file("song.mp3");
  ASSERT_TRUE(test_support::make_audio_with_cover(file));
  probe_info info;
  ASSERT_EQ(video_io_probe(file.c_str(), &info, nullptr, 0), 0);
  EXPECT_EQ(info.has_video, 0);
  EXPECT_EQ(info.has_cover_picture, 1);
  EXPECT_EQ(info.has_audio, 1);
  EXPECT_EQ(info.width, 0);
}

TEST(probe_real, TwoVideoStreamsReportTheFirst) {
  temp_folder folder;
  const std::string file = folder.file("two.mkv");
  // The first video stream is 160 × 120 at 10 a second and the second is 320 × 240 at 30; only the
  // first may reach the record.
  ASSERT_EQ(test_support::run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                               "testsrc2=size=160x120:rate=10", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                               "-map", "0:v", "-map", "1:v", "-frames:v", "10", "-c:v", "libx264", file}),
            0);
  probe_info info;
  ASSERT_EQ(video_io_probe(file.c_str(), &info, nullptr, 0), 0);
  EXPECT_EQ(info.width, 160);
  EXPECT_EQ(info.height, 120);
  EXPECT_DOUBLE_EQ(info.fps, 10.0);
}

// In a run, a pass that writes over a file probed before checks its own output, and the
// next probe reports the new file.
TEST(probe_real, RunProbesAFileThatAPassRewroteAnew) {
  temp_folder folder;
  const std::string small = folder.file("small.mp4");
  const std::string out = folder.file("out.mp4");
  ASSERT_TRUE(test_support::make_clip(small, 32, 24, 10, 5, false));
  ASSERT_TRUE(test_support::make_clip(out, 64, 48, 10, 5, false));
  // The run keeps the first probe of out.mp4 (64 × 48) in memory.
  video_io_probe_run run;
  probe_info info{};
  ASSERT_EQ(video_io_probe(out.c_str(), &info, nullptr, 0), 0);
  EXPECT_EQ(info.width, 64);
  char error[256] = "";
  // The pass writes 32 × 24 scaled by 3 over out.mp4. Finding 96 × 72 afterwards shows that the
  // remembered 64 × 48 record was not used.
  ASSERT_EQ(video_io_filter_pass(small.c_str(), out.c_str(), "scale=iw*3:ih*3", nullptr, "libx264", "high", error,
                                 sizeof error),
            0)
      << error;
  ASSERT_EQ(video_io_probe(out.c_str(), &info, nullptr, 0), 0);
  EXPECT_EQ(info.width, 96);
  EXPECT_EQ(info.height, 72);
}

TEST(probe_real, RotatedClipReportsTheUprightSize) {
  temp_folder folder;
  const std::string clip = folder.file("clip.mp4");
  const std::string turned = folder.file("turned.mp4");
  ASSERT_TRUE(test_support::make_clip(clip, 64, 48, 10, 5, false));
  // Stream copy keeps the 64 × 48 pixels and only adds the rotate=90 tag, so 48 × 64 comes from
  // the tag alone.
  ASSERT_EQ(test_support::run({"ffmpeg", "-y", "-loglevel", "error", "-i", clip, "-c", "copy", "-metadata:s:v:0",
                               "rotate=90", turned}),
            0);
  probe_info info;
  ASSERT_EQ(video_io_probe(turned.c_str(), &info, nullptr, 0), 0);
  EXPECT_EQ(info.width, 48);
  EXPECT_EQ(info.height, 64);
}

}  // namespace
