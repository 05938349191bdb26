// The option keys the library reads, their help and the check of an options text.
#include "host_options.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace host {
namespace {

using nlohmann::json;

enum class kind { on_off, whole, number, text };

struct option_key {
  const char* key;
  kind type;
  const char* default_text;
  const char* what_works;
};

constexpr option_key option_keys[] = {
    {"stabilize", kind::on_off, "true", "process: run the stabilize stage"},
    {"denoise", kind::on_off, "true", "process: run the denoise stage"},
    {"denoise_strength", kind::number, "0.3", "0.1 (light) to 1.0 (strong); 0 or less means 0.3"},
    {"upscale", kind::on_off, "true", "process: run the upscale stage"},
    {"upscale_factor", kind::whole, "2", "1 or more, up to 16384 pixels a side; 0 or less means 2"},
    {"use_esrgan", kind::on_off, "false", "neural upscale when a model is loaded, else lanczos"},
    {"esrgan", kind::on_off, "false", "the same as use_esrgan; decides when both are given"},
    {"interpolate", kind::on_off, "false", "process: run the interpolate stage"},
    {"target_fps", kind::whole, "60", "1 to 1000 frames a second; 0 or less means 60"},
    {"audio_clean", kind::on_off, "true", "process: run the audio clean stage"},
    {"codec", kind::text, "\"h264\"", "\"h264\" or \"h265\" (HEVC), see below; other names: H.264"},
    {"quality", kind::text, "\"high\"", "\"ultra\", \"high\", \"medium\" or \"low\" (the bitrate)"},
    {"esrgan_path", kind::text, "beside the library",
     "a Real-ESRGAN model (.pth, .safetensors); read at start"},
    {"sd_model_path", kind::text, "none", "an image model; read at start; not in this build"},
    {"temporal_chunk_size", kind::whole, "8", "accepted and not used"},
    {"temporal_overlap", kind::whole, "4", "accepted and not used"},
};

constexpr const char* quality_names[] = {"ultra", "high", "medium", "low"};
constexpr const char* codec_names[] = {"h264", "h265"};

const char* type_name(kind type) {
  switch (type) {
    case kind::on_off: return "true|false";
    case kind::whole: return "integer";
    case kind::number: return "number";
    case kind::text: return "text";
  }
  return "";
}

const option_key* find_key(const std::string& key) {
  for (const option_key& k : option_keys) {
    if (key == k.key) return &k;
  }
  return nullptr;
}

bool listed(const std::string& value, const auto& names) {
  for (const char* name : names) {
    if (value == name) return true;
  }
  return false;
}

std::string warning_for(const option_key& key, const json& value) {
  const std::string quoted = "\"" + std::string(key.key) + "\"";
  switch (key.type) {
    case kind::on_off:
      if (!value.is_boolean()) return quoted + " takes true or false; " + value.dump() + " counts as false";
      break;
    case kind::whole:
      if (!value.is_number_integer() && !value.is_number_unsigned()) {
        return quoted + " takes a whole number; " + value.dump() + " counts as 0";
      }
      break;
    case kind::number:
      if (!value.is_number()) return quoted + " takes a number; " + value.dump() + " counts as 0";
      break;
    case kind::text:
      if (!value.is_string() || value.get<std::string>().empty()) {
        return quoted + " takes a non-empty text; " + value.dump() + " is ignored";
      }
      if (std::strcmp(key.key, "quality") == 0 && !listed(value.get<std::string>(), quality_names)) {
        return "unknown quality " + value.dump() + "; the bitrate of \"high\" is used";
      }
      if (std::strcmp(key.key, "codec") == 0 && !listed(value.get<std::string>(), codec_names)) {
        return "unknown codec " + value.dump() + "; H.264 is written";
      }
      break;
  }
  return {};
}

void apply(const std::string& key, const json& value, run_options* options) {
  const bool on = value.is_boolean() && value.get<bool>();
  if (key == "stabilize") options->stabilize = on;
  if (key == "denoise") options->denoise = on;
  if (key == "upscale") options->upscale = on;
  if (key == "interpolate") options->interpolate = on;
  if (key == "audio_clean") options->audio_clean = on;
  if (key == "esrgan_path" && value.is_string() && !value.get<std::string>().empty()) {
    options->esrgan_path = value.get<std::string>();
  }
}

}  // namespace

