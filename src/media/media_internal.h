// Pieces shared inside the media bridge: the ffmpeg command texts, the encoder stand-ins and
// the path check that every command builder applies.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "media/probe_info.h"
#include "media/video_io.h"
#include "platform/platform.h"

namespace media {

// Clears the record and reads ffprobe's JSON output into it, then estimates the frame count and
// scores the quality. False when the output is not one valid JSON value.
bool probe_read_output(std::string_view output, probe_info* info);

// Both frame readers take a clip's frames at its sampling rate, and refuse a clip whose probe
// knows no rate rather than take its frames at a rate it does not have.
inline bool frame_rate_known(const probe_info& info) { return info.sampling_fps > 0.0; }
inline constexpr char rate_unknown_message[] = "Failed to probe input video frame rate";

// One probe's use of its thread's run memo (video_io_probe_run); does nothing outside a run.
// The file's stamp is taken when it is made, before ffprobe starts.
class probe_memo_use {
 public:
  explicit probe_memo_use(const char* path);
  // True, with `info` filled, when the memo holds the file as it stands now.
  bool recall(probe_info* info) const;
  // Keeps a successful probe's record, unless the file changed while ffprobe read it.
  void remember(const probe_info& info) const;

 private:
  const char* path_;
  bool active_;
  platform::file_stamp stamp_;
};

// True for a path that can stand between double quotes in a command: non-null, non-empty and
// free of double-quote characters.
bool path_fits_quotes(const char* path);

// The form of a path that ffmpeg and ffprobe open as a local file: "file:" before a path that
// they would take for a protocol ("concat:", "http:", ...), "./" before a relative path that
// begins with '-' (an option, or the standard input or output, to them). Others unchanged.
std::string local_path(const char* path);

// The message of an encode that ended with 0 but left no finished output.
inline constexpr char output_incomplete_message[] = "FFmpeg left the output file missing, empty or unfinished";
// The message of a step whose input has a picture and whose output, written without a
// failure, has none.
inline constexpr char output_without_picture_message[] = "FFmpeg left the output without a picture";
// A finished encode leaves an output that is not an empty file, and ffmpeg printed nothing
// that says it could not write the file's end: a full disk there still ends ffmpeg with 0.
bool output_complete(const char* output_path, const std::string& tool_output);
// After a failed step: removes what the step left at the output path, a plain file that was
// not there before or is no longer the one `before` saw. Never the file at `source_path`, and
// never a device or pipe.
void output_discard(const char* output_path, const platform::file_stamp& before, const char* source_path);

// The filter appended to every video encode of a picture with an odd side (video_io.h).
inline constexpr const char* even_picture_filter = video_io_even_picture_filter;
inline bool has_odd_side(int32_t width, int32_t height) { return video_io_odd_picture(width, height); }

// A frame rate as the decoder and encoder commands write it: two decimals, or a fraction
// ("1/260") where two decimals would change the rate. 24 when `fps` is 0 or less.
std::string rate_text(double fps);

// How frames of a picture pass between YUV and RGB: the matrix the scale filter converts with
// and the tags the encoder writes, from the picture's own tags, else BT.709 for an HD size.
// All empty: ffmpeg's own conversion (BT.601), which untagged pictures of smaller sizes are
// shown with.
struct colour_plan {
  std::string scale_matrix;
  std::string matrix_tag;
  std::string primaries_tag;
  std::string transfer_tag;
};
// The plan of a picture stored at `width` x `height` (an encode's size after its even-size
// pad): players show an untagged one 1280 wide or more, or more than 576 high, as BT.709.
colour_plan colour_plan_for(const picture_description* picture, int32_t width, int32_t height);

// The options an encode writes for a plan: the tags, and the MP4 flag that puts them in the
// container too. Both empty for an empty plan.
struct colour_tags {
  std::string options;   // "-colorspace ... " with a blank at its end, or empty
  std::string movflags;  // "+write_colr" or empty
};
colour_tags colour_tags_for(const colour_plan& plan);

// How a pass that changes a picture's stored size from `in` to `out` keeps its look: when the
// two sizes' plans differ (an untagged picture enlarged across the players' SD/HD guess), a
// YUV-to-YUV conversion to the new size's matrix and that matrix's tags. Both empty when the
// picture is tagged or stays on its side of the guess.
struct colour_change {
  std::string filter;
  colour_tags tags;
};
colour_change colour_change_for(const picture_description* picture, int32_t in_width, int32_t in_height,
                                int32_t out_width, int32_t out_height);

// The command that delivers each frame the clip stores, up to `limit`, as counting_frame_bytes
// of grey on the standard output.
inline constexpr size_t counting_frame_bytes = 64;
std::string counting_command(const char* input_path, int32_t limit);

// The decoder command: raw RGB24 frames of `width` x `height` on the standard output at the
// constant rate `fps` (24 when that is 0 or less) as the encoder command writes it, at most
// `max_frames` of them when that is above 0, turned into RGB by the picture's colour plan.
std::string decoder_command(const char* input_path, int32_t max_frames, int32_t width, int32_t height, double fps,
                            const picture_description* picture);
// Starts that decoder for reading; its messages go to the ffmpeg log file or the null device,
// never into the frames. The stream, or null.
FILE* decoder_start(const char* input_path, int32_t max_frames, int32_t width, int32_t height, double fps,
                    const picture_description* picture);
// The file named by the ffmpeg log variable, where ffmpeg's own messages go; null when unset.
const char* ffmpeg_log_path();

// The encoder command reading raw RGB24 frames from the standard input; with the first audio
// stream of `audio_source_path` when that is non-empty. The output keeps the picture's pixel
// shape and carries the colour plan it was converted with.
std::string encoder_command(int32_t width, int32_t height, double fps, const char* audio_source_path,
                            const char* encoder, const std::string& bitrate, const char* output_path,
                            const picture_description* picture);

// Both encoders from frames (whole clip and streaming) share their checks and their start.
// True when the output path, and the audio source when one is named, can stand in a command.
bool encoder_paths_fit(const char* output_path, const char* audio_source_path);
// The frame rate an encoder is given: 24 when `fps` is 0 or less.
double encoder_rate(double fps);
// Starts the encoder for frames of this size and rate with the codec's encoder (as offered by
// the ffmpeg that runs) and the quality's bitrate; the stream feeds it, or null.
FILE* encoder_start(const char* output_path, const char* audio_source_path, int32_t width, int32_t height,
                    double rate, const char* codec, const char* quality, const picture_description* picture);
inline constexpr char encoder_launch_message[] = "Failed to launch ffmpeg frame encoder pipe";
inline constexpr char encoder_failed_message[] = "FFmpeg encoder pipe finished with error code";
// Ends an encoder that has been given all its frames. Null when it ended with 0 and left a
// finished output; otherwise the failure's message, and what it left at the output is
// discarded (see output_discard).
const char* encoder_finish(FILE* encoder, const char* output_path, const platform::file_stamp& before,
                           const char* source_path);

// The encoder name that the ffmpeg about to run will accept: "libopenh264" and "libkvazaar"
// when it offers them, otherwise their stand-ins "libx264" and "libx265". Every other name is
// returned unchanged. Each ffmpeg is asked for its encoders once.
const char* encoder_offered(const char* encoder);

}  // namespace media
