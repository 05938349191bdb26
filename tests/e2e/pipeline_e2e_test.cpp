// The full pipeline through morvic_process: stages, progress and phases, stage files in a
// private directory, the closing re-encode, failure, cancellation, pipelines at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "e2e_support.h"
#include "fake_tools.h"

using namespace e2e;
using test_support::make_clip;
using test_support::temp_folder;

namespace {

using state = std::pair<int, std::string>;

// Each test starts the library with default settings, makes a small clip with audio, and shuts the
// library down afterwards, so no progress, phase or setting carries over from one test to the
// next.
class PipelineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    morvic_init(nullptr);
    clip = folder.file("in.mp4");
    ASSERT_TRUE(make_clip(clip, 64, 48, 12, 12, true));
  }
  void TearDown() override { morvic_cleanup(); }

  temp_folder folder;  // made before TMPDIR moves, so it stays out of the watched folder
  // The watched temporary folder: tests that expect cleanup check that its entries are empty once
  // a run ends.
  scratch_tmpdir tmp;
  std::string clip;
};

// Every stage file seen must sit in one directory of the run's own, private to the user.
void expect_private_stage_files(const std::map<std::string, unsigned>& seen, const std::set<std::string>& names) {
  // Each entry in seen maps a path relative to the watched folder to its mode. An entry with no
  // parent is a run directory. It must match qj_zq_<pid>_ plus six letters or digits and have mode
  // 0700. Every other entry is a file, and all files must share one directory. With pid 4321 and
  // name "stab_0", the expected file is qj_zq_4321_stab_0.mp4.
  std::string pid = std::to_string(test_support::os::process_id());
  std::regex dir_pattern("qj_zq_" + pid + "_[A-Za-z0-9]{6}");
  std::set<std::string> dirs, files;
  for (const auto& [rel, mode] : seen) {
    fs::path p(rel);
    if (p.has_parent_path()) {
      files.insert(p.filename().string());
      dirs.insert(p.parent_path().string());
    } else {
      EXPECT_TRUE(std::regex_match(rel, dir_pattern)) << rel;
      EXPECT_EQ(mode, 0700u) << rel;
    }
  }
  // This also fails when no stage file was seen at all, because dirs is then empty.
  EXPECT_EQ(dirs.size(), 1u);
  std::set<std::string> expected;
  for (const auto& n : names) expected.insert("qj_zq_" + pid + "_" + n + ".mp4");
  EXPECT_EQ(files, expected);
}

TEST_F(PipelineE2E, DefaultOptionsRunFourStagesThroughPrivateStageFiles) {
  std::string out = folder.file("out.mp4");
  watcher watch(tmp.path());
  // With the default options the clip is stabilized, denoised, upscaled by 2 and audio-cleaned, so
  // the 64 x 48 source comes out at 128 x 96.
  EXPECT_EQ(morvic_process(clip.c_str(), out.c_str(), nullptr), 0) << morvic_last_error();
  watch.stop();

  media_facts f = facts(out);
  EXPECT_EQ(f.width, 128);
  EXPECT_EQ(f.height, 96);
  EXPECT_TRUE(f.has_audio);

  // The watcher may sample more states than these; in_order_within needs only these, in this
  // order.
  std::vector<state> expected = {{5, "init"},  {10, "stabilize"},       {30, "denoise"},    {50, "upscale"},
                                 {50, "upscale-lanczos"}, {70, "audio_clean"}, {100, "completed"}};
  EXPECT_TRUE(in_order_within(watch.states(), expected)) << ::testing::PrintToString(watch.states());
  for (const char* phase : {"stabilize", "denoise", "upscale-lanczos", "audio_clean"}) {
    EXPECT_TRUE(contains(watch.phases(), std::string(phase))) << phase;
  }
  EXPECT_EQ(morvic_progress(), 100);
  EXPECT_STREQ(morvic_progress_phase(), "completed");

  // Only three stage files appear for four stages, named by stage and position; audio_clean is not
  // among them.
  expect_private_stage_files(watch.seen(), {"stab_0", "denoise_1", "upscale_2"});
  EXPECT_TRUE(tmp.entries().empty()) << ::testing::PrintToString(tmp.entries());
}

