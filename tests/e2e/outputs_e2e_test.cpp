// What the exports do with the files a user names: odd picture sizes, an output that names the
// input, paths that ffmpeg would read as something else, a nearly full disk, and paths the
// pipeline refuses before its first stage.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "e2e_support.h"
#include "fake_tools.h"

using namespace e2e;
using test_support::make_clip;
using test_support::temp_folder;

namespace {

constexpr const char* same_file = "Output path names the input file; choose another output path";
constexpr const char* incomplete = "FFmpeg left the output file missing, empty or unfinished";
constexpr const char* quote_refused = "Invalid arguments to video_io_filter_pass";
constexpr const char* folder_refused = "Output folder does not exist or is not writable";
constexpr const char* folder_as_output = "Output path names a folder; choose a file name to write";

using export_fn = int (*)(const char*, const char*, const char*);

// One export with its options text, as a row of a table.
struct operation_run {
  const char* name;
  export_fn run;
  const char* options;
};

// Every operation and the pipeline on a 853 x 479 picture (real footage is cropped so): the
// output is the picture times the factor, padded by one black column or row only where that
// side is odd, and its last column and row are picture. A pipeline stage that enlarges never
// enlarges an earlier stage's pad with the picture. Where the picture is not reworked every
// source pixel is still there.
TEST(OutputsE2E, OddPicturesPassEveryOperation) {
  temp_folder folder;
  const std::string clip = folder.file("odd.mpg");
  std::string source;
  constexpr int source_width = 853, source_height = 479;
  ASSERT_TRUE(test_support::make_yuv420_clip(clip, source_width, source_height, 3, &source));
  const struct {
    const char* name;
    export_fn run;
    const char* options;
    int factor;
    bool same_picture;  // the operation leaves a still picture as it is
  } cases[] = {
      {"stabilize", morvic_stabilize, nullptr, 1, false},
      {"denoise", morvic_denoise, nullptr, 1, true},
      {"upscale", morvic_upscale, nullptr, 2, false},
      {"upscale x3", morvic_upscale, R"({"upscale_factor":3})", 3, false},
      {"interpolate", morvic_interpolate, R"({"target_fps":30})", 1, true},
      // The stabilize stage pads to 854 x 480 for the stages after it.
      {"pipeline, defaults", morvic_process, nullptr, 2, false},
      {"pipeline, x3 after denoise", morvic_process, R"({"stabilize":false,"audio_clean":false,"upscale_factor":3})",
       3, false},
      {"pipeline, no upscale", morvic_process, R"({"upscale":false,"audio_clean":false})", 1, false},
      {"pipeline, plain re-encode", morvic_process, all_stages_off, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = folder.file(std::string(c.name) + ".mp4");
    ASSERT_EQ(c.run(clip.c_str(), out.c_str(), c.options), 0) << morvic_last_error();
    const int picture_width = source_width * c.factor, picture_height = source_height * c.factor;
    const int width = (picture_width + 1) / 2 * 2, height = (picture_height + 1) / 2 * 2;
    const media_facts f = facts(out);
    EXPECT_EQ(f.width, width);
    EXPECT_EQ(f.height, height);
    const std::string plane = test_support::first_luma(out, width, height);
    EXPECT_EQ(test_support::padded_edge_fault(plane, width, height, picture_width, picture_height), "");
    if (c.same_picture) {
      EXPECT_GT(test_support::luma_psnr(source, source_width, source_height, plane, width), 30.0);
    }
  }
}

// No operation writes over the file it reads: named by the same text, or as the same file
// under another name, the output is refused at once and the input keeps its bytes.
TEST(OutputsE2E, AnOutputThatNamesTheInputIsRefused) {
  temp_folder folder;
  const std::string clip = folder.file("in.mp4");
  ASSERT_TRUE(make_clip(clip, 64, 48, 10, 6, true));
  const std::string bytes = test_support::file_bytes(clip);
  const std::string link = folder.file("link.mp4");
  fs::create_hard_link(clip, link);
  const std::string dotted = folder.path() + "/./in.mp4";
  const operation_run cases[] = {
      {"stabilize", morvic_stabilize, nullptr},
      {"denoise", morvic_denoise, nullptr},
      {"upscale", morvic_upscale, nullptr},
      {"neural upscale", morvic_upscale, R"({"use_esrgan":true})"},
      {"interpolate", morvic_interpolate, nullptr},
      {"audio clean", morvic_audio_clean, nullptr},
      {"pipeline, defaults", morvic_process, nullptr},
      {"pipeline, neural upscale only",
       morvic_process, R"({"stabilize":false,"denoise":false,"audio_clean":false,"use_esrgan":true})"},
  };
  for (const auto& c : cases) {
    for (const std::string& output : {clip, link, dotted}) {
      SCOPED_TRACE(std::string(c.name) + " into " + output);
      EXPECT_EQ(c.run(clip.c_str(), output.c_str(), c.options), -1);
      EXPECT_STREQ(morvic_last_error(), same_file);
      EXPECT_EQ(test_support::file_bytes(clip), bytes);
    }
  }
  // With every stage off the same path is left as it is and nothing runs; another name for
  // the same file would be a re-encode over the input, and is refused.
  EXPECT_EQ(morvic_process(clip.c_str(), clip.c_str(), all_stages_off), 0);
  EXPECT_EQ(morvic_process(clip.c_str(), link.c_str(), all_stages_off), -1);
  EXPECT_STREQ(morvic_last_error(), same_file);
  EXPECT_EQ(test_support::file_bytes(clip), bytes);
}

// Paths reach ffmpeg and ffprobe as local files: a name that begins with '-' is no option, and
// one that looks like a protocol is the file of that name.
TEST(OutputsE2E, PathsAreLocalFiles) {
  temp_folder folder;
  test_support::working_directory cwd(folder.path());
  ASSERT_TRUE(make_clip(folder.file("concat:clip.mp4"), 64, 48, 10, 4, true));
  const std::string probed = morvic_probe("concat:clip.mp4");
  EXPECT_NE(probed.find("\"width\":64"), std::string::npos) << probed;
  ASSERT_EQ(morvic_upscale("concat:clip.mp4", "-version", nullptr), -1);  // no container named by that
  ASSERT_EQ(morvic_upscale("concat:clip.mp4", "-up.mp4", nullptr), 0) << morvic_last_error();
  EXPECT_EQ(facts(folder.file("-up.mp4")).width, 128);
}

// A nearly full disk: ffmpeg cannot finish the file yet ends with 0. The operation, the
// pipeline and a job all fail, and no broken output is left.
TEST(OutputsE2E, ANearlyFullDiskFailsAndLeavesNoOutput) {
  const std::string unsupported = test_support::file_size_limit::unsupported_reason();
  if (!unsupported.empty()) GTEST_SKIP() << unsupported;
  temp_folder folder;
  const std::string clip = folder.file("in.mp4");
  ASSERT_TRUE(make_clip(clip, 64, 48, 10, 10, true));
  const std::string out = folder.file("out.mp4");
  const operation_run cases[] = {
      {"pipeline, plain re-encode", morvic_process, all_stages_off},
      {"denoise in memory", morvic_denoise, nullptr},
      {"upscale", morvic_upscale, nullptr},
  };
  test_support::file_size_limit nearly_full(4096);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(clip.c_str(), out.c_str(), c.options), -1);
    EXPECT_STREQ(morvic_last_error(), incomplete);
    EXPECT_FALSE(fs::exists(out));
  }
  const int job = morvic_process_start(clip.c_str(), out.c_str(), all_stages_off);
  ASSERT_GT(job, 0);
  EXPECT_EQ(wait_job(job), -1);
  const ordered_json result = ordered_json::parse(morvic_result(job));
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"], incomplete);
  EXPECT_FALSE(fs::exists(out));
  morvic_free(job);
}

