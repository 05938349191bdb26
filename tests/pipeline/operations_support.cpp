// Scratch folders, fake tools and clip checks for the operation tests.
#include "operations_support.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "media/video_io.h"

namespace operations_test {

const std::string& real_ffmpeg() {
  static const std::string path = [] {
    const char* env = std::getenv("PATH");
    std::stringstream dirs(env != nullptr ? env : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      if (dir.empty() || dir[0] != '/') continue;  // never the scratch folder's own fake
      std::string candidate = dir + "/ffmpeg";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string("/usr/bin/ffmpeg");
  }();
  return path;
}

void scratch::SetUp() {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  saved_cwd_ = cwd;
  ASSERT_EQ(chdir(folder_.path().c_str()), 0);
}

void scratch::TearDown() { EXPECT_EQ(chdir(saved_cwd_.c_str()), 0); }

void scratch::install_logging_ffmpeg(const std::string& body) {
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + file("ffmpeg.log") + "'\n" + body + "\n";
  script += "exec '" + real_ffmpeg() + "' \"$@\"\n";
  test_support::write_file(file("ffmpeg"), script, true);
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
