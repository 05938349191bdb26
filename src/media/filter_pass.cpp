// The filter pass: one whole-file ffmpeg transcode with optional video and audio filter
// chains, run to its end with its output on the null device or the ffmpeg log file.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/message.h"
#include "media/media_internal.h"
#include "media/tools.h"
#include "media/video_io.h"
#include "platform/platform.h"

namespace {

constexpr char pass_failed_message[] = "FFmpeg filter pass execution failed";

constexpr int32_t fallback_width = 1920;
constexpr int32_t fallback_height = 1080;
constexpr double fallback_fps = 25.0;
// The end of ffmpeg's output that is kept to look for failures its exit code does not show.
constexpr size_t kept_output_bytes = 65536;

const char* pass_encoder(const char* encoder) {
  if (encoder == nullptr || encoder[0] == '\0' || std::strcmp(encoder, "libx264") == 0) return "libopenh264";
  if (std::strcmp(encoder, "libx265") == 0) return "libkvazaar";
  return encoder;
}

std::string quoted_part(const char* option, const char* chain) {
  if (chain == nullptr || chain[0] == '\0') return {};
  return std::string(option) + " \"" + chain + "\"";
}

// The video chain of an encoding pass: the caller's, the even-size pad when the input has an
// odd side (a chain that scales by an even factor then meets even sides, which the pad leaves
// alone), then the colour conversion when the picture needs one (it takes even sides only).
std::string pass_video_chain(const char* video_filter, const std::string& colour_filter, bool odd_input) {
  std::string chain = video_filter != nullptr ? video_filter : "";
  auto add = [&chain](const std::string& filter) { chain += (chain.empty() ? "" : ",") + filter; };
  if (odd_input) add(media::even_picture_filter);
  if (!colour_filter.empty()) add(colour_filter);
  return chain;
}

// What a probe says of a file; `known` is false when it could not be read.
struct probed_file {
  bool known = false;
  probe_info info{};
};

probed_file probe_file(const char* path) {
  probed_file file;
  char ignored[256];
  file.known = video_io_probe(path, &file.info, ignored, sizeof ignored) == 0;
  return file;
}

// The bitrate follows the input's picture when the probe knows it, else 1080p at 25.
std::string pass_bitrate(const probed_file& input, const char* quality, bool* odd_input) {
  const probe_info& info = input.info;
  int32_t width = fallback_width;
  int32_t height = fallback_height;
  double fps = fallback_fps;
  if (input.known && info.width > 0 && info.height > 0) {
    width = info.width;
    height = info.height;
    fps = info.fps > 1.0 ? info.fps : fallback_fps;
  }
  *odd_input = media::has_odd_side(width, height);
  return encoder_bitrate_args(quality, width, height, fps);
}

// The side an output of `side` x `factor` is stored with: even, as yuv420p holds it.
int32_t stored_side(int32_t side, int32_t factor) {
  const int64_t enlarged = static_cast<int64_t>(side) * std::max(factor, 1);
  return static_cast<int32_t>(std::min<int64_t>(enlarged + enlarged % 2, INT32_MAX - 1));
}

// What keeps the input's look in a player across the pass's change of size; nothing when the
// probe knows no picture.
media::colour_change pass_colour(const probed_file& input, const video_io_resize& resize) {
  const probe_info& info = input.info;
  if (!input.known || info.width <= 0 || info.height <= 0) return {};
  const bool cropped = resize.from_width > 0 && resize.from_height > 0;
  const int32_t from_width = cropped ? resize.from_width : info.width;
  const int32_t from_height = cropped ? resize.from_height : info.height;
  media::colour_change change = media::colour_change_for(&info.picture, info.width, info.height,
                                                         stored_side(from_width, resize.factor),
                                                         stored_side(from_height, resize.factor));
  // A picture that states its matrix keeps its description: some ffmpeg builds do not carry
  // it through a filter chain, and the output would be left to a player's guess by its size.
  // A full-range one is left as ffmpeg carries it, since the tags written here say limited.
  const media::colour_plan stated = media::colour_plan_for(&info.picture, info.width, info.height);
  if (change.tags.options.empty() && info.picture.matrix[0] != '\0' && !stated.matrix_tag.empty() &&
      std::strcmp(info.picture.range, "pc") != 0) {
    change.tags = media::colour_tags_for(stated);
  }
  return change;
}

// A filter that passes no frame on (a clip too short for it, a rate that rounds to none) still
// lets ffmpeg end with 0 and write the sound alone, or a container with nothing in it. An
// output that ffprobe cannot read as media at all is left to the checks before.
bool keeps_a_picture(const char* output_path) {
  const probed_file output = probe_file(output_path);
  return !output.known || output.info.container_known == 0 || output.info.has_video != 0;
}

}  // namespace

