// The probe: ffprobe's JSON description of a file read into a probe record with its quality
// score, and the probe JSON handed to hosts.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/json.h"
#include "core/message.h"
#include "media/media_internal.h"
#include "media/tools.h"
#include "media/video_io.h"

namespace {

constexpr char invalid_arguments_message[] = "Invalid arguments to video_io_probe";
constexpr char launch_failed_message[] = "Failed to launch ffprobe command";
constexpr char out_of_memory_message[] = "Out of memory reading ffprobe output";
constexpr char grow_failed_message[] = "Out of memory expanding ffprobe buffer";
constexpr char parse_failed_message[] = "Failed to parse ffprobe JSON output";

constexpr char probe_command_start[] = "ffprobe -v quiet -print_format json -show_format -show_streams \"";
constexpr size_t first_capacity = 65536;
constexpr size_t read_step = 4096;
constexpr double default_fps = 24.0;
// The rates a real clip can have, from one frame a day to the fastest cameras. A rate text
// beyond them (0/1, 25/0, -30/1, 2147483647/1, text that is no number) names no rate: frames
// taken at it would be none, or more than any run could ever decode.
constexpr double lowest_fps = 1.0 / 86400.0;
constexpr double highest_fps = 1000.0;
// A stream's r_frame_rate is taken over its average only when it is above the average by more
// than rounding, and no faster than any camera records: beyond this it names a time base,
// not frames (as 90000/1 or 1000/1 do).
constexpr double rate_rounding = 1e-3;
constexpr double highest_sampling_fps = 240.0;
constexpr const char* interlaced_field_orders[] = {"tt", "bb", "tb", "bt"};

void probe_clear(probe_info* info) {
  std::memset(info, 0, sizeof *info);
  info->fps = default_fps;
  info->sampling_fps = default_fps;
}

// Integers only, in the signed 32-bit range; anything else is not a usable value.
int32_t integer_member(const json::value& object, const char* key) {
  const json::value* v = object.find(key);
  if (v == nullptr || v->type() != json::kind::integer) return 0;
  const int64_t n = v->as_int();
  if (n < INT32_MIN || n > INT32_MAX) return 0;
  return static_cast<int32_t>(n);
}

const std::string* string_member(const json::value& object, const char* key) {
  const json::value* v = object.find(key);
  return (v != nullptr && v->is_string()) ? &v->as_string() : nullptr;
}

void copy_codec_name(char* field, const json::value& stream) {
  const std::string* name = string_member(stream, "codec_name");
  if (name != nullptr) text_copy(field, sizeof(probe_info::video_codec), name->c_str());
}

// The leading number of a text as ffprobe writes numbers, read alike whatever the C locale;
// false when the text begins with none or the number is beyond a double.
bool leading_real(const char* begin, const char* end, double* value, const char** after) {
  const std::from_chars_result read = std::from_chars(begin, end, *value);
  if (read.ec != std::errc()) return false;
  if (after != nullptr) *after = read.ptr;
  return true;
}

bool leading_real(const std::string& text, double* value) {
  return leading_real(text.data(), text.data() + text.size(), value, nullptr);
}

// The leading whole number of a text when it lies from 0 to `largest`, else 0: a count that
// does not fit its field is not known.
int64_t leading_count(const std::string* text, int64_t largest) {
  if (text == nullptr) return 0;
  int64_t value = 0;
  const std::from_chars_result read = std::from_chars(text->data(), text->data() + text->size(), value);
  if (read.ec != std::errc() || value < 0 || value > largest) return 0;
  return value;
}

// `rate` when a real clip can have it, else 0 (NaN included).
double usable_rate(double rate) { return (rate >= lowest_fps && rate <= highest_fps) ? rate : 0.0; }

// A rate text, "num/den" or one number; 0 when it names no usable rate.
double rate_of_text(const std::string* text) {
  if (text == nullptr) return 0.0;
  const char* end = text->data() + text->size();
  const char* after = nullptr;
  double rate = 0.0;
  if (!leading_real(text->data(), end, &rate, &after)) return 0.0;
  if (after != end && *after == '/') {
    double denominator = 0.0;
    if (!leading_real(after + 1, end, &denominator, nullptr) || !(denominator > 0.0)) return 0.0;
    rate /= denominator;
  }
  return usable_rate(rate);
}

// The stream's average rate when usable, else its base rate; 0 when neither names a rate.
double frame_rate_of(const json::value& stream) {
  const double average = rate_of_text(string_member(stream, "avg_frame_rate"));
  return average > 0.0 ? average : rate_of_text(string_member(stream, "r_frame_rate"));
}

// A turn of `degrees` stands the picture on its side when it comes to a quarter turn, to the
// nearest degree. The angle is brought within a half turn before it is rounded, so that no
// angle overflows; one that is not finite turns nothing.
bool quarter_turn(double degrees) {
  if (!std::isfinite(degrees)) return false;
  return std::lround(std::fmod(std::fabs(degrees), 180.0)) == 90;
}

// The turn that a player (and ffmpeg's decoder) gives the picture: the display matrix when the
// stream has one, else the older "rotate" tag. Only quarter turns change the frame size.
bool turns_a_quarter(const json::value& stream) {
  const json::value* side_data = stream.find("side_data_list");
  if (side_data != nullptr && side_data->is_array()) {
    for (const json::value& item : side_data->elements()) {
      const json::value* rotation = item.find("rotation");
      if (rotation != nullptr && rotation->is_number()) return quarter_turn(rotation->as_number());
    }
  }
  const json::value* tags = stream.find("tags");
  if (tags != nullptr && tags->is_object()) {
    const std::string* rotate = string_member(*tags, "rotate");
    double degrees = 0.0;
    if (rotate != nullptr && leading_real(*rotate, &degrees)) return quarter_turn(degrees);
  }
  return false;
}

// The average rate counts frames over the whole clip, so a recording that runs at 30 frames a
// second with gaps averages less; sampled at that average, frames of its full-rate parts would
// be dropped. Its real base rate (r_frame_rate) holds every frame. An interlaced stream gives
// its field rate there, twice its frame rate: such a stream keeps its average.
double sampling_rate_of(const json::value& stream, double average) {
  const double base = rate_of_text(string_member(stream, "r_frame_rate"));
  if (!(average > 0.0) || !(base > average * (1.0 + rate_rounding)) || base > highest_sampling_fps) return average;
  const std::string* field_order = string_member(stream, "field_order");
  if (field_order != nullptr) {
    for (const char* interlaced : interlaced_field_orders) {
      if (*field_order == interlaced && std::fabs(base - 2.0 * average) <= 2.0 * average * 0.01) return average;
    }
  }
  return base;
}

// ffmpeg's names of the colour properties; "unknown" and the like say nothing.
void copy_colour_name(char* field, size_t size, const json::value& stream, const char* key) {
  const std::string* name = string_member(stream, key);
  if (name == nullptr || name->empty() || name->size() >= size || *name == "unknown" || *name == "unspecified" ||
      *name == "reserved") {
    return;
  }
  text_copy(field, size, name->c_str());
}

// "a:b" with both numbers in the signed 32-bit range.
bool integer_pair(const std::string& text, char separator, int32_t* first, int32_t* second) {
  const char* end = text.data() + text.size();
  const std::from_chars_result a = std::from_chars(text.data(), end, *first);
  if (a.ec != std::errc() || a.ptr == end || *a.ptr != separator) return false;
  return std::from_chars(a.ptr + 1, end, *second).ec == std::errc();
}

void read_picture_description(const json::value& stream, bool turned, picture_description* picture) {
  const std::string* sar = string_member(stream, "sample_aspect_ratio");
  int32_t numerator = 0;
  int32_t denominator = 0;
  if (sar != nullptr && integer_pair(*sar, ':', &numerator, &denominator) && numerator > 0 && denominator > 0) {
    // A turned picture's pixels are turned with it.
    picture->sar_num = turned ? denominator : numerator;
    picture->sar_den = turned ? numerator : denominator;
  }
  copy_colour_name(picture->matrix, sizeof picture->matrix, stream, "color_space");
  copy_colour_name(picture->primaries, sizeof picture->primaries, stream, "color_primaries");
  copy_colour_name(picture->transfer, sizeof picture->transfer, stream, "color_transfer");
  copy_colour_name(picture->range, sizeof picture->range, stream, "color_range");
}

// A cover picture in an audio file is a video stream of one still frame, not the clip's video.
bool attached_picture(const json::value& stream) {
  const json::value* disposition = stream.find("disposition");
  if (disposition == nullptr || !disposition->is_object()) return false;
  const json::value* flag = disposition->find("attached_pic");
  return flag != nullptr && flag->is_integer() && flag->as_int() != 0;
}

void read_video_stream(const json::value& stream, probe_info* info) {
  info->has_video = 1;
  info->width = integer_member(stream, "width");
  info->height = integer_member(stream, "height");
  // The decoder delivers a turned picture already upright, so its frames are height x width.
  const bool turned = turns_a_quarter(stream);
  if (turned) std::swap(info->width, info->height);
  copy_codec_name(info->video_codec, stream);
  // 0 until settle_frame_rate when the rate texts name no usable rate.
  info->fps = frame_rate_of(stream);
  info->sampling_fps = sampling_rate_of(stream, info->fps);
  read_picture_description(stream, turned, &info->picture);
  info->frame_count = static_cast<int32_t>(leading_count(string_member(stream, "nb_frames"), INT32_MAX));
}

void read_audio_stream(const json::value& stream, probe_info* info) {
  info->has_audio = 1;
  copy_codec_name(info->audio_codec, stream);
  const std::string* rate = string_member(stream, "sample_rate");
  info->audio_sample_rate = static_cast<int32_t>(leading_count(rate, INT32_MAX));
  info->audio_channels = integer_member(stream, "channels");
}

void read_document(const json::value& root, probe_info* info) {
  if (!root.is_object()) return;
  const json::value* streams = root.find("streams");
  if (streams != nullptr && streams->is_array()) {
    bool video_seen = false;
    bool audio_seen = false;
    for (const json::value& stream : streams->elements()) {
      if (!stream.is_object()) continue;
      const std::string* type = string_member(stream, "codec_type");
      if (type == nullptr) continue;
      if (*type == "video" && attached_picture(stream)) {
        info->has_cover_picture = 1;
      } else if (*type == "video" && !video_seen) {
        video_seen = true;
        read_video_stream(stream, info);
      } else if (*type == "audio" && !audio_seen) {
        audio_seen = true;
        read_audio_stream(stream, info);
      }
    }
  }
  const json::value* format = root.find("format");
  if (format != nullptr && format->is_object()) {
    const std::string* duration = string_member(*format, "duration");
    // A length that is negative or not finite is not known.
    double seconds = 0.0;
    if (duration != nullptr && leading_real(*duration, &seconds) && std::isfinite(seconds) && seconds > 0.0) {
      info->duration = seconds;
    }
    info->bitrate = leading_count(string_member(*format, "bit_rate"), std::numeric_limits<int64_t>::max());
    const std::string* name = string_member(*format, "format_name");
    info->container_known = (name != nullptr && !name->empty()) ? 1 : 0;
  }
}

// A video stream whose rate texts name no usable rate has one still when its frame count and
// the file's length are both known. Failing that its rate is unknown: `fps` keeps the record's
// default, and a sampling rate of 0 tells the frame readers that no rate is known to take the
// clip's frames at.
void settle_frame_rate(probe_info* info) {
  if (info->has_video == 0 || info->fps > 0.0) return;
  double rate = 0.0;
  if (info->frame_count >= 1 && info->duration > 0.0) rate = usable_rate(info->frame_count / info->duration);
  info->fps = rate > 0.0 ? rate : default_fps;
  info->sampling_fps = rate;
}

// No count is made up from a rate that is not known.
void estimate_frame_count(probe_info* info) {
  if (info->frame_count >= 1 || !(info->duration > 0.0) || !(info->sampling_fps > 0.0)) return;
  const double estimate = info->duration * info->fps + 0.5;
  info->frame_count = estimate < static_cast<double>(INT32_MAX) ? static_cast<int32_t>(estimate) : INT32_MAX;
}

float quality_score(const probe_info& info) {
  float score = 20.0f;
  if (info.has_video == 1 && info.width > 0 && info.height > 0) {
    const double pixels = static_cast<double>(info.width) * static_cast<double>(info.height);
    if (pixels >= 8294400.0) score = 55.0f;
    else if (pixels >= 2073600.0) score = 50.0f;
    else if (pixels >= 921600.0) score = 40.0f;
    else if (pixels >= 409920.0) score = 30.0f;
    else score = 20.0f;

    const double rate = info.fps > 0.0 ? info.fps : default_fps;
    const double bits_per_pixel = static_cast<double>(info.bitrate) / (pixels * rate);
    if (bits_per_pixel >= 0.15) score += 30.0f;
    else if (bits_per_pixel >= 0.08) score += 20.0f;
    else if (bits_per_pixel >= 0.04) score += 10.0f;

    const char* codec = info.video_codec;
    if (std::strstr(codec, "av1") || std::strstr(codec, "hevc") || std::strstr(codec, "h265")) score += 10.0f;
    else if (std::strstr(codec, "h264")) score += 5.0f;
  }
  if (info.has_audio == 1) {
    score += 5.0f;
    if (info.audio_channels > 1) score += 5.0f;
  }
  return score > 100.0f ? 100.0f : score;
}

// ffprobe's whole output on the C heap, terminated; null (with the stream closed and the
// message written) when memory runs out.
char* read_all(FILE* stream, size_t* out_length, char* error, uint64_t error_size) {
  char* buffer = static_cast<char*>(std::malloc(first_capacity));
  if (buffer == nullptr) {
    tool_pclose(stream);
    message_write(error, error_size, out_of_memory_message);
    return nullptr;
  }
  size_t capacity = first_capacity;
  size_t length = 0;
  while (!std::feof(stream)) {
    if (capacity - length < read_step + 1) {
      char* grown = static_cast<char*>(std::realloc(buffer, capacity * 2));
      if (grown == nullptr) {
        std::free(buffer);
        tool_pclose(stream);
        message_write(error, error_size, grow_failed_message);
        return nullptr;
      }
      buffer = grown;
      capacity *= 2;
    }
    const size_t n = std::fread(buffer + length, 1, read_step, stream);
    if (n == 0) break;
    length += n;
  }
  buffer[length] = '\0';
  tool_pclose(stream);
  *out_length = length;
  return buffer;
}

}  // namespace

