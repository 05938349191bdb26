// Whole-clip RGB24 frames: a clip decoded into an array of frames in memory, and an array
// encoded into a file with the audio of a source file carried over.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/message.h"
#include "media/media_internal.h"
#include "media/tools.h"
#include "media/video_io.h"

namespace {

constexpr char read_invalid_message[] = "Invalid arguments to video_io_read_rgb_frames";
constexpr char probe_failed_message[] = "Failed to probe input video dimensions";
constexpr char decoder_launch_message[] = "Failed to launch ffmpeg frame decoder";
constexpr char list_memory_message[] = "Out of memory allocating frame pointer list";
constexpr char frame_memory_message[] = "Out of memory allocating frame buffer";
constexpr char list_grow_message[] = "Out of memory expanding frame pointer list";
constexpr char no_frames_message[] = "No frames could be read from video stream";
constexpr char decoder_failed_message[] = "FFmpeg frame decoder finished with error code";
constexpr char write_invalid_message[] = "Invalid arguments to video_io_write_rgb_frames";
constexpr char frame_write_message[] = "Failed writing complete frame to ffmpeg encoder pipe";

// The list's starting capacity when max_frames is 0 or less, or above fixed_list_limit; it doubles
// each time it fills, so 64 becomes 128, then 256.
constexpr int32_t first_list_capacity = 64;
// For a max_frames from 1 to this limit, the list is sized to max_frames exactly and never grows,
// because the loop stops at that count.
constexpr int32_t fixed_list_limit = 999;

// Frees the first `count` frame buffers and then the list itself; entries past `count` are never
// set, so they must not be touched.
void release_frames(uint8_t** frames, int32_t count) {
  for (int32_t i = 0; i < count; ++i) std::free(frames[i]);
  std::free(frames);
}

}  // namespace

// Probes the clip, then reads raw RGB24 frames from a decoder pipe. On success the caller owns the
// list and every frame and releases them with video_io_free_frames. The size and rate outputs are
// written before decoding starts, so they are set even when a later step fails.
int32_t video_io_read_rgb_frames(const char* input_path, int32_t max_frames, int32_t* out_width,
                                 int32_t* out_height, double* out_fps, int32_t* out_count,
                                 uint8_t*** out_frames, char* error, uint64_t error_size,
                                 picture_description* out_picture) {
  if (!media::path_fits_quotes(input_path) || out_width == nullptr || out_height == nullptr ||
      out_fps == nullptr || out_count == nullptr || out_frames == nullptr) {
    message_write(error, error_size, read_invalid_message);
    return -1;
  }
  probe_info info;
  if (video_io_probe(input_path, &info, error, error_size) != 0 || info.width <= 0 || info.height <= 0) {
    message_write(error, error_size, probe_failed_message);
    return -1;
  }
  if (!media::frame_rate_known(info)) {
    message_write(error, error_size, media::rate_unknown_message);
    return -1;
  }
  *out_width = info.width;
  *out_height = info.height;
  *out_fps = info.sampling_fps;
  if (out_picture != nullptr) *out_picture = info.picture;

  FILE* decoder =
      media::decoder_start(input_path, max_frames, info.width, info.height, info.sampling_fps, &info.picture);
  if (decoder == nullptr) {
    message_write(error, error_size, decoder_launch_message);
    return -1;
  }
  // With max_frames 10 the list holds exactly 10 pointers; with max_frames 0 it starts at 64.
  int32_t capacity = (max_frames >= 1 && max_frames <= fixed_list_limit) ? max_frames : first_list_capacity;
  auto** frames = static_cast<uint8_t**>(std::malloc(sizeof(uint8_t*) * static_cast<size_t>(capacity)));
  if (frames == nullptr) {
    tool_pclose(decoder);
    message_write(error, error_size, list_memory_message);
    return -1;
  }
  // RGB24 takes three bytes per pixel, so a 1920 x 1080 frame is 6220800 bytes. The product is
  // formed in 64 bits so large sizes do not overflow.
  const uint64_t frame_bytes = static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.height) * 3u;
  int32_t count = 0;
  // Reading stops at the end of the stream or at max_frames; a max_frames of 0 or less sets no
  // limit.
  while (!std::feof(decoder) && !(max_frames > 0 && count >= max_frames)) {
    auto* frame = static_cast<uint8_t*>(std::malloc(frame_bytes));
    if (frame == nullptr) {
      release_frames(frames, count);
      tool_pclose(decoder);
      message_write(error, error_size, frame_memory_message);
      return -1;
    }
    // A short read drops a partial last frame and ends the loop. It is not an error by itself: the
    // decoder's exit code is judged after the pipe closes.
    if (std::fread(frame, 1, frame_bytes, decoder) < frame_bytes) {
      std::free(frame);
      break;
    }
    if (count == capacity) {
      // A failed realloc leaves the old list valid, so it is still freed together with the frames
      // read so far.
      auto** grown = static_cast<uint8_t**>(std::realloc(frames, sizeof(uint8_t*) * static_cast<size_t>(capacity) * 2));
      if (grown == nullptr) {
        std::free(frame);
        release_frames(frames, count);
        tool_pclose(decoder);
        message_write(error, error_size, list_grow_message);
        return -1;
      }
      frames = grown;
      capacity *= 2;
    }
    frames[count++] = frame;
  }
  // A decoder stopped at the frame limit may end any way; one read to its end must end well,
  // or the clip it gave may be cut short.
  const bool stopped_at_limit = max_frames > 0 && count >= max_frames;
  const int exit_code = tool_pclose(decoder);
  if (count == 0) {
    // With no frames read, only the empty list is freed.
    std::free(frames);
    message_write(error, error_size, no_frames_message);
    return -1;
  }
  if (!stopped_at_limit && exit_code != 0) {
    release_frames(frames, count);
    message_write(error, error_size, decoder_failed_message);
    return -1;
  }
  *out_count = count;
  *out_frames = frames;
  return 0;
}

