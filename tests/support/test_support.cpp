// Helpers shared by the tests.
#include "test_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace test_support {

temp_folder::temp_folder() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/morvic-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

temp_folder::~temp_folder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Starts argv with standard input on the null device and standard output (and error, when
// `with_stderr`) into `out_fd`, or on the null device when `out_fd` is -1; waits for it.
int spawn_and_wait(const std::vector<std::string>& argv, int out_fd, bool with_stderr, int read_fd,
                   std::string* out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (with_stderr) posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    posix_spawn_file_actions_addclose(&actions, read_fd);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out_fd >= 0) close(out_fd);
  if (read_fd >= 0) {
    if (rc == 0) {
      char buffer[4096];
      ssize_t n;
      while ((n = read(read_fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) out->append(buffer, static_cast<size_t>(n));
      }
    }
    close(read_fd);
  }
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run(const std::vector<std::string>& argv) { return spawn_and_wait(argv, -1, false, -1, nullptr); }

int run_capture(const std::vector<std::string>& argv, std::string* out, bool with_stderr) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  return spawn_and_wait(argv, fds[1], with_stderr, fds[0], out);
}

bool make_clip(const std::string& path, int width, int height, int fps, int frames, bool audio) {
  std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::vector<std::string> argv = {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + size + ":rate=" + std::to_string(fps)};
  if (audio) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
  }
  argv.insert(argv.end(), {"-frames:v", std::to_string(frames), "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  if (audio) argv.insert(argv.end(), {"-c:a", "aac", "-shortest"});
  argv.push_back(path);
  return run(argv) == 0;
}

bool make_yuv420_clip(const std::string& path, int width, int height, int frames, std::string* luma) {
  std::string y(static_cast<size_t>(width) * height, '\0');
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      const bool edge = c == width - 1 || r == height - 1;
      y[static_cast<size_t>(r) * width + c] = static_cast<char>(edge ? 235 : 16 + c * 150 / width + r * 50 / height);
    }
  }
  const size_t chroma = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
  const std::string frame = y + std::string(chroma, '\x70') + std::string(chroma, '\x90');
  const std::string raw = path + ".yuv";
  std::string all;
  for (int i = 0; i < frames; ++i) all += frame;
  write_file(raw, all);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const int rc = run({"ffmpeg", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size,
                      "-r", "25", "-i", raw, "-c:v", "mpeg2video", "-q:v", "2", path});
  std::remove(raw.c_str());
  if (luma != nullptr) *luma = y;
  return rc == 0;
}

std::string first_luma(const std::string& path, int width, int height) {
  std::string out;
  if (run_capture({"ffmpeg", "-loglevel", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray",
                   "-"},
                  &out) != 0 ||
      out.size() != static_cast<size_t>(width) * height) {
    return {};
  }
  return out;
}

double luma_psnr(const std::string& picture, int width, int height, const std::string& plane, int stride) {
  double squared = 0;
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      const double d = static_cast<unsigned char>(picture[static_cast<size_t>(r) * width + c]) -
                       static_cast<double>(static_cast<unsigned char>(plane[static_cast<size_t>(r) * stride + c]));
      squared += d * d;
    }
  }
  if (squared == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (squared / (static_cast<double>(width) * height)));
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string& path, const std::string& text, bool executable) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (executable) chmod(path.c_str(), 0755);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string models_dir() { return MORVIC_MODELS_DIR; }

bool run_on_stack(size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attributes, stack_bytes) == 0;
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ok = ok && pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attributes);
  if (ok) pthread_join(thread, nullptr);
  return ok;
}

}  // namespace test_support
