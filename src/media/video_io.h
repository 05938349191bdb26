// The media tool bridge seen from the pipeline: probe, encoder settings, whole-clip and
// streaming RGB24 frames, and single ffmpeg filter passes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "media/probe_info.h"
#include "platform/platform.h"

// ---- Probe -------------------------------------------------------------------------
int32_t video_io_probe(const char* path, probe_info* info, char* error, uint64_t error_size);
// Compact probe JSON on the C heap (release with free), or null.
char* probe_to_json(const probe_info* info);

// While a run (an operation or a pipeline) holds one of these on its thread, a repeat probe
// of a file that is still as it was probed (same identity, size and modification time) is
// answered from memory: a run asks about its source and each stage file several times, and
// every ffprobe is a process start. Runs nest, and the memo is dropped when the
// outermost ends; it belongs to its thread, so runs at the same time never share what they
// know. Outside a run every probe runs ffprobe.
class video_io_probe_run {
 public:
  video_io_probe_run();
  ~video_io_probe_run();
  video_io_probe_run(const video_io_probe_run&) = delete;
  video_io_probe_run& operator=(const video_io_probe_run&) = delete;
};
// Whatever writes or removes a file during a run forgets its probe, so the next probe reads
// the file anew even when its stamp cannot show the change (a rewrite of the same size within
// the file system's clock tick).
void video_io_probe_forget(const char* path);

// ---- Encoder settings and whole-clip frames ------------------------------------------
// "-b:v <bits>" for the quality name and picture; the text belongs to the caller.
std::string encoder_bitrate_args(const char* quality, int32_t width, int32_t height, double fps);
// "libkvazaar" for "h265", "libopenh264" otherwise.
const char* encoder_name(const char* codec);

// The frames come at the probe's sampling rate (`out_fps`), which holds every frame of a
// variable-rate clip; `out_picture`, when given, learns how the picture is meant to be shown.
int32_t video_io_read_rgb_frames(const char* input_path, int32_t max_frames, int32_t* out_width,
                                 int32_t* out_height, double* out_fps, int32_t* out_count,
                                 uint8_t*** out_frames, char* error, uint64_t error_size,
                                 picture_description* out_picture = nullptr);
void video_io_free_frames(uint8_t** frames, int32_t count);
int32_t video_io_write_rgb_frames(const char* output_path, const char* audio_source_path,
                                  uint8_t* const* frames, int32_t count, int32_t width, int32_t height,
                                  double fps, const char* codec, const char* quality, char* error,
                                  uint64_t error_size, const picture_description* picture = nullptr);

// ---- Streaming reader and writer -----------------------------------------------------
struct video_io_reader {
  FILE* pipe;
  int32_t width;
  int32_t height;
  double fps;
  uint64_t frame_bytes;
  int32_t frames_read;
  bool ended;           // the stream has ended and the decoder has been waited for
  bool decoder_failed;  // ... and it exited with an error
  picture_description picture;  // how the source's picture is meant to be shown
};

struct video_io_writer {
  FILE* pipe;
  int32_t width;
  int32_t height;
  double fps;
  uint64_t frame_bytes;
  std::string destination_path;  // kept whole, so an abort never deletes by a cut path
  int32_t frames_written;
  std::string source_path;                // the audio source, never deleted as the output
  platform::file_stamp destination_before;  // what stood at the output path before the encoder
};

int32_t video_io_reader_open(const char* input_path, int32_t* out_width, int32_t* out_height,
                             double* out_fps, int32_t* out_frame_count, video_io_reader** out_reader,
                             char* error, uint64_t error_size);
// 1 a whole frame, 0 end of stream, -1 failure.
int32_t video_io_reader_next(video_io_reader* reader, uint8_t* frame, char* error, uint64_t error_size);
void video_io_reader_close(video_io_reader* reader);
// The frames the clip stores, as a filter pass meets them, counted up to `limit` by decoding
// (a container's own count may be missing or wrong, and a clip of uneven frame times stores
// fewer than a constant rate would sample); 0 when none can be read.
int32_t video_io_count_frames(const char* input_path, int32_t limit);

int32_t video_io_writer_open(const char* output_path, const char* audio_source_path, int32_t width,
                             int32_t height, double fps, const char* codec, const char* quality,
                             video_io_writer** out_writer, char* error, uint64_t error_size,
                             const picture_description* picture = nullptr);
int32_t video_io_writer_frame(video_io_writer* writer, const uint8_t* frame, char* error,
                              uint64_t error_size);
int32_t video_io_writer_close(video_io_writer* writer, char* error, uint64_t error_size);
void video_io_writer_abort(video_io_writer* writer);

// ---- Odd picture sides ----------------------------------------------------------------
// yuv420p holds only even sides: every video encode of a picture with an odd side appends
// this filter, so the picture gets one black column or row rather than losing one. The pad
// works in 4:4:4 because in 4:2:0 it would drop the odd column itself.
inline constexpr char video_io_even_picture_filter[] = "format=yuv444p,pad=ceil(iw/2)*2:ceil(ih/2)*2";
inline bool video_io_odd_picture(int32_t width, int32_t height) { return (width % 2) != 0 || (height % 2) != 0; }

// ---- Filter pass ---------------------------------------------------------------------
// The message of a pass refused on its paths; also what the pipeline gives for such paths
// before any stage runs.
inline constexpr char filter_pass_invalid_message[] = "Invalid arguments to video_io_filter_pass";
// How a pass's video chain changes the picture's size: each side of the picture it starts
// from times `factor`; that picture is the input's whole picture unless `from_width` and
// `from_height` name another (a chain that crops first).
struct video_io_resize {
  int32_t factor = 1;
  int32_t from_width = 0;
  int32_t from_height = 0;
};
// The even-side pad follows the caller's chain when the input has an odd side; a chain that
// itself makes an odd side from even ones ends with the pad of its own. An untagged picture
// whose output size players take for the other side of their SD/HD guess is converted to the
// matrix that size is shown with, and tagged with it, so it looks as the input does.
int32_t video_io_filter_pass(const char* input_path, const char* output_path, const char* video_filter,
                             const char* audio_filter, const char* encoder, const char* quality,
                             char* error, uint64_t error_size, const video_io_resize& resize = {});
