// Helpers shared by the tests.
#include "test_support.h"

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "test_platform.h"

namespace test_support {

// Draws random folder names under the system temporary directory and keeps the first one that
// create_directory makes. A constructed temp_folder therefore holds a folder that this object
// created itself.
temp_folder::temp_folder() {
  // create_directory reports false for a name that exists, so a taken name is drawn again.
  const std::filesystem::path parent = std::filesystem::temp_directory_path();
  std::random_device entropy;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    std::filesystem::path candidate = parent / ("morvic-test-" + std::to_string(entropy()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) path_ = candidate.string();
  }
  // After 100 failed draws the process ends, rather than go on with an empty path_ that the
  // destructor would then hand to remove_all.
  if (path_.empty()) std::abort();
}

temp_folder::~temp_folder() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor; anything
  // that cannot be removed stays behind.
  std::filesystem::remove_all(path_, ec);
}

// Passes no output buffer and no standard error flag to os::run_program, and returns its status
// unchanged.
int run(const std::vector<std::string>& argv) { return os::run_program(argv, nullptr, false); }

int run_capture(const std::vector<std::string>& argv, std::string* out, bool with_stderr) {
  return os::run_program(argv, out, with_stderr);
}

// Builds one ffmpeg command: the testsrc2 input cut to `frames` frames by trim, an optional sine
// input of matching length, then encoder options that ffmpeg applies to the output path named
// last.
bool make_clip(const std::string& path, int width, int height, int fps, int frames, bool audio) {
  // The sources end by themselves: a frame limit on the output would end the audio track with
  // it after its first few packets, which leaves too little sound for the audio filters of some
  // ffmpeg builds to give anything back.
  std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::vector<std::string> argv = {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + size + ":rate=" + std::to_string(fps) +
                                       ",trim=end_frame=" + std::to_string(frames)};
  if (audio) {
    char duration[32];
    // The audio length is frames / fps seconds with six decimals, so both tracks end together: 50
    // frames at 25 fps give "2.000000".
    std::snprintf(duration, sizeof duration, "%.6f", static_cast<double>(frames) / fps);
    argv.insert(argv.end(), {"-f", "lavfi", "-i", std::string("sine=frequency=440:sample_rate=48000:duration=") + duration});
  }
  // Encoder options follow every -i, because ffmpeg takes options written before the output path
  // as that output's.
  argv.insert(argv.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
  if (audio) argv.insert(argv.end(), {"-c:a", "aac"});
  argv.push_back(path);
  // Only exit status 0 counts as success.
  return run(argv) == 0;
}

bool make_audio_with_cover(const std::string& path) {
  // The PNG is written next to the target and is never removed, so it stays in the folder that
  // holds `path`.
  const std::string cover = path + ".png";
  // The && runs the second ffmpeg only when the cover was made; that run maps the sine as audio
  // and the PNG as a video stream flagged attached_pic.
  return run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=red:size=16x16", "-frames:v", "1",
              cover}) == 0 &&
         run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=1", "-i", cover, "-map",
              "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "png", "-disposition:v", "attached_pic",
              path}) == 0;
}

bool make_yuv420_clip(const std::string& path, int width, int height, int frames, std::string* luma) {
  std::string y(static_cast<size_t>(width) * height, '\0');
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      const bool edge = c == width - 1 || r == height - 1;
      // Inner samples rise with column and row from 16: in a 5x3 picture, column 2 of row 1 gives
      // 16 + 300/5 + 50/3 = 16 + 60 + 16 = 92. No inner value reaches 16 + 150 + 50 = 216, so the
      // 235 edge stands apart.
      y[static_cast<size_t>(r) * width + c] = static_cast<char>(edge ? 235 : 16 + c * 150 / width + r * 50 / height);
    }
  }
  // Chroma planes round each side up: 5x3 gives 3 x 2 = 6 bytes per plane, so one frame is 15 + 6
  // + 6 = 27 bytes, laid out as rawvideo yuv420p expects.
  const size_t chroma = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
  const std::string frame = y + std::string(chroma, '\x70') + std::string(chroma, '\x90');
  const std::string raw = path + ".yuv";
  std::string all;
  // Every frame is the same bytes, so the clip is a still.
  for (int i = 0; i < frames; ++i) all += frame;
  write_file(raw, all);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // Raw input has no header, so the size, pixel format and rate must come before -i for ffmpeg to
  // split the bytes into frames.
  const int rc = run({"ffmpeg", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size,
                      "-r", "25", "-i", raw, "-c:v", "mpeg2video", "-q:v", "2", path});
  // The raw file is removed whether ffmpeg succeeded or not, and `luma` is filled in either case.
  std::remove(raw.c_str());
  if (luma != nullptr) *luma = y;
  return rc == 0;
}

