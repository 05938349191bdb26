// Encoder settings shared by every video encode (bitrate by quality, encoder names and their
// stand-ins) and the ffmpeg command texts of the frame readers and writers.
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
constexpr char decoder_filter_text[] = "fps=%.2f:start_time=0,scale=%d:%d";
constexpr char log_variable[] = "QJZQ_FFMPEG_LOG";
constexpr char encoder_with_audio_text[] =
    "ffmpeg -y -loglevel error -f rawvideo -pixel_format rgb24 -video_size %dx%d -framerate %.2f -i pipe:0 "
    "-i \"%s\" -map 0:v:0 -map 1:a:0? %s-c:v %s %s -c:a aac -b:a 192k -pix_fmt yuv420p "
    "-movflags +faststart \"%s\"";
constexpr char encoder_without_audio_text[] =
    "ffmpeg -y -loglevel error -f rawvideo -pixel_format rgb24 -video_size %dx%d -framerate %.2f -i pipe:0 "
    "-an %s-c:v %s %s -pix_fmt yuv420p -movflags +faststart \"%s\"";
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

std::string decoder_command(const char* input_path, int32_t max_frames, int32_t width, int32_t height, double fps) {
  const std::string input = local_path(input_path);
  const std::string filter = format_text(decoder_filter_text, encoder_rate(fps), width, height);
  if (max_frames > 0) return format_text(decoder_limited_text, input.c_str(), max_frames, filter.c_str());
  return format_text(decoder_whole_text, input.c_str(), filter.c_str());
}

const char* ffmpeg_log_path() { return std::getenv(log_variable); }

FILE* decoder_start(const char* input_path, int32_t max_frames, int32_t width, int32_t height, double fps) {
  const std::string command = decoder_command(input_path, max_frames, width, height, fps);
  return tool_popen_output(command.c_str(), ffmpeg_log_path());
}

std::string encoder_command(int32_t width, int32_t height, double fps, const char* audio_source_path,
                            const char* encoder, const std::string& bitrate, const char* output_path) {
  const std::string output = local_path(output_path);
  const std::string even_part =
      has_odd_side(width, height) ? std::string("-vf \"") + even_picture_filter + "\" " : std::string();
  if (audio_source_path != nullptr && audio_source_path[0] != '\0') {
    const std::string source = local_path(audio_source_path);
    return format_text(encoder_with_audio_text, width, height, fps, source.c_str(), even_part.c_str(), encoder,
                       bitrate.c_str(), output.c_str());
  }
  return format_text(encoder_without_audio_text, width, height, fps, even_part.c_str(), encoder, bitrate.c_str(),
                     output.c_str());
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
                    double rate, const char* codec, const char* quality) {
  const std::string bitrate = encoder_bitrate_args(quality, width, height, rate);
  const std::string command = encoder_command(width, height, rate, audio_source_path,
                                              encoder_offered(encoder_name(codec)), bitrate, output_path);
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
