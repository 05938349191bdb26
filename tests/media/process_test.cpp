// What child processes do alike on every platform: the split of a command text into
// arguments, captured runs, pipe ends that must not leak into other children, and the table of
// open streams.
// The children are fake tools on the search path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "fake_tools.h"
#include "media/tools.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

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
  for (const auto& c : cases) EXPECT_EQ(platform::command_split(c.command), c.args) << c.command;
}

// A captured run hands back the end of what the child printed; the log still gets all of it.
TEST(child_process, CapturedRunHandsBackTheEndOfTheOutput) {
  test_support::tools_on_path tools;
  tools.add("talker", "printf 0123\nprintf 4567 >&2\nexit 3");
  tools.add("quiet", "exit 0");
  test_support::temp_folder folder;
  const std::string log = folder.file("log.txt");
  int code = -1;
  std::string said = "stale";
  ASSERT_TRUE(platform::process_run_captured({"talker"}, true, log.c_str(), &code, &said, 6));
  EXPECT_EQ(code, 3);
  EXPECT_EQ(said, "234567");
  EXPECT_EQ(test_support::read_file(log), "01234567");
  ASSERT_TRUE(platform::process_run_captured({"quiet"}, true, nullptr, &code, &said, 6));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(said, "");
  EXPECT_FALSE(platform::process_run_captured({"no-such-program-anywhere"}, true, nullptr, &code, &said, 6));
  EXPECT_TRUE(test_support::no_children_left());
}

// Two streams open at once: closing the first must end its child even though a second child
// was started while the first stream's pipe end was open in the library.
TEST(child_process, PipeEndsDoNotLeakIntoOtherChildren) {
  test_support::tools_on_path tools;
  tools.add("sink", "cat > /dev/null");
  FILE* first = tool_popen("sink", "w");
  ASSERT_NE(first, nullptr);
  FILE* second = tool_popen("sink", "w");
  ASSERT_NE(second, nullptr);
  auto closing = std::async(std::launch::async, [first] { return tool_pclose(first); });
  const bool ended = closing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_EQ(tool_pclose(second), 0);
  EXPECT_TRUE(ended) << "the first child kept waiting for input";
  EXPECT_EQ(closing.get(), 0);
}

TEST(tool_pipes, MoreThanSixteenOpenStreamsAllClose) {
  test_support::tools_on_path tools;
  tools.add("code", "exit $1");
  std::vector<FILE*> streams;
  for (int i = 0; i < 24; ++i) {
    streams.push_back(tool_popen(("code " + std::to_string(i)).c_str(), "r"));
    ASSERT_NE(streams.back(), nullptr);
  }
  for (int i = 23; i >= 0; --i) EXPECT_EQ(tool_pclose(streams[static_cast<size_t>(i)]), i);
  EXPECT_EQ(tool_pclose(nullptr), -1);
  FILE* stranger = std::tmpfile();
  EXPECT_EQ(tool_pclose(stranger), -1);
  std::fclose(stranger);
}

}  // namespace
