// Background jobs through the job exports: ids, the 64 slots, unknown ids, the three result
// forms, jobs at once with their own upscale modes, and freeing a job that still runs.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <thread>

#include "e2e_support.h"
#include "test_platform.h"

using namespace e2e;
using test_support::make_clip;
using test_support::temp_folder;

namespace {

constexpr const char* invalid_arguments_result = R"({"ok":false,"error":"Invalid arguments to pipeline_run_full"})";
constexpr const char* cancelled_result = R"({"ok":false,"cancelled":true})";

// The success result of a job that ran no upscale stage into `out`, its path written as `written`.
std::string success_without_upscale(int id, const std::string& out, const std::string& written) {
  ordered_json expected = {{"ok", true},
                           {"job_id", id},
                           {"output_path", written},
                           {"output_bytes", file_size(out)},
                           {"upscale_mode", "none"}};
  return expected.dump();
}

// A job that ends at once: an empty input path fails the pipeline's argument check.
int start_failing_job() { return morvic_process_start("", "unused.mp4", nullptr); }

class JobsE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int id : started) morvic_free(id);
  }
  int start(const std::string& in, const std::string& out, const char* options) {
    int id = morvic_process_start(in.c_str(), out.c_str(), options);
    if (id > 0) started.push_back(id);
    return id;
  }

  temp_folder folder;
  std::vector<int> started;
};

// Runs in a fresh process of its own, so the first job there is the first since load.
TEST(JobIdsE2E, StartAtOneAndRiseAcrossInitAndCleanup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = morvic_process_start(nullptr, "x.mp4", nullptr) == -1 &&
                  morvic_process_start("x.mp4", nullptr, nullptr) == -1;
        // Each job ends before the next step: init and cleanup clear the shared last error
        // that a failing job copies into its result.
        int first = start_failing_job();
        ok = ok && wait_job(first) == -1;
        morvic_init(nullptr);
        int second = start_failing_job();
        ok = ok && wait_job(second) == -1;
        morvic_cleanup();
        int third = start_failing_job();
        ok = ok && wait_job(third) == -1;
        ok = ok && first == 1 && second == 2 && third == 3;
        for (int id : {first, second, third}) {
          ok = ok && std::string(morvic_result(id)) == invalid_arguments_result;
          morvic_free(id);
        }
        std::fprintf(stderr, "ids %d %d %d\n", first, second, third);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "ids 1 2 3");
}

TEST_F(JobsE2E, SixtyFourSlotsUntilOneIsFreed) {
  int previous = 0;
  for (int i = 0; i < 64; ++i) {
    int id = start_failing_job();
    ASSERT_GT(id, previous);
    if (previous != 0) {
      EXPECT_EQ(id, previous + 1);
    }
    previous = id;
    started.push_back(id);
  }
  EXPECT_EQ(start_failing_job(), -1);
  for (int id : started) EXPECT_EQ(wait_job(id), -1);
  // Ended jobs keep their slots until they are freed.
  EXPECT_EQ(start_failing_job(), -1);

  int freed = started[10];
  morvic_free(freed);
  EXPECT_EQ(morvic_status(freed), -1);
  int next = start_failing_job();
  EXPECT_EQ(next, previous + 1);
  started.push_back(next);
  EXPECT_EQ(start_failing_job(), -1);
}

// Freeing an ended job returns once its worker thread is gone, so a host that frees its jobs
// and ends has no thread still on its way out. Each job is freed the moment it reads as ended,
// when its thread has only its own exit left.
TEST_F(JobsE2E, FreeingEndedJobsLeavesNoWorkerThread) {
  const int before = test_support::os::thread_count();
  ASSERT_GT(before, 0);
  for (int round = 0; round < 200; ++round) {
    const int id = start_failing_job();
    ASSERT_GT(id, 0);
    while (morvic_status(id) == 0) {
    }
    morvic_free(id);
    ASSERT_EQ(test_support::os::thread_count(), before) << "round " << round;
  }
}

TEST_F(JobsE2E, UnknownIdsReadAsFailedWithAnEmptyResult) {
  int real = start_failing_job();
  ASSERT_GT(real, 0);
  ASSERT_EQ(wait_job(real), -1);
  int gone = start_failing_job();
  ASSERT_EQ(wait_job(gone), -1);
  morvic_free(gone);

  for (int id : {0, -1, INT_MIN, INT_MAX, real + 1000, gone}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(morvic_status(id), -1);
    EXPECT_STREQ(morvic_result(id), "{}");
    morvic_free(id);
  }
  // Freeing unknown ids touched nothing else.
  EXPECT_EQ(std::string(morvic_result(real)), invalid_arguments_result);
  morvic_free(real);
}

