// Encoder settings shared by every video encode (bitrate by quality, encoder names and their
// stand-ins) and the ffmpeg command texts of the frame readers and writers.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "media/media_internal.h"
#include "media/tools.h"
#include "media/video_io.h"
#include "platform/platform.h"

namespace {

constexpr char decoder_whole_text[] =
    "ffmpeg -y -loglevel error -i \"%s\" -vf %s -f rawvideo -pix_fmt rgb24 pipe:1";
constexpr char decoder_limited_text[] =
    "ffmpeg -y -loglevel error -i \"%s\" -vframes %d -vf %s -f rawvideo -pix_fmt rgb24 pipe:1";
// Frames leave the decoder at the size that the reader reports, so a codec's own picture
// size can never shift the bytes, and at a constant rate written exactly as the encoder texts
// write it, so frames written back keep the clip's timing (uneven frame times included).
// Frames start at the clip's start: a picture that begins after the sound is held from the
// first instant.
constexpr char decoder_filter_text[] = "fps=%s:start_time=0,scale=%d:%d%s";
// The frames a clip stores, as a filter pass meets them: each passed through once, with no
// rate making up or dropping any, as a tiny grey picture of counting_frame_bytes.
constexpr char counting_text[] =
    "ffmpeg -y -loglevel error -i \"%s\" -vframes %d -vsync passthrough -vf scale=8:8 -f rawvideo -pix_fmt gray "
    "pipe:1";
// Two decimals name every common rate closely enough; a rate they would change by more than
// this share (0.004 would become 0.00, 0.012 would become 0.01) is named as a fraction.
constexpr double rate_text_tolerance = 1e-3;
constexpr int64_t largest_rate_denominator = 1000000;
constexpr char log_variable[] = "QJZQ_FFMPEG_LOG";
constexpr char encoder_with_audio_text[] =
    "ffmpeg -y -loglevel error -f rawvideo -pixel_format rgb24 -video_size %dx%d -framerate %s -i pipe:0 "
    "-i \"%s\" -map 0:v:0 -map 1:a:0? %s-c:v %s %s -c:a aac -b:a 192k -pix_fmt yuv420p %s"
    "-movflags +faststart%s \"%s\"";
constexpr char encoder_without_audio_text[] =
    "ffmpeg -y -loglevel error -f rawvideo -pixel_format rgb24 -video_size %dx%d -framerate %s -i pipe:0 "
    "-an %s-c:v %s %s -pix_fmt yuv420p %s-movflags +faststart%s \"%s\"";
// The YUV matrices that the scale filter converts with, by ffmpeg's tag name.
struct scale_matrix_name {
  const char* tag;
  const char* scale;
};
constexpr scale_matrix_name scale_matrices[] = {
    {"bt709", "bt709"}, {"smpte170m", "smpte170m"}, {"bt470bg", "bt470"},
    {"fcc", "fcc"},     {"smpte240m", "smpte240m"}, {"bt2020nc", "bt2020"},
};
// The primaries and transfer names that every ffmpeg in use accepts as output tags.
constexpr const char* known_primaries[] = {"bt709",     "bt470m", "bt470bg",  "smpte170m", "smpte240m",
                                           "film",      "bt2020", "smpte428", "smpte431",  "smpte432"};
constexpr const char* known_transfers[] = {"bt709",        "gamma22",      "gamma28",     "smpte170m",
                                           "smpte240m",    "linear",       "log100",      "log316",
                                           "iec61966-2-4", "bt1361e",      "iec61966-2-1", "bt2020-10",
                                           "bt2020-12",    "smpte2084",    "smpte428",    "arib-std-b67"};
constexpr char hd_matrix[] = "bt709";
// YUV to YUV from the matrix an untagged picture is shown with at one size to the one of the
// other: the colorspace filter's names for BT.601 (ffmpeg's own conversion, which untagged SD
// pictures are shown with) and BT.709. Its fast mode converts the matrix alone, as a player's
// guess differs in nothing else, and it runs in slices on every core where a scale filter
// converting as closely would cost a quarter to a whole of the pass again. It takes only even
// sides, so it follows the even-size pad.
constexpr char sd_colour_preset[] = "bt601-6-525";
constexpr char hd_colour_preset[] = "bt709";
constexpr char colour_conversion_text[] = "colorspace=all=%s:iall=%s:fast=1";
constexpr int32_t hd_least_width = 1280;
constexpr int32_t sd_largest_height = 576;
constexpr char limited_range[] = "tv";
// MP4 writers that leave the colour out of the H.264 stream still carry it in the container.
constexpr char colour_movflag[] = "+write_colr";

template <size_t n>
bool name_listed(const char* name, const char* const (&list)[n]) {
  for (const char* listed : list) {
    if (std::strcmp(name, listed) == 0) return true;
  }
  return false;
}

// The guess players make of an untagged picture from the size it is stored at.
bool player_takes_for_hd(int32_t width, int32_t height) {
  return width >= hd_least_width || height > sd_largest_height;
}

constexpr char encoder_list_command[] = "ffmpeg -hide_banner -encoders";

constexpr double reference_pixel_rate = 62208000.0;  // 1920 x 1080 at 30 frames a second
constexpr double lowest_scale = 0.05;
constexpr double highest_bitrate = 60000000.0;

// printf into a text of whatever size the result needs: commands are never cut.
__attribute__((format(printf, 1, 2))) std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(length));
  }
  va_end(again);
  return text;
}

