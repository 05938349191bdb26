// Streaming RGB24 frames: a decoder that hands out one frame per call, and an encoder that
// takes one frame per call and can throw its partial output away.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "core/message.h"
#include "media/media_internal.h"
#include "media/tools.h"
#include "media/video_io.h"
#include "platform/platform.h"

namespace {

constexpr char reader_invalid_message[] = "Invalid arguments to video_io_reader_open";
constexpr char probe_failed_message[] = "Failed to probe input video dimensions";
constexpr char decoder_launch_message[] = "Failed to launch ffmpeg frame decoder";
constexpr char reader_memory_message[] = "Out of memory allocating frame reader";
constexpr char next_invalid_message[] = "Invalid arguments to video_io_reader_next";
constexpr char truncated_message[] = "Truncated frame from ffmpeg decoder pipe";
constexpr char decoder_failed_message[] = "FFmpeg frame decoder finished with error code";
constexpr char writer_invalid_message[] = "Invalid arguments to video_io_writer_open";
constexpr char writer_memory_message[] = "Out of memory allocating frame writer";
constexpr char frame_invalid_message[] = "Invalid arguments to video_io_writer_frame";
constexpr char frame_write_message[] = "Failed writing frame to ffmpeg encoder pipe";
constexpr char close_invalid_message[] = "Invalid writer in video_io_writer_close";

}  // namespace

// Callers free the reader with video_io_reader_close. The probe may be answered from the run's
// memo; a record with no width or height (sound alone, or a file ffprobe could not read) cannot
// give RGB frames.
int32_t video_io_reader_open(const char* input_path, int32_t* out_width, int32_t* out_height,
                             double* out_fps, int32_t* out_frame_count, video_io_reader** out_reader,
                             char* error, uint64_t error_size) {
  if (!media::path_fits_quotes(input_path) || out_reader == nullptr) {
    message_write(error, error_size, reader_invalid_message);
    return -1;
  }
  probe_info info;
  // This message replaces whatever the probe wrote, so a caller sees one reason for any failure
  // here.
  if (video_io_probe(input_path, &info, error, error_size) != 0 || info.width <= 0 || info.height <= 0) {
    message_write(error, error_size, probe_failed_message);
    return -1;
  }
  // A clip whose rate is not known is refused rather than decoded at the record's default of 24.
  if (!media::frame_rate_known(info)) {
    message_write(error, error_size, media::rate_unknown_message);
    return -1;
  }
  // Decoding at the sampling rate rather than the average rate repeats frames of a variable-rate
  // clip instead of dropping any. For example, a clip averaging 27 with a base rate of 30 is
  // decoded at 30.
  const double fps = info.sampling_fps;
  FILE* decoder = media::decoder_start(input_path, 0, info.width, info.height, fps, &info.picture);
  if (decoder == nullptr) {
    message_write(error, error_size, decoder_launch_message);
    return -1;
  }
  auto* reader = new (std::nothrow) video_io_reader{};
  if (reader == nullptr) {
    tool_pclose(decoder);
    message_write(error, error_size, reader_memory_message);
    return -1;
  }
  reader->pipe = decoder;
  reader->width = info.width;
  reader->height = info.height;
  reader->fps = fps;
  // The product is taken in 64 bits, three bytes per RGB24 pixel: 1920 x 1080 gives 6220800 bytes
  // per frame.
  reader->frame_bytes = static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.height) * 3u;
  reader->frames_read = 0;
  reader->picture = info.picture;

  if (out_width != nullptr) *out_width = reader->width;
  if (out_height != nullptr) *out_height = reader->height;
  if (out_fps != nullptr) *out_fps = reader->fps;
  if (out_frame_count != nullptr) {
    // Sampled above its average rate, a variable-rate clip gives more frames than it stores.
    int32_t count = info.frame_count;
    // Only a rate above the average can raise the count, and it is never lowered. For example, 10
    // s sampled at 30 with nb_frames 270 gives ceil(300 - 0.5) = 300. Subtracting 0.5 before ceil
    // rounds halves down: 301.5 becomes 301.
    if (fps > info.fps && info.duration > 0.0) {
      const double sampled = std::ceil(info.duration * fps - 0.5);
      if (sampled > count && sampled < static_cast<double>(INT32_MAX)) count = static_cast<int32_t>(sampled);
    }
    *out_frame_count = count;
  }
  *out_reader = reader;
  return 0;
}

// Returns 1 with a frame, 0 at a whole clip's end and -1 on failure. Once the stream has ended,
// the ended and decoder_failed flags keep later calls giving the same end.
int32_t video_io_reader_next(video_io_reader* reader, uint8_t* frame, char* error, uint64_t error_size) {
  // A reader with no pipe is valid only once it has ended.
  if (reader == nullptr || (reader->pipe == nullptr && !reader->ended) || frame == nullptr) {
    message_write(error, error_size, next_invalid_message);
    return -1;
  }
  size_t got = 0;
  if (!reader->ended) {
    // A count short of a full frame, zero included, means the pipe has reached its end or failed.
    got = std::fread(frame, 1, reader->frame_bytes, reader->pipe);
    if (got == reader->frame_bytes) {
      ++reader->frames_read;
      return 1;
    }
    // The stream has ended: only the decoder's exit tells a whole clip from one cut short.
    reader->ended = true;
    // The decoder's exit status is kept so later calls can still report it after the pipe is gone.
    reader->decoder_failed = tool_pclose(reader->pipe) != 0;
    reader->pipe = nullptr;
  }
  // Only the call that met the end sees leftover bytes; later calls read nothing and report just
  // the decoder's exit.
  if (got != 0) {
    message_write(error, error_size, truncated_message);
    return -1;
  }
  if (reader->decoder_failed) {
    message_write(error, error_size, decoder_failed_message);
    return -1;
  }
  return 0;
}