// A host's percent only rises over a run: the upscale stage's own progress, frame by frame on
// the neural path, is placed inside the stage's share (36 to 63 of three stages).
TEST_F(PipelineE2E, ProgressNeverGoesBackThroughANeuralUpscale) {
  const std::string model = test_support::models_dir() + "/tiny-rrdb-x4.pth";
  // This second init, after the fixture's default one, points the neural upscale at a small test
  // model.
  ASSERT_EQ(morvic_init((R"({"esrgan_path":")" + model + "\"}").c_str()), 0);
  const std::string small = folder.file("small.mp4");
  ASSERT_TRUE(make_clip(small, 32, 24, 12, 8, true));
  const std::string out = folder.file("out.mp4");
  watcher watch;
  // With stabilize off, three stages share the percent range, and the upscale stage gets 36 to 63.
  const int job = morvic_process_start(small.c_str(), out.c_str(), R"({"stabilize":false,"use_esrgan":true})");
  ASSERT_GT(job, 0);
  ASSERT_EQ(wait_job(job), 1) << morvic_result(job);
  watch.stop();
  EXPECT_EQ(ordered_json::parse(morvic_result(job))["upscale_mode"], "esrgan");
  morvic_free(job);

  const std::vector<state>& states = watch.states();
  std::vector<int> percents;
  std::vector<std::string> phases;
  for (const state& s : states) {
    percents.push_back(s.first);
    // Repeated samples of one phase collapse to one entry, so the order check compares phase
    // changes only.
    if (phases.empty() || phases.back() != s.second) phases.push_back(s.second);
    if (s.second == "upscale-esrgan") {
      EXPECT_GE(s.first, 36);
      EXPECT_LE(s.first, 63);
    }
  }
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << ::testing::PrintToString(states);
  EXPECT_TRUE(in_order_within(phases, std::vector<std::string>{"init", "denoise", "upscale", "upscale-esrgan",
                                                               "audio_clean", "completed"}))
      << ::testing::PrintToString(states);
  EXPECT_TRUE(contains(phases, std::string("upscale-esrgan"))) << ::testing::PrintToString(states);
  // audio_clean starts exactly at the top of the upscale share, so the neural progress never ran
  // past it.
  EXPECT_TRUE(contains(states, state{63, "audio_clean"})) << ::testing::PrintToString(states);
  EXPECT_EQ(morvic_progress(), 100);
  // The model file is named x4, yet 32 pixels become 64: the default factor of 2 sets the output
  // size.
  EXPECT_EQ(facts(out).width, 64);
}

TEST_F(PipelineE2E, NoStageReencodesAndSamePathLeavesTheFileAlone) {
  std::string out = folder.file("plain.mp4");
  {
    watcher watch(tmp.path());
    // With every stage off the run only re-encodes: one encode phase at 95 and no stage files in
    // the temporary folder.
    EXPECT_EQ(morvic_process(clip.c_str(), out.c_str(), all_stages_off), 0) << morvic_last_error();
    watch.stop();
    EXPECT_TRUE(in_order_within(watch.states(), std::vector<state>{{5, "init"}, {95, "encode"}, {100, "completed"}}))
        << ::testing::PrintToString(watch.states());
    EXPECT_TRUE(contains(watch.phases(), std::string("encode")));
    EXPECT_TRUE(watch.seen().empty());
  }
  media_facts f = facts(out);
  EXPECT_EQ(f.width, 64);
  EXPECT_EQ(f.height, 48);
  EXPECT_TRUE(f.has_audio);

  std::string before = test_support::read_file(clip);
  {
    watcher watch;
    // With the output path equal to the input path and nothing to do, no encode phase appears, and
    // the bytes of the clip stay the same.
    EXPECT_EQ(morvic_process(clip.c_str(), clip.c_str(), all_stages_off), 0) << morvic_last_error();
    watch.stop();
    EXPECT_TRUE(in_order_within(watch.states(), std::vector<state>{{5, "init"}, {100, "completed"}}))
        << ::testing::PrintToString(watch.states());
  }
  EXPECT_EQ(test_support::read_file(clip), before);
  EXPECT_EQ(morvic_progress(), 100);
  EXPECT_STREQ(morvic_progress_phase(), "completed");
}

