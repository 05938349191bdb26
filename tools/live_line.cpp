// The live line and the time texts of the example host.
#include "live_line.h"

#include <cstdio>
#include <utility>

#include "morvic.h"

namespace host {
namespace {

constexpr const char* idle_phase = "idle";
constexpr const char* neural_phase = "upscale-esrgan";
constexpr const char* lanczos_phase = "upscale-lanczos";

bool is_upscale_phase(const std::string& phase) { return phase == neural_phase || phase == lanczos_phase; }

}  // namespace

std::string clock_text(std::chrono::steady_clock::duration span) {
  long long seconds = std::chrono::duration_cast<std::chrono::seconds>(span).count();
  if (seconds < 0) seconds = 0;
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
  }
  return text;
}

void time_left_estimate::seen(int percent, clock::time_point now) {
  if (!started_) {
    started_ = true;
    last_percent_ = percent;
    return;
  }
  if (percent <= last_percent_) return;
  last_percent_ = percent;
  ends_.emplace_back(percent, now);
  if (ends_.size() > pace_span + 1) ends_.pop_front();
  // The first end also carries the work's setup and the decoding ahead of it: a pace needs two
  // ends at least, and is taken between ends only.
  if (ends_.size() < 2) return;
  const auto& [first_percent, first_when] = ends_.front();
  const double seconds = std::chrono::duration<double>(now - first_when).count();
  const int done = percent - first_percent;
  if (seconds <= 0.0 || done <= 0) return;
  const double per_percent = seconds / done;
  const int remaining = end_percent_ > percent ? end_percent_ - percent : 0;
  left_at_end_ = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(per_percent * remaining));
}

std::optional<time_left_estimate::clock::duration> time_left_estimate::left(clock::time_point now) const {
  if (!left_at_end_) return std::nullopt;
  const clock::duration since = now - ends_.back().second;
  return since >= *left_at_end_ ? clock::duration::zero() : *left_at_end_ - since;
}

live_line::live_line(progress_rules rules, bool terminal, std::FILE* out)
    : rules_(std::move(rules)),
      terminal_(terminal),
      out_(out),
      left_over_phase_(morvic_progress_phase()),
      left_over_percent_(morvic_progress()),
      neural_left_(rules_.neural_end_percent) {}

// The percent to show, or -1 when the library gives none that means anything here.
int live_line::shown_percent(const std::string& phase, int percent) {
  if (phase == neural_phase) neural_left_.seen(percent, clock::now());
  // A single operation reports a percent only on the neural path, frame by frame; the
  // pipeline's percent is the whole run's, its upscale stage's included.
  if (!rules_.pipeline) return phase == neural_phase ? percent : -1;
  return percent;
}

std::string live_line::time_left() const {
  const std::optional<clock::duration> left = neural_left_.left(clock::now());
  if (!left) return {};
  std::string text = "about " + clock_text(*left) + " left";
  return rules_.pipeline ? text + " in this step" : text;
}

void live_line::update() {
  std::string phase = morvic_progress_phase();
  const int percent = morvic_progress();
  // What earlier work left in the status block is not this command's until it changes.
  if (!left_over_phase_.empty() && phase == left_over_phase_ && percent == left_over_percent_) {
    phase = idle_phase;
  } else {
    left_over_phase_.clear();
  }
  // Before the work reports anything the phase is still the idle one: name the command.
  const bool reported = phase != idle_phase;
  if (is_upscale_phase(phase)) upscale_seen_ = phase == neural_phase ? "esrgan" : "lanczos";
  const bool new_phase = phase != phase_;
  phase_ = phase;
  const std::string name = reported ? phase : rules_.command;
  const int shown = reported ? shown_percent(phase, percent) : -1;

  if (!terminal_) {
    if (!new_phase) return;
    if (shown >= 0) {
      std::fprintf(out_, "%3d%% %s\n", shown, name.c_str());
    } else {
      std::fprintf(out_, "%s\n", name.c_str());
    }
    std::fflush(out_);
    return;
  }

  std::string text = shown >= 0 ? std::to_string(shown) + "% " : std::string();
  text += name + "  " + clock_text(elapsed());
  if (phase == neural_phase) {
    const std::string left = time_left();
    if (!left.empty()) text += "  " + left;
  }
  if (text == shown_ && on_screen_) return;
  shown_ = text;
  // Carriage return, the text, then clear what a longer earlier text left.
  std::fprintf(out_, "\r%s\033[K", text.c_str());
  std::fflush(out_);
  on_screen_ = true;
}

void live_line::clear() {
  if (terminal_ && on_screen_) {
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
  }
  on_screen_ = false;
}

}  // namespace host
