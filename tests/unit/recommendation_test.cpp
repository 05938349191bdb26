// The settings recommendation: its rows, its boundaries, and its text read back as options.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "core/json.h"
#include "core/options.h"
#include "pipeline/operations.h"

namespace {

// Builds probe records with `record`, turns each into a recommendation with `recommend` (a wrapper
// over `auto_detect_to_json`), and checks the JSON text that comes back. The checks run three
// ways: against one whole expected text, setting by setting through `json::parse` in
// `expect_settings`, and by reading the text back with `options_parse_json`. The row tables pair a
// record with its expected stabilize, denoise, strength, upscale and factor. The boundary rows sit
// on the heights, bits per pixel, scores and rates named in their labels, one row on each side of
// a limit.
probe_info record(int32_t w, int32_t h, double fps, int64_t bitrate, float q, bool audio = false) {
  probe_info p{};
  p.width = w;
  p.height = h;
  p.fps = fps;
  p.bitrate = bitrate;
  p.quality_score = q;
  p.has_video = 1;
  p.has_audio = audio ? 1 : 0;
  return p;
}

// The returned text is heap memory released with `std::free`. On a null return the failure is
// recorded and an empty string comes back, so a later parse fails instead of reading through a
// null pointer.
std::string recommend(const probe_info& p) {
  char* text = auto_detect_to_json(&p);
  EXPECT_NE(text, nullptr);
  std::string s = text ? text : "";
  std::free(text);
  return s;
}

// These are the five settings every row checks. The strength is a float compared exactly, so a
// row's `0.28f` must equal the stored value bit for bit.
struct expected {
  bool stabilize, denoise;
  float strength;
  bool upscale;
  int32_t factor;
};

void expect_settings(const probe_info& p, const expected& e) {
  const std::string text = recommend(p);
  // A failing check then prints the whole recommendation text beside it.
  SCOPED_TRACE(text);
  auto doc = json::parse(text);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->find("stabilize")->is_true(), e.stabilize);
  EXPECT_EQ(doc->find("denoise")->is_true(), e.denoise);
  // The text carries the float widened to double (0.2800000011920929). Narrowing it back gives
  // exactly `0.28f`, so exact equality holds.
  EXPECT_EQ(static_cast<float>(doc->find("denoise_strength")->as_real()), e.strength);
  EXPECT_EQ(doc->find("upscale")->is_true(), e.upscale);
  EXPECT_EQ(doc->find("upscale_factor")->as_int(), e.factor);
}

TEST(Recommendation, WholeTextOfOneFile) {
  // The exact text also fixes member order and number formatting. `audio_clean` is true here only
  // because this record was built with audio.
  EXPECT_EQ(recommend(record(1920, 1080, 30, 8000000, 80, true)),
            "{\"ok\":true,\"stabilize\":false,\"denoise\":false,\"denoise_strength\":0.2800000011920929,"
            "\"upscale\":false,\"upscale_factor\":2,\"interpolate\":false,\"target_fps\":60,"
            "\"audio_clean\":true,\"temporal_chunk_size\":8,\"temporal_overlap\":4,\"codec\":\"h264\","
            "\"quality\":\"high\"}");
  // With no audio stream this record must give `"audio_clean":false`, and its strength is the
  // stronger 0.4.
  const std::string strong = recommend(record(1280, 540, 30, 500000, 40));
  EXPECT_NE(strong.find("\"denoise_strength\":0.4000000059604645,"), std::string::npos) << strong;
  EXPECT_NE(strong.find("\"audio_clean\":false,"), std::string::npos) << strong;
}

TEST(Recommendation, WorkedRows) {
  struct row {
    probe_info p;
    expected e;
  };
  const row rows[] = {
      {record(1920, 1080, 30, 8000000, 80), {false, false, 0.28f, false, 2}},
      {record(1280, 720, 25, 1500000, 60), {true, true, 0.28f, false, 2}},
      {record(1280, 540, 30, 500000, 40), {true, true, 0.4f, true, 2}},
      {record(960, 540, 0, 2000000, 75), {false, false, 0.28f, true, 2}},
      {record(640, 480, 30, 1000000, 65), {false, true, 0.28f, true, 4}},
      {record(1920, 360, 30, 4000000, 90), {false, false, 0.28f, true, 4}},
      {record(0, 0, 30, 0, 50), {true, true, 0.28f, true, 4}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.p.width) + "x" + std::to_string(r.p.height));
    expect_settings(r.p, r.e);
  }
}

