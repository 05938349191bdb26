// Scratch folders, fake tools and clip checks for the operation tests.
#include "operations_support.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "core/status.h"
#include "media/video_io.h"
#include "test_platform.h"

namespace operations_test {

// The lookup runs once, on the first call, and the result is kept for the rest of the process. The
// logging script hands over to this path by name, so it never runs itself again.
const std::string& real_ffmpeg() {
  // Never the scratch folder's own fake.
  static const std::string path = test_support::os::find_on_search_path("ffmpeg");
  return path;
}

// The thread starts while this member is built. thread_ is declared after stop_ and seen_, so both
// exist before the thread first touches them. The thread polls the status block in a yielding loop
// and records a value only when it differs from the last one recorded. last starts at -1, so the
// first value is always kept. For example, reads of 0, 0, 50, 50, 100 give 0, 50, 100.
progress_recorder::progress_recorder()
    : thread_([this] {
        int32_t last = -1;
        while (!stop_) {
          const int32_t now = status_get_progress();
          if (now != last) seen_.push_back(last = now);
          std::this_thread::yield();
        }
      }) {}

// seen_ is read only after join, once the thread has stopped writing it. There is no destructor to
// join the thread, so finish must be called exactly once before the recorder is destroyed. A
// joinable std::thread that is destroyed ends the program.
std::vector<int32_t> progress_recorder::finish() {
  stop_ = true;
  thread_.join();
  return seen_;
}

// The old working directory is saved first so that TearDown can return to it. TearDown runs before
// the fixture and its folder_ are destroyed, so the process has left the folder by then.
void scratch::SetUp() {
  saved_cwd_ = std::filesystem::current_path().string();
  std::filesystem::current_path(folder_.path());
}

// The error_code overload keeps a failed return from throwing out of TearDown and reports it as a
// test failure instead.
void scratch::TearDown() {
  std::error_code ec;
  std::filesystem::current_path(saved_cwd_, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// The script appends "$*" (all arguments joined by single spaces) to the log, runs `body`, then
// execs the real ffmpeg with "$@" so every argument passes through unchanged. A body that exits,
// such as "exit 1" for deshake runs, ends the run before the real ffmpeg starts.
void scratch::install_logging_ffmpeg(const std::string& body) {
  const std::string script = "printf '%s\\n' \"$*\" >> '" + file("ffmpeg.log") + "'\n" + body + "\nexec '" +
                             real_ffmpeg() + "' \"$@\"";
  test_support::os::install_script_program(folder_.path(), "ffmpeg", script, false);
}

// Only runs whose arguments contain pipe:1 take the held branch, and its exit 0 keeps them from
// reaching the exec line. Every other run falls through to the real ffmpeg.
void scratch::install_held_decoder(size_t bytes) {
  install_logging_ffmpeg("case \"$*\" in *pipe:1*)\n  " +
                         test_support::os::held_output_command(real_ffmpeg(), bytes, file("go")) +
                         "\n  exit 0;;\nesac");
}

std::string scratch::ffmpeg_log() const { return test_support::read_file(file("ffmpeg.log")); }

// Each entry is one whole log line, meaning one run with its arguments joined by spaces, so tests
// search it as text. The order is the order in which the runs started.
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

// EXPECT rather than ASSERT: a failed build is recorded, but the path is still returned and the
// test goes on.
std::string scratch::clip(const std::string& name, int width, int height, int frames, bool audio, int fps) {
  std::string path = file(name);
  EXPECT_TRUE(test_support::make_clip(path, width, height, fps, frames, audio)) << path;
  return path;
}

namespace {

// Frame n lights cell n of the 8x6 grid of 8x8 cells.
std::string grid_source(int fps, const std::string& duration) {
  // For frame N the lit cell is column mod(N,8) and row floor(N/8), with luma 235 there and 16
  // elsewhere, and neutral chroma. For example, N=10 lights column 2, row 1, which covers x 16..23
  // and y 8..15. From N=48 on, the row would be 6, below the 48 rows, so no cell is lit.
  return "nullsrc=size=64x48:rate=" + std::to_string(fps) + ":duration=" + duration +
         ",format=yuv420p,geq=lum='if(eq(floor(X/8),mod(N,8))*eq(floor(Y/8),floor(N/8)),235,16)':cb=128:cr=128";
}

}  // namespace

// The source runs 1000 s, so the clip's length is set by -frames:v alone.
std::string scratch::grid_clip(const std::string& name, int fps, int frames) {
  const std::string path = file(name);
  EXPECT_EQ(test_support::run({real_ffmpeg(), "-y", "-loglevel", "error", "-f", "lavfi", "-i", grid_source(fps, "1000"),
                               "-frames:v", std::to_string(frames), "-c:v", "libx264", "-pix_fmt", "yuv420p", path}),
            0)
      << path;
  return path;
}

std::string scratch::uneven_clip(const std::string& name) {
  const std::string path = file(name);
  // At 30 frames a second for 1.6 s there are frames 0..47. The select drops frames 10..16 and
  // 30..33, 11 in all, leaving 37. -vsync vfr keeps the survivors' own times, so the gaps stay in
  // the file, and the last stored frame is still frame 47, lighting cell 47.
  EXPECT_EQ(test_support::run({real_ffmpeg(), "-y", "-loglevel", "error", "-f", "lavfi", "-i", grid_source(30, "1.6"),
                               "-f", "lavfi", "-i", "sine=frequency=440:duration=1.6", "-vf",
                               "select='not(between(n,10,16)+between(n,30,33))'", "-vsync", "vfr", "-c:v", "libx264",
                               "-pix_fmt", "yuv420p", "-c:a", "aac", path}),
            0)
      << path;
  return path;
}

std::string scratch::colour_clip(const std::string& name, int width, int height, bool tagged, const char* sar,
                                 bool bars) {
  const std::string path = file(name);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // A tagged clip always uses bt709. An untagged one follows hd_size, so 720x480 gets bt601 and
  // 1280x720 gets bt709.
  const char* matrix = tagged || hd_size(width, height) ? "bt709" : "bt601";
  // -qp 0 makes libx264 encode without loss, so any difference found later comes from the
  // operation under test, not from this encode.
  std::vector<std::string> args = {real_ffmpeg(), "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                   (bars ? "smptebars=rate=10:size=" : "color=c=0x3080C0:rate=10:size=") + size,
                                   "-frames:v", "3", "-vf",
                                   std::string("format=rgb24,setsar=") + sar + ",scale=out_color_matrix=" + matrix +
                                       ":out_range=tv,format=yuv420p",
                                   "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p"};
  // The colour tags are added only for tagged clips. An untagged clip carries none, so a player
  // must fall back on its size.
  if (tagged) {
    args.insert(args.end(),
                {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv"});
  }
  args.push_back(path);
  EXPECT_EQ(test_support::run(args), 0) << path;
  return path;
}

pipeline_options scratch::defaults() {
  pipeline_options o;
  options_set_defaults(&o);
  return o;
}

// The check is an EXPECT, so a failed probe is reported and the info comes back as it was left,
// starting zeroed.
probe_info scratch::probe(const std::string& path) {
  probe_info info{};
  char error[512] = {};
  EXPECT_EQ(video_io_probe(path.c_str(), &info, error, sizeof error), 0) << path << ": " << error;
  return info;
}

namespace {

// The fixture's probe is protected, so the free functions below use this one. It passes no message
// buffer (null, size 0).
probe_info probe_of(const std::string& path) {
  probe_info info{};
  EXPECT_EQ(video_io_probe(path.c_str(), &info, nullptr, 0), 0) << path;
  return info;
}

}  // namespace

// -vsync passthrough hands over every stored frame exactly once, with none repeated or dropped to
// fit a rate. The gray output is then cut into slices of width*height bytes.
std::vector<int> frame_cells(const std::string& path, int scale) {
  const probe_info info = probe_of(path);
  std::string luma;
  EXPECT_EQ(test_support::run_capture({real_ffmpeg(), "-loglevel", "error", "-i", path, "-vsync", "passthrough", "-f",
                                       "rawvideo", "-pix_fmt", "gray", "-"},
                                      &luma),
            0);
  std::vector<int> cells;
  const size_t frame_bytes = static_cast<size_t>(info.width) * static_cast<size_t>(info.height);
  const int side = 8 * scale;
  // A trailing partial frame is ignored. A zero width or height gives no cells at all.
  for (size_t at = 0; frame_bytes > 0 && at + frame_bytes <= luma.size(); at += frame_bytes) {
    int brightest = -1;
    double brightest_mean = 128.0;  // a cell below this is background
    // Cells are numbered row by row, as row*columns + column, matching grid_source's N. With scale
    // 2 on a 128x96 picture, side is 16, giving the same 8x6 grid.
    for (int cell = 0; cell < (info.width / side) * (info.height / side); ++cell) {
      const int x0 = (cell % (info.width / side)) * side;
      const int y0 = (cell / (info.width / side)) * side;
      double sum = 0;
      for (int y = y0; y < y0 + side; ++y) {
        for (int x = x0; x < x0 + side; ++x) sum += static_cast<uint8_t>(luma[at + static_cast<size_t>(y) * info.width + x]);
      }
      // The comparison is strict, so among equal means the lower cell number wins. A frame with no
      // cell above 128 stays -1.
      if (sum / (side * side) > brightest_mean) {
        brightest_mean = sum / (side * side);
        brightest = cell;
      }
    }
    cells.push_back(brightest);
  }
  return cells;
}

// Fields follow look_case's order. The first row is 64x48, tagged, with pixel shape 16/15 and
// numerator 16.
std::vector<look_case> look_cases(int hd_height) {
  return {{"tagged BT.709, anamorphic", 64, 48, true, "16/15", 16, false},
          {"untagged HD", 1280, hd_height, false, "1/1", 0, false},
          {"untagged SD colour bars", 720, 480, false, "1/1", 0, true}};
}

// The limits are width 1280 and height 576. For example, 720x576 gives false, 720x577 gives true,
// and 1280x720 gives true.
bool hd_size(int width, int height) { return width >= 1280 || height > 576; }

namespace {

// The first frame as a player shows it, in RGB24, with its size.
struct shown_frame {
  int width = 0;
  int height = 0;
  std::string rgb;

  std::array<double, 3> patch_mean(int x, int y, int patch_width, int patch_height) const {
    std::array<double, 3> mean{};
    // A short capture, such as a failed decode, gives zeros for every channel instead of reading
    // past the data. The patch itself is not bounds-checked, so the caller keeps it inside the
    // picture.
    if (rgb.size() < static_cast<size_t>(width) * height * 3) return mean;
    for (int row = y; row < y + patch_height; ++row) {
      for (int column = x; column < x + patch_width; ++column) {
        for (int c = 0; c < 3; ++c) mean[c] += static_cast<uint8_t>(rgb[(static_cast<size_t>(row) * width + column) * 3 + c]);
      }
    }
    for (double& m : mean) m /= static_cast<double>(patch_width) * patch_height;
    return mean;
  }
};

shown_frame shown_first_frame(const std::string& path) {
  const probe_info info = probe_of(path);
  // The size decides the matrix first. A bt709 tag, or a smpte170m or bt470bg tag, then overrides
  // it, and any other tag leaves the size's choice.
  const char* matrix = hd_size(info.width, info.height) ? "bt709" : "bt601";
  if (std::strcmp(info.picture.matrix, "bt709") == 0) matrix = "bt709";
  if (std::strcmp(info.picture.matrix, "smpte170m") == 0 || std::strcmp(info.picture.matrix, "bt470bg") == 0) {
    matrix = "bt601";
  }
  shown_frame frame{info.width, info.height, {}};
  EXPECT_EQ(test_support::run_capture({real_ffmpeg(), "-loglevel", "error", "-i", path, "-frames:v", "1", "-vf",
                                       std::string("scale=in_color_matrix=") + matrix, "-f", "rawvideo", "-pix_fmt",
                                       "rgb24", "-"},
                                      &frame.rgb),
            0);
  return frame;
}

}  // namespace

void expect_same_look(const std::string& source, const std::string& written, double tolerance) {
  const shown_frame a = shown_first_frame(source);
  const shown_frame b = shown_first_frame(written);
  // The patch centre is the middle of the bar-th of seven equal columns, at a third of the height.
  // For 720x480 and bar 0: w=25, h=80, the centre x is 720/14=51, so x=51-12=39 and y=160-40=120.
  for (int bar = 0; bar < 7; ++bar) {
    // A quarter of a bar's width and a sixth of the height, around the bar's middle.
    auto patch = [bar](const shown_frame& f) {
      const int w = std::max(1, f.width / 28);
      const int h = std::max(1, f.height / 6);
      return f.patch_mean((2 * bar + 1) * f.width / 14 - w / 2, f.height / 3 - h / 2, w, h);
    };
    const auto shown = patch(a);
    const auto got = patch(b);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], shown[c], tolerance) << "bar " << bar << ", channel " << c;
  }
}

}  // namespace operations_test
