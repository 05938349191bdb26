// The full pipeline: every enabled stage in its fixed order, chained through temporary
// files in a directory private to the run, with progress phases, cancellation and cleanup.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/message.h"
#include "core/options.h"
#include "core/status.h"
#include "media/video_io.h"
#include "pipeline/operations.h"
#include "pipeline/option_limits.h"
#include "platform/platform.h"

namespace {

constexpr const char* invalid_arguments_message = "Invalid arguments to pipeline_run_full";
constexpr const char* cancelled_message = "Pipeline cancelled by user";
constexpr const char* temp_dir_message = "Failed to create pipeline temporary directory";

constexpr const char* stabilize_options_text = "{\"strength\":5}";
constexpr const char* audio_clean_options_text = "{}";
constexpr const char* reencode_encoder = "libx264";
constexpr const char* temp_name_format = "%sqj_zq_%d_%s_%d.mp4";
constexpr const char* working_dir = "./";

constexpr size_t path_capacity = 512;
constexpr int32_t temp_capacity = 8;
// Room a stage file name needs after its directory: "qj_zq_" pid "_" tag "_" index ".mp4".
constexpr size_t temp_name_room = 48;

enum stage_result : int32_t { stage_ok = 0, stage_failed = -1, stage_cancelled = 2 };

// What a stage reads besides its two paths: the run's options and, for a stage that resizes,
// the source picture and the stage's share of the run's progress.
struct stage_run {
  const pipeline_options& options;
  upscale_stage upscale;
};

// One stage's work from `input` to `output`. Runners write their message into `message`;
// the operations store their own.
using stage_work = int32_t (*)(const char* input, const char* output, const stage_run& run, char* message,
                               uint64_t message_size);

int32_t run_stabilize(const char* input, const char* output, const stage_run& run, char* message,
                      uint64_t message_size) {
  return dlopen_stabilize_run(input, output, stabilize_options_text, run.options.quality, message, message_size);
}

int32_t run_denoise(const char* input, const char* output, const stage_run& run, char*, uint64_t) {
  return op_denoise(input, output, &run.options);
}

int32_t run_upscale(const char* input, const char* output, const stage_run& run, char*, uint64_t) {
  return op_upscale_stage(input, output, &run.options, run.upscale);
}

int32_t run_interpolate(const char* input, const char* output, const stage_run& run, char* message,
                        uint64_t message_size) {
  return dlopen_interpolate_run(input, output, target_fps_of(run.options), run.options.quality, message,
                                message_size);
}

int32_t run_audio_clean(const char* input, const char* output, const stage_run& run, char* message,
                        uint64_t message_size) {
  return dlopen_audio_clean_run(input, output, audio_clean_options_text, run.options.quality, message,
                                message_size);
}

struct stage {
  uint8_t pipeline_options::*enabled;
  const char* phase;
  const char* tag;  // null: the stage is always the last one and never writes a stage file
  stage_work work;
  bool pipeline_stores_message;  // runners report through the buffer; operations store their own
  // Changes the picture's size: what it reads must be the source picture, never an earlier
  // stage's even-side pad, which it would enlarge with the picture.
  bool resizes;
};

constexpr stage stages[] = {
    {&pipeline_options::stabilize, "stabilize", "stab", run_stabilize, true, false},
    {&pipeline_options::denoise, "denoise", "denoise", run_denoise, false, false},
    {&pipeline_options::upscale, "upscale", "upscale", run_upscale, false, true},
    {&pipeline_options::interpolate, "interpolate", "interp", run_interpolate, true, false},
    {&pipeline_options::audio_clean, "audio_clean", nullptr, run_audio_clean, true, false},
};

// The stage files of one run and the private directory that holds them. Every ending
// removes both; the destructor covers an ending by exception.
class stage_files {
 public:
  explicit stage_files(int32_t process_id) : process_id_(process_id) {}
  ~stage_files() { remove_all(nullptr); }
  stage_files(const stage_files&) = delete;
  stage_files& operator=(const stage_files&) = delete;

  // The next stage file's name, or null when no private directory could be made.
  const char* next(const char* tag) {
    if (directory_.empty() && !make_directory()) return nullptr;
    return pipeline_temp_path(paths_, &count_, directory_.c_str(), process_id_, tag);
  }

  // Deletes every stage file named so far except `keep`, then the directory.
  void remove_all(const char* keep) {
    for (int32_t i = 0; i < count_; ++i) {
      if (keep != nullptr && std::strcmp(paths_[i], keep) == 0) continue;
      platform::remove_file(paths_[i]);
      video_io_probe_forget(paths_[i]);
    }
    count_ = 0;
    if (!directory_.empty()) {
      platform::remove_dir(directory_.c_str());
      directory_.clear();
    }
  }

 private:
  // A directory of the run's own, so that no other user can plant a link under a name
  // the run will overwrite, and runs at the same time never meet.
  bool make_directory() {
    std::string prefix = "qj_zq_" + std::to_string(process_id_) + "_";
    for (const std::string& parent : {platform::temp_dir(), std::string(working_dir)}) {
      std::string made = platform::make_private_dir(parent, prefix);
      if (made.empty()) continue;
      if (made.size() + temp_name_room < path_capacity) {
        directory_ = made;
        return true;
      }
      platform::remove_dir(made.c_str());
    }
    return false;
  }