// A step that fails leaves nothing at the output: containers that cannot hold H.264 make
// ffmpeg fail after it has created the file.
TEST(OutputsE2E, AFailedStepLeavesNoOutput) {
  temp_folder folder;
  const std::string clip = folder.file("in.mp4");
  ASSERT_TRUE(make_clip(clip, 64, 48, 10, 4, true));
  const operation_run cases[] = {
      {"pipeline, plain re-encode", morvic_process, all_stages_off},
      {"pipeline, defaults", morvic_process, nullptr},
      {"denoise", morvic_denoise, nullptr},
      {"upscale", morvic_upscale, nullptr},
  };
  for (const auto& c : cases) {
    for (const char* name : {"out.ogv", "out.ogg", "out.webm"}) {
      SCOPED_TRACE(std::string(c.name) + " into " + name);
      const std::string out = folder.file(name);
      EXPECT_EQ(c.run(clip.c_str(), out.c_str(), c.options), -1);
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

// An existing folder cannot take an output file, nor can a folder that does not exist. ffmpeg
// would find that only when it opens the output, after all the work; every operation refuses
// it before it starts, and the folder is left as it was.
TEST(OutputsE2E, AnOutputNoFileCanBeWrittenAtIsRefusedBeforeAnyWork) {
  temp_folder folder;
  const std::string clip = folder.file("in.mp4");
  ASSERT_TRUE(make_clip(clip, 64, 48, 10, 4, true));
  const std::string target = folder.file("out.mp4");
  fs::create_directory(target);
  // An ffmpeg in the working directory, which the library runs first, records every run.
  const std::string tools = folder.file("tools");
  fs::create_directory(tools);
  const std::string ffmpeg = test_support::os::find_on_search_path("ffmpeg");
  ASSERT_FALSE(ffmpeg.empty());
  test_support::write_fake_tool(tools, "ffmpeg", "exec '" + ffmpeg + "' \"$@\"");
  test_support::working_directory cwd(tools);
  const operation_run cases[] = {
      {"stabilize", morvic_stabilize, nullptr},
      {"denoise", morvic_denoise, nullptr},
      {"upscale", morvic_upscale, nullptr},
      {"interpolate", morvic_interpolate, nullptr},
      {"audio clean", morvic_audio_clean, nullptr},
  };
  const std::pair<std::string, const char*> outputs[] = {
      {target, folder_as_output},
      {folder.file("missing/out.mp4"), folder_refused},
  };
  for (const auto& [output, message] : outputs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " into " + output);
      EXPECT_EQ(c.run(clip.c_str(), output.c_str(), c.options), -1);
      EXPECT_STREQ(morvic_last_error(), message);
      EXPECT_TRUE(fs::is_directory(target));
      EXPECT_TRUE(fs::is_empty(target));
      EXPECT_FALSE(fs::exists(folder.file("missing")));
    }
  }
  EXPECT_TRUE(test_support::fake_tool_calls(tools, "ffmpeg").empty());
  // The same ffmpeg does run for a file name.
  EXPECT_EQ(morvic_audio_clean(clip.c_str(), folder.file("clean.mp4").c_str(), nullptr), 0) << morvic_last_error();
  EXPECT_FALSE(test_support::fake_tool_calls(tools, "ffmpeg").empty());
}

// Paths the last stage would refuse are refused before the first stage runs.
TEST(OutputsE2E, ThePipelineChecksItsPathsBeforeTheFirstStage) {
  temp_folder folder;
  const std::string clip = folder.file("in.mp4");
  ASSERT_TRUE(make_clip(clip, 64, 48, 10, 4, true));
  test_support::write_file(folder.file("plain"), "a file, not a folder");
  struct refusal {
    std::string input;
    std::string output;
    const char* message;
  };
  std::vector<refusal> cases = {
      {clip, folder.file("out\".mp4"), quote_refused},
      {folder.file("in\".mp4"), folder.file("out.mp4"), quote_refused},
      {clip, folder.file("missing/out.mp4"), folder_refused},
      {clip, folder.file("plain/out.mp4"), folder_refused},
      {clip, folder.path(), folder_as_output},
  };
  const std::string locked = folder.file("locked");
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  if (test_support::os::folder_permissions_bind()) cases.push_back({clip, locked + "/out.mp4", folder_refused});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    watcher w;
    EXPECT_EQ(morvic_process(c.input.c_str(), c.output.c_str(), nullptr), -1);
    w.stop();
    EXPECT_STREQ(morvic_last_error(), c.message);
    EXPECT_FALSE(contains(w.phases(), std::string("stabilize")));
    EXPECT_STREQ(morvic_progress_phase(), "error");
  }
  fs::permissions(locked, fs::perms::owner_all);
}

}  // namespace