std::string first_luma(const std::string& path, int width, int height) {
  std::string out;
  // Decodes only the first frame into gray bytes on standard output ("-"), which is captured
  // without standard error.
  if (run_capture({"ffmpeg", "-loglevel", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray",
                   "-"},
                  &out) != 0 ||
      out.size() != static_cast<size_t>(width) * height) {
    // A failed run, or a frame of any size other than width x height, gives the empty text, so a
    // scaled or cut output cannot pass as the expected plane.
    return {};
  }
  return out;
}

// Checks four samples. The last picture column and the last picture row, each taken at the middle
// of the other axis, must read above 200. Where padding exists, its last column or row must read
// below 40. Each failure appends its own phrase, so the result names every broken edge at once.
std::string padded_edge_fault(const std::string& plane, int width, int height, int picture_width,
                              int picture_height) {
  // A plane of the wrong size ends the check before any index is read, so the luma lambda stays
  // inside the text.
  if (plane.size() != static_cast<size_t>(width) * height) return "no luma plane of the output's size";
  auto luma = [&](int row, int column) { return static_cast<unsigned char>(plane[size_t(row) * width + column]); };
  std::string fault;
  if (luma(height / 2, picture_width - 1) <= 200) fault += "the last picture column is not white; ";
  if (luma(picture_height - 1, width / 2) <= 200) fault += "the last picture row is not white; ";
  // Padding is checked only where the picture is narrower; with picture_width == width, column
  // width - 1 is the white picture edge already checked above.
  if (picture_width < width && luma(height / 2, width - 1) >= 40) fault += "the padded column is not black; ";
  if (picture_height < height && luma(height - 1, width / 2) >= 40) fault += "the padded row is not black; ";
  return fault;
}

// Sums squared differences over the region. The picture is read with its own width as row step and
// the plane with `stride`, so plane columns past `width` are ignored.
double luma_psnr(const std::string& picture, int width, int height, const std::string& plane, int stride) {
  double squared = 0;
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      const double d = static_cast<unsigned char>(picture[static_cast<size_t>(r) * width + c]) -
                       static_cast<double>(static_cast<unsigned char>(plane[static_cast<size_t>(r) * stride + c]));
      squared += d * d;
    }
  }
  // Identical regions would divide by zero below, so they get 99.
  if (squared == 0) return 99;
  // Mean squared error against 255 squared: a 2x2 region with one sample off by 10 gives squared =
  // 100 and a mean of 25, so 10 * log10(65025 / 25) ≈ 34.2 dB.
  return 10 * std::log10(255.0 * 255.0 / (squared / (static_cast<double>(width) * height)));
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  // Copies the whole file buffer in one insertion; binary mode keeps every byte as stored.
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string& path, const std::string& text, bool executable) {
  {
    // The inner block closes the stream, flushing the text to disk, before the file's mode is
    // changed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (executable) os::make_executable(path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads 4096-byte chunks until fread gives none, which happens at end of stream and on a read
// error alike; the stream stays open for the caller.
std::string read_all(FILE* stream) {
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0) text.append(chunk, n);
  return text;
}

// MORVIC_MODELS_DIR is fixed when the tests are built.
std::string models_dir() { return MORVIC_MODELS_DIR; }

bool run_on_stack(size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  // A refused stack size clears ok, and the && below then skips pthread_create, so no thread
  // starts with the default stack.
  bool ok = pthread_attr_setstacksize(&attributes, stack_bytes) == 0;
  pthread_t thread;
  // A captureless lambda converts to the plain function pointer that pthread_create takes; it
  // calls the std::function passed through arg.
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // const is cast away only to fit the void* argument; the body calls work through a const pointer
  // again.
  ok = ok && pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&work)) == 0;
  // Runs on every path after a successful init, whether or not the thread started.
  pthread_attr_destroy(&attributes);
  // Joining before returning keeps `work`, held only by reference, alive for the whole run.
  if (ok) pthread_join(thread, nullptr);
  return ok;
}

}  // namespace test_support