int32_t video_io_filter_pass(const char* input_path, const char* output_path, const char* video_filter,
                             const char* audio_filter, const char* encoder, const char* quality,
                             char* error, uint64_t error_size, const video_io_resize& resize) {
  if (!media::path_fits_quotes(input_path) || !media::path_fits_quotes(output_path)) {
    message_write(error, error_size, filter_pass_invalid_message);
    return -1;
  }
  const std::string input = media::local_path(input_path);
  const std::string output = media::local_path(output_path);
  const std::string audio_part = quoted_part("-af", audio_filter);
  const char* chosen = pass_encoder(encoder);
  const probed_file source = probe_file(input_path);
  // An audio file's cover picture is no video to carry: the output is the sound alone, as for
  // an audio file without one.
  const bool drop_cover = source.known && source.info.has_video == 0 && source.info.has_cover_picture != 0;
  const std::string cover_part = drop_cover ? " -vn" : "";

  std::string command;
  if (std::strcmp(chosen, "copy") == 0) {
    command = "ffmpeg -y -loglevel error -i \"" + input + "\"" + cover_part + " " + audio_part +
              " -c:v copy -c:a aac -b:a 192k -movflags +faststart \"" + output + "\"";
  } else {
    bool odd_input = false;
    const std::string bitrate = pass_bitrate(source, quality, &odd_input);
    const media::colour_change colour = pass_colour(source, resize);
    const std::string video_chain = pass_video_chain(video_filter, colour.filter, odd_input);
    const std::string video_part = quoted_part("-vf", video_chain.c_str());
    command = "ffmpeg -y -loglevel error -i \"" + input + "\"" + cover_part + " " + video_part + " " + audio_part +
              " -c:v " + media::encoder_offered(chosen) + " " + bitrate + " -c:a aac -b:a 192k -pix_fmt yuv420p " +
              colour.tags.options + "-movflags +faststart" + colour.tags.movflags + " \"" + output + "\"";
  }

  // Found beside the library or in the working directory: that file runs. Otherwise the
  // program is looked for on the search path.
  const char* resolved = tool_resolve_path("ffmpeg");
  const bool found = platform::path_exists(resolved);
  if (found) command = std::string("\"") + resolved + "\"" + command.substr(std::strlen("ffmpeg"));

  const std::vector<std::string> argv = platform::command_split(command);
  const platform::file_stamp before = platform::file_stamp_of(output_path);
  int exit_code = 0;
  std::string said;
  const char* failure = nullptr;
  const bool ran = platform::process_run_captured(argv, !found, media::ffmpeg_log_path(), &exit_code, &said,
                                                  kept_output_bytes);
  // The checks below must see the file ffmpeg left, never what stood there before.
  video_io_probe_forget(output_path);
  if (!ran || exit_code != 0) {
    failure = pass_failed_message;
  } else if (!media::output_complete(output_path, said)) {
    failure = media::output_incomplete_message;
  } else if (source.known && source.info.has_video != 0 && !keeps_a_picture(output_path)) {
    failure = media::output_without_picture_message;
  }
  if (failure != nullptr) {
    // What a failed pass leaves at the output is empty or broken: it goes.
    media::output_discard(output_path, before, input_path);
    message_write(error, error_size, failure);
    return -1;
  }
  return 0;
}
