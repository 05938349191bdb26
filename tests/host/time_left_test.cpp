// The example host's estimate of the time left, driven by a scripted frame clock.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "live_line.h"

namespace {

using host::time_left_estimate;
using clock_type = time_left_estimate::clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 17 frames from 10 to 95: each frame moves the percent by 5.
constexpr int first_percent = 10;
constexpr int step = 5;
constexpr int frames = 17;

double seconds_of(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs frames that take the given times (the first also carries the setup) and checks the
// estimate after each frame end, and that it only counts down while the next frame runs.
struct frame_script {
  std::vector<milliseconds> frame_times;
  std::vector<double> left_after;  // the seconds expected after each frame end; < 0: none yet
};

void play(const frame_script& script) {
  time_left_estimate estimate(first_percent + frames * step);
  clock_type::time_point now{};
  estimate.seen(first_percent, now);
  int percent = first_percent;
  for (size_t frame = 0; frame < script.frame_times.size(); ++frame) {
    SCOPED_TRACE(frame);
    // While the frame runs: polls see the same percent; the time left never rises.
    double before = 1e9;
    for (milliseconds t{0}; t < script.frame_times[frame]; t += milliseconds(100)) {
      estimate.seen(percent, now + t);
      const auto left = estimate.left(now + t);
      if (!left) continue;
      EXPECT_LE(seconds_of(*left), before);
      EXPECT_GE(seconds_of(*left), 0.0);
      before = seconds_of(*left);
    }
    now += script.frame_times[frame];
    percent += step;
    estimate.seen(percent, now);
    const auto left = estimate.left(now);
    if (script.left_after[frame] < 0) {
      EXPECT_FALSE(left.has_value());
    } else {
      ASSERT_TRUE(left.has_value());
      EXPECT_NEAR(seconds_of(*left), script.left_after[frame], 0.01);
    }
  }
}

TEST(TimeLeft, FollowsTheRecentFramePaceNotTheStart) {
  // A slow start (model, decoder, two frames before the first write) then 1 s frames: the
  // estimate is the remaining frames at 1 s, not the average since the start.
  frame_script slow_start{{milliseconds(20000), seconds(1), seconds(1), seconds(1), seconds(1)},
                          {-1, 15.0, 14.0, 13.0, 12.0}};
  play(slow_start);

  // The pace changes from 1 s to 3 s a frame: within the last four frames the estimate is
  // the new pace's alone.
  frame_script slower{{seconds(1), seconds(1), seconds(1), seconds(1), seconds(1), seconds(3), seconds(3),
                       seconds(3), seconds(3), seconds(3)},
                      {-1, 15.0, 14.0, 13.0, 12.0, 11.0 * 6 / 4, 10.0 * 8 / 4, 9.0 * 10 / 4, 8.0 * 3, 7.0 * 3}};
  play(slower);

  // And back to a fast pace.
  frame_script faster{{seconds(2), seconds(2), seconds(2), milliseconds(500), milliseconds(500), milliseconds(500),
                       milliseconds(500)},
                      {-1, 30.0, 28.0, 13.0 * 4.5 / 3, 12.0 * 5 / 4, 11.0 * 3.5 / 4, 10.0 * 0.5}};
  play(faster);
}

TEST(TimeLeft, CountsDownToZeroWhileAFrameRunsLong) {
  time_left_estimate estimate(95);
  const clock_type::time_point start{};
  estimate.seen(10, start);
  estimate.seen(15, start + seconds(5));
  EXPECT_FALSE(estimate.left(start + seconds(5)).has_value()) << "one frame end gives no pace";
  estimate.seen(20, start + seconds(6));
  ASSERT_TRUE(estimate.left(start + seconds(6)).has_value());
  EXPECT_NEAR(seconds_of(*estimate.left(start + seconds(6))), 15.0, 0.01);
  EXPECT_NEAR(seconds_of(*estimate.left(start + seconds(10))), 11.0, 0.01);
  EXPECT_EQ(*estimate.left(start + seconds(60)), clock_type::duration::zero());
  // The same percent again, or a lower one, is no frame end.
  estimate.seen(20, start + seconds(61));
  estimate.seen(15, start + seconds(62));
  EXPECT_EQ(*estimate.left(start + seconds(62)), clock_type::duration::zero());
}

}  // namespace