  int32_t process_id_;
  std::string directory_;
  char paths_[temp_capacity][path_capacity] = {};
  int32_t count_ = 0;
};

// The pipeline's own percent as the stage with this index starts; the stages share 10 to 90.
int32_t stage_progress_at(int32_t index, int32_t stage_count) { return 10 + (index * 80) / stage_count; }

bool path_fits(const char* path) { return path != nullptr && path[0] != '\0' && std::strlen(path) < path_capacity; }

// What the last step would refuse, found before the first stage runs for minutes: null when
// the paths can be worked on, else the message to store.
const char* refused_paths(const char* input_path, const char* output_path) {
  if (std::strchr(input_path, '"') != nullptr || std::strchr(output_path, '"') != nullptr) {
    return filter_pass_invalid_message;
  }
  return output_path_refusal(input_path, output_path);
}

}  // namespace

const char* pipeline_temp_path(char (*temp_paths)[512], int32_t* temp_count, const char* directory,
                               int32_t process_id, const char* tag) {
  if (temp_paths == nullptr || temp_count == nullptr || directory == nullptr || tag == nullptr) return nullptr;
  if (*temp_count < 0 || *temp_count >= temp_capacity) return nullptr;
  char* entry = temp_paths[*temp_count];
  std::memset(entry, 0, path_capacity);
  int written = std::snprintf(entry, path_capacity, temp_name_format, directory, process_id, tag, *temp_count);
  // A cut name could name some other file: never hand one out.
  if (written < 0 || static_cast<size_t>(written) >= path_capacity) {
    std::memset(entry, 0, path_capacity);
    return nullptr;
  }
  ++*temp_count;
  return entry;
}

int32_t pipeline_run_full(const char* input_path, const char* output_path, const pipeline_options* options) {
  // Paths that do not fit the working buffers are refused rather than cut, so no stage
  // ever reads or writes a file by a cut name.
  if (!path_fits(input_path) || !path_fits(output_path)) {
    status_set_error(invalid_arguments_message);
    return stage_failed;
  }
  status_clear_cancel();
  // The source and each stage file are probed once: a stage's output check serves the next
  // stage's input.
  video_io_probe_run probes;

  pipeline_options run_options;
  if (options != nullptr) {
    run_options = *options;
  } else {
    options_set_defaults(&run_options);
  }

  status_set_error("");
  status_set_progress(5, "init");

  int32_t stage_count = 0;
  for (const stage& s : stages) stage_count += run_options.*s.enabled ? 1 : 0;

  // With every stage off and one path, nothing runs and nothing is written.
  const bool nothing_to_run = stage_count == 0 && std::strcmp(input_path, output_path) == 0;
  if (stage_count == 0) stage_count = 1;

  char current_path[path_capacity];
  text_copy(current_path, sizeof current_path, input_path);
  stage_files files(platform::process_id());
  int32_t stages_run = 0;
  char message[512];

  auto fail = [&]() {
    files.remove_all(nullptr);
    status_set_progress(0, "error");
    return stage_failed;
  };
  auto cancel = [&]() {
    files.remove_all(nullptr);
    status_set_progress(0, "cancelled");
    status_set_error(cancelled_message);
    return stage_cancelled;
  };

  if (!nothing_to_run) {
    if (const char* refusal = refused_paths(input_path, output_path)) {
      status_set_error(refusal);
      return fail();
    }
  }
  // A rate or picture size that a stage cannot produce ends the run before any stage starts.
  std::memset(message, 0, sizeof message);
  if (!pipeline_options_allowed(input_path, run_options, message, sizeof message)) {
    status_set_error(message);
    return fail();
  }

  // The source picture, read once a stage that resizes follows another stage.
  probe_info source{};
  bool source_probed = false;

  for (const stage& s : stages) {
    if (!(run_options.*s.enabled)) continue;
    if (status_cancel_requested()) return cancel();
    const int32_t stage_progress = stage_progress_at(stages_run, stage_count);
    status_set_progress(stage_progress, s.phase);
    stage_run run{run_options, upscale_stage{}};
    upscale_progress share(stage_progress, stage_progress_at(stages_run + 1, stage_count));
    run.upscale.progress = &share;
    if (s.resizes && stages_run > 0) {
      if (!source_probed) {
        char ignored[256];
        if (video_io_probe(input_path, &source, ignored, sizeof ignored) != 0) source = probe_info{};
        source_probed = true;
      }
      run.upscale.source_width = source.width;
      run.upscale.source_height = source.height;
    }
    ++stages_run;

    const char* stage_output = output_path;
    if (stages_run != stage_count) {
      stage_output = files.next(s.tag);
      if (stage_output == nullptr) {
        status_set_error(temp_dir_message);
        return fail();
      }
    }

    std::memset(message, 0, sizeof message);
    int32_t result = s.work(current_path, stage_output, run, message, sizeof message);
    if (result == stage_cancelled) return cancel();
    if (result != stage_ok) {
      if (s.pipeline_stores_message) status_set_error(message);
      return fail();
    }
    text_copy(current_path, sizeof current_path, stage_output);
  }

  if (std::strcmp(current_path, output_path) != 0) {
    status_set_progress(95, "encode");
    std::memset(message, 0, sizeof message);
    if (video_io_filter_pass(current_path, output_path, nullptr, nullptr, reencode_encoder, run_options.quality,
                             message, sizeof message) != 0) {
      status_set_error(message);
      return fail();
    }
  }

  files.remove_all(output_path);
  status_set_progress(100, "completed");
  return stage_ok;
}
