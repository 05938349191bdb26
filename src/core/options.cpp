// The options record: defaults (with the search for a default upscaler model beside the
// library) and the reader that applies an options text in JSON.
#include "core/options.h"

#include <cstring>
#include <string>

#include "core/json.h"
#include "core/message.h"
#include "platform/platform.h"

namespace {

// Tried in this order and the first that exists wins: each model beside the library file comes
// before its copy under models/, and the x4plus model before the anime one.
constexpr const char* model_candidates[] = {
    "RealESRGAN_x4plus.pth",
    "models/RealESRGAN_x4plus.pth",
    "RealESRGAN_x4plus_anime_6B.pth",
    "models/RealESRGAN_x4plus_anime_6B.pth",
};

// Joins each candidate to the directory of the loaded library file, or to the whole path when it
// holds no separator; when none exists, esrgan_path keeps what it held, which is empty after the
// defaults' zeroing.
void find_default_model(pipeline_options* options) {
  std::string module = platform::module_path(platform::library_file_name());
  if (module.empty() || module.size() >= 512) return;
  size_t cut = module.find_last_of(platform::path_separators);
  std::string dir = cut == std::string::npos ? module : module.substr(0, cut);
  for (const char* name : model_candidates) {
    char candidate[512];
    std::string joined = dir + platform::path_separator + name;
    // The candidate is cut to 511 characters, the same as the field it may be copied to, so the
    // existence check tests exactly the text that gets stored.
    text_copy(candidate, sizeof candidate, joined.c_str());
    if (platform::path_exists(candidate)) {
      text_copy(options->esrgan_path, sizeof options->esrgan_path, candidate);
      return;
    }
  }
}

// Only JSON true turns a switch on; false, 1, "yes" and null all give 0.
uint8_t read_switch(const json::value& v) { return v.is_true() ? 1 : 0; }

// Keeps the low 32 bits of a whole number: 4294967298 gives 2 and -1 stays -1. A real such as 2.0,
// or any other kind, gives 0.
int32_t read_integer(const json::value& v) {
  if (v.type() == json::kind::integer) return static_cast<int32_t>(static_cast<uint32_t>(v.as_int()));
  if (v.type() == json::kind::unsigned_integer) return static_cast<int32_t>(static_cast<uint32_t>(v.as_uint()));
  return 0;
}

float read_number(const json::value& v) { return static_cast<float>(v.as_number()); }

// A value that is not a string, or is empty, or starts with NUL leaves the field as it was, so the
// default stays; a longer text is cut, so a 20-character codec keeps its first 15.
void read_text(const json::value& v, char* field, size_t capacity) {
  if (!v.is_string() || v.as_string().empty() || v.as_string()[0] == '\0') return;
  text_copy(field, capacity, v.as_string().c_str());  // ends at the first NUL it holds
}

}  // namespace

void options_set_defaults(pipeline_options* options) {
  std::memset(options, 0, sizeof *options);
  options->stabilize = 1;
  options->denoise = 1;
  options->upscale = 1;
  options->upscale_factor = 2;
  options->use_esrgan = 0;
  options->interpolate = 0;
  options->target_fps = 60;
  options->audio_clean = 1;
  options->denoise_strength = 0.3f;
  options->temporal_chunk_size = 8;
  options->temporal_overlap = 4;
  text_copy(options->codec, sizeof options->codec, "h264");
  text_copy(options->quality, sizeof options->quality, "high");
  find_default_model(options);
}

// Applies the keys it finds over whatever the record holds, without resetting it. It returns -1
// only for text that is not valid JSON, with nothing changed; a valid non-object such as []
// returns 0, also with nothing changed.
int32_t options_parse_json(const char* text, pipeline_options* options) {
  auto doc = json::parse(text);
  if (!doc) return -1;
  if (!doc->is_object()) return 0;
  const json::value& root = *doc;
  auto with = [&](const char* key, auto apply) {
    if (const json::value* v = root.find(key)) apply(*v);
  };
  with("stabilize", [&](const json::value& v) { options->stabilize = read_switch(v); });
  with("denoise", [&](const json::value& v) { options->denoise = read_switch(v); });
  with("upscale", [&](const json::value& v) { options->upscale = read_switch(v); });
  with("upscale_factor", [&](const json::value& v) { options->upscale_factor = read_integer(v); });
  with("use_esrgan", [&](const json::value& v) { options->use_esrgan = read_switch(v); });
  // Read after use_esrgan, so when both keys are present this one decides:
  // {"use_esrgan":true,"esrgan":false} gives 0.
  with("esrgan", [&](const json::value& v) { options->use_esrgan = read_switch(v); });
  with("interpolate", [&](const json::value& v) { options->interpolate = read_switch(v); });
  with("target_fps", [&](const json::value& v) { options->target_fps = read_integer(v); });
  with("audio_clean", [&](const json::value& v) { options->audio_clean = read_switch(v); });
  with("denoise_strength", [&](const json::value& v) { options->denoise_strength = read_number(v); });
  with("temporal_chunk_size", [&](const json::value& v) { options->temporal_chunk_size = read_integer(v); });
  with("temporal_overlap", [&](const json::value& v) { options->temporal_overlap = read_integer(v); });
  with("codec", [&](const json::value& v) { read_text(v, options->codec, sizeof options->codec); });
  with("quality", [&](const json::value& v) { read_text(v, options->quality, sizeof options->quality); });
  with("esrgan_path", [&](const json::value& v) { read_text(v, options->esrgan_path, sizeof options->esrgan_path); });
  with("sd_model_path",
       [&](const json::value& v) { read_text(v, options->sd_model_path, sizeof options->sd_model_path); });
  return 0;
}

// Always starts from the defaults, so a null or empty text yields them as they are, and a failed
// parse returns -1 with the defaults still in place.
int32_t options_load(const char* text, pipeline_options* options) {
  if (options == nullptr) return -1;
  options_set_defaults(options);
  if (text == nullptr || text[0] == '\0') return 0;
  return options_parse_json(text, options);
}

void options_reset(pipeline_options* options) {
  if (options != nullptr) options_set_defaults(options);
}
