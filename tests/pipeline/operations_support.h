// What the operation tests share: a scratch working directory (where the library looks for
// ffmpeg and the sibling stabilizer before the search path), fake tools, and clip checks.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/options.h"
#include "media/probe_info.h"
#include "test_support.h"

namespace operations_test {

// The real ffmpeg, found along the search path.
const std::string& real_ffmpeg();

// Every distinct progress value of the status block seen while it runs, in order.
class progress_recorder {
 public:
  progress_recorder();
  std::vector<int32_t> finish();

 private:
  std::atomic<bool> stop_{false};
  std::vector<int32_t> seen_;
  std::thread thread_;
};

// Each test runs inside a fresh folder that is its working directory.
class scratch : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string file(const std::string& name) const { return folder_.file(name); }
  const std::string& folder_path() const { return folder_.path(); }

  // Puts an "ffmpeg" into the working directory that appends its arguments (one line per
  // run) to the log and then runs `body`, which by default hands over to the real ffmpeg.
  void install_logging_ffmpeg(const std::string& body = "");
  // The same ffmpeg, but its decoder ("pipe:1") hands over its first `bytes` bytes and holds
  // the rest back until the file "go" appears in the scratch folder.
  void install_held_decoder(size_t bytes);
  std::string ffmpeg_log() const;
  std::vector<std::string> ffmpeg_runs() const;

  // A test clip in the scratch folder (made with the real ffmpeg).
  std::string clip(const std::string& name, int width, int height, int frames, bool audio, int fps = 24);
  // A 64x48 clip of 1.6 s with sound and uneven frame times, as phones record them: 30 frames
  // a second with two runs of frames left out. Frame n of the 30 shows one bright 8x8 cell,
  // number n of an 8x6 grid, so every frame is told from every other, blended or enlarged.
  std::string uneven_clip(const std::string& name);
  // The same grid at an even `fps`, `frames` frames (at most 48) and no sound.
  std::string grid_clip(const std::string& name, int fps, int frames);
  // A clip of one flat colour, RGB 48,128,192, or of colour bars, of the given size and pixel
  // shape: tagged as BT.709, or not tagged at all and turned into YUV by the matrix players
  // take for an untagged picture of its size (BT.709 for HD, BT.601 below).
  std::string colour_clip(const std::string& name, int width, int height, bool tagged, const char* sar = "1/1",
                          bool bars = false);

  static pipeline_options defaults();
  static probe_info probe(const std::string& path);

 private:
  test_support::temp_folder folder_;
  std::string saved_cwd_;
};

// The grid cell that each frame of a file shows, every stored frame once in order (-1 for a
// frame without one); `scale` is the picture's enlargement against the uneven clip's.
std::vector<int> frame_cells(const std::string& path, int scale);

// A picture whose look must come through an operation: its size, whether it is tagged as
// BT.709, its pixel shape (as ffmpeg's setsar takes it, and the numerator a probe reads), and
// whether it shows colour bars rather than one colour.
struct look_case {
  const char* name;
  int width;
  int height;
  bool tagged;
  const char* sar;
  int sar_num;
  bool bars;
};
// A tagged BT.709 anamorphic picture, an untagged HD one `hd_height` rows high, and untagged
// standard-definition colour bars, which an enlargement to an HD size takes across the size
// by which players guess the matrix of an untagged picture.
std::vector<look_case> look_cases(int hd_height);
// True for a picture that players show, untagged, as BT.709.
bool hd_size(int width, int height);

// Expects the first frame of `written` to look in a player as that of `source` does, within
// `tolerance` levels. A player shows a picture by the matrix it is tagged with, and an
// untagged one by its size, BT.709 for HD and BT.601 below. Compared: a patch in the middle of
// each of the seven bars across the upper third of the picture (seven patches of one colour
// in a flat picture), placed by each picture's own size.
void expect_same_look(const std::string& source, const std::string& written, double tolerance);

}  // namespace operations_test