int run_options::stage_count() const {
  int count = stabilize + denoise + upscale + interpolate + audio_clean;
  return count > 0 ? count : 1;
}

int run_options::upscale_stage_end_percent() const {
  const int through = stabilize + denoise + 1;
  return 10 + through * 80 / stage_count();
}

bool read_options(const std::string& text, run_options* options, std::vector<std::string>* warnings,
                  std::string* error) {
  *options = run_options{};
  if (text.empty()) return true;
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error& e) {
    std::string reason = e.what();
    // Drop the library's own tag in front of the reason.
    size_t tag_end = reason.find("] ");
    if (tag_end != std::string::npos) reason.erase(0, tag_end + 2);
    *error = "--options is not valid JSON: " + reason;
    return false;
  }
  if (!root.is_object()) {
    *error = "--options must be a JSON object such as {\"upscale_factor\":4}";
    return false;
  }
  for (const auto& [key, value] : root.items()) {
    const option_key* known = find_key(key);
    if (known == nullptr) {
      warnings->push_back("unknown option key \"" + key + "\" is ignored (morvic --help lists the keys)");
      continue;
    }
    std::string warning = warning_for(*known, value);
    if (!warning.empty()) warnings->push_back(warning);
    apply(key, value, options);
  }
  // "esrgan" is applied after "use_esrgan", so it decides when both are present.
  for (const char* key : {"use_esrgan", "esrgan"}) {
    if (root.contains(key)) options->use_esrgan = root[key].is_boolean() && root[key].get<bool>();
  }
  return true;
}

const char* usage_text() {
  return "usage: morvic process|stabilize|denoise|upscale|interpolate|audio-clean IN OUT [--options JSON] "
         "[--background]\n"
         "       morvic probe|auto-detect FILE\n"
         "       morvic version|--version\n"
         "       morvic -h|--help\n";
}

std::string help_text() {
  std::string text = usage_text();
  text +=
      "\n"
      "Commands:\n"
      "  process       every enabled stage in turn: stabilize, denoise, upscale, interpolate, audio clean\n"
      "  stabilize     steady a shaking picture\n"
      "  denoise       take out picture noise\n"
      "  upscale       enlarge the picture by upscale_factor (neural with use_esrgan, else lanczos)\n"
      "  interpolate   raise the frame rate to target_fps\n"
      "  audio-clean   take out audio noise; the video stream is copied\n"
      "  probe         describe a media file as JSON\n"
      "  auto-detect   recommend options for a media file, as an options text\n"
      "  --background  (process only) run as a background job and print its result JSON\n"
      "\n"
      "OUT gets H.264 video (HEVC with \"codec\":\"h265\" where the library encodes frames itself:\n"
      "the short-clip denoise and the neural upscale; audio-clean copies the video stream) and\n"
      "AAC audio: name it with a container that holds them, such as .mp4, .mov or .mkv.\n"
      "\n"
      "Options, as one JSON object, before or after IN and OUT:\n"
      "  --options '{\"upscale_factor\":4,\"use_esrgan\":true}'\n";
  char line[256];
  for (const option_key& k : option_keys) {
    std::snprintf(line, sizeof line, "  %-20s %-11s default %s\n      %s\n", k.key, type_name(k.type), k.default_text,
                  k.what_works);
    text += line;
  }
  text +=
      "A key not listed is ignored (with a warning); a value of another type counts as false, 0 or\n"
      "not given, as the warnings say.\n"
      "\n"
      "Ctrl-C: process stops when the running step ends, a neural upscale before its next frame;\n"
      "stabilize, denoise, lanczos upscale, interpolate and audio clean cannot stop inside. A\n"
      "second Ctrl-C quits at once and leaves no ffmpeg running and no stage file behind; so do\n"
      "SIGTERM and SIGHUP (on Windows, closing the console).\n"
      "\n"
      "Exit codes: 0 done, 1 failed (or a usage error), 2 cancelled, 130 quit by a second Ctrl-C,\n"
      "143 quit on SIGTERM, 129 quit on SIGHUP or a closing console.\n"
      "\n"
      "version prints the library's version and the ffmpeg and ffprobe its work would start.\n"
      "\n"
      "QJZQ_FFMPEG_LOG names a file that collects what ffmpeg says. When it is not set, the host\n"
      "keeps ffmpeg's messages in a private file for the run, prints the last ones when the\n"
      "work fails, and removes the file.\n";
  return text;
}

}  // namespace host