TEST(Recommendation, Boundaries) {
  struct row {
    const char* what;
    probe_info p;
    expected e;
  };
  // NaN stands in both as a frame rate and, cast to float, as a quality score.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const row rows[] = {
      {"720 high keeps its size", record(1280, 720, 30, 8000000, 90), {false, false, 0.28f, false, 2}},
      {"719 high is upscaled", record(1280, 719, 30, 8000000, 90), {false, false, 0.28f, true, 2}},
      {"360 high takes factor 4", record(1280, 360, 30, 8000000, 90), {false, false, 0.28f, true, 4}},
      {"no bitrate found", record(1920, 1080, 30, 0, 90), {false, true, 0.4f, false, 2}},
      {"no picture", record(1920, 0, 30, 99000000, 90), {false, true, 0.28f, true, 4}},
      // 100 × 10 pixels at 25: 3,000 bit/s is exactly 0.12, 1,500 exactly 0.06 bits per pixel.
      {"0.12 goes to the score", record(100, 10, 25, 3000, 80), {false, false, 0.28f, true, 4}},
      {"0.12 with a low score", record(100, 10, 25, 3000, 69.9f), {false, true, 0.28f, true, 4}},
      {"0.06 is mild", record(100, 10, 25, 1500, 80), {false, true, 0.28f, true, 4}},
      {"score 70 is clean", record(100, 10, 25, 30000, 70), {false, false, 0.28f, true, 4}},
      {"score 64.9 is shaky", record(100, 10, 25, 30000, 64.9f), {true, true, 0.28f, true, 4}},
      // At 24 the bits per pixel are 0.161; a rate kept at -1 would make them negative (0.4).
      {"negative rate counts as 24", record(960, 540, -1, 2000000, 75), {false, false, 0.28f, true, 2}},
      {"NaN rate counts as 24", record(960, 540, nan, 2000000, 75), {false, false, 0.28f, true, 2}},
      {"NaN score", record(960, 540, 24, 2000000, static_cast<float>(nan)), {false, false, 0.28f, true, 2}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    expect_settings(r.p, r.e);
  }
}

TEST(Recommendation, AudioCleanFollowsTheAudioStream) {
  EXPECT_NE(recommend(record(640, 480, 30, 1, 50, true)).find("\"audio_clean\":true"), std::string::npos);
  EXPECT_NE(recommend(record(640, 480, 30, 1, 50, false)).find("\"audio_clean\":false"), std::string::npos);
}

TEST(Recommendation, NullRecord) { EXPECT_EQ(auto_detect_to_json(nullptr), nullptr); }

TEST(Recommendation, TextReadBackAsOptionsGivesTheSameSettings) {
  // The two records differ in height, and the later checks tell them apart by the 540 alone.
  for (const probe_info& p : {record(1280, 540, 30, 500000, 40, true), record(1920, 1080, 30, 8000000, 80)}) {
    char* text = auto_detect_to_json(&p);
    ASSERT_NE(text, nullptr);
    pipeline_options o;
    // Defaults come first, so a field the recommendation never names, such as `use_esrgan`, keeps
    // its default value.
    options_set_defaults(&o);
    // Every recommended key must overwrite what stands in the record.
    o.stabilize = o.denoise = o.upscale = o.interpolate = o.audio_clean = 2;
    o.upscale_factor = o.target_fps = o.temporal_chunk_size = o.temporal_overlap = -9;
    o.denoise_strength = -9.0f;
    std::strcpy(o.codec, "x");
    std::strcpy(o.quality, "x");
    // A result of 0 means the whole text was accepted as options.
    EXPECT_EQ(options_parse_json(text, &o), 0);
    const bool strong = p.height == 540;
    EXPECT_EQ(o.stabilize, strong ? 1 : 0);
    EXPECT_EQ(o.denoise, strong ? 1 : 0);
    // The text's double is stored back into the float option, so it compares exactly with `0.4f`
    // or `0.28f`.
    EXPECT_EQ(o.denoise_strength, strong ? 0.4f : 0.28f);
    EXPECT_EQ(o.upscale, strong ? 1 : 0);
    EXPECT_EQ(o.upscale_factor, 2);
    EXPECT_EQ(o.interpolate, 0);
    EXPECT_EQ(o.target_fps, 60);
    EXPECT_EQ(o.audio_clean, p.has_audio);
    EXPECT_EQ(o.temporal_chunk_size, 8);
    EXPECT_EQ(o.temporal_overlap, 4);
    EXPECT_STREQ(o.codec, "h264");
    EXPECT_STREQ(o.quality, "high");
    // `use_esrgan` is not in the recommendation text, so it must still hold the default set before
    // parsing.
    EXPECT_EQ(o.use_esrgan, 0);
    std::free(text);
  }
}

}  // namespace
