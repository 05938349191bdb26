// Job table rules that the exports cannot reach: a worker thread that cannot be started.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/jobs.h"

namespace {

int wait_ended(int id) {
  int status = 0;
  for (int i = 0; i < 20000 && (status = job_status(id)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status;
}

TEST(JobTable, AWorkerThatCannotStartGivesBackItsSlotAndItsId) {
  int before = job_start("", "unused.mp4", nullptr);
  ASSERT_GT(before, 0);

  job_set_thread_start_fault(true);
  // More refusals than there are slots: each gives its slot back.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(job_start("", "unused.mp4", nullptr), -1);
  job_set_thread_start_fault(false);

  int after = job_start("", "unused.mp4", nullptr);
  EXPECT_EQ(after, before + 1);
  EXPECT_EQ(wait_ended(before), -1);
  EXPECT_EQ(wait_ended(after), -1);
  job_free(before);
  job_free(after);
}

TEST(JobTable, PathsTooLongForASlotAreRefused) {
  std::string long_path(512, 'a');
  EXPECT_EQ(job_start(long_path.c_str(), "out.mp4", nullptr), -1);
  EXPECT_EQ(job_start("in.mp4", long_path.c_str(), nullptr), -1);
  int fits = job_start(long_path.substr(1).c_str(), "unused.mp4", nullptr);
  ASSERT_GT(fits, 0);
  EXPECT_EQ(wait_ended(fits), -1);
  job_free(fits);
}

}  // namespace