int32_t video_io_probe(const char* path, probe_info* info, char* error, uint64_t error_size) {
  if (!media::path_fits_quotes(path) || info == nullptr) {
    message_write(error, error_size, invalid_arguments_message);
    return -1;
  }
  const media::probe_memo_use memo(path);
  if (memo.recall(info)) return 0;
  probe_clear(info);
  std::string command = probe_command_start;
  command.append(media::local_path(path)).append("\"");
  FILE* stream = tool_popen(command.c_str(), "r");
  if (stream == nullptr) {
    message_write(error, error_size, launch_failed_message);
    return -1;
  }
  size_t length = 0;
  char* output = read_all(stream, &length, error, error_size);
  if (output == nullptr) return -1;
  const bool parsed = media::probe_read_output(std::string_view(output, length), info);
  std::free(output);
  if (!parsed) {
    message_write(error, error_size, parse_failed_message);
    return -1;
  }
  memo.remember(*info);
  return 0;
}

bool media::probe_read_output(std::string_view output, probe_info* info) {
  std::unique_ptr<json::value> document = json::parse(output);
  if (!document) return false;
  probe_clear(info);
  read_document(*document, info);
  settle_frame_rate(info);
  estimate_frame_count(info);
  info->quality_score = quality_score(*info);
  return true;
}

char* probe_to_json(const probe_info* info) {
  if (info == nullptr) return nullptr;
  json::object_writer writer;
  writer.add_bool("ok", true);
  writer.add_int("width", info->width);
  writer.add_int("height", info->height);
  writer.add_real("fps", info->fps);
  writer.add_real("duration", info->duration);
  writer.add_int("frame_count", info->frame_count);
  writer.add_int("bitrate", info->bitrate);
  writer.add_bool("has_video", info->has_video != 0);
  writer.add_bool("has_audio", info->has_audio != 0);
  writer.add_string("video_codec", info->video_codec);
  writer.add_string("audio_codec", info->audio_codec);
  writer.add_int("audio_sample_rate", info->audio_sample_rate);
  writer.add_int("audio_channels", info->audio_channels);
  writer.add_real("quality_score", static_cast<double>(info->quality_score));
  return writer.write_malloc();
}
