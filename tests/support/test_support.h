// Helpers shared by the tests: temporary folders, test clips made with ffmpeg, fake tools.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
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

// A second of sound as MP3 with a 16x16 PNG as its cover picture (an attached picture, as
// music files carry album art); the PNG is made beside it as `path` + ".png".
bool make_audio_with_cover(const std::string& path);

// A still picture of any size, odd sides included (ffmpeg's own sources round 4:2:0 sizes down
// to even): `frames` raw yuv420p frames written here, wrapped as MPEG-2 by ffmpeg. The luma
// plane is a smooth ramp whose last column and last row are white, so a lost edge shows; it is
// handed back in `luma` (width x height bytes).
bool make_yuv420_clip(const std::string& path, int width, int height, int frames, std::string* luma);

// The luma plane (gray, width x height bytes) of the first frame of a clip; empty on failure.
std::string first_luma(const std::string& path, int width, int height);

// For the picture of make_yuv420_clip enlarged to `picture_width` x `picture_height` and padded
// to `width` x `height`: what is wrong with the luma plane's edges (its last picture column and
// row must be white, any pad black), or an empty text when nothing is.
std::string padded_edge_fault(const std::string& plane, int width, int height, int picture_width,
                              int picture_height);

// The PSNR in dB of the top-left `width` x `height` region of a `stride`-wide luma plane
// against a picture of exactly that size; 99 when they are equal.
double luma_psnr(const std::string& picture, int width, int height, const std::string& plane, int stride);

// The bytes of a file, or an empty text when it cannot be read.
std::string file_bytes(const std::string& path);

// Writes a text file (and makes it executable when asked).
void write_file(const std::string& path, const std::string& text, bool executable = false);
std::string read_file(const std::string& path);

// Runs `work` on a new thread whose stack holds `stack_bytes` and waits for it; false when
// no such thread could be started.
bool run_on_stack(size_t stack_bytes, const std::function<void()>& work);

// Everything a stream gives until its end.
std::string read_all(FILE* stream);

// Model files for the neural tests.
std::string models_dir();

}  // namespace test_support
