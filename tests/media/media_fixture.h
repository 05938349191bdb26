// A working directory with fake ffprobe and ffmpeg for tests that must see exact command lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_tools.h"
#include "test_support.h"

namespace media_test {

// The fake ffprobe answers with ffprobe.json. The fake ffmpeg copies its standard input to
// fed.bin when it reads frames ("pipe:0"), prints frames.bin when it decodes ("pipe:1"), and
// writes a few bytes to its output (the last argument) unless it decodes; it exits with
// $FAKE_EXIT. Both record their arguments.
class fake_tools : public ::testing::Test {
 protected:
  fake_tools() : cwd_(folder_.path()) {
    test_support::write_fake_tool(folder_.path(), "ffprobe", "cat \"$HERE/ffprobe.json\"");
    test_support::write_fake_tool(folder_.path(), "ffmpeg",
                                  "for last; do :; done\n"
                                  "case \" $* \" in\n"
                                  "  *' pipe:0 '*) cat > \"$HERE/fed.bin\" ;;\n"
                                  "esac\n"
                                  "case \"$last\" in\n"
                                  "  pipe:1) [ -f \"$HERE/frames.bin\" ] && cat \"$HERE/frames.bin\" ;;\n"
                                  "  *) printf written > \"$last\" ;;\n"
                                  "esac\n"
                                  "exit ${FAKE_EXIT:-0}");
    probe_answer(4, 2, "25/1");
  }

  void probe_answer(int width, int height, const std::string& rate) {
    test_support::write_file(folder_.file("ffprobe.json"),
                             "{\"streams\":[{\"codec_type\":\"video\",\"width\":" + std::to_string(width) +
                                 ",\"height\":" + std::to_string(height) + ",\"r_frame_rate\":\"" + rate +
                                 "\"}],\"format\":{}}");
  }
  // frames.bin: `count` frames of the given byte size, frame i filled with byte i, then
  // `extra` bytes of a frame cut short.
  void decoder_output(size_t frame_bytes, int count, size_t extra = 0) {
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes.append(frame_bytes, static_cast<char>(i));
    bytes.append(extra, '\x7f');
    test_support::write_file(folder_.file("frames.bin"), bytes);
  }
  // The last ffmpeg run, encoder questions left out.
  std::vector<std::string> last_ffmpeg_call() const {
    auto calls = test_support::fake_tool_calls(folder_.path(), "ffmpeg");
    return calls.empty() ? std::vector<std::string>{} : calls.back();
  }
  std::string fed() const { return test_support::read_file(folder_.file("fed.bin")); }

  test_support::temp_folder folder_;
  test_support::working_directory cwd_;
};

}  // namespace media_test
