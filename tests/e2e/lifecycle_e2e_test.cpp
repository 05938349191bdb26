// morvic_init and morvic_cleanup, and what the cancel flag and the neural upscaler they
// manage do to later work.
#include <gtest/gtest.h>

#include <thread>

#include "e2e_support.h"

using namespace e2e;
using test_support::make_clip;
using test_support::temp_folder;

namespace {

// Fixture with a fresh folder holding a 64x48 clip for each test; TearDown calls morvic_cleanup so
// each test ends with the library cleaned up.
class LifecycleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    clip = folder.file("in.mp4");
    ASSERT_TRUE(make_clip(clip, 64, 48, 12, 12, true));
  }
  void TearDown() override { morvic_cleanup(); }

  // The neural upscaler works frame by frame: a few small frames keep its tests short.
  std::string neural_clip() {
    std::string path = folder.file("small.mp4");
    // The clip is made on the first call only; later calls in the same test find it on disk and
    // reuse it.
    if (!fs::exists(path)) make_clip(path, 32, 24, 12, 4, true);
    return path;
  }
  std::string tiny_model() const { return test_support::models_dir() + "/tiny-rrdb-x4.pth"; }
  std::string model_options(const char* extra = "") const {
    // With no extra the text is {"esrgan_path":"<models dir>/tiny-rrdb-x4.pth"}; any extra must
    // begin with a comma to add members inside the braces.
    return std::string(R"({"esrgan_path":")") + tiny_model() + "\"" + extra + "}";
  }

  temp_folder folder;
  std::string clip;
};

TEST_F(LifecycleE2E, InitAndCleanupResetTheStatusButLeaveJobs) {
  int job = morvic_process_start("", "x.mp4", nullptr);
  ASSERT_GT(job, 0);
  ASSERT_EQ(wait_job(job), -1);

  // The unary plus turns each captureless lambda into a plain function pointer, so the three steps
  // fit one list. Before each step, a successful run and a failing stabilize call with null
  // arguments leave a non-empty last error. The step must clear that error and reset progress to 0
  // and phase to idle, while the ended job keeps its status and result.
  for (void (*step)() : {+[] { morvic_init(nullptr); }, +[] { morvic_init("not json"); }, +[] { morvic_cleanup(); }}) {
    ASSERT_EQ(morvic_process(clip.c_str(), clip.c_str(), all_stages_off), 0);
    morvic_stabilize(nullptr, nullptr, nullptr);
    ASSERT_STRNE(morvic_last_error(), "");
    step();
    EXPECT_STREQ(morvic_last_error(), "");
    EXPECT_EQ(morvic_progress(), 0);
    EXPECT_STREQ(morvic_progress_phase(), "idle");
    EXPECT_EQ(morvic_status(job), -1);
    EXPECT_EQ(std::string(morvic_result(job)), R"({"ok":false,"error":"Invalid arguments to pipeline_run_full"})");
  }
  morvic_free(job);
}

TEST_F(LifecycleE2E, AMissingModelLeavesNoErrorAndUpscalesByLanczos) {
  // A model path that does not exist is not an error at init: it returns 0 with no last error. A
  // later use_esrgan job still runs, reports lanczos, and doubles 64 to 128.
  EXPECT_EQ(morvic_init(R"({"esrgan_path":"/nonexistent/model.pth","stabilize":false})"), 0);
  EXPECT_STREQ(morvic_last_error(), "");
  std::string out = folder.file("up.mp4");
  int job = morvic_process_start(clip.c_str(), out.c_str(),
                                 R"({"use_esrgan":true,"stabilize":false,"denoise":false,"audio_clean":false})");
  ASSERT_EQ(wait_job(job), 1) << morvic_result(job);
  EXPECT_EQ(ordered_json::parse(morvic_result(job))["upscale_mode"], "lanczos");
  EXPECT_EQ(facts(out).width, 128);
  morvic_free(job);
}

TEST_F(LifecycleE2E, NeuralJobReportsEsrganBesideALanczosJob) {
  ASSERT_EQ(morvic_init(model_options().c_str()), 0);
  const char* only_upscale = R"({"stabilize":false,"denoise":false,"audio_clean":false)";
  std::string neural_options = std::string(only_upscale) + R"(,"use_esrgan":true})";
  std::string lanczos_options = std::string(only_upscale) + "}";
  std::string small = neural_clip();
  std::string out_neural = folder.file("neural.mp4"), out_lanczos = folder.file("lanczos.mp4");
  int neural = morvic_process_start(small.c_str(), out_neural.c_str(), neural_options.c_str());
  int lanczos = morvic_process_start(small.c_str(), out_lanczos.c_str(), lanczos_options.c_str());
  ASSERT_EQ(wait_job(neural), 1) << morvic_result(neural);
  ASSERT_EQ(wait_job(lanczos), 1) << morvic_result(lanczos);
  EXPECT_EQ(ordered_json::parse(morvic_result(neural))["upscale_mode"], "esrgan");
  EXPECT_EQ(ordered_json::parse(morvic_result(lanczos))["upscale_mode"], "lanczos");
  // The 32-wide small clip comes out 64 wide from both jobs, so only upscale_mode tells the two
  // paths apart.
  EXPECT_EQ(facts(out_neural).width, 64);
  EXPECT_EQ(facts(out_lanczos).width, 64);
  morvic_free(neural);
  morvic_free(lanczos);
}

// Only a neural upscale looks at the cancel flag without clearing it first, so it shows
// whether the flag is still set.
TEST_F(LifecycleE2E, CancelFlagOutlivesACancelledPipelineUntilInit) {
  ASSERT_EQ(morvic_init(model_options().c_str()), 0);
  const char* neural = R"({"use_esrgan":true})";
  std::string out = folder.file("out.mp4"), up = folder.file("up.mp4");

  // -100 stays only if the thread never stores a result.
  int result = -100;
  std::thread run([&] { result = morvic_process(clip.c_str(), out.c_str(), nullptr); });
  // Default options put stabilize first, so cancelling once that phase shows stops the run
  // mid-stage; 2 is the cancelled code.
  bool reached = wait_phase("stabilize");
  morvic_cancel();
  run.join();
  ASSERT_TRUE(reached);
  ASSERT_EQ(result, 2);

  std::string small = neural_clip();
  // Both calls return 2 because the cancel flag is still set. A second cancelled call shows that
  // the upscale does not clear it either; only the init below does, and after that the clip
  // upscales to 64 wide.
  EXPECT_EQ(morvic_upscale(small.c_str(), up.c_str(), neural), 2);
  EXPECT_EQ(morvic_upscale(small.c_str(), up.c_str(), neural), 2);
  morvic_init(model_options().c_str());
  EXPECT_EQ(morvic_upscale(small.c_str(), up.c_str(), neural), 0) << morvic_last_error();
  EXPECT_EQ(facts(up).width, 64);
}

}  // namespace
