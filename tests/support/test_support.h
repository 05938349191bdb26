// Helpers shared by the tests: temporary folders, test clips made with ffmpeg, fake tools.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace test_support {

// A fresh folder under the temporary directory, removed with everything in it on destruction.
class temp_folder {
 public:
  temp_folder();
  ~temp_folder();
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a program with arguments (no shell), its standard input and output on the null device,
// and returns its exit status (-1 when it could not run).
int run(const std::vector<std::string>& argv);

// The same, with its standard output (and standard error when asked) collected into `out`.
int run_capture(const std::vector<std::string>& argv, std::string* out, bool with_stderr = false);

// Makes a clip with ffmpeg's lavfi sources: testsrc2 video of the given size, rate and frame
// count, with a sine audio track when `audio` is true. Returns true on success.
bool make_clip(const std::string& path, int width, int height, int fps, int frames, bool audio);

// Writes a text file (and makes it executable when asked).
void write_file(const std::string& path, const std::string& text, bool executable = false);
std::string read_file(const std::string& path);

// Everything a stream gives until its end.
std::string read_all(FILE* stream);

// Model files for the neural tests.
std::string models_dir();

}  // namespace test_support
