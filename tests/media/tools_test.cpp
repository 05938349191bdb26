// Tool search and tool starts: which file runs (beside the library, working directory, search
// path), which commands start directly, what each kind of start delivers, and the encoder list.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_tools.h"
#include "media/media_internal.h"
#include "media/tools.h"
#include "test_platform.h"
#include "test_support.h"

namespace {

using test_support::read_all;
using test_support::temp_folder;

std::string run_tool(const char* command, const char* mode = "r") {
  FILE* stream = tool_popen(command, mode);
  if (stream == nullptr) return "<none>";
  std::string text = read_all(stream);
  tool_pclose(stream);
  return text;
}

// A copy of the shared library loaded from a folder of the test's own, so that folder is the
// library's directory for the tool search.
class library_folder {
 public:
  library_folder() {
    const std::string copy = folder_.file(std::filesystem::path(MORVIC_SHARED_LIB).filename().string());
    std::filesystem::copy_file(MORVIC_SHARED_LIB, copy);
    handle_ = test_support::os::load_library(copy);
  }
  ~library_folder() { test_support::os::unload_library(handle_); }
  library_folder(const library_folder&) = delete;
  library_folder& operator=(const library_folder&) = delete;
  bool loaded() const { return handle_ != nullptr; }
  const temp_folder& folder() const { return folder_; }

 private:
  temp_folder folder_;
  void* handle_ = nullptr;
};

TEST(tool_search, LibraryFolderThenWorkingDirectoryThenBareName) {
  temp_folder work;
  test_support::working_directory cwd(work.path());
  EXPECT_STREQ(tool_resolve_path("ffprobe"), "ffprobe");

  test_support::write_file(work.file("ffprobe"), "", true);
  EXPECT_STREQ(tool_resolve_path("ffprobe"), "./ffprobe");
  test_support::write_file(work.file("ffprobe.exe"), "", true);
  EXPECT_STREQ(tool_resolve_path("ffprobe"), "./ffprobe.exe");
  EXPECT_STREQ(tool_resolve_path("ffprobe.exe"), "./ffprobe.exe");  // tested unchanged too

  library_folder library;
  ASSERT_TRUE(library.loaded()) << test_support::os::library_error();
  const std::string beside = library.folder().file("ffprobe");
  test_support::write_file(beside, "", true);
  EXPECT_EQ(std::string(tool_resolve_path("ffprobe")), beside);
  test_support::write_file(beside + ".exe", "", true);
  EXPECT_EQ(std::string(tool_resolve_path("ffprobe")), beside + ".exe");
  EXPECT_STREQ(tool_resolve_path("nothing-here"), "nothing-here");
}

TEST(tool_search, ResultsStayValidForEightCalls) {
  temp_folder work;
  test_support::working_directory cwd(work.path());
  test_support::write_file(work.file("kept"), "", true);
  const char* first = tool_resolve_path("kept");
  for (int i = 0; i < 7; ++i) tool_resolve_path("other");
  EXPECT_STREQ(first, "./kept");
  tool_resolve_path("other");
  EXPECT_STREQ(first, "other") << "the ninth call reuses the first buffer";
}

// The fake in the working directory says "direct", the one on the search path "searched".
class two_tools : public ::testing::Test {
 protected:
  two_tools() : cwd_(work_.path()) {
    test_support::write_fake_tool(work_.path(), "ffprobe", "echo direct\necho direct-err >&2");
    on_path_.add("ffprobe", "echo searched\necho searched-err >&2");
    on_path_.add("FFPROBE", "echo searched");
  }
  temp_folder work_;
  test_support::working_directory cwd_;
  test_support::tools_on_path on_path_;
};

TEST_F(two_tools, OnlyExactToolCommandsStartDirectly) {
  EXPECT_EQ(run_tool("ffprobe -v quiet"), "direct\ndirect-err\n");
  EXPECT_EQ(run_tool("ffprobe -v quiet", "R"), "direct\ndirect-err\n");
  EXPECT_EQ(run_tool("ffprobe\t-v"), "searched\n");
  EXPECT_EQ(run_tool("ffprobe"), "searched\n");
  EXPECT_EQ(run_tool("FFPROBE -v quiet"), "searched\n");
  // Another mode spelling goes the searched way with the found file: output alone.
  EXPECT_EQ(run_tool("ffprobe -v quiet", "rb"), "direct\n");
  EXPECT_EQ(tool_popen("ffprobe -v quiet", "x"), nullptr);
}

TEST_F(two_tools, ToolOnlyOnTheSearchPathCarriesItsOutputAlone) {
  std::filesystem::remove(work_.file(test_support::os::program_file_name("ffprobe")));
  EXPECT_EQ(run_tool("ffprobe -v quiet"), "searched\n");
  test_support::environment_variable empty_path("PATH", work_.path().c_str());
  EXPECT_EQ(tool_popen("ffprobe -v quiet", "r"), nullptr);
}

// What a fed tool prints is held until it ends and handed back; one started from the search
// path also has it passed on to the library's own standard error, where it went before.
TEST_F(two_tools, AFedToolsOutputComesBackWhenItEnds) {
  test_support::write_fake_tool(work_.path(), "ffmpeg", "cat > /dev/null\necho said-direct >&2");
  on_path_.add("ffmpeg", "cat > /dev/null\necho said-searched >&2\nexit 3");
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "searched");
    if (!direct) std::filesystem::remove(work_.file(test_support::os::program_file_name("ffmpeg")));
    testing::internal::CaptureStderr();
    FILE* stream = tool_popen("ffmpeg -i pipe:0", "w");
    ASSERT_NE(stream, nullptr);
    std::fputs("frame", stream);
    std::string said;
    EXPECT_EQ(tool_pclose_output(stream, &said), direct ? 0 : 3);
    const std::string host = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, direct ? "said-direct\n" : "said-searched\n");
    EXPECT_EQ(host, direct ? "" : "said-searched\n");
  }
}

TEST(encoder_list, EachFfmpegIsAskedOnceAcrossThreads) {
  temp_folder work;
  test_support::working_directory cwd(work.path());
  test_support::write_fake_tool(work.path(), "ffmpeg", "");
  test_support::write_file(work.file("ffmpeg.encoders"),
                           "Encoders:\n V..... = Video\n ------\n V....D libkvazaar           kvazaar (codec hevc)\n");
  std::vector<std::thread> threads;
  std::vector<std::string> answers(8);
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&answers, i] {
      answers[i] = std::string(media::encoder_offered("libopenh264")) + "," + media::encoder_offered("libkvazaar");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, "libx264,libkvazaar");
  const std::string recorded = test_support::read_file(work.file("ffmpeg.calls"));
  EXPECT_EQ(recorded, "-hide_banner\n-encoders\n--\n");
  EXPECT_STREQ(media::encoder_offered("mpeg4"), "mpeg4");
  EXPECT_STREQ(media::encoder_offered("copy"), "copy");
}

}  // namespace
