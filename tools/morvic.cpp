// The example host: runs one operation, a background job or an inspection from the command
// line, with a live line, the cause of a failure, Ctrl-C as cancel (twice to quit, as on a
// terminate or hang-up signal), and exit codes 0, 1, 2, 130, 143 and 129.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_options.h"
#include "host_platform.h"
#include "live_line.h"
#include "morvic.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr auto poll_interval = std::chrono::milliseconds(100);
constexpr const char* ffmpeg_log_variable = "QJZQ_FFMPEG_LOG";
constexpr size_t ffmpeg_lines_shown = 5;
constexpr int quit_code = 130;
constexpr const char* model_candidates[] = {
    "RealESRGAN_x4plus.pth",
    "models/RealESRGAN_x4plus.pth",
    "RealESRGAN_x4plus_anime_6B.pth",
    "models/RealESRGAN_x4plus_anime_6B.pth",
};

using operation = int (*)(const char*, const char*, const char*);

struct command {
  const char* name;
  operation run;
  bool cancellable;  // stops between stages (and a neural upscale between frames)
};

constexpr command operations[] = {
    {"process", morvic_process, true},          {"stabilize", morvic_stabilize, false},
    {"denoise", morvic_denoise, false},         {"upscale", morvic_upscale, false},
    {"interpolate", morvic_interpolate, false}, {"audio-clean", morvic_audio_clean, false},
};

// ---- What ffmpeg says ------------------------------------------------------------------------

// The private log of this run, removed when the program ends however it ends.
std::string private_log;

void remove_private_log() {
  if (!private_log.empty()) host::remove_file(private_log);
}

void remove_private_log_at_exit() {
  // The process's standard error holds the file open: it is let go first.
  host::restore_standard_error();
  remove_private_log();
}

// Unless the user chose a log, ffmpeg's messages go to a private file for the run. Either
// way, the library's standard error goes there too: a tool that the library starts from the
// search path writes its messages there, and they would otherwise cross the live line.
void keep_ffmpeg_messages() {
  if (const char* chosen = std::getenv(ffmpeg_log_variable); chosen != nullptr) {
    if (chosen[0] != '\0') host::send_standard_error_to(chosen);
    return;
  }
  private_log = host::make_private_file("morvic-ffmpeg-");
  if (private_log.empty()) return;
  std::atexit(remove_private_log_at_exit);
  host::set_environment(ffmpeg_log_variable, private_log.c_str());
  host::send_standard_error_to(private_log);
}

// A line of ffmpeg's without the address that it gives with the name of its part
// ("[webm @ 0x55d0c3a0] ...", without "0x" on Windows): two runs of one part say the same
// with two addresses.
std::string without_address(std::string line) {
  if (line.rfind('[', 0) != 0) return line;
  const size_t end = line.find(']');
  const size_t at = line.find(" @ ");
  if (end != std::string::npos && at < end) line.erase(at, end - at);
  return line;
}

// The last lines ffmpeg wrote into the private log, each once: a tool's words can reach the
// log twice, as the library copies them and through its standard error. The passes run with
// "-loglevel error", so each line is one of its errors.
std::vector<std::string> ffmpeg_last_lines() {
  std::vector<std::string> lines;
  if (private_log.empty()) return lines;
  std::ifstream in(private_log, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    const std::string key = without_address(line);
    const auto same = [&](const std::string& l) { return without_address(l) == key; };
    lines.erase(std::remove_if(lines.begin(), lines.end(), same), lines.end());
    lines.push_back(line);
    if (lines.size() > ffmpeg_lines_shown) lines.erase(lines.begin());
  }
  return lines;
}

// ---- Where ffmpeg and ffprobe are ------------------------------------------------------------

struct tool_search {
  std::string found;  // the file a start would run; empty when there is none
  std::string looked;  // where it was looked for, for the user
};

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(host::native_path(path), ec);
}

