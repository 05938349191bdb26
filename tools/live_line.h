// The live line of a long command: phase, percent when there is one, time taken so far and,
// while a neural upscale goes frame by frame, the time left. On a terminal it is one line
// rewritten in place; otherwise a plain line at each change of phase.
#pragma once

#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace host {

// The time left of work that reports its percent frame by frame, from the pace of the last
// few frames: a slow start or an earlier pace does not weigh on it. Between two frame ends it
// counts down from the estimate made at the last one, never up.
class time_left_estimate {
 public:
  using clock = std::chrono::steady_clock;

  // `end_percent`: the percent the work reports after its last frame.
  explicit time_left_estimate(int end_percent) : end_percent_(end_percent) {}

  // The percent seen at `now`. A rise means a frame has ended; the first percent seen is the
  // start of the work, which is no frame.
  void seen(int percent, clock::time_point now);
  // The time left at `now`; empty while fewer frames have ended than a pace needs.
  std::optional<clock::duration> left(clock::time_point now) const;

 private:
  // Frame ends the pace is taken over.
  static constexpr size_t pace_span = 4;

  int end_percent_;
  bool started_ = false;
  int last_percent_ = -1;
  // The latest frame ends, oldest first, as (percent, when).
  std::deque<std::pair<int, clock::time_point>> ends_;
  std::optional<clock::duration> left_at_end_;
};

// How the library's progress reads for one command.
struct progress_rules {
  std::string command;  // the phase to show while the library reports none
  bool pipeline = false;  // the full pipeline: percents run 0 to 100 over every stage
  // The percent at which the neural upscale ends: 95 alone; in the pipeline, which places the
  // upscale's progress inside its stage's share, the end of that share.
  int neural_end_percent = 95;
};

class live_line {
 public:
  // `out`: where the line is written, the host's own standard error.
  live_line(progress_rules rules, bool terminal, std::FILE* out = stderr);

  // Reads the library's progress and phase and shows them.
  void update();
  // Takes the line off the terminal, so that the next text starts a line of its own.
  void clear();

  std::chrono::steady_clock::duration elapsed() const { return clock::now() - started_; }
  // Which way the upscale went, as far as the phases seen tell: "esrgan", "lanczos" or "".
  const std::string& upscale_seen() const { return upscale_seen_; }
  // The library phase last seen.
  const std::string& phase() const { return phase_; }

 private:
  using clock = std::chrono::steady_clock;

  int shown_percent(const std::string& phase, int percent);
  std::string time_left() const;

  progress_rules rules_;
  bool terminal_;
  std::FILE* out_;
  clock::time_point started_ = clock::now();
  // The status left by earlier work when the line was made, cleared once the status moves.
  std::string left_over_phase_;
  int left_over_percent_ = 0;
  std::string phase_;
  std::string upscale_seen_;
  time_left_estimate neural_left_;
  std::string shown_;
  bool on_screen_ = false;
};

// "0:07", "12:03", "1:02:03".
std::string clock_text(std::chrono::steady_clock::duration span);

}  // namespace host
