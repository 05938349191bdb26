// The five operation exports on a real clip, and the inspection exports' JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "e2e_support.h"

using namespace e2e;

namespace {

class OperationsE2E : public clip_test {};

struct operation_case {
  const char* name;
  int (*run)(const char*, const char*, const char*);
  const char* options;
  int width;
  int height;
  double fps;  // 0: not checked
};

TEST_F(OperationsE2E, EachOperationWritesItsOutput) {
  const operation_case cases[] = {
      {"stabilize", morvic_stabilize, nullptr, 64, 48, 0},
      {"denoise", morvic_denoise, R"({"denoise_strength":0.5})", 64, 48, 0},
      {"upscale", morvic_upscale, R"({"upscale_factor":3})", 192, 144, 0},
      {"upscale, factor 0 means 2", morvic_upscale, R"({"upscale_factor":0})", 128, 96, 0},
      {"interpolate", morvic_interpolate, R"({"target_fps":24})", 64, 48, 24},
      {"audio clean", morvic_audio_clean, "not json", 64, 48, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = folder.file(std::string(c.name) + ".mp4");
    ASSERT_EQ(c.run(clip.c_str(), out.c_str(), c.options), 0) << morvic_last_error();
    media_facts f = facts(out);
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    EXPECT_TRUE(f.has_audio);
    if (c.fps > 0) {
      EXPECT_DOUBLE_EQ(f.fps, c.fps);
    }
  }
}

// Every ffprobe start of a run, seen through an ffprobe in the working directory (which the
// library runs first) that records each start and then runs the real one. A run probes each
// file once: its source, and each stage file, whose output check by the stage that wrote it
// serves the next stage; a default process of four stages thus probes five files.
TEST_F(OperationsE2E, EachRunProbesEachFileOnce) {
  // Two seconds: the denoise takes its pass and counts the frames first; the short clip of the
  // fixture is denoised in memory.
  const std::string two_seconds = folder.file("two seconds.mp4");
  ASSERT_TRUE(test_support::make_clip(two_seconds, 64, 48, 25, 50, true));
  const std::string ffprobe = test_support::os::find_on_search_path("ffprobe");
  ASSERT_FALSE(ffprobe.empty());
  const std::string tools = folder.file("tools");
  fs::create_directory(tools);
  test_support::write_fake_tool(tools, "ffprobe", "exec '" + ffprobe + "' \"$@\"");
  test_support::working_directory cwd(tools);
  struct run_case {
    const char* name;
    int (*run)(const char*, const char*, const char*);
    const std::string& input;
    size_t most_probes;
  };
  const run_case cases[] = {
      {"process", morvic_process, two_seconds, 6},
      {"process of a short clip", morvic_process, clip, 6},
      {"stabilize", morvic_stabilize, two_seconds, 2},
      {"denoise", morvic_denoise, two_seconds, 2},
      {"denoise in memory", morvic_denoise, clip, 2},
      {"upscale", morvic_upscale, two_seconds, 2},
      {"interpolate", morvic_interpolate, two_seconds, 2},
      {"audio clean", morvic_audio_clean, two_seconds, 2},
  };
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tools + "/ffprobe.calls");
    const std::string out = folder.file(std::string(c.name) + ".mp4");
    ASSERT_EQ(c.run(c.input.c_str(), out.c_str(), nullptr), 0) << morvic_last_error();
    const auto calls = test_support::fake_tool_calls(tools, "ffprobe");
    std::map<std::string, int> probes_of_file;
    for (const auto& call : calls) ++probes_of_file[call.empty() ? std::string() : call.back()];
    EXPECT_LE(calls.size(), c.most_probes);
    EXPECT_EQ(probes_of_file.count(c.input), 1u) << "the source is probed";
    for (const auto& [file, probes] : probes_of_file) EXPECT_EQ(probes, 1) << file;
    EXPECT_GT(facts(out).width, 0) << "the output has its picture";
  }
}

// A folder whose name holds blanks, shell and command-line characters and letters beyond ASCII
// in the platform's own encoding: the whole pipeline reads and writes there.
TEST_F(OperationsE2E, AwkwardFolderNamesWorkThroughTheLibrary) {
  const std::string dir = folder.file(test_support::os::awkward_folder_name());
  ASSERT_TRUE(test_support::os::make_folder(dir)) << dir;
  const std::string in = dir + "/in put.mp4";
  ASSERT_TRUE(test_support::make_clip(in, 64, 48, 12, 12, true));
  const std::string out = dir + "/out put.mp4";
  ASSERT_EQ(morvic_process(in.c_str(), out.c_str(), R"({"denoise":false,"audio_clean":false})"), 0)
      << morvic_last_error();
  EXPECT_EQ(facts(out).width, 128);
  EXPECT_TRUE(facts(out).has_audio);
}

TEST_F(OperationsE2E, AnOperationRefusingItsArgumentsStoresItsOwnMessage) {
  EXPECT_EQ(morvic_stabilize(clip.c_str(), nullptr, nullptr), -1);
  EXPECT_STREQ(morvic_last_error(), "Invalid arguments to dlopen_stabilize_run");
  EXPECT_EQ(morvic_interpolate(nullptr, clip.c_str(), nullptr), -1);
  EXPECT_STREQ(morvic_last_error(), "Invalid arguments to dlopen_interpolate_run");
  EXPECT_EQ(morvic_upscale("", folder.file("x.mp4").c_str(), nullptr), -1);
  EXPECT_STREQ(morvic_last_error(), "Invalid arguments to video_io_filter_pass");
}