// The library's own order: beside the library, in the working directory, then along PATH.
tool_search find_tool(const std::string& name) {
  tool_search search;
  std::vector<std::string> places;
  const std::string library = host::library_folder();
  if (!library.empty()) places.push_back(library);
  std::error_code ec;
  const std::string working = fs::current_path(ec).string();
  places.push_back(ec ? std::string(".") : working);
  for (const std::string& folder : places) {
    for (const std::string& file : {name + ".exe", name}) {
      if (search.found.empty() && file_exists(folder + "/" + file)) search.found = folder + "/" + file;
    }
  }
  const std::vector<std::string> path = host::search_path_folders();
  for (const std::string& folder : path) {
    const std::string file = folder + "/" + name + host::program_suffix;
    if (search.found.empty() && host::runnable_file(file)) search.found = file;
  }
  if (!library.empty()) search.looked = "beside the library in " + library + ", ";
  search.looked += "in the working directory " + places.back() + " and ";
  if (path.empty()) {
    search.looked += "along PATH, which names no folder";
  } else {
    search.looked += "along PATH in";
    for (size_t i = 0; i < path.size(); ++i) search.looked += (i == 0 ? " " : ", ") + path[i];
  }
  return search;
}

std::string not_found_text(const std::string& name, const tool_search& search) {
  return name + " was not found: looked " + search.looked;
}

// ---- Texts -----------------------------------------------------------------------------------

// The host's own lines go to its own standard error, never where the library's goes.
void say(const std::string& text) { std::fprintf(host::own_errors(), "morvic: %s\n", text.c_str()); }

std::string seconds_text(double seconds) {
  char text[32];
  if (seconds < 60.0) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
  }
  return host::clock_text(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
}

