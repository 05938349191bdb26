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
// Moves of the neural percent before its pace is taken for steady.
constexpr int steady_moves = 2;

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

live_line::live_line(progress_rules rules, bool terminal) : rules_(std::move(rules)), terminal_(terminal) {}

// The percent to show, or -1 when the library gives none that means anything here.
int live_line::shown_percent(const std::string& phase, int percent) {
  if (phase == neural_phase && percent > neural_last_percent_) {
    if (neural_first_percent_ < 0) {
      neural_first_percent_ = percent;
      neural_first_seen_ = clock::now();
    } else {
      ++neural_moves_;
    }
    neural_last_percent_ = percent;
  }
  // A single operation reports a percent only on the neural path, frame by frame; the
  // pipeline's percent is the whole run's, its upscale stage's included.
  if (!rules_.pipeline) return phase == neural_phase ? percent : -1;
  return percent;
}

std::string live_line::time_left(int percent) const {
  if (neural_moves_ < steady_moves || percent <= neural_first_percent_) return {};
  const auto spent = clock::now() - neural_first_seen_;
  const double rate = static_cast<double>(percent - neural_first_percent_) / std::chrono::duration<double>(spent).count();
  if (rate <= 0.0) return {};
  const auto left = std::chrono::duration<double>(static_cast<double>(rules_.neural_end_percent - percent) / rate);
  std::string text = "about " + clock_text(std::chrono::duration_cast<clock::duration>(left)) + " left";
  return rules_.pipeline ? text + " in this step" : text;
}

void live_line::update() {
  std::string phase = morvic_progress_phase();
  const int percent = morvic_progress();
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
      std::fprintf(stderr, "%3d%% %s\n", shown, name.c_str());
    } else {
      std::fprintf(stderr, "%s\n", name.c_str());
    }
    std::fflush(stderr);
    return;
  }

  std::string text = shown >= 0 ? std::to_string(shown) + "% " : std::string();
  text += name + "  " + clock_text(elapsed());
  if (phase == neural_phase) {
    const std::string left = time_left(percent);
    if (!left.empty()) text += "  " + left;
  }
  if (text == shown_ && on_screen_) return;
  shown_ = text;
  // Carriage return, the text, then clear what a longer earlier text left.
  std::fprintf(stderr, "\r%s\033[K", text.c_str());
  std::fflush(stderr);
  on_screen_ = true;
}

void live_line::clear() {
  if (terminal_ && on_screen_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  on_screen_ = false;
}

}  // namespace host
