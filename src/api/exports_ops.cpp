// The six operation exports and the two inspection exports (probe, recommendation).
#include "morvic.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "api/unload.h"
#include "core/json.h"
#include "core/options.h"
#include "media/probe_info.h"
#include "media/video_io.h"
#include "pipeline/operations.h"
#include "platform/platform.h"

namespace {

constexpr const char* probe_out_of_memory = "{\"ok\":false,\"error\":\"out of memory building probe JSON\"}";
constexpr const char* auto_detect_out_of_memory =
    "{\"ok\":false,\"error\":\"out of memory building auto-detect JSON\"}";
// Caps the copy of a builder's text: a 70000-byte text keeps only its first 65535 bytes.
constexpr size_t result_text_limit = 65535;

using operation = int32_t (*)(const char* input_path, const char* output_path, const pipeline_options* options);
using json_builder = char* (*)(const probe_info* info);

// All six operation exports come through here, so each parses its own options and runs on the
// calling thread. The operation's 0, -1 or 2 is passed through unchanged.
int run_operation(operation op, const char* input_path, const char* output_path, const char* options_json) {
  try {
    // Held until the call returns, so the operation counts as running work for its whole length.
    work_in_progress running;
    // Scopes one probe run: within this call each file is probed once while it stays unchanged.
    video_io_probe_run probes;
    // The result of the load does not matter: a text that cannot be read leaves the defaults.
    pipeline_options options;
    // options_load fills the defaults before parsing, so NULL, empty or invalid JSON still yields
    // usable options.
    options_load(options_json, &options);
    return op(input_path, output_path, &options);
  } catch (...) {
    // Any exception becomes the failure code rather than escaping through the C interface.
    return -1;
  }
}

// Held for a whole inspection, ffprobe included, so inspections run one at a time.
constinit platform::static_lock inspect_lock;

// Each thread's answers, valid until that thread's next call of the same export.
thread_local std::string probe_result_text;
thread_local std::string auto_detect_result_text;

// Both inspections share this path. The answer is copied into the caller's thread-local string, so
// its pointer stays valid until that thread's next call of the same export.
const char* inspect(const char* path, json_builder build, const char* out_of_memory, std::string& result) {
  try {
    work_in_progress running;
    std::lock_guard lock(inspect_lock);
    char error[512] = {};
    probe_info info{};
    if (video_io_probe(path, &info, error, sizeof error) != 0) {
      json::object_writer writer;
      writer.add_bool("ok", false);
      writer.add_string("error", error);
      // If even the error JSON cannot be written, the constant out-of-memory text stands in.
      if (!writer.write(result)) result = out_of_memory;
      return result.c_str();
    }
    // The builder returns C-heap text or null. It is copied into `result` and then freed, so the
    // host never owns it.
    char* text = build(&info);
    if (text == nullptr) {
      result = out_of_memory;
      return result.c_str();
    }
    result.assign(text, strnlen(text, result_text_limit));
    std::free(text);
    return result.c_str();
  } catch (...) {
    // A string literal stays valid however long the host keeps it, unlike `result`, which may be
    // in an unknown state here.
    return out_of_memory;
  }
}

}  // namespace

extern "C" {

MORVIC_API int morvic_process(const char* input_path, const char* output_path, const char* options_json) {
  return run_operation(pipeline_run_full, input_path, output_path, options_json);
}

MORVIC_API int morvic_stabilize(const char* input_path, const char* output_path, const char* options_json) {
  return run_operation(op_stabilize, input_path, output_path, options_json);
}

MORVIC_API int morvic_denoise(const char* input_path, const char* output_path, const char* options_json) {
  return run_operation(op_denoise, input_path, output_path, options_json);
}

MORVIC_API int morvic_upscale(const char* input_path, const char* output_path, const char* options_json) {
  return run_operation(op_upscale, input_path, output_path, options_json);
}

MORVIC_API int morvic_interpolate(const char* input_path, const char* output_path, const char* options_json) {
  return run_operation(op_interpolate, input_path, output_path, options_json);
}

MORVIC_API int morvic_audio_clean(const char* input_path, const char* output_path, const char* options_json) {
  return run_operation(op_audio_clean, input_path, output_path, options_json);
}

// Each inspection export passes its own thread-local string, so a probe and an auto-detect on one
// thread do not overwrite each other's answer.
MORVIC_API const char* morvic_probe(const char* path) {
  return inspect(path, probe_to_json, probe_out_of_memory, probe_result_text);
}

MORVIC_API const char* morvic_auto_detect(const char* path) {
  return inspect(path, auto_detect_to_json, auto_detect_out_of_memory, auto_detect_result_text);
}

}