std::string size_text(std::uintmax_t bytes) {
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  for (value /= 1024.0; value >= 1024.0 && unit + 1 < std::size(units); value /= 1024.0) ++unit;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

// "OUT (size, duration, WxH)" as the file stands now.
std::string output_summary(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t bytes = fs::file_size(host::native_path(path), ec);
  std::string text = path + " (" + (ec ? std::string("size unknown") : size_text(bytes));
  json probe = json::parse(morvic_probe(path.c_str()), nullptr, false);
  if (probe.is_object() && probe.value("ok", false)) {
    const double duration = probe.value("duration", 0.0);
    if (duration > 0.0) text += ", " + seconds_text(duration);
    const int width = probe.value("width", 0);
    const int height = probe.value("height", 0);
    if (width > 0 && height > 0) text += ", " + std::to_string(width) + "x" + std::to_string(height);
  }
  return text + ")";
}

// Says which of the tools cannot be found: the library's own message then only says that a
// step failed.
void say_missing_tools(std::initializer_list<const char*> names = {"ffmpeg", "ffprobe"}) {
  for (const char* name : names) {
    const tool_search search = find_tool(name);
    if (search.found.empty()) say(not_found_text(name, search));
  }
}

// What can be seen wrong with a path that the library refused as an invalid argument: empty,
// holding a double quote (every path stands between double quotes in ffmpeg's command), or
// longer than `longest` characters (0: no limit). Empty when nothing is seen.
std::string path_fault(const std::string& what, const std::string& path, size_t longest) {
  if (path.empty()) return what + " is empty";
  if (path.find('"') != std::string::npos) {
    return what + " holds a double quote, which no path handed to ffmpeg may hold";
  }
  if (longest > 0 && path.size() > longest) {
    return what + " has " + std::to_string(path.size()) + " characters, more than the " + std::to_string(longest) +
           " taken";
  }
  return {};
}

// The reasons seen in the paths, joined; empty when none.
std::string joined_faults(const std::vector<std::string>& faults) {
  std::string reasons;
  for (const std::string& fault : faults) {
    if (!fault.empty()) reasons += (reasons.empty() ? "" : "; ") + fault;
  }
  return reasons;
}

// The library's message, with the reasons seen in the paths when it refused them.
std::string with_path_faults(const std::string& message, const std::vector<std::string>& faults) {
  const std::string reasons = joined_faults(faults);
  if (message.rfind("Invalid arguments to ", 0) != 0 || reasons.empty()) return message;
  return message + " (" + reasons + ")";
}

int usage_error(const std::string& what) {
  say(what);
  std::fputs(host::usage_text(), host::own_errors());
  std::fputs("'morvic --help' lists the options.\n", host::own_errors());
  return 1;
}

// ---- A run -----------------------------------------------------------------------------------

struct run_request {
  const command* chosen = nullptr;
  std::string input;
  std::string output;
  std::string options_text;
  bool has_options = false;
  bool background = false;
  bool replace = false;  // -y: an OUT that exists is written over
  host::run_options options;
};

// Why no neural model will be there for an upscale that asks for one; empty when one may be.
std::string missing_model(const host::run_options& options) {
  if (!options.esrgan_path.empty()) {
    std::FILE* file = std::fopen(options.esrgan_path.c_str(), "rb");
    if (file == nullptr) return options.esrgan_path + ": " + std::strerror(errno);
    std::fclose(file);
    return {};
  }
  const std::string folder = host::library_folder();
  if (folder.empty()) return {};
  for (const char* name : model_candidates) {
    if (fs::exists(host::native_path(folder + "/" + name))) return {};
  }
  return "no \"esrgan_path\" given and no model beside the library in " + folder + " or its models folder";
}

// The model file the library loads at its start: the one named, else the first found beside it.
std::string model_file(const host::run_options& options) {
  if (!options.esrgan_path.empty()) return options.esrgan_path;
  const std::string folder = host::library_folder();
  if (folder.empty()) return {};
  for (const char* name : model_candidates) {
    if (file_exists(folder + "/" + name)) return folder + "/" + name;
  }
  return {};
}

// Whether the library's start loaded the upscaler model. Nothing tells that but what an upscale
// does: a one-picture upscale in the background reports "esrgan" only with a model loaded, and
// without one it falls back with no message. Empty when the trial could not tell.
std::optional<bool> upscaler_loaded() {
  const std::string folder = host::make_private_folder("morvic-trial-");
  if (folder.empty()) return std::nullopt;
  const std::string picture = folder + "/picture.ppm";
  const std::string output = folder + "/picture.mp4";
  std::optional<bool> loaded;
  constexpr int side = 16;
  std::ofstream out(picture, std::ios::binary);
  out << "P6\n" << side << " " << side << "\n255\n" << std::string(side * side * 3, '\x80');
  out.close();
  const int job = out ? morvic_process_start(picture.c_str(), output.c_str(),
                                             R"({"stabilize":false,"denoise":false,"interpolate":false,)"
                                             R"("audio_clean":false,"use_esrgan":true})")
                      : -1;
  if (job > 0) {
    while (morvic_status(job) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const json result = json::parse(morvic_result(job), nullptr, false);
    morvic_free(job);
    if (result.is_object() && result.value("ok", false)) {
      const std::string mode = result.value("upscale_mode", "");
      if (mode == "esrgan") loaded = true;
      if (mode == "lanczos" && morvic_last_error()[0] == '\0') loaded = false;
    }
  }
  std::error_code ec;
  fs::remove_all(host::native_path(folder), ec);
  return loaded;
}

// The video codecs that a container, named by its file's extension, cannot hold.
struct container_limit {
  const char* extension;
  std::vector<std::string> codecs;
};

const std::vector<container_limit>& container_limits() {
  static const std::vector<container_limit> limits = {
      {".mp4", {"vp8", "theora", "flv1", "h263", "gif"}},
      {".m4v", {"vp8", "theora", "flv1", "h263", "gif"}},
      {".mov", {"vp8"}},
  };
  return limits;
}

bool upscale_asked(const run_request& request) {
  const bool upscales = std::strcmp(request.chosen->name, "upscale") == 0 ||
                        (request.chosen->run == morvic_process && request.options.upscale);
  return upscales && request.options.use_esrgan;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// When the work copies the input's video stream as it is into OUT (audio clean as the only
// step) and OUT's container cannot hold it: what to do instead. Empty otherwise.
std::string copied_stream_misfit(const run_request& request) {
  const host::run_options& o = request.options;
  const bool audio_only = !o.stabilize && !o.denoise && !o.upscale && !o.interpolate && o.audio_clean;
  const bool copies = std::strcmp(request.chosen->name, "audio-clean") == 0 ||
                      (request.chosen->run == morvic_process && audio_only);
  if (!copies) return {};
  const std::string extension = lower(fs::path(request.output).extension().string());
  const json probe = json::parse(morvic_probe(request.input.c_str()), nullptr, false);
  if (!probe.is_object()) return {};
  const std::string codec = probe.value("video_codec", "");
  for (const container_limit& limit : container_limits()) {
    if (extension != limit.extension) continue;
    if (std::find(limit.codecs.begin(), limit.codecs.end(), codec) == limit.codecs.end()) return {};
    return "the video stream (" + codec + ") is copied as it is, and a " + extension + " file cannot hold " + codec +
           " video: name OUT with .mkv, which holds it";
  }
  return {};
}

// The reasons seen in the run's paths for the library's refusal; the pipeline takes paths of
// at most 511 characters.
std::vector<std::string> run_path_faults(const run_request& request) {
  const size_t longest = request.chosen->run == morvic_process ? 511 : 0;
  return {path_fault("the input path", request.input, longest), path_fault("the output path", request.output, longest)};
}

// Ctrl-C: the first cancels what can be cancelled and says what happens; the second quits,
// and the library's unload then ends its children and removes its stage files. A terminate
// or hang-up signal (a closing console on Windows) quits the same way.
class interrupt_watch {
 public:
  explicit interrupt_watch(const command* chosen) : chosen_(chosen) {}

  void check(host::live_line& line) {
    const host::end_request end = host::end_requested();
    if (end.exit_code != 0) {
      line.clear();
      say(std::string("quit on ") + end.cause);
      std::exit(end.exit_code);
    }
    const int count = host::interrupts();
    if (count == seen_) return;
    seen_ = count;
    line.clear();
    if (count >= 2) {
      say("quit");
      std::exit(quit_code);
    }
    const bool neural = line.phase() == "upscale-esrgan";
    if (chosen_->cancellable || neural) morvic_cancel();
    if (neural) {
      say("cancelling before the next frame; Ctrl-C again to quit");
    } else if (chosen_->cancellable) {
      say("cancelling when this step ends; Ctrl-C again to quit");
    } else {
      // A later neural upscale still sees the request.
      if (std::strcmp(chosen_->name, "upscale") == 0) morvic_cancel();
      say("cannot stop inside this step; Ctrl-C again to quit");
    }
  }

 private:
  const command* chosen_;
  int seen_ = 0;
};

struct run_outcome {
  int result = -1;          // 0 done, -1 failed, 2 cancelled
  std::string upscale_mode;  // "esrgan", "lanczos" or "" when unknown
  std::string error;
};

run_outcome run_in_foreground(const run_request& request, host::live_line& line) {
  std::atomic<bool> done{false};
  int result = -1;
  std::thread worker([&] {
    result = request.chosen->run(request.input.c_str(), request.output.c_str(),
                                 request.has_options ? request.options_text.c_str() : nullptr);
    done.store(true);
  });
  interrupt_watch interrupts(request.chosen);
  while (!done.load()) {
    interrupts.check(line);
    line.update();
    std::this_thread::sleep_for(poll_interval);
  }
  worker.join();
  run_outcome outcome;
  outcome.result = result;
  // A lone upscale leaves the phase of the way it went; a pipeline's phases were watched.
  const std::string phase = morvic_progress_phase();
  if (phase == "upscale-esrgan") outcome.upscale_mode = "esrgan";
  if (phase == "upscale-lanczos") outcome.upscale_mode = "lanczos";
  if (outcome.upscale_mode.empty()) outcome.upscale_mode = line.upscale_seen();
  if (result != 0) outcome.error = morvic_last_error();
  return outcome;
}

run_outcome run_in_background(const run_request& request, host::live_line& line) {
  run_outcome outcome;
  int job = morvic_process_start(request.input.c_str(), request.output.c_str(),
                                 request.has_options ? request.options_text.c_str() : nullptr);
  if (job < 0) {
    const std::string reasons = joined_faults(run_path_faults(request));
    outcome.error = "the job could not be started" + (reasons.empty() ? std::string() : " (" + reasons + ")");
    return outcome;
  }
  interrupt_watch interrupts(request.chosen);
  int status = 0;
  while ((status = morvic_status(job)) == 0) {
    interrupts.check(line);
    line.update();
    std::this_thread::sleep_for(poll_interval);
  }
  const std::string text = morvic_result(job);
  morvic_free(job);
  line.clear();
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  json result = json::parse(text, nullptr, false);
  outcome.result = status == 1 ? 0 : status == 2 ? 2 : -1;
  if (result.is_object()) {
    outcome.upscale_mode = result.value("upscale_mode", "");
    outcome.error = result.value("error", "");
  }
  return outcome;
}

// Why the neural upscaler that the run asks for will not be there; empty when it may be.
std::string unloadable_model(const run_request& request) {
  if (!upscale_asked(request)) return {};
  const std::string missing = missing_model(request.options);
  if (!missing.empty()) return "no upscaler model can be loaded (" + missing + ")";
  const std::string model = model_file(request.options);
  if (!model.empty() && upscaler_loaded() == false) {
    return "the upscaler model " + model + " cannot be loaded (cut short, or not a model)";
  }
  return {};
}

int run_work(const run_request& request) {
  keep_ffmpeg_messages();
  host::count_interrupts();
  host::catch_end_requests();
  // The options also reach the start, which takes the model paths from them.
  morvic_init(request.has_options ? request.options_text.c_str() : nullptr);
  // A picture made by another scaler than the one asked for is no result: the library would
  // fall back to lanczos scaling, so the run does not start.
  if (const std::string unloadable = unloadable_model(request); !unloadable.empty()) {
    say(unloadable + "; the neural upscaler was asked for (\"use_esrgan\" or \"esrgan\"): name a model "
        "with \"esrgan_path\", or leave it out for lanczos scaling");
    morvic_cleanup();
    return 1;
  }

  host::progress_rules rules;
  rules.command = request.chosen->name;
  rules.pipeline = request.chosen->run == morvic_process;
  if (rules.pipeline) rules.neural_end_percent = request.options.upscale_stage_end_percent();
  host::live_line line(rules, host::error_is_terminal(), host::own_errors());
  run_outcome outcome = request.background ? run_in_background(request, line) : run_in_foreground(request, line);
  line.clear();

  int code = 1;
  if (outcome.result == 0) {
    std::string text = "done: " + output_summary(request.output) + " in " +
                       seconds_text(std::chrono::duration<double>(line.elapsed()).count());
    if (upscale_asked(request) && outcome.upscale_mode == "lanczos") {
      std::string reason = morvic_last_error();
      if (reason.empty()) reason = "no upscaler model is loaded";
      text += "; upscaled by lanczos scaling instead of the neural upscaler: " + reason;
    }
    say(text);
    code = 0;
  } else if (outcome.result == 2) {
    say("cancelled");
    code = 2;
  } else {
    say(outcome.error.empty() ? std::string("failed") : with_path_faults(outcome.error, run_path_faults(request)));
    for (const std::string& l : ffmpeg_last_lines()) std::fprintf(host::own_errors(), "ffmpeg: %s\n", l.c_str());
    const std::string misfit = copied_stream_misfit(request);
    if (!misfit.empty()) say(misfit);
    say_missing_tools();
  }
  morvic_cleanup();
  return code;
}

// ---- Inspections -----------------------------------------------------------------------------

int run_inspection(const std::string& name, const std::string& path) {
  const char* text = name == "probe" ? morvic_probe(path.c_str()) : morvic_auto_detect(path.c_str());
  std::printf("%s\n", text);
  std::fflush(stdout);
  json answer = json::parse(text, nullptr, false);
  if (!answer.is_object() || !answer.value("ok", false)) {
    const std::string error = answer.is_object() ? answer.value("error", "") : std::string();
    const std::string explained = with_path_faults(error, {path_fault("the path", path, 0)});
    if (explained != error) say(explained);
    say_missing_tools({"ffprobe"});
    return 1;
  }
  // An answer is "ok" even for a file with nothing in it: look for a stream.
  json probe = name == "probe" ? answer : json::parse(morvic_probe(path.c_str()), nullptr, false);
  if (probe.is_object() && !probe.value("has_video", false) && !probe.value("has_audio", false)) {
    std::error_code ec;
    if (!fs::exists(host::native_path(path), ec)) {
      say(path + ": no such file");
    } else {
      say("no video or audio stream found in " + path);
      say_missing_tools({"ffprobe"});
    }
    return 1;
  }
  return 0;
}

// ---- Command line ----------------------------------------------------------------------------

// The library's version, then the ffmpeg and ffprobe that its work would start.
void print_version() {
  std::printf("%s\n", morvic_version());
  for (const char* name : {"ffmpeg", "ffprobe"}) {
    const tool_search search = find_tool(name);
    if (!search.found.empty()) {
      std::printf("%s: %s\n", name, search.found.c_str());
    } else {
      std::printf("%s: not found (looked %s)\n", name, search.looked.c_str());
    }
  }
  std::fflush(stdout);
}

// Why an OUT that already exists is not replaced; empty when the run may write it: it is not
// there, -y was given, or the library refuses it itself (a folder, the input's own file).
std::string kept_output(const run_request& request) {
  if (request.replace) return {};
  std::error_code ec;
  const fs::path output = host::native_path(request.output);
  const fs::file_status status = fs::status(output, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return {};
  if (fs::equivalent(host::native_path(request.input), output, ec)) return {};
  return request.output + " already exists; add -y to replace it";
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      std::fputs(host::help_text().c_str(), stdout);
      return 0;
    }
  }
  // The switches may stand anywhere, the command's word among them; the other words are the
  // command, then its paths.
  run_request request;
  bool keep = false;
  std::string stray;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--options") {
      if (i + 1 >= args.size()) return usage_error("--options needs a JSON text");
      request.options_text = args[++i];
      request.has_options = true;
    } else if (args[i] == "--background") {
      request.background = true;
    } else if (args[i] == "-y") {
      request.replace = true;
    } else if (args[i] == "-n") {
      keep = true;
    } else if (args[i].rfind("--", 0) == 0 && !(words.empty() && args[i] == "--version")) {
      if (stray.empty()) stray = args[i];
    } else {
      words.push_back(args[i]);
    }
  }
  const bool switched = request.has_options || request.background || request.replace || keep;
  if (words.empty()) return usage_error(stray.empty() ? "no command given" : "unexpected argument \"" + stray + "\"");
  const std::string name = words[0] == "--version" || words[0] == "-version" ? std::string("version") : words[0];
  if (name == "help") {
    std::fputs(host::help_text().c_str(), stdout);
    return 0;
  }
  if (name == "version") {
    if (words.size() != 1 || switched || !stray.empty()) return usage_error("version takes no arguments");
    print_version();
    return 0;
  }
  if (name == "probe" || name == "auto-detect") {
    if (words.size() != 2 || switched || !stray.empty()) return usage_error(name + " takes one FILE");
    return run_inspection(name, words[1]);
  }

  for (const command& c : operations) {
    if (name == c.name) request.chosen = &c;
  }
  if (request.chosen == nullptr) return usage_error("unknown command \"" + name + "\"");
  if (!stray.empty()) return usage_error("unexpected argument \"" + stray + "\"");
  if (words.size() > 3) return usage_error("unexpected argument \"" + words[3] + "\"");
  if (request.background && request.chosen->run != morvic_process) {
    return usage_error("--background works with process only");
  }
  if (request.replace && keep) return usage_error("-y and -n contradict each other");
  if (words.size() < 3) return usage_error(name + " needs IN and OUT");
  request.input = words[1];
  request.output = words[2];

  std::vector<std::string> warnings;
  std::string error;
  if (!host::read_options(request.options_text, &request.options, &warnings, &error)) return usage_error(error);
  for (const std::string& w : warnings) say("warning: " + w);
  if (const std::string kept = kept_output(request); !kept.empty()) {
    say(kept);
    return 1;
  }
  return run_work(request);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
