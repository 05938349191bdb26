// Speed of the temporal blend against a plain copy of the same bytes, and of each operation
// against the same ffmpeg command run directly, on 640×360 and 1280×720 clips of 10 seconds.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/options.h"
#include "media/video_io.h"
#include "pipeline/operations.h"
#include "pipeline/temporal_blend.h"
#include "platform/platform.h"

namespace {

// ---- The blend -------------------------------------------------------------------------

constexpr int32_t hd_width = 1920;
constexpr int32_t hd_height = 1080;
constexpr size_t hd_bytes = size_t{hd_width} * hd_height * 3;

// Five noisy versions of one picture, so most neighbours fall within the blend's range.
const std::vector<std::vector<uint8_t>>& hd_window() {
  static const std::vector<std::vector<uint8_t>> frames = [] {
    std::mt19937 rng(7);
    std::vector<uint8_t> base(hd_bytes);
    for (size_t i = 0; i < hd_bytes; ++i) base[i] = static_cast<uint8_t>((i / 3 % hd_width) * 255 / hd_width);
    std::vector<std::vector<uint8_t>> out(5, base);
    std::uniform_int_distribution<int> noise(-20, 20);
    for (auto& f : out) {
      for (auto& b : f) b = static_cast<uint8_t>(std::clamp(b + noise(rng), 0, 255));
    }
    return out;
  }();
  return frames;
}

// Argument: the thread count, 0 for the runtime's own choice (all cores).
void BM_blend_5_frames_1080p(benchmark::State& state) {
  const auto& frames = hd_window();
  const uint8_t* window[5] = {frames[0].data(), frames[1].data(), frames[2].data(), frames[3].data(),
                              frames[4].data()};
  std::vector<uint8_t> dst(hd_bytes);
  const int before = omp_get_max_threads();
  if (state.range(0) > 0) omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    temporal_blend(window, 5, 2, dst.data(), 0.3f, hd_width, hd_height);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  omp_set_num_threads(before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * hd_bytes));
}
BENCHMARK(BM_blend_5_frames_1080p)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The memory floor: the same output bytes written by a plain copy.
void BM_copy_frame_1080p(benchmark::State& state) {
  const auto& frames = hd_window();
  std::vector<uint8_t> dst(hd_bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), frames[2].data(), hd_bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * hd_bytes));
}
BENCHMARK(BM_copy_frame_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The operations ----------------------------------------------------------------------

// Runs a program to its end with its output on the null device; its exit code, or -1.
int run(const std::vector<std::string>& argv) {
  int exit_code = -1;
  return platform::process_run(argv, true, nullptr, &exit_code) ? exit_code : -1;
}

const std::string& work_dir() {
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / ("morvic-ops-bench-" + std::to_string(getpid())))
                        .string();
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(work_dir(), ec);
    });
    return d;
  }();
  return dir;
}

// A 10-second clip of the given height (16:9), 24 frames a second, with sound.
const std::string& clip(int height) {
  static std::map<int, std::string> clips;
  auto found = clips.find(height);
  if (found != clips.end()) return found->second;
  const int width = height * 16 / 9;
  const std::string path = work_dir() + "/clip" + std::to_string(height) + ".mp4";
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=24:duration=10",
       "-f", "lavfi", "-i", "anoisesrc=d=10:c=pink:a=0.1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
       "-shortest", path});
  return clips.emplace(height, path).first->second;
}

// The encoder the library's passes end up with on this machine's ffmpeg: its H.264 encoder
// when offered, else the stand-in.
const std::string& h264_encoder() {
  static const std::string name = [] {
    std::string encoders;
    if (FILE* p = popen("ffmpeg -hide_banner -encoders 2>/dev/null", "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) encoders.append(buf, n);
      pclose(p);
    }
    return std::string(encoders.find(" libopenh264 ") != std::string::npos ? "libopenh264" : "libx264");
  }();
  return name;
}

struct operation {
  int32_t (*run)(const char*, const char*, const pipeline_options*);
  const char* video_filter;  // as the library's pass gives it
  const char* audio_filter;
  bool copy_video;
};

const operation stabilize{op_stabilize, "deshake,unsharp=5:5:0.5:3:3:0.3", nullptr, false};
const operation denoise{op_denoise, "atadenoise=0a=0.10:0b=0.64:1a=0.06:1b=0.38:s=9", nullptr, false};
const operation upscale{op_upscale, "scale=iw*2:ih*2:flags=lanczos,unsharp=5:5:0.6:3:3:0.3", nullptr, false};
const operation interpolate{op_interpolate, "minterpolate=fps=60:mi_mode=blend:scd=none", nullptr, false};
const operation audio_clean{op_audio_clean, nullptr, "afftdn=nr=18:nf=-25:tn=1,highpass=f=60,lowpass=f=16000",
                            true};

void BM_operation(benchmark::State& state, const operation* op) {
  const std::string& in = clip(static_cast<int>(state.range(0)));
  const std::string out = work_dir() + "/op.mp4";
  pipeline_options o;
  options_set_defaults(&o);
  o.upscale_factor = 2;
  o.target_fps = 60;
  for (auto _ : state) {
    if (op->run(in.c_str(), out.c_str(), &o) != 0) state.SkipWithError("operation failed");
  }
}

// The same ffmpeg command the operation's pass runs, started directly.
void BM_direct_ffmpeg(benchmark::State& state, const operation* op) {
  const int height = static_cast<int>(state.range(0));
  const std::string& in = clip(height);
  const std::string out = work_dir() + "/direct.mp4";
  std::vector<std::string> argv = {"ffmpeg", "-y", "-loglevel", "error", "-i", in};
  if (op->copy_video) {
    argv.insert(argv.end(), {"-af", op->audio_filter, "-c:v", "copy"});
  } else {
    argv.insert(argv.end(), {"-vf", op->video_filter, "-c:v", h264_encoder()});
    const std::string bitrate = encoder_bitrate_args("high", height * 16 / 9, height, 24.0);
    argv.push_back("-b:v");
    argv.push_back(bitrate.substr(bitrate.find(' ') + 1));
  }
  argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "192k"});
  if (!op->copy_video) argv.insert(argv.end(), {"-pix_fmt", "yuv420p"});
  argv.insert(argv.end(), {"-movflags", "+faststart", out});
  for (auto _ : state) {
    if (run(argv) != 0) state.SkipWithError("ffmpeg failed");
  }
}

// Whole passes take seconds, so a few runs each; the argument is the clip's height.
#define OPERATION_BENCH(name)                                                                        \
  BENCHMARK_CAPTURE(BM_operation, name, &name)                                                       \
      ->Arg(360)->Arg(720)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);             \
  BENCHMARK_CAPTURE(BM_direct_ffmpeg, name, &name)                                                   \
      ->Arg(360)->Arg(720)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)

OPERATION_BENCH(stabilize);
OPERATION_BENCH(denoise);
OPERATION_BENCH(upscale);
OPERATION_BENCH(interpolate);
OPERATION_BENCH(audio_clean);

}  // namespace

BENCHMARK_MAIN();
