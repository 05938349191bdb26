// The live line of a long command: phase, percent when there is one, time taken so far and,
// while a neural upscale goes frame by frame, the time left. On a terminal it is one line
// rewritten in place; otherwise a plain line at each change of phase.
#pragma once

#include <chrono>
#include <string>

namespace host {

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
  live_line(progress_rules rules, bool terminal);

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
  std::string time_left(int percent) const;

  progress_rules rules_;
  bool terminal_;
  clock::time_point started_ = clock::now();
  std::string phase_;
  std::string upscale_seen_;
  // The neural path's first percent and when it was seen, for the estimate of time left.
  int neural_first_percent_ = -1;
  clock::time_point neural_first_seen_;
  int neural_moves_ = 0;
  int neural_last_percent_ = -1;
  std::string shown_;
  bool on_screen_ = false;
};

// "0:07", "12:03", "1:02:03".
std::string clock_text(std::chrono::steady_clock::duration span);

}  // namespace host
