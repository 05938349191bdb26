// The library's unload while work runs: a host that ends with jobs running leaves no child
// and nothing in the temporary directory, and a host that unloads the library while its jobs
// run goes on unharmed.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e_support.h"

using namespace e2e;
using test_support::make_clip;
using test_support::temp_folder;

namespace {

TEST(Unload, HostEndingWithEightJobsRunningLeavesNoChildAndNoStageFile) {
  constexpr size_t jobs = 8;
  for (const char* ending : {"return", "exit"}) {
    SCOPED_TRACE(ending);
    temp_folder tools;
    write_sleeping_ffmpeg(tools.path());
    const std::string clip = tools.file("in.mp4");
    ASSERT_TRUE(make_clip(clip, 64, 48, 12, 6, true));
    scratch_tmpdir tmp;
    orphan_catcher catcher;

    piped_program host({MORVIC_BUSY_EXIT_HOST, ending, std::to_string(jobs), clip, tools.file("out")}, tools.path());
    ASSERT_GT(host.pid(), 0);
    ASSERT_TRUE(host.read_until(false, "started"));
    // Every job is inside its first stage: its ffmpeg runs and its stage file exists.
    ASSERT_TRUE(wait_recorded(tools.path(), jobs));
    EXPECT_EQ(tmp.entries().size(), 2 * jobs);

    host.close_input();
    EXPECT_EQ(host.finish(), 0) << host.error_text();
    EXPECT_EQ(catcher.still_running(recorded_pids(tools.path())), std::vector<int>{});
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
  }
}

// Eight jobs on a clip of some length keep starting real ffmpeg and ffprobe children, one
// after another, for a while.
constexpr int busy_jobs = 8;
bool make_busy_clip(const std::string& path) { return make_clip(path, 160, 120, 12, 48, true); }

// The host returns at moments spread over its jobs' work, so that now and then the return comes
// while a thread is starting a child: nothing the host started may outlive it.
TEST(Unload, HostReturningWhileJobsStartChildrenLeavesNoProcess) {
  constexpr int runs = 6;
  temp_folder folder;
  const std::string clip = folder.file("in.mp4");
  ASSERT_TRUE(make_busy_clip(clip));
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    scratch_tmpdir tmp;
    orphan_catcher catcher;
    piped_program host({MORVIC_BUSY_EXIT_HOST, "return", std::to_string(busy_jobs), clip,
                        folder.file("out" + std::to_string(run) + "_")},
                       folder.path());
    ASSERT_GT(host.pid(), 0);
    ASSERT_TRUE(host.read_until(false, "started"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + 350 * run));
    host.close_input();
    EXPECT_EQ(host.finish(), 0) << host.error_text();
    EXPECT_EQ(catcher.left_by(host.pid()), std::vector<int>{});
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
  }
}

// A host that unloads the library while its jobs work and then runs on: the library stays in
// the process (its threads are still in its code), and the host's end ends the jobs as usual.
TEST(Unload, UnloadingWhileJobsRunKeepsTheLibraryInPlace) {
  temp_folder folder;
  const std::string clip = folder.file("in.mp4");
  ASSERT_TRUE(make_busy_clip(clip));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    scratch_tmpdir tmp;
    orphan_catcher catcher;
    piped_program host({MORVIC_UNLOAD_HOST, MORVIC_SHARED_LIB, std::to_string(busy_jobs), clip,
                        folder.file("out" + std::to_string(run) + "_")},
                       folder.path());
    ASSERT_GT(host.pid(), 0);
    ASSERT_TRUE(host.read_until(false, "started"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500 + 1000 * run));
    host.close_input();
    EXPECT_TRUE(host.read_until(false, "still loaded"));
    EXPECT_EQ(host.finish(), 0) << host.error_text();
    EXPECT_EQ(catcher.left_by(host.pid()), std::vector<int>{});
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
  }
}

}  // namespace