// Tolerates a null list and null entries, but `count` must not exceed the list's length.
void video_io_free_frames(uint8_t** frames, int32_t count) {
  if (frames == nullptr) return;
  for (int32_t i = 0; i < count; ++i) {
    if (frames[i] != nullptr) std::free(frames[i]);
  }
  std::free(frames);
}

int32_t video_io_write_rgb_frames(const char* output_path, const char* audio_source_path,
                                  uint8_t* const* frames, int32_t count, int32_t width, int32_t height,
                                  double fps, const char* codec, const char* quality, char* error,
                                  uint64_t error_size, const picture_description* picture) {
  if (!media::encoder_paths_fit(output_path, audio_source_path) || frames == nullptr || count <= 0 || width <= 0 ||
      height <= 0) {
    message_write(error, error_size, write_invalid_message);
    return -1;
  }
  // The encoder is given 24 frames per second when fps is 0 or less.
  const double rate = media::encoder_rate(fps);
  // The stamp is taken before the encoder starts, so that output_discard can tell a file the
  // encoder wrote from one that was already there.
  const platform::file_stamp before = platform::file_stamp_of(output_path);
  FILE* encoder = media::encoder_start(output_path, audio_source_path, width, height, rate, codec, quality, picture);
  if (encoder == nullptr) {
    message_write(error, error_size, media::encoder_launch_message);
    return -1;
  }
  // Every failure after the start takes away what the encoder left behind.
  auto fail = [&](const char* message) {
    media::output_discard(output_path, before, audio_source_path);
    message_write(error, error_size, message);
    return -1;
  };
  const uint64_t frame_bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3u;
  for (int32_t i = 0; i < count; ++i) {
    // Null entries are skipped, so the output can hold fewer frames than `count`.
    if (frames[i] == nullptr) continue;
    if (std::fwrite(frames[i], 1, frame_bytes, encoder) < frame_bytes) {
      // The pipe is closed before the discard so the encoder no longer holds the output; its exit
      // code is not needed once a write has failed.
      tool_pclose(encoder);
      return fail(frame_write_message);
    }
  }
  // On failure encoder_finish has already discarded the output, so only the message is left to
  // write here.
  const char* failure = media::encoder_finish(encoder, output_path, before, audio_source_path);
  // Drops any remembered probe of the output path so that later probes read the newly written
  // file.
  video_io_probe_forget(output_path);
  if (failure != nullptr) {
    message_write(error, error_size, failure);
    return -1;
  }
  return 0;
}
