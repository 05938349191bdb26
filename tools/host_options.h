// What the host knows of the library's options: every key with its type, default and
// working range (for the help text), and a check of an options text before a run.
#pragma once

#include <string>
#include <vector>

namespace host {

// The options that shape what the host shows, read by the library's rules: a switch is on
// only for JSON true, and "esrgan" decides over "use_esrgan".
struct run_options {
  bool stabilize = true;
  bool denoise = true;
  bool upscale = true;
  bool interpolate = false;
  bool audio_clean = true;
  bool use_esrgan = false;
  std::string esrgan_path;  // empty: the library looks beside itself

  // Stages that a full pipeline runs (at least 1, as the pipeline counts them).
  int stage_count() const;
  // The pipeline's percent when its upscale stage ends (the next stage's start).
  int upscale_stage_end_percent() const;
};

// Reads an options text (empty: the defaults). A text that is not a JSON object fails with
// the reason in `error`; keys the library does not read, and values it would not take as
// meant, each add a warning.
bool read_options(const std::string& text, run_options* options, std::vector<std::string>* warnings,
                  std::string* error);

// The short usage, and the whole help with every option.
const char* usage_text();
std::string help_text();

}  // namespace host
