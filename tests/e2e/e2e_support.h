// Helpers of the end-to-end tests: a temporary directory of the test's own for the stage
// files, a watcher that records phases and stage files while work runs, ffprobe's own view
// of a file, and polling of jobs.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "morvic.h"
#include "child_programs.h"
#include "fake_tools.h"
#include "test_platform.h"
#include "test_support.h"

namespace e2e {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// The example host, built beside the shared library.
inline std::string host_program() {
  return (fs::path(MORVIC_SHARED_LIB).parent_path() / "tools" / test_support::os::program_file_name("morvic")).string();
}


// ffprobe's own description of a file (streams and format); null when it cannot be read.
inline ordered_json ffprobe(const std::string& path) {
  std::string text;
  if (test_support::run_capture({"ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", path},
                  &text) != 0) {
    return nullptr;
  }
  return ordered_json::parse(text, nullptr, false);
}

struct media_facts {
  int width = 0;
  int height = 0;
  double fps = 0;
  bool has_audio = false;
};

inline double rate_of(const std::string& text) {
  int num = 0, den = 0;
  if (std::sscanf(text.c_str(), "%d/%d", &num, &den) == 2 && den > 0) return static_cast<double>(num) / den;
  return 0;
}

inline media_facts facts(const std::string& path) {
  media_facts f;
  ordered_json j = ffprobe(path);
  if (!j.is_object() || !j.contains("streams")) return f;
  bool video_seen = false;
  for (const auto& s : j["streams"]) {
    std::string type = s.value("codec_type", "");
    if (type == "video" && !video_seen) {
      video_seen = true;
      f.width = s.value("width", 0);
      f.height = s.value("height", 0);
      f.fps = rate_of(s.value("avg_frame_rate", ""));
    }
    if (type == "audio") f.has_audio = true;
  }
  return f;
}

// `path` below `base`, by its text: the file may be gone already.
inline std::string relative_to(const fs::path& path, const std::string& base) {
  std::string text = path.string();
  return text.size() > base.size() + 1 ? text.substr(base.size() + 1) : text;
}

// Points the temporary folder (TMPDIR, or TMP on Windows) at a fresh folder for the test's life, so that the stage files of the
// library's pipelines can be watched and counted.
class scratch_tmpdir {
 public:
  scratch_tmpdir() : variable_(test_support::os::temp_folder_variable(), folder_.path().c_str()) {}
  const std::string& path() const { return folder_.path(); }
  // Everything below the folder, as paths relative to it.
  std::vector<std::string> entries() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder_.path(), ec), end; !ec && it != end; it.increment(ec)) {
      found.push_back(relative_to(it->path(), folder_.path()));
    }
    return found;
  }

 private:
  test_support::temp_folder folder_;
  test_support::environment_variable variable_;
};

// Polls the status block and a folder on a thread of its own while work runs: every
// (progress, phase) state seen, in order, and every file and directory seen in the folder
// with its permission bits.
class watcher {
 public:
  // The state at construction, left by earlier work, is not recorded unless it comes back.
  explicit watcher(std::string folder = {}) : folder_(std::move(folder)) {
    baseline_ = {morvic_progress(), morvic_progress_phase()};
    thread_ = std::thread([this] { loop(); });
  }
  ~watcher() { stop(); }

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  const std::vector<std::pair<int, std::string>>& states() const { return states_; }
  std::vector<std::string> phases() const {
    std::vector<std::string> p;
    for (const auto& s : states_) p.push_back(s.second);
    return p;
  }
  // Relative path -> permission bits (0 for files), for everything seen in the folder.
  const std::map<std::string, unsigned>& seen() const { return seen_; }

 private:
  void loop() {
    while (running_) {
      sample();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    sample();  // the state that the work ended with
  }

  void sample() {
    std::string before = morvic_progress_phase();
    int progress = morvic_progress();
    std::string after = morvic_progress_phase();
    // Progress and phase change together; a read between two changes is dropped.
    std::pair<int, std::string> now(progress, after);
    const auto& last = states_.empty() ? baseline_ : states_.back();
    if (before == after && now != last) states_.push_back(now);
    if (!folder_.empty()) scan();
  }

  void scan() {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string rel = relative_to(it->path(), folder_);
      if (seen_.count(rel)) continue;
      // Access is asked of folders only: looking into a file keeps it open for a moment, and on
      // Windows a file open elsewhere outlives its deletion until it is closed.
      seen_[rel] = it->is_directory(ec) ? test_support::os::access_mode(it->path().string()) : 0;
    }
  }

  std::string folder_;
  std::pair<int, std::string> baseline_;
  std::atomic<bool> running_{true};
  std::vector<std::pair<int, std::string>> states_;
  std::map<std::string, unsigned> seen_;
  std::thread thread_;
};

// True when `seen` holds the items of `expected` in the same order, possibly with gaps:
// a poller can miss a state that lasts only microseconds.
template <typename T>
bool in_order_within(const std::vector<T>& seen, const std::vector<T>& expected) {
  size_t at = 0;
  for (const T& item : seen) {
    while (at < expected.size() && !(expected[at] == item)) ++at;
    if (at == expected.size()) return false;
    ++at;
  }
  return true;
}

template <typename T>
bool contains(const std::vector<T>& items, const T& item) {
  for (const T& i : items) {
    if (i == item) return true;
  }
  return false;
}

// Waits until the job has ended; its status, or 0 when it is still running at the deadline.
inline int wait_job(int job_id, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while ((status = morvic_status(job_id)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// Waits until the shared phase is `phase`; false at the deadline.
inline bool wait_phase(const std::string& phase, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (phase != morvic_progress_phase()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

inline long long file_size(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? -1 : static_cast<long long>(size);
}

// ---- Hosts that end while work runs -----------------------------------------------------------

// A fake ffmpeg in `dir` that never ends by itself: it creates the file named last on its
// command line (a stage file, when a stage runs it), appends its process id to `dir`/pids
// and sleeps.
inline void write_sleeping_ffmpeg(const std::string& dir) {
  test_support::write_file(dir + "/ffmpeg.encoders", " V..... libx264 H.264\n A..... aac AAC\n");
  test_support::write_fake_tool(dir, "ffmpeg",
                                "for last; do :; done\n: > \"$last\"\necho $$ >> \"$HERE/pids\"\nexec sleep 600");
}

// The process ids recorded so far in `dir`/pids.
inline std::vector<int> recorded_pids(const std::string& dir) {
  std::vector<int> pids;
  std::ifstream in(dir + "/pids");
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Waits until `count` process ids are recorded; false at the deadline.
inline bool wait_recorded(const std::string& dir, size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (recorded_pids(dir).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

using test_support::orphan_catcher;
using test_support::piped_program;

// A test with a folder of its own holding "in.mp4": 12 frames of 64 x 48 at 12 a second, with sound.
class clip_test : public ::testing::Test {
 protected:
  void SetUp() override {
    clip = folder.file("in.mp4");
    ASSERT_TRUE(test_support::make_clip(clip, 64, 48, 12, 12, true));
  }

  test_support::temp_folder folder;
  std::string clip;
};

// Options texts used by several tests.
inline constexpr const char* all_stages_off =
    R"({"stabilize":false,"denoise":false,"upscale":false,"interpolate":false,"audio_clean":false})";

}  // namespace e2e