TEST_F(JobsE2E, ResultFormsAreExact) {
  std::string clip = folder.file("in.mp4");
  ASSERT_TRUE(make_clip(clip, 64, 48, 12, 12, true));

  // Success, with a backslash in the output path (between folders on Windows).
  fs::create_directory(folder.file("back"));
  std::string out = folder.file("back\\slash.mp4");
  int done = start(clip, out, all_stages_off);
  ASSERT_GT(done, 0);
  ASSERT_EQ(wait_job(done), 1);
  const char* text = morvic_result(done);
  EXPECT_EQ(std::string(text), success_without_upscale(done, out, out));
  EXPECT_NE(std::string(text).find("back\\\\slash.mp4"), std::string::npos);
  EXPECT_GT(file_size(out), 0);
  EXPECT_EQ(morvic_result(done), text);  // the same text until the job is freed

  // Failure.
  int failed = start_failing_job();
  started.push_back(failed);
  ASSERT_EQ(wait_job(failed), -1);
  EXPECT_EQ(std::string(morvic_result(failed)), invalid_arguments_result);

  // Cancelled while a stage runs; running until then.
  int cancelled = start(clip, folder.file("cancelled.mp4"), nullptr);
  ASSERT_GT(cancelled, 0);
  ASSERT_TRUE(wait_phase("stabilize"));
  EXPECT_EQ(morvic_status(cancelled), 0);
  EXPECT_STREQ(morvic_result(cancelled), "{}");
  morvic_cancel();
  ASSERT_EQ(wait_job(cancelled), 2);
  EXPECT_EQ(std::string(morvic_result(cancelled)), cancelled_result);
}

// A legal file name in an 8-bit encoding (Latin-1 on POSIX, the ANSI code page on Windows)
// still gets the whole result, in UTF-8: on POSIX each byte that forms no UTF-8 is written as
// U+FFFD; on Windows the name is read in its code page.
TEST_F(JobsE2E, ALatinOneOutputPathKeepsEveryMember) {
  std::string why_not;
  const std::string e9 = test_support::os::result_text_of_e9(&why_not);
  if (e9.empty()) GTEST_SKIP() << why_not;
  std::string clip = folder.file("in.mp4");
  ASSERT_TRUE(make_clip(clip, 32, 24, 12, 6, false));
  std::string out = folder.file("latin\xE9.mp4");
  int done = start(clip, out, all_stages_off);
  ASSERT_GT(done, 0);
  ASSERT_EQ(wait_job(done), 1);
  ASSERT_GT(file_size(out), 0);
  EXPECT_EQ(std::string(morvic_result(done)),
            success_without_upscale(done, out, folder.file("latin" + e9 + ".mp4")));
}

TEST_F(JobsE2E, JobsAtOnceEachReportTheirOwnUpscaleMode) {
  std::string clip = folder.file("in.mp4");
  ASSERT_TRUE(make_clip(clip, 64, 48, 12, 12, true));
  struct job_case {
    const char* options;
    const char* mode;
    int width;
  };
  const job_case cases[] = {
      {R"({"stabilize":false,"denoise":false,"audio_clean":false})", "lanczos", 128},
      {all_stages_off, "none", 64},
      {R"({"stabilize":false,"upscale_factor":3})", "lanczos", 192},
      {R"({"upscale":false,"denoise":false})", "none", 64},
  };
  std::vector<int> ids;
  for (size_t i = 0; i < std::size(cases); ++i) {
    ids.push_back(start(clip, folder.file("out" + std::to_string(i) + ".mp4"), cases[i].options));
    ASSERT_GT(ids.back(), 0);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].options);
    ASSERT_EQ(wait_job(ids[i]), 1) << morvic_result(ids[i]);
    ordered_json result = ordered_json::parse(morvic_result(ids[i]));
    EXPECT_EQ(result["upscale_mode"], cases[i].mode);
    EXPECT_EQ(result["job_id"], ids[i]);
    EXPECT_EQ(facts(folder.file("out" + std::to_string(i) + ".mp4")).width, cases[i].width);
  }
}

TEST_F(JobsE2E, FreeingARunningJobKeepsItsSlotUntilItsWorkerEnds) {
  std::string clip = folder.file("in.mp4");
  ASSERT_TRUE(make_clip(clip, 320, 240, 24, 48, true));
  // An options text that cannot be read leaves the defaults, stabilization first among them.
  int running = morvic_process_start(clip.c_str(), folder.file("out.mp4").c_str(), "{not json");
  ASSERT_GT(running, 0);
  ASSERT_TRUE(wait_phase("stabilize"));

  morvic_free(running);
  EXPECT_EQ(morvic_status(running), -1);
  EXPECT_STREQ(morvic_result(running), "{}");

  // 63 slots are left while the freed job's worker still runs.
  for (int i = 0; i < 63; ++i) {
    int id = start_failing_job();
    ASSERT_GT(id, 0);
    started.push_back(id);
  }
  EXPECT_EQ(start_failing_job(), -1);
  // The freed job was still in its first stage all along.
  ASSERT_STREQ(morvic_progress_phase(), "stabilize");

  morvic_cancel();
  int next = -1;
  for (int tries = 0; tries < 20000 && next < 0; ++tries) {
    next = start_failing_job();
    if (next < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(next, 0);
  started.push_back(next);
  EXPECT_EQ(wait_job(next), -1);
  EXPECT_EQ(std::string(morvic_result(next)), invalid_arguments_result);
  EXPECT_EQ(morvic_status(running), -1);
}

}  // namespace
