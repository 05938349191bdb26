// The status block through its exports and operations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"
#include "morvic.h"

namespace {

// Exercises the status block through the `morvic_*` exports and the `status_*` calls together:
// progress and phase, the last error, the cancel flag and the version. The fixture clears the
// error before each test because `status_reset` leaves the last error untouched, as the reset test
// shows. The final test has threads write and read concurrently and checks that a pointer already
// handed out still reads its original text.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    status_set_error("");
    status_reset();
  }
};

TEST_F(StatusTest, InitialAndResetValues) {
  EXPECT_EQ(morvic_progress(), 0);
  EXPECT_STREQ(morvic_progress_phase(), "idle");
  EXPECT_STREQ(morvic_last_error(), "");
  EXPECT_STREQ(morvic_version(), "1.1.1");
}

TEST_F(StatusTest, ProgressIsCappedAndEmptyPhaseKeepsThePhase) {
  status_set_progress(250, "upscale");
  // The progress of 250 is capped at 100.
  EXPECT_EQ(morvic_progress(), 100);
  EXPECT_STREQ(morvic_progress_phase(), "upscale");
  // An empty phase changes only the number and keeps "upscale".
  status_set_progress(40, "");
  EXPECT_EQ(morvic_progress(), 40);
  EXPECT_STREQ(morvic_progress_phase(), "upscale");
}

TEST_F(StatusTest, LongTextsAreCut) {
  std::string error(1500, 'e');
  status_set_error(error.c_str());
  // The error keeps at most 1023 characters and the phase at most 63.
  EXPECT_EQ(std::string(morvic_last_error()), error.substr(0, 1023));
  std::string phase(80, 'p');
  status_set_progress(1, phase.c_str());
  EXPECT_EQ(std::string(morvic_progress_phase()), phase.substr(0, 63));
  char copy[16];
  status_copy_error(copy, sizeof copy);
  // A 16-byte buffer gets 15 characters plus the terminator.
  EXPECT_EQ(std::string(copy), error.substr(0, 15));
}

TEST_F(StatusTest, NullAndEmptyErrorsClear) {
  status_set_error("x");
  status_set_error(nullptr);
  EXPECT_STREQ(morvic_last_error(), "");
  status_set_error("x");
  status_set_error("");
  EXPECT_STREQ(morvic_last_error(), "");
}

TEST_F(StatusTest, CancelStaysSetUntilClearedOrReset) {
  EXPECT_EQ(morvic_cancel(), 0);
  // Cancelling again still returns 0, and the flag stays set.
  EXPECT_EQ(morvic_cancel(), 0);
  EXPECT_NE(status_cancel_requested(), 0);
  status_clear_cancel();
  EXPECT_EQ(status_cancel_requested(), 0);
  morvic_cancel();
  status_set_error("kept");
  status_set_progress(70, "denoise");
  status_reset();
  EXPECT_EQ(status_cancel_requested(), 0);
  EXPECT_EQ(morvic_progress(), 0);
  EXPECT_STREQ(morvic_progress_phase(), "idle");
  EXPECT_STREQ(morvic_last_error(), "kept");  // reset leaves the last error alone
}

TEST_F(StatusTest, EachThreadKeepsTheTextItWasHanded) {
  // A text handed to one thread stays as it was while others write and read.
  status_set_error("first message");
  // Both pointers are taken before any thread starts and are read again only after every thread
  // has joined.
  const char* mine = morvic_last_error();
  const char* my_phase = morvic_progress_phase();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string mine_error = "error from " + std::to_string(t);
      std::string mine_phase = "phase" + std::to_string(t);
      while (!stop) {
        status_set_error(mine_error.c_str());
        status_set_progress(t, mine_phase.c_str());
        const char* e = morvic_last_error();
        const char* p = morvic_progress_phase();
        // Only the prefix is checked, since a thread may read text another thread wrote.
        if (std::strncmp(e, "error from ", 11) != 0) ++bad;
        if (std::strncmp(p, "phase", 5) != 0) ++bad;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
  EXPECT_STREQ(mine, "first message");
  EXPECT_STREQ(my_phase, "idle");
}

}  // namespace