TEST_F(PipelineE2E, FailingThirdStageRemovesStageFilesAndSkipsTheRest) {
  std::string out = folder.file("out.mp4");
  // An ffmpeg that fails every scaling pass, and runs every other, makes the upscale pass fail.
  std::string tools = folder.file("tools");  // outside the watched temporary folder
  fs::create_directories(tools);
  // The real ffmpeg by its full path: a bare name could find this fake again (Windows looks
  // beside the running program first).
  const std::string ffmpeg = test_support::os::find_on_search_path("ffmpeg");
  ASSERT_FALSE(ffmpeg.empty());
  // Only commands whose arguments hold scale=iw fail. The stabilize and denoise passes still run,
  // so the failure comes at the third stage, after two stage files exist.
  test_support::write_fake_tool(tools, "ffmpeg",
                                "case \"$*\" in *scale=iw*) exit 1;; esac\nexec '" + ffmpeg + "' \"$@\"");
  test_support::working_directory cwd(tools);
  watcher watch(tmp.path());
  EXPECT_EQ(morvic_process(clip.c_str(), out.c_str(), nullptr), -1);
  watch.stop();

  EXPECT_STREQ(morvic_last_error(), "FFmpeg filter pass execution failed");
  // A failed run resets progress to 0 and sets the phase to error; the stage files and any partial
  // output are removed.
  EXPECT_EQ(morvic_progress(), 0);
  EXPECT_STREQ(morvic_progress_phase(), "error");
  EXPECT_FALSE(contains(watch.phases(), std::string("audio_clean")));
  EXPECT_TRUE(contains(watch.phases(), std::string("denoise")));
  EXPECT_TRUE(tmp.entries().empty()) << ::testing::PrintToString(tmp.entries());
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(PipelineE2E, BadArgumentsLeaveProgressPhaseAndCancelFlagAlone) {
  std::string out = folder.file("out.mp4");
  // A successful run first sets progress to 100 and the phase to completed. The refusals below
  // must leave both untouched.
  ASSERT_EQ(morvic_process(clip.c_str(), out.c_str(), all_stages_off), 0);
  std::string long_path(600, 'a');
  // Null, empty and 600-character paths are each tried as the input and as the output, and all
  // give the same message.
  for (const char* in : {static_cast<const char*>(nullptr), "", long_path.c_str()}) {
    EXPECT_EQ(morvic_process(in, out.c_str(), nullptr), -1);
    EXPECT_EQ(morvic_process(clip.c_str(), in, nullptr), -1);
    EXPECT_STREQ(morvic_last_error(), "Invalid arguments to pipeline_run_full");
    EXPECT_EQ(morvic_progress(), 100);
    EXPECT_STREQ(morvic_progress_phase(), "completed");
  }
}

TEST_F(PipelineE2E, CancelDuringAStageEndsTheRunBeforeTheNext) {
  std::string out = folder.file("out.mp4");
  int result = -100;
  std::thread run([&] { result = morvic_process(clip.c_str(), out.c_str(), nullptr); });
  // The cancel is sent only once the stabilize phase is seen. If the wait fails, the cancel still
  // comes before join so the run can end.
  bool reached = wait_phase("stabilize");
  morvic_cancel();
  run.join();
  // This is asserted after join: an ASSERT failing while the thread is still joinable would leave
  // the test and destroy a joinable std::thread, which calls std::terminate.
  ASSERT_TRUE(reached);

  // A cancelled run returns 2, which is neither the 0 of success nor the -1 of failure.
  EXPECT_EQ(result, 2);
  EXPECT_STREQ(morvic_last_error(), "Pipeline cancelled by user");
  EXPECT_EQ(morvic_progress(), 0);
  EXPECT_STREQ(morvic_progress_phase(), "cancelled");
  EXPECT_TRUE(tmp.entries().empty()) << ::testing::PrintToString(tmp.entries());
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(PipelineE2E, UnusableTemporaryDirectoryFallsBackToTheWorkingDirectory) {
  std::string out = folder.file("out.mp4");
  temp_folder work;
  fs::path previous = fs::current_path();
  fs::current_path(work.path());
  // The temporary-folder variable names a missing directory, so the stage directory must go in the
  // working directory, which the watcher observes.
  test_support::os::set_environment(test_support::os::temp_folder_variable(), folder.file("no-such-dir").c_str());
  watcher watch(work.path());
  int result = morvic_process(clip.c_str(), out.c_str(), R"({"stabilize":false,"denoise":false})");
  watch.stop();
  // The working directory is restored before any check, so a failed expectation cannot leave later
  // tests running in the removed folder.
  fs::current_path(previous);

  EXPECT_EQ(result, 0) << morvic_last_error();
  EXPECT_EQ(facts(out).width, 128);
  // With stabilize and denoise off, upscale is the first stage, hence position 0.
  expect_private_stage_files(watch.seen(), {"upscale_0"});
  EXPECT_TRUE(fs::is_empty(work.path()));
}

TEST_F(PipelineE2E, TwoPipelinesAtOnceKeepTheirStageFilesApart) {
  std::string other = folder.file("other.mp4");
  // The second clip has its own size (96 x 64, doubled to 192 x 128), so an output written from
  // the wrong run's stage file would show up in the size checks.
  ASSERT_TRUE(make_clip(other, 96, 64, 12, 12, true));
  std::string out_a = folder.file("a.mp4"), out_b = folder.file("b.mp4");
  int result_a = -100, result_b = -100;
  watcher watch(tmp.path());
  std::thread a([&] { result_a = morvic_process(clip.c_str(), out_a.c_str(), nullptr); });
  std::thread b([&] { result_b = morvic_process(other.c_str(), out_b.c_str(), nullptr); });
  a.join();
  b.join();
  watch.stop();

  EXPECT_EQ(result_a, 0);
  EXPECT_EQ(result_b, 0);
  media_facts fa = facts(out_a), fb = facts(out_b);
  EXPECT_EQ(fa.width, 128);
  EXPECT_EQ(fa.height, 96);
  EXPECT_EQ(fb.width, 192);
  EXPECT_EQ(fb.height, 128);
  EXPECT_TRUE(fa.has_audio && fb.has_audio);

  std::set<std::string> dirs;
  for (const auto& [rel, mode] : watch.seen()) {
    if (fs::path(rel).has_parent_path()) dirs.insert(fs::path(rel).parent_path().string());
  }
  // Two runs at once must each use their own private stage directory.
  EXPECT_EQ(dirs.size(), 2u);
  EXPECT_TRUE(tmp.entries().empty()) << ::testing::PrintToString(tmp.entries());
}

}  // namespace
