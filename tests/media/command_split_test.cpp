// Splitting a command text into the arguments of a start: the same rule on every platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// Each case pairs a command text with the exact argument list expected: blanks outside quotes
// separate arguments and runs of them collapse, quotes group and then vanish, an empty pair of
// quotes yields an empty argument, and shell characters inside quotes stay literal.
TEST(command_split, BlanksOutsideQuotesSeparateAndQuotesGo) {
  struct split_case {
    const char* command;
    std::vector<std::string> args;
  };
  const split_case cases[] = {
      {"\"/opt/my tools/ffmpeg\" -y -i \"in put.mp4\" out.mp4",
       {"/opt/my tools/ffmpeg", "-y", "-i", "in put.mp4", "out.mp4"}},
      {"ffmpeg   -i  \"a\"   -f\tnull", {"ffmpeg", "-i", "a", "-f", "null"}},
      {"  lead trail  ", {"lead", "trail"}},
      {"a \"\" b", {"a", "", "b"}},
      {"x \"$HOME `id` it's; ü\\n\"", {"x", "$HOME `id` it's; ü\\n"}},
      {"-vf \"scale=iw*2:ih*2:flags=lanczos\" -af \"afftdn=nf=-25,highpass=f=80\"",
       {"-vf", "scale=iw*2:ih*2:flags=lanczos", "-af", "afftdn=nf=-25,highpass=f=80"}},
      {"pre\"fix mid\"post", {"prefix midpost"}},
      {"", {}},
  };
  // The command text is streamed into the failure message so that a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(platform::command_split(c.command), c.args) << c.command;
}

}  // namespace
