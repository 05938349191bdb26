// The option keys the library reads, their help and the check of an options text.
#include "host_options.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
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
    {"use_esrgan", kind::on_off, "false", "neural upscale; a model that does not load stops the command"},
    {"esrgan", kind::on_off, "false", "the same as use_esrgan; decides when both are given"},
    {"interpolate", kind::on_off, "false", "process: run the interpolate stage"},
    {"target_fps", kind::whole, "60", "1 to 1000 frames a second; 0 or less means 60"},
    {"audio_clean", kind::on_off, "true", "process: run the audio clean stage"},
    {"codec", kind::text, "\"h264\"", "\"h264\" or \"h265\" (HEVC); other names: H.264"},
    {"quality", kind::text, "\"high\"", "\"ultra\", \"high\", \"medium\" or \"low\" (the bitrate)"},
    {"esrgan_path", kind::text, "beside the library",
     "a Real-ESRGAN model (.pth, .safetensors); read at start"},
    {"sd_model_path", kind::text, "none", "an image model; read at start; not in this build"},
    {"temporal_chunk_size", kind::whole, "8", "accepted and not used"},
    {"temporal_overlap", kind::whole, "4", "accepted and not used"},
};

// The member of auto-detect's answer that says it is one; the others are options.
constexpr const char* recommendation_member = "ok";

constexpr const char* quality_names[] = {"ultra", "high", "medium", "low"};
constexpr const char* codec_names[] = {"h264", "h265"};

// The type as the user reads it in a message.
const char* type_name(kind type) {
  switch (type) {
    case kind::on_off: return "true|false";
    case kind::whole: return "integer";
    case kind::number: return "number";
    case kind::text: return "text";
  }
  return "";
}

const char* type_phrase(kind type) {
  switch (type) {
    case kind::on_off: return "true or false";
    case kind::whole: return "an integer";
    case kind::number: return "a number";
    case kind::text: return "a non-empty text";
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

// Edits (a letter added, dropped, changed, or two neighbours swapped) from one name to the
// other, letter case aside.
size_t edits_between(const std::string& a, const std::string& b) {
  auto same = [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  };
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The known key nearest to a name the library does not read; null when none is near enough
// to be what was meant.
const option_key* nearest_key(const std::string& name) {
  // Longer names than any key are no misspelling of one, and would only cost time.
  constexpr size_t longest_compared = 64;
  if (name.size() > longest_compared) return nullptr;
  const option_key* nearest = nullptr;
  size_t fewest = 0;
  for (const option_key& k : option_keys) {
    const size_t edits = edits_between(name, k.key);
    if (nearest == nullptr || edits < fewest) {
      nearest = &k;
      fewest = edits;
    }
  }
  // A third of the name may be wrong, and at least two letters.
  return fewest <= std::max<size_t>(2, name.size() / 3) ? nearest : nullptr;
}

// What a key takes, for a message: "an integer (1 or more, ...)"; a switch says what it does
// in the help alone.
std::string takes(const option_key& key) {
  if (key.type == kind::on_off) return type_phrase(key.type);
  return std::string(type_phrase(key.type)) + " (" + key.what_works + ")";
}

// A given value as a message names it: a short scalar as written, anything else by its kind,
// so that a long or deeply nested value never fills the terminal (nor the stack).
std::string value_phrase(const json& value) {
  constexpr size_t longest_shown = 40;
  switch (value.type()) {
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::null: return "null";
    case json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      if (text.empty()) return "the empty text";
      if (text.size() > longest_shown) return "a text of " + std::to_string(text.size()) + " characters";
      return "the text " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    default: return value.dump();
  }
}

// Why a value is not one the key takes as meant; empty when it is.
std::string wrong_value(const option_key& key, const json& value) {
  bool fits = true;
  std::string why;
  switch (key.type) {
    case kind::on_off: fits = value.is_boolean(); break;
    case kind::whole:
      fits = value.is_number_integer();
      // The library keeps the low 32 bits of a larger one: another number than the one given.
      if (fits && (value.is_number_unsigned() ? value.get<std::uint64_t>() > INT32_MAX
                                              : value.get<std::int64_t>() < INT32_MIN ||
                                                    value.get<std::int64_t>() > INT32_MAX)) {
        fits = false;
        why = ", which is out of range";
      }
      break;
    case kind::number: fits = value.is_number(); break;
    case kind::text: fits = value.is_string() && !value.get_ref<const std::string&>().empty(); break;
  }
  if (fits) return {};
  return "option \"" + std::string(key.key) + "\" takes " + takes(key) + ", not " + value_phrase(value) + why;
}

// A value that is of the right type and still not one the library knows: it runs, with a warning.
std::string warning_for(const option_key& key, const json& value) {
  if (key.type != kind::text) return {};
  if (std::strcmp(key.key, "quality") == 0 && !listed(value.get<std::string>(), quality_names)) {
    return "unknown quality " + value_phrase(value) + "; the bitrate of \"high\" is used";
  }
  if (std::strcmp(key.key, "codec") == 0 && !listed(value.get<std::string>(), codec_names)) {
    return "unknown codec " + value_phrase(value) + "; H.264 is written";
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
  } catch (const json::exception& e) {
    // A syntax error, and a number beyond a double, which the reader reports apart.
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
  // A recommendation from auto-detect is itself an options text; its "ok" is not an option.
  if (const auto ok = root.find(recommendation_member); ok != root.end() && ok->is_boolean()) {
    if (!ok->get<bool>()) {
      const auto reason = root.find("error");
      *error = "--options holds a failed recommendation" +
               (reason != root.end() && reason->is_string() ? ": " + reason->get<std::string>() : std::string());
      return false;
    }
  }
  for (const auto& [key, value] : root.items()) {
    if (key == recommendation_member && value.is_boolean()) continue;
    const option_key* known = find_key(key);
    if (known == nullptr) {
      const std::string shown = key.size() > 64 ? key.substr(0, 64) + "..." : key;
      *error = "unknown option \"" + shown + "\"";
      if (const option_key* near = nearest_key(key)) {
        *error += "; did you mean " + std::string(near->key) + "? It takes " + takes(*near);
      } else {
        *error += " ('morvic --help' lists the options)";
      }
      return false;
    }
    if (std::string wrong = wrong_value(*known, value); !wrong.empty()) {
      *error = std::move(wrong);
      return false;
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
         "[-y|-n] [--background]\n"
         "       morvic probe|auto-detect FILE\n"
         "       morvic version|--version\n"
         "       morvic help|-h|--help\n";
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
      "  -y            replace OUT when it exists; without -y (or with -n) an existing OUT stops\n"
      "                the command before any work, and it is kept\n"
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
      "A key not listed, or a value of another type, stops before any work with what was meant;\n"
      "an unknown quality or codec name runs with a warning.\n"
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