// The probe JSON built from ffprobe's own description of the file by the probe's rules.
std::string expected_probe_json(const std::string& path) {
  ordered_json j = ffprobe(path);
  ordered_json video, audio;
  for (const auto& s : j["streams"]) {
    if (s["codec_type"] == "video" && video.is_null()) video = s;
    if (s["codec_type"] == "audio" && audio.is_null()) audio = s;
  }
  std::string rate = video.value("avg_frame_rate", "");
  if (rate.empty() || rate == "0/0") rate = video.value("r_frame_rate", "");
  double fps = rate_of(rate);
  int width = video["width"], height = video["height"];
  long long bitrate = std::atoll(j["format"]["bit_rate"].get<std::string>().c_str());
  int channels = audio["channels"];
  std::string vcodec = video["codec_name"];

  float score = 20.0f;  // the base of pictures below 854 x 480, as the test clips are
  double b = static_cast<double>(bitrate) / (static_cast<double>(width * height) * fps);
  score += b >= 0.15 ? 30.0f : b >= 0.08 ? 20.0f : b >= 0.04 ? 10.0f : 0.0f;
  score += vcodec.find("h264") != std::string::npos ? 5.0f : 0.0f;
  score += 5.0f + (channels > 1 ? 5.0f : 0.0f);

  ordered_json e;
  e["ok"] = true;
  e["width"] = width;
  e["height"] = height;
  e["fps"] = fps;
  e["duration"] = std::atof(j["format"]["duration"].get<std::string>().c_str());
  e["frame_count"] = std::atoi(video["nb_frames"].get<std::string>().c_str());
  e["bitrate"] = bitrate;
  e["has_video"] = true;
  e["has_audio"] = true;
  e["video_codec"] = vcodec;
  e["audio_codec"] = audio["codec_name"];
  e["audio_sample_rate"] = std::atoi(audio["sample_rate"].get<std::string>().c_str());
  e["audio_channels"] = channels;
  e["quality_score"] = static_cast<double>(score);
  return e.dump();
}

// The recommendation for a small clip (width 640 or less) by the recommendation's rules.
std::string expected_auto_detect_json(const ordered_json& probe) {
  double fps = probe["fps"].get<double>() > 0 ? probe["fps"].get<double>() : 24.0;
  int w = probe["width"], h = probe["height"];
  float q = probe["quality_score"].get<float>();
  double b = static_cast<double>(probe["bitrate"].get<long long>()) / (fps * static_cast<double>(w * h));
  bool denoise = b < 0.12 ? true : q < 70.0f;
  float strength = b < 0.06 ? 0.4f : 0.28f;
  ordered_json e;
  e["ok"] = true;
  e["stabilize"] = q < 65.0f;
  e["denoise"] = denoise;
  e["denoise_strength"] = static_cast<double>(strength);
  e["upscale"] = true;
  e["upscale_factor"] = 4;
  e["interpolate"] = false;
  e["target_fps"] = 60;
  e["audio_clean"] = probe["has_audio"].get<bool>();
  e["temporal_chunk_size"] = 8;
  e["temporal_overlap"] = 4;
  e["codec"] = "h264";
  e["quality"] = "high";
  return e.dump();
}

TEST_F(OperationsE2E, ProbeAndAutoDetectAnswerTheirExactJson) {
  std::string probe = morvic_probe(clip.c_str());
  EXPECT_EQ(probe, expected_probe_json(clip));
  EXPECT_EQ(std::string(morvic_auto_detect(clip.c_str())), expected_auto_detect_json(ordered_json::parse(probe)));
}

TEST_F(OperationsE2E, InspectionsRefuseANullOrEmptyPath) {
  const std::string refused = R"({"ok":false,"error":"Invalid arguments to video_io_probe"})";
  for (const char* path : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ(std::string(morvic_probe(path)), refused);
    EXPECT_EQ(std::string(morvic_auto_detect(path)), refused);
  }
}

TEST_F(OperationsE2E, RecommendationIsAValidOptionsText) {
  std::string text = morvic_auto_detect(clip.c_str());
  ordered_json recommended = ordered_json::parse(text);
  ASSERT_TRUE(recommended["ok"].get<bool>());
  std::string out = folder.file("recommended.mp4");
  ASSERT_EQ(morvic_process(clip.c_str(), out.c_str(), text.c_str()), 0) << morvic_last_error();
  EXPECT_EQ(facts(out).width, 64 * recommended["upscale_factor"].get<int>());
}

TEST_F(OperationsE2E, EachThreadKeepsItsOwnInspectionText) {
  const char* mine = morvic_probe(clip.c_str());
  std::string copy = mine;
  std::thread other([] {
    morvic_probe("");
    morvic_auto_detect("");
  });
  other.join();
  EXPECT_EQ(std::string(mine), copy);
  EXPECT_EQ(copy.rfind(R"({"ok":true,)", 0), 0u);
}

}  // namespace
