// Neural upscaling of a clip: frames streamed from a decoder, enlarged one at a time by the
// neural bridge, smoothed with their enlarged neighbours and streamed into an encoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/status.h"
#include "media/video_io.h"
#include "neural/neural.h"
#include "pipeline/operations.h"
#include "pipeline/temporal_blend.h"

namespace {

constexpr const char* mode_esrgan = "esrgan";
constexpr const char* esrgan_phase = "upscale-esrgan";
constexpr int32_t start_progress = 10;
constexpr double frame_progress_span = 85.0;
constexpr int32_t unknown_length_progress = 50;
constexpr int32_t window_frames = 3;
constexpr int32_t window_centre = 1;
constexpr float smoothing_strength = 0.25f;

constexpr const char* no_decode_buffer_message = "Out of memory allocating upscale frame buffer";
constexpr const char* no_frames_message = "No frames could be decoded from the input";
constexpr const char* no_blend_buffer_message = "Out of memory allocating upscale output buffer";
constexpr const char* inconsistent_frame_message = "Upscaler returned inconsistent frame dimensions";

// Everything one run holds; released on every way out. A writer still held here was not
// closed, so its partial output is aborted (deleted) with it.
struct neural_run {
  video_io_reader* reader = nullptr;
  video_io_writer* writer = nullptr;
  uint8_t* decoded = nullptr;
  uint8_t* blended = nullptr;
  uint8_t* previous = nullptr;
  uint8_t* current = nullptr;
  uint8_t* next = nullptr;

  neural_run() = default;
  neural_run(const neural_run&) = delete;
  neural_run& operator=(const neural_run&) = delete;
  ~neural_run() {
    std::free(previous);
    std::free(current);
    std::free(next);
    std::free(blended);
    std::free(decoded);
    video_io_reader_close(reader);
    video_io_writer_abort(writer);
  }
};

// Enlarges one decoded frame; on failure stores the bridge's own message and gives null.
uint8_t* enlarge(const uint8_t* frame, int32_t width, int32_t height, int32_t factor, int32_t* out_width,
                 int32_t* out_height) {
  uint8_t* enlarged = nullptr;
  if (qj_zq_sd_upscale_frame(frame, width, height, factor, &enlarged, out_width, out_height) != 0 ||
      enlarged == nullptr) {
    status_set_error(neural_last_error().c_str());
    return nullptr;
  }
  return enlarged;
}

// Keeps the top-left width x height of a frame `full_width` pixels wide, in place.
void crop_frame(uint8_t* frame, int32_t full_width, int32_t width, int32_t height) {
  const size_t row_bytes = static_cast<size_t>(width) * 3u;
  for (int32_t row = 1; row < height; ++row) {
    std::memmove(frame + static_cast<size_t>(row) * row_bytes,
                 frame + static_cast<size_t>(row) * static_cast<size_t>(full_width) * 3u, row_bytes);
  }
}

int32_t progress_after(int32_t written, int32_t frame_count) {
  if (frame_count <= 0) return unknown_length_progress;
  return static_cast<int32_t>(static_cast<double>(written) * frame_progress_span / frame_count) + start_progress;
}

}  // namespace

int32_t op_upscale_neural(const char* input_path, const char* output_path, const pipeline_options* options,
                          int32_t factor, char* error, uint64_t error_size, const upscale_stage& stage) {
  upscale_progress own_scale;
  upscale_progress& progress = stage.progress != nullptr ? *stage.progress : own_scale;
  upscale_mode_record(mode_esrgan);
  progress.report(start_progress, esrgan_phase);

  neural_run run;
  int32_t width = 0;
  int32_t height = 0;
  double fps = 24.0;
  int32_t frame_count = 0;
  if (video_io_reader_open(input_path, &width, &height, &fps, &frame_count, &run.reader, error, error_size) != 0) {
    return -1;
  }

  run.decoded = static_cast<uint8_t*>(std::malloc(run.reader->frame_bytes));
  if (run.decoded == nullptr) {
    status_set_error(no_decode_buffer_message);
    return -1;
  }
  // The frames decode at the input's size; the picture enlarged may be the source inside an
  // earlier stage's pad.
  const int32_t decoded_width = width;
  const bool crop = upscale_crops_pad(width, height, stage);
  if (crop) {
    width = stage.source_width;
    height = stage.source_height;
  }
  auto next_frame = [&]() -> int32_t {
    const int32_t read = video_io_reader_next(run.reader, run.decoded, error, error_size);
    if (read > 0 && crop) crop_frame(run.decoded, decoded_width, width, height);
    return read;
  };

  const int32_t first_read = next_frame();
  if (first_read < 0) return -1;
  if (first_read == 0) {
    status_set_error(no_frames_message);
    return -1;
  }

  int32_t out_width = 0;
  int32_t out_height = 0;
  run.current = enlarge(run.decoded, width, height, factor, &out_width, &out_height);
  if (run.current == nullptr) return -1;

  const uint64_t out_bytes = static_cast<uint64_t>(out_width) * static_cast<uint64_t>(out_height) * 3u;
  run.blended = static_cast<uint8_t*>(std::malloc(out_bytes));
  if (run.blended == nullptr) {
    status_set_error(no_blend_buffer_message);
    return -1;
  }

  if (video_io_writer_open(output_path, input_path, out_width, out_height, run.reader->fps, options->codec,
                           options->quality, &run.writer, error, error_size, &run.reader->picture) != 0) {
    return -1;
  }

  int32_t written = 0;
  while (run.current != nullptr) {
    // The flag is read between frames only: a frame being enlarged runs to its end.
    if (status_cancel_requested() != 0) return 2;

    const int32_t read = next_frame();
    if (read < 0) return -1;
    if (read > 0) {
      int32_t next_width = 0;
      int32_t next_height = 0;
      run.next = enlarge(run.decoded, width, height, factor, &next_width, &next_height);
      if (run.next == nullptr) return -1;
      if (next_width != out_width || next_height != out_height) {
        status_set_error(inconsistent_frame_message);
        return -1;
      }
    }

    // At either end of the clip the current frame stands in for the missing neighbour.
    const uint8_t* window[window_frames] = {run.previous != nullptr ? run.previous : run.current, run.current,
                                            run.next != nullptr ? run.next : run.current};
    temporal_blend(window, window_frames, window_centre, run.blended, smoothing_strength, out_width, out_height);

    if (video_io_writer_frame(run.writer, run.blended, error, error_size) != 0) return -1;
    ++written;
    progress.report(progress_after(written, frame_count), esrgan_phase);

    std::free(run.previous);
    run.previous = run.current;
    run.current = run.next;
    run.next = nullptr;
  }

  video_io_writer* writer = run.writer;
  run.writer = nullptr;  // closed below either way; a failed close leaves the file to the caller
  return video_io_writer_close(writer, error, error_size) == 0 ? 0 : -1;
}
