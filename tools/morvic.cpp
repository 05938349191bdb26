// The example host: runs one operation, a background job or an inspection from the command
// line, with a live progress line, Ctrl-C as cancel, and exit codes 0, 1 and 2.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "host_platform.h"
#include "morvic.h"

namespace {

constexpr const char* usage_text =
    "usage: morvic process|stabilize|denoise|upscale|interpolate|audio-clean IN OUT "
    "[--options JSON] [--background]\n"
    "       morvic probe|auto-detect FILE\n"
    "       morvic version\n";
constexpr auto poll_interval = std::chrono::milliseconds(100);

using operation = int (*)(const char*, const char*, const char*);

struct command {
  const char* name;
  operation run;
};

constexpr command operations[] = {
    {"process", morvic_process},         {"stabilize", morvic_stabilize},
    {"denoise", morvic_denoise},         {"upscale", morvic_upscale},
    {"interpolate", morvic_interpolate}, {"audio-clean", morvic_audio_clean},
};

// One live line on standard error: rewritten in place on a terminal, one line per change
// otherwise.
class progress_line {
 public:
  progress_line() : terminal_(host::error_is_terminal()) {}

  void show() {
    int percent = morvic_progress();
    std::string phase = morvic_progress_phase();
    // Nothing has started yet while the phase is still the idle one.
    if ((percent == percent_ && phase == phase_) || phase == "idle") return;
    percent_ = percent;
    phase_ = phase;
    std::fprintf(stderr, terminal_ ? "\r%3d%% %-16s" : "%3d%% %s\n", percent, phase.c_str());
    std::fflush(stderr);
    shown_ = true;
  }

  void finish() {
    show();
    if (terminal_ && shown_) std::fputc('\n', stderr);
  }

 private:
  bool terminal_;
  bool shown_ = false;
  int percent_ = -1;
  std::string phase_;
};

// Turns Ctrl-C into one morvic_cancel.
void forward_interrupt(bool& cancel_sent) {
  if (host::interrupt_requested() && !cancel_sent) {
    morvic_cancel();
    cancel_sent = true;
  }
}

int exit_code(int result) {
  if (result == 0) return 0;
  if (result == 2) return 2;
  return 1;
}

int report(int result) {
  if (result != 0) std::fprintf(stderr, "morvic: %s\n", morvic_last_error());
  return exit_code(result);
}

int run_operation(operation op, const char* input, const char* output, const char* options) {
  std::atomic<bool> done{false};
  int result = -1;
  std::thread worker([&] {
    result = op(input, output, options);
    done.store(true);
  });
  progress_line line;
  bool cancel_sent = false;
  while (!done.load()) {
    forward_interrupt(cancel_sent);
    line.show();
    std::this_thread::sleep_for(poll_interval);
  }
  worker.join();
  line.finish();
  return report(result);
}

int run_background(const char* input, const char* output, const char* options) {
  int job = morvic_process_start(input, output, options);
  if (job < 0) {
    std::fprintf(stderr, "morvic: the job could not be started\n");
    return 1;
  }
  progress_line line;
  bool cancel_sent = false;
  int status = 0;
  while ((status = morvic_status(job)) == 0) {
    forward_interrupt(cancel_sent);
    line.show();
    std::this_thread::sleep_for(poll_interval);
  }
  line.finish();
  std::printf("%s\n", morvic_result(job));
  morvic_free(job);
  int result = status == 1 ? 0 : status == 2 ? 2 : -1;
  return report(result);
}

int run_inspection(const char* (*inspect)(const char*), const char* path) {
  const char* text = inspect(path);
  std::printf("%s\n", text);
  return std::strncmp(text, "{\"ok\":true", 10) == 0 ? 0 : 1;
}

int usage() {
  std::fputs(usage_text, stderr);
  return 1;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string name = argv[1];
  if (name == "version") {
    if (argc != 2) return usage();
    std::printf("%s\n", morvic_version());
    return 0;
  }
  if (name == "probe" || name == "auto-detect") {
    if (argc != 3) return usage();
    return run_inspection(name == "probe" ? morvic_probe : morvic_auto_detect, argv[2]);
  }

  const command* chosen = nullptr;
  for (const command& c : operations) {
    if (name == c.name) chosen = &c;
  }
  if (chosen == nullptr || argc < 4) return usage();
  const char* input = argv[2];
  const char* output = argv[3];
  const char* options = nullptr;
  bool background = false;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--options") == 0 && i + 1 < argc) {
      options = argv[++i];
    } else if (std::strcmp(argv[i], "--background") == 0 && chosen->run == morvic_process) {
      background = true;
    } else {
      return usage();
    }
  }

  host::watch_interrupts();
  // The options also reach the start, which takes the model paths from them.
  morvic_init(options);
  int code = background ? run_background(input, output, options) : run_operation(chosen->run, input, output, options);
  morvic_cleanup();
  return code;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
