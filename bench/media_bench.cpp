// Frames per second of the streaming reader feeding the streaming writer, against the same
// decode and encode commands joined by a plain pipe with no library in between.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "media/media_internal.h"
#include "media/video_io.h"
#include "platform/platform.h"

extern char** environ;

namespace {

constexpr int clip_frames = 150;
constexpr int clip_fps = 30;
constexpr char quality[] = "high";

struct bench_folder {
  bench_folder() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/morvic-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~bench_folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

bench_folder& folder() {
  static bench_folder f;
  return f;
}

std::string clip_for(int width, int height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string path = folder().path + "/source-" + size + ".mp4";
  if (!std::filesystem::exists(path)) {
    int code = -1;
    const bool ran = platform::process_run(
        {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
         "testsrc2=size=" + size + ":rate=" + std::to_string(clip_fps), "-frames:v", std::to_string(clip_frames),
         "-c:v", "libx264", "-pix_fmt", "yuv420p", path},
        true, nullptr, &code);
    if (!ran || code != 0) return {};
  }
  return path;
}

// The library's way: reader and writer records, one frame at a time through our buffer.
bool library_run(const std::string& in, const std::string& out) {
  video_io_reader* reader = nullptr;
  if (video_io_reader_open(in.c_str(), nullptr, nullptr, nullptr, nullptr, &reader, nullptr, 0) != 0) return false;
  video_io_writer* writer = nullptr;
  if (video_io_writer_open(out.c_str(), nullptr, reader->width, reader->height, reader->fps, "h264", quality, &writer,
                           nullptr, 0) != 0) {
    video_io_reader_close(reader);
    return false;
  }
  std::vector<uint8_t> frame(reader->frame_bytes);
  bool ok = true;
  while (video_io_reader_next(reader, frame.data(), nullptr, 0) == 1) {
    if (video_io_writer_frame(writer, frame.data(), nullptr, 0) != 0) {
      ok = false;
      break;
    }
  }
  video_io_reader_close(reader);
  return video_io_writer_close(writer, nullptr, 0) == 0 && ok;
}

pid_t spawn_with(const std::vector<std::string>& argv, int in, int out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Processor time of this process and of its children that have been waited for.
double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same two commands with the decoder's output joined straight to the encoder's input.
bool plain_run(const std::string& in, const std::string& out, int width, int height, double fps) {
  const std::string bitrate = encoder_bitrate_args(quality, width, height, fps);
  const auto decoder = platform::command_split(media::decoder_command(in.c_str(), 0, width, height, fps, nullptr));
  const auto encoder = platform::command_split(
      media::encoder_command(width, height, fps, nullptr, media::encoder_offered("libopenh264"), bitrate, out.c_str(), nullptr));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t producer = spawn_with(decoder, -1, fds[1]);
  const pid_t consumer = spawn_with(encoder, fds[0], -1);
  close(fds[0]);
  close(fds[1]);
  const bool ok = producer > 0 && consumer > 0;
  if (producer > 0) wait_for(producer);
  return (consumer > 0 && wait_for(consumer) == 0) && ok;
}

void BM_reader_into_writer_vs_plain_ffmpeg(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const std::string in = clip_for(width, height);
  if (in.empty()) {
    state.SkipWithError("could not make the source clip");
    return;
  }
  const std::string out_library = folder().path + "/library.mp4";
  const std::string out_plain = folder().path + "/plain.mp4";
  double library_seconds = 0;
  double plain_seconds = 0;
  double library_cpu = 0;
  double plain_cpu = 0;
  bool library_first = false;
  for (auto _ : state) {
    // The two take turns going first, so neither always meets a warmer machine.
    library_first = !library_first;
    for (int turn = 0; turn < 2; ++turn) {
      const bool library = (turn == 0) == library_first;
      auto start = std::chrono::steady_clock::now();
      const double cpu_start = cpu_seconds();
      const bool ok = library ? library_run(in, out_library) : plain_run(in, out_plain, width, height, clip_fps);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!ok) {
        state.SkipWithError(library ? "library run failed" : "plain ffmpeg run failed");
        return;
      }
      (library ? library_seconds : plain_seconds) += seconds;
      (library ? library_cpu : plain_cpu) += cpu_seconds() - cpu_start;
    }
  }
  const double frames = static_cast<double>(clip_frames) * static_cast<double>(state.iterations());
  state.counters["library_fps"] = frames / library_seconds;
  state.counters["plain_fps"] = frames / plain_seconds;
  // Below 1.05 meets the aim of staying within 5% of plain ffmpeg.
  state.counters["time_ratio"] = library_seconds / plain_seconds;
  // Processor time of all processes involved: steadier than wall time on a busy machine.
  state.counters["cpu_ratio"] = library_cpu / plain_cpu;
}

BENCHMARK(BM_reader_into_writer_vs_plain_ffmpeg)
    ->Args({640, 360})
    ->Args({1280, 720})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What telling a finished output from one that ffmpeg only claims costs each encode: a child's
// output held in a scratch file and read back, and the look at the output file, against the
// null device and against one more ffprobe of the output (the check not taken).
void BM_output_check(benchmark::State& state) {
  const std::string clip = clip_for(64, 48);
  if (clip.empty()) {
    state.SkipWithError("could not make the source clip");
    return;
  }
  const std::vector<std::string> quiet = {"true"};
  const int way = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int code = 0;
    std::string said;
    probe_info info;
    switch (way) {
      case 0: platform::process_run(quiet, true, nullptr, &code); break;
      case 1: platform::process_run_captured(quiet, true, nullptr, &code, &said, 65536); break;
      case 2: benchmark::DoNotOptimize(media::output_complete(clip.c_str(), said)); break;
      default: video_io_probe(clip.c_str(), &info, nullptr, 0); break;
    }
  }
  static const char* const names[] = {"child, output on the null device", "child, output captured",
                                      "look at the output file", "ffprobe of the output"};
  state.SetLabel(names[way]);
}

BENCHMARK(BM_output_check)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
