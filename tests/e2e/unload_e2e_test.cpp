// The library's unload while work runs: a host that ends with jobs running leaves no child
// and nothing in the temporary directory.
#include <gtest/gtest.h>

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

}  // namespace
