// Scratch folders, fake tools and clip checks for the operation tests.
#include "operations_support.h"

#include <filesystem>
#include <sstream>

#include "core/status.h"
#include "media/video_io.h"
#include "test_platform.h"

namespace operations_test {

const std::string& real_ffmpeg() {
  // Never the scratch folder's own fake.
  static const std::string path = test_support::os::find_on_search_path("ffmpeg");
  return path;
}

progress_recorder::progress_recorder()
    : thread_([this] {
        int32_t last = -1;
        while (!stop_) {
          const int32_t now = status_get_progress();
          if (now != last) seen_.push_back(last = now);
          std::this_thread::yield();
        }
      }) {}

std::vector<int32_t> progress_recorder::finish() {
  stop_ = true;
  thread_.join();
  return seen_;
}

void scratch::SetUp() {
  saved_cwd_ = std::filesystem::current_path().string();
  std::filesystem::current_path(folder_.path());
}

void scratch::TearDown() {
  std::error_code ec;
  std::filesystem::current_path(saved_cwd_, ec);
  EXPECT_FALSE(ec) << ec.message();
}

void scratch::install_logging_ffmpeg(const std::string& body) {
  const std::string script = "printf '%s\\n' \"$*\" >> '" + file("ffmpeg.log") + "'\n" + body + "\nexec '" +
                             real_ffmpeg() + "' \"$@\"";
  test_support::os::install_script_program(folder_.path(), "ffmpeg", script, false);
}

void scratch::install_held_decoder(size_t bytes) {
  install_logging_ffmpeg("case \"$*\" in *pipe:1*)\n  " +
                         test_support::os::held_output_command(real_ffmpeg(), bytes, file("go")) +
                         "\n  exit 0;;\nesac");
}

std::string scratch::ffmpeg_log() const { return test_support::read_file(file("ffmpeg.log")); }

std::vector<std::string> scratch::ffmpeg_runs() const {
  std::vector<std::string> runs;
  std::stringstream lines(ffmpeg_log());
  std::string line;
  while (std::getline(lines, line)) {
    // The encoder inventory the media layer takes once per ffmpeg is no run of ours.
    if (line.find("-encoders") == std::string::npos) runs.push_back(line);
  }
  return runs;
}

std::string scratch::clip(const std::string& name, int width, int height, int frames, bool audio, int fps) {
  std::string path = file(name);
  EXPECT_TRUE(test_support::make_clip(path, width, height, fps, frames, audio)) << path;
  return path;
}

pipeline_options scratch::defaults() {
  pipeline_options o;
  options_set_defaults(&o);
  return o;
}

probe_info scratch::probe(const std::string& path) {
  probe_info info{};
  char error[512] = {};
  EXPECT_EQ(video_io_probe(path.c_str(), &info, error, sizeof error), 0) << path << ": " << error;
  return info;
}

}  // namespace operations_test
