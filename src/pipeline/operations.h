// The restoration operations, their runners and the sibling engines.
#pragma once

#include <cstdint>

#include "core/options.h"
#include "media/probe_info.h"

// ---- Sibling engines and runners ------------------------------------------------------
int32_t engines_load(const char* first_candidate);
void engines_unload();

int32_t dlopen_stabilize_run(const char* input_path, const char* output_path, const char* options_text,
                             const char* quality, char* message, uint64_t message_size);
int32_t dlopen_interpolate_run(const char* input_path, const char* output_path, int32_t fps,
                               const char* quality, char* message, uint64_t message_size);
int32_t dlopen_audio_clean_run(const char* input_path, const char* output_path, const char* options_text,
                               const char* quality, char* message, uint64_t message_size);

// ---- Operations: 0 success, -1 failure (message stored as the last error) --------------
// An encoder writing over the file it reads would destroy it, and a failed step removes its
// output: an output that names the input's file (by its text, or as the same file under
// another name) is refused before anything runs.
inline constexpr char same_file_message[] = "Output path names the input file; choose another output path";
// An existing folder cannot take the output file, and ffmpeg finds that out only when it
// opens the output, after the work: it is refused before anything runs as well.
inline constexpr char output_folder_path_message[] = "Output path names a folder; choose a file name to write";
// So is an output whose folder is missing or cannot take a new file.
inline constexpr char output_folder_message[] = "Output folder does not exist or is not writable";
// The message for an output that names the input's file or an existing folder, or whose folder
// cannot take it; null when the output path can be written.
const char* output_path_refusal(const char* input_path, const char* output_path);
// True, with that message stored as the last error, when the output path is refused.
bool refuse_output_path(const char* input_path, const char* output_path);

int32_t op_stabilize(const char* input_path, const char* output_path, const pipeline_options* options);
int32_t op_interpolate(const char* input_path, const char* output_path, const pipeline_options* options);
int32_t op_audio_clean(const char* input_path, const char* output_path, const pipeline_options* options);
int32_t op_denoise(const char* input_path, const char* output_path, const pipeline_options* options);
// Also 2 when the host cancelled neural upscaling.
int32_t op_upscale(const char* input_path, const char* output_path, const pipeline_options* options);

// Where an upscale reports its progress. Alone it reports on its own scale: 10 when it starts,
// then after each neural frame up to 95. Inside a pipeline that scale is placed in the upscale
// stage's share of the run, [first, last], and never goes back, so a host's percent only rises.
class upscale_progress {
 public:
  upscale_progress() = default;
  upscale_progress(int32_t first, int32_t last) : shared_(true), first_(first), last_(last), reached_(first) {}
  // `percent` on the operation's own scale.
  void report(int32_t percent, const char* phase);

 private:
  bool shared_ = false;
  int32_t first_ = 0;
  int32_t last_ = 0;
  int32_t reached_ = 0;
};

// What the pipeline tells its upscale stage; the defaults are those of the single operation.
struct upscale_stage {
  // The picture of the pipeline's input, 0 when unknown. An earlier stage's encode pads a
  // picture with an odd side to even sides; a stage input of exactly that padded size is
  // cropped back to this picture before it is enlarged, so the pad is not enlarged with it.
  int32_t source_width = 0;
  int32_t source_height = 0;
  upscale_progress* progress = nullptr;  // null: the operation's own scale
};
int32_t op_upscale_stage(const char* input_path, const char* output_path, const pipeline_options* options,
                         const upscale_stage& stage);

// True when a width x height stage input is the stage's source picture padded to even sides:
// the upscale then enlarges the source picture alone.
bool upscale_crops_pad(int32_t width, int32_t height, const upscale_stage& stage);

// 0 done, 2 cancelled, -1 failed (message stored, or left in `error` for op_upscale).
int32_t op_upscale_neural(const char* input_path, const char* output_path, const pipeline_options* options,
                          int32_t factor, char* error, uint64_t error_size, const upscale_stage& stage = {});
// The calling thread's last upscale mode: "esrgan", "lanczos", or "none".
const char* upscale_mode_name();
// Records the mode the calling thread's upscale is taking ("" clears it).
void upscale_mode_record(const char* mode);

// ---- Full pipeline --------------------------------------------------------------------
int32_t pipeline_run_full(const char* input_path, const char* output_path, const pipeline_options* options);
// Names the next stage file of a run, "<directory>qj_zq_<pid>_<tag>_<index>.mp4", in entry
// *temp_count of the table and raises the count; null when the table is full or the name
// would not fit (a name is never cut).
const char* pipeline_temp_path(char (*temp_paths)[512], int32_t* temp_count, const char* directory,
                               int32_t process_id, const char* tag);

// ---- Recommendation -------------------------------------------------------------------
// Recommended options as compact JSON on the C heap (release with free), or null.
char* auto_detect_to_json(const probe_info* info);