void video_io_reader_close(video_io_reader* reader) {
  if (reader == nullptr) return;
  // The decoder's exit status is not looked at here, so a caller that stops early gets no error.
  if (reader->pipe != nullptr) tool_pclose(reader->pipe);
  delete reader;
}

int32_t video_io_count_frames(const char* input_path, int32_t limit) {
  if (!media::path_fits_quotes(input_path) || limit <= 0) return 0;
  // A file without the clip's video (sound alone, or sound with its cover picture) has no
  // frames to count, whatever still picture ffmpeg would decode from it.
  probe_info info{};
  char ignored[256];
  // The probe's message is not needed; every failure here counts as zero frames.
  if (video_io_probe(input_path, &info, ignored, sizeof ignored) != 0 || info.has_video == 0 || info.width <= 0 ||
      info.height <= 0) {
    return 0;
  }
  FILE* decoder = tool_popen_output(media::counting_command(input_path, limit).c_str(), media::ffmpeg_log_path());
  if (decoder == nullptr) return 0;
  char frame[media::counting_frame_bytes];
  int32_t count = 0;
  while (count < limit && std::fread(frame, 1, sizeof frame, decoder) == sizeof frame) ++count;
  tool_pclose(decoder);
  return count;
}

int32_t video_io_writer_open(const char* output_path, const char* audio_source_path, int32_t width,
                             int32_t height, double fps, const char* codec, const char* quality,
                             video_io_writer** out_writer, char* error, uint64_t error_size,
                             const picture_description* picture) {
  if (!media::encoder_paths_fit(output_path, audio_source_path) || width <= 0 || height <= 0 ||
      out_writer == nullptr) {
    message_write(error, error_size, writer_invalid_message);
    return -1;
  }
  const double rate = media::encoder_rate(fps);
  // The destination's stamp from before the encoder starts is kept for encoder_finish and
  // output_discard, together with both paths.
  const platform::file_stamp before = platform::file_stamp_of(output_path);
  FILE* encoder = media::encoder_start(output_path, audio_source_path, width, height, rate, codec, quality, picture);
  if (encoder == nullptr) {
    message_write(error, error_size, media::encoder_launch_message);
    return -1;
  }
  auto* writer = new (std::nothrow) video_io_writer{};
  if (writer == nullptr) {
    tool_pclose(encoder);
    message_write(error, error_size, writer_memory_message);
    return -1;
  }
  writer->pipe = encoder;
  writer->width = width;
  writer->height = height;
  // The writer records the rate from encoder_rate, not the caller's `fps`.
  writer->fps = rate;
  writer->frame_bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3u;
  writer->destination_before = before;
  // The string copies can throw while the encoder is already running, so it is closed and the
  // writer freed before failing.
  try {
    writer->destination_path = output_path;
    if (audio_source_path != nullptr) writer->source_path = audio_source_path;
  } catch (const std::bad_alloc&) {
    tool_pclose(encoder);
    delete writer;
    message_write(error, error_size, writer_memory_message);
    return -1;
  }
  writer->frames_written = 0;
  *out_writer = writer;
  return 0;
}

int32_t video_io_writer_frame(video_io_writer* writer, const uint8_t* frame, char* error, uint64_t error_size) {
  if (writer == nullptr || writer->pipe == nullptr || frame == nullptr) {
    message_write(error, error_size, frame_invalid_message);
    return -1;
  }
  // `frame` must hold width x height x 3 bytes; a short write fails the call but leaves the writer
  // open for close or abort.
  if (std::fwrite(frame, 1, writer->frame_bytes, writer->pipe) < writer->frame_bytes) {
    message_write(error, error_size, frame_write_message);
    return -1;
  }
  ++writer->frames_written;
  return 0;
}

// The writer is freed whatever the outcome, so the caller must not use it after this call.
int32_t video_io_writer_close(video_io_writer* writer, char* error, uint64_t error_size) {
  if (writer == nullptr) {
    message_write(error, error_size, close_invalid_message);
    return -1;
  }
  const char* failure = nullptr;
  if (writer->pipe != nullptr) {
    failure = media::encoder_finish(writer->pipe, writer->destination_path.c_str(), writer->destination_before,
                                    writer->source_path.c_str());
    writer->pipe = nullptr;
  }
  // The memo's entry for the destination is dropped even when finishing failed, so the next probe
  // of that file in this run runs ffprobe again.
  video_io_probe_forget(writer->destination_path.c_str());
  delete writer;
  if (failure != nullptr) {
    message_write(error, error_size, failure);
    return -1;
  }
  return 0;
}

void video_io_writer_abort(video_io_writer* writer) {
  if (writer == nullptr) return;
  if (writer->pipe != nullptr) {
    // The encoder is closed before its output is discarded.
    tool_pclose(writer->pipe);
    writer->pipe = nullptr;
  }
  // The encoder has ended, so the file is no longer held open by it.
  media::output_discard(writer->destination_path.c_str(), writer->destination_before, writer->source_path.c_str());
  delete writer;
}