// What each ffmpeg program offers, keyed by the file that a start of "ffmpeg" would run.
struct encoder_offer {
  std::mutex lock;
  bool known = false;           // guarded by lock; stays false while ffmpeg cannot be started
  std::set<std::string> names;  // guarded by lock
};

std::string ffmpeg_identity() {
  const char* resolved = tool_resolve_path("ffmpeg");
  if (platform::path_exists(resolved)) {
    std::string absolute = platform::absolute_path(resolved);
    return absolute.empty() ? std::string(resolved) : absolute;
  }
  std::string searched = platform::program_search("ffmpeg");
  return searched.empty() ? std::string("ffmpeg") : searched;
}

// The encoder list of "ffmpeg -encoders": after the legend, each line is flags, name, text.
bool ask_encoders(std::set<std::string>* names) {
  FILE* stream = tool_popen(encoder_list_command, "r");
  if (stream == nullptr) return false;
  std::string output;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0) output.append(chunk, n);
  tool_pclose(stream);

  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    char flags[64];
    char name[256];
    if (std::sscanf(line.c_str(), " %63s %255s", flags, name) == 2 && flags[0] != '-' && std::strcmp(name, "=") != 0) {
      names->insert(name);
    }
  }
  return true;
}

bool ffmpeg_offers(const char* encoder) {
  static std::mutex offers_lock;
  // Never destroyed: a job may still start an encoder while the process ends.
  static auto* offers = new std::map<std::string, std::shared_ptr<encoder_offer>>;  // guarded by offers_lock
  const std::string identity = ffmpeg_identity();
  std::shared_ptr<encoder_offer> offer;
  {
    std::lock_guard<std::mutex> guard(offers_lock);
    auto& slot = (*offers)[identity];
    if (!slot) slot = std::make_shared<encoder_offer>();
    offer = slot;
  }
  std::lock_guard<std::mutex> guard(offer->lock);
  if (!offer->known) offer->known = ask_encoders(&offer->names);
  return offer->names.count(encoder) != 0;
}

}  // namespace

std::string encoder_bitrate_args(const char* quality, int32_t width, int32_t height, double fps) {
  const double pixels = (width != 0 && height != 0) ? static_cast<double>(width) * static_cast<double>(height)
                                                     : 1920.0 * 1080.0;
  const double rate = fps <= 1.0 ? 25.0 : fps;
  double scale = rate * pixels / reference_pixel_rate;
  if (scale < lowest_scale) scale = lowest_scale;

  double base = 6000000.0;
  if (quality != nullptr) {
    if (std::strcmp(quality, "ultra") == 0) base = 10000000.0;
    else if (std::strcmp(quality, "high") == 0) base = 6000000.0;
    else if (std::strcmp(quality, "medium") == 0) base = 3000000.0;
    else if (std::strcmp(quality, "low") == 0) base = 1500000.0;
  }
  double bitrate = scale * base;
  if (bitrate > highest_bitrate) bitrate = highest_bitrate;
  return format_text("-b:v %lld", static_cast<long long>(bitrate));
}

