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
// True, with the message stored as the last error, when the output names the input's file.
bool refuse_same_file(const char* input_path, const char* output_path);

int32_t op_stabilize(const char* input_path, const char* output_path, const pipeline_options* options);
int32_t op_interpolate(const char* input_path, const char* output_path, const pipeline_options* options);
int32_t op_audio_clean(const char* input_path, const char* output_path, const pipeline_options* options);
int32_t op_denoise(const char* input_path, const char* output_path, const pipeline_options* options);
// Also 2 when the host cancelled neural upscaling.
int32_t op_upscale(const char* input_path, const char* output_path, const pipeline_options* options);
// 0 done, 2 cancelled, -1 failed (message stored, or left in `error` for op_upscale).
int32_t op_upscale_neural(const char* input_path, const char* output_path, const pipeline_options* options,
                          int32_t factor, char* error, uint64_t error_size);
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
