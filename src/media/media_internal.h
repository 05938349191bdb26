// Pieces shared inside the media bridge: the ffmpeg command texts, the encoder stand-ins and
// the path check that every command builder applies.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "media/probe_info.h"

namespace media {

// Clears the record and reads ffprobe's JSON output into it, then estimates the frame count and
// scores the quality. False when the output is not one valid JSON value.
bool probe_read_output(std::string_view output, probe_info* info);

// True for a path that can stand between double quotes in a command: non-null, non-empty and
// free of double-quote characters.
bool path_fits_quotes(const char* path);

// The decoder command: raw RGB24 frames of `width` x `height` on the standard output at the
// constant rate `fps` (24 when that is 0 or less) as the encoder command writes it, at most
// `max_frames` of them when that is above 0.
std::string decoder_command(const char* input_path, int32_t max_frames, int32_t width, int32_t height, double fps);
// Starts that decoder for reading; its messages go to the ffmpeg log file or the null device,
// never into the frames. The stream, or null.
FILE* decoder_start(const char* input_path, int32_t max_frames, int32_t width, int32_t height, double fps);
// The file named by the ffmpeg log variable, where ffmpeg's own messages go; null when unset.
const char* ffmpeg_log_path();

// The encoder command reading raw RGB24 frames from the standard input; with the first audio
// stream of `audio_source_path` when that is non-empty.
std::string encoder_command(int32_t width, int32_t height, double fps, const char* audio_source_path,
                            const char* encoder, const std::string& bitrate, const char* output_path);

// Both encoders from frames (whole clip and streaming) share their checks and their start.
// True when the output path, and the audio source when one is named, can stand in a command.
bool encoder_paths_fit(const char* output_path, const char* audio_source_path);
// The frame rate an encoder is given: 24 when `fps` is 0 or less.
double encoder_rate(double fps);
// Starts the encoder for frames of this size and rate with the codec's encoder (as offered by
// the ffmpeg that runs) and the quality's bitrate; the stream feeds it, or null.
FILE* encoder_start(const char* output_path, const char* audio_source_path, int32_t width, int32_t height,
                    double rate, const char* codec, const char* quality);

// The encoder name that the ffmpeg about to run will accept: "libopenh264" and "libkvazaar"
// when it offers them, otherwise their stand-ins "libx264" and "libx265". Every other name is
// returned unchanged. Each ffmpeg is asked for its encoders once.
const char* encoder_offered(const char* encoder);

}  // namespace media