const char* encoder_name(const char* codec) {
  return (codec != nullptr && std::strcmp(codec, "h265") == 0) ? "libkvazaar" : "libopenh264";
}

namespace media {

bool path_fits_quotes(const char* path) {
  return path != nullptr && path[0] != '\0' && std::strchr(path, '"') == nullptr;
}

std::string rate_text(double fps) {
  const double rate = encoder_rate(fps);
  std::string text = format_text("%.2f", rate);
  if (std::fabs(std::atof(text.c_str()) - rate) <= rate * rate_text_tolerance) return text;
  // The nearest fraction by continued fractions, its denominator bounded.
  int64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;
  double x = rate;
  for (int step = 0; step < 32; ++step) {
    const double whole = std::floor(x);
    if (whole > static_cast<double>(INT32_MAX)) break;
    const int64_t a = static_cast<int64_t>(whole);
    const int64_t h2 = a * h1 + h0;
    const int64_t k2 = a * k1 + k0;
    if (k2 > largest_rate_denominator || h2 > INT32_MAX) break;
    h0 = h1, h1 = h2, k0 = k1, k1 = k2;
    if (std::fabs(static_cast<double>(h1) / static_cast<double>(k1) - rate) <= rate * 1e-12 || x == whole) break;
    x = 1.0 / (x - whole);
  }
  if (h1 <= 0 || k1 <= 0) return text;
  return format_text("%lld/%lld", static_cast<long long>(h1), static_cast<long long>(k1));
}

colour_plan colour_plan_for(const picture_description* picture, int32_t width, int32_t height) {
  colour_plan plan;
  if (picture != nullptr) {
    for (const auto& known : scale_matrices) {
      if (std::strcmp(picture->matrix, known.tag) == 0) {
        plan.scale_matrix = known.scale;
        plan.matrix_tag = known.tag;
      }
    }
    if (name_listed(picture->primaries, known_primaries)) plan.primaries_tag = picture->primaries;
    if (name_listed(picture->transfer, known_transfers)) plan.transfer_tag = picture->transfer;
  }
  // An untagged HD picture is shown as BT.709 by players; smaller ones as BT.601, which is
  // ffmpeg's own conversion and needs no tag.
  if (plan.matrix_tag.empty() && player_takes_for_hd(width, height)) {
    plan.scale_matrix = hd_matrix;
    plan.matrix_tag = hd_matrix;
    if (plan.primaries_tag.empty()) plan.primaries_tag = hd_matrix;
    if (plan.transfer_tag.empty()) plan.transfer_tag = hd_matrix;
  }
  return plan;
}

colour_tags colour_tags_for(const colour_plan& plan) {
  colour_tags tags;
  if (plan.scale_matrix.empty()) return tags;
  tags.options = "-colorspace " + plan.matrix_tag + " -color_range " + limited_range + " ";
  if (!plan.primaries_tag.empty()) tags.options += "-color_primaries " + plan.primaries_tag + " ";
  if (!plan.transfer_tag.empty()) tags.options += "-color_trc " + plan.transfer_tag + " ";
  tags.movflags = colour_movflag;
  return tags;
}

colour_change colour_change_for(const picture_description* picture, int32_t in_width, int32_t in_height,
                                int32_t out_width, int32_t out_height) {
  colour_change change;
  const colour_plan before = colour_plan_for(picture, in_width, in_height);
  const colour_plan after = colour_plan_for(picture, out_width, out_height);
  if (before.scale_matrix == after.scale_matrix) return change;
  // Only an untagged picture's plan changes with its size, between these two.
  const char* from = before.scale_matrix.empty() ? sd_colour_preset : hd_colour_preset;
  const char* to = after.scale_matrix.empty() ? sd_colour_preset : hd_colour_preset;
  change.filter = format_text(colour_conversion_text, to, from);
  change.tags = colour_tags_for(after);
  return change;
}

std::string decoder_command(const char* input_path, int32_t max_frames, int32_t width, int32_t height, double fps,
                            const picture_description* picture) {
  const std::string input = local_path(input_path);
  const colour_plan colour = colour_plan_for(picture, width, height);
  const std::string matrix = colour.scale_matrix.empty() ? std::string() : ":in_color_matrix=" + colour.scale_matrix;
  const std::string filter = format_text(decoder_filter_text, rate_text(fps).c_str(), width, height, matrix.c_str());
  if (max_frames > 0) return format_text(decoder_limited_text, input.c_str(), max_frames, filter.c_str());
  return format_text(decoder_whole_text, input.c_str(), filter.c_str());
}

std::string counting_command(const char* input_path, int32_t limit) {
  return format_text(counting_text, local_path(input_path).c_str(), limit);
}

const char* ffmpeg_log_path() { return std::getenv(log_variable); }

FILE* decoder_start(const char* input_path, int32_t max_frames, int32_t width, int32_t height, double fps,
                    const picture_description* picture) {
  const std::string command = decoder_command(input_path, max_frames, width, height, fps, picture);
  return tool_popen_output(command.c_str(), ffmpeg_log_path());
}

std::string encoder_command(int32_t width, int32_t height, double fps, const char* audio_source_path,
                            const char* encoder, const std::string& bitrate, const char* output_path,
                            const picture_description* picture) {
  const std::string output = local_path(output_path);
  // The picture's own shape, then RGB into YUV by the matrix the output is tagged with, then
  // the even-size pad.
  std::string chain;
  auto add = [&chain](const std::string& filter) { chain += (chain.empty() ? "" : ",") + filter; };
  if (picture != nullptr && picture->sar_num > 0 && picture->sar_den > 0 && picture->sar_num != picture->sar_den) {
    add(format_text("setsar=%d/%d", picture->sar_num, picture->sar_den));
  }
  // Players judge the picture by the size it is stored at, after the even-size pad.
  const colour_plan colour = colour_plan_for(picture, width + width % 2, height + height % 2);
  const colour_tags tags = colour_tags_for(colour);
  if (!colour.scale_matrix.empty()) {
    add("scale=out_color_matrix=" + colour.scale_matrix + ":out_range=" + limited_range);
  }
  if (has_odd_side(width, height)) add(even_picture_filter);
  const std::string filter_part = chain.empty() ? std::string() : "-vf \"" + chain + "\" ";
  const std::string rate = rate_text(fps);
  if (audio_source_path != nullptr && audio_source_path[0] != '\0') {
    const std::string source = local_path(audio_source_path);
    return format_text(encoder_with_audio_text, width, height, rate.c_str(), source.c_str(), filter_part.c_str(),
                       encoder, bitrate.c_str(), tags.options.c_str(), tags.movflags.c_str(), output.c_str());
  }
  return format_text(encoder_without_audio_text, width, height, rate.c_str(), filter_part.c_str(), encoder,
                     bitrate.c_str(), tags.options.c_str(), tags.movflags.c_str(), output.c_str());
}

const char* encoder_offered(const char* encoder) {
  if (encoder == nullptr) return encoder;
  if (std::strcmp(encoder, "libopenh264") == 0) return ffmpeg_offers(encoder) ? encoder : "libx264";
  if (std::strcmp(encoder, "libkvazaar") == 0) return ffmpeg_offers(encoder) ? encoder : "libx265";
  return encoder;
}

bool encoder_paths_fit(const char* output_path, const char* audio_source_path) {
  const bool with_audio = audio_source_path != nullptr && audio_source_path[0] != '\0';
  return path_fits_quotes(output_path) && (!with_audio || path_fits_quotes(audio_source_path));
}

double encoder_rate(double fps) { return fps <= 0.0 ? 24.0 : fps; }

FILE* encoder_start(const char* output_path, const char* audio_source_path, int32_t width, int32_t height,
                    double rate, const char* codec, const char* quality, const picture_description* picture) {
  const std::string bitrate = encoder_bitrate_args(quality, width, height, rate);
  const std::string command = encoder_command(width, height, rate, audio_source_path,
                                              encoder_offered(encoder_name(codec)), bitrate, output_path, picture);
  return tool_popen(command.c_str(), "w");
}

const char* encoder_finish(FILE* encoder, const char* output_path, const platform::file_stamp& before,
                           const char* source_path) {
  std::string said;
  const char* failure = nullptr;
  if (tool_pclose_output(encoder, &said) != 0) {
    failure = encoder_failed_message;
  } else if (!output_complete(output_path, said)) {
    failure = output_incomplete_message;
  }
  if (failure != nullptr) output_discard(output_path, before, source_path);
  return failure;
}

}  // namespace media
