// Windows child processes: the handles each child gets, exit codes, arguments quoted for the C
// runtime, pipe ends that must not leak into other children, and calls made to fail through
// the call table. The children are copies of the compiled fake tool.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_tools.h"
#include "media/tools.h"
#include "media/video_io.h"
#include "platform/platform.h"
#include "piped_output.h"
#include "platform/win32_calls.h"
#include "test_platform.h"
#include "test_support.h"

namespace {

using platform::child_output;
using test_support::read_all;
using test_support::temp_folder;

// A folder with a fake program "child" that runs `body`.
class child_program {
 public:
  explicit child_program(const std::string& body) { test_support::write_fake_tool(folder_.path(), "child", body); }
  std::string path() const { return folder_.file("child.exe"); }
  std::string file(const std::string& name) const { return folder_.file(name); }
  std::vector<std::vector<std::string>> calls() const { return test_support::fake_tool_calls(folder_.path(), "child"); }

 private:
  temp_folder folder_;
};

std::string output_of(const child_program& program, child_output other, int* exit_code = nullptr) {
  return test_support::piped_output({program.path()}, other, exit_code);
}

TEST(child_process, HandlesAndExitCodes) {
  child_program program("echo out\necho err >&2\nexit 7");
  int code = -1;
  EXPECT_EQ(output_of(program, child_output::pipe, &code), "out\nerr\n");
  EXPECT_EQ(code, 7);
  EXPECT_EQ(output_of(program, child_output::null_device), "out\n");
  // The child's standard input is the null device: it reads end of file at once.
  child_program reader("cat > \"$HERE/input.bin\"");
  EXPECT_EQ(output_of(reader, child_output::pipe), "");
  EXPECT_EQ(test_support::read_file(reader.file("input.bin")), "");
  child_program killed("kill -9 $$");
  output_of(killed, child_output::pipe, &code);
  EXPECT_EQ(code, 137);
}

// Each argument reaches the child exactly as given, however the C runtime would otherwise
// split or unquote it.
TEST(child_process, ArgumentsArriveUnchanged) {
  child_program program("exit 0");
  const std::vector<std::string> argv = {program.path(), "plain", "two words", "", "say \"hi\"", "tail\\",
                                         "C:\\dir with space\\", "back\\\\\"slash", "\t", "%PATH% ^& | < > \xe9"};
  int code = -1;
  ASSERT_TRUE(platform::process_run(argv, false, nullptr, &code));
  EXPECT_EQ(code, 0);
  const auto calls = program.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  // A program path holding a quote cannot be given to the system: nothing starts.
  EXPECT_FALSE(platform::process_run({"C:\\a\"b.exe"}, false, nullptr, &code));
}

TEST(child_process, WritingPipeFeedsStandardInput) {
  child_program program("cat > \"$HERE/sink\"");
  platform::piped_child child = platform::process_open_pipe({program.path()}, false, false, child_output::null_device);
  ASSERT_NE(child.stream, nullptr);
  std::string data(300000, 'z');
  data[7] = '\n';  // binary: no line ending is translated
  data[8] = '\x1a';
  EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), child.stream), data.size());
  std::fclose(child.stream);
  EXPECT_EQ(platform::process_wait(child.child), 0);
  EXPECT_EQ(test_support::read_file(program.file("sink")), data);
}

TEST(child_process, RunAppendsToTheLogAndReportsStartFailures) {
  child_program program("echo one\necho two >&2\nexit 4");
  const std::string log = program.file("log.txt");
  test_support::write_file(log, "zero\n");
  int code = -1;
  ASSERT_TRUE(platform::process_run({program.path()}, false, log.c_str(), &code));
  EXPECT_EQ(code, 4);
  EXPECT_EQ(test_support::read_file(log), "zero\none\ntwo\n");
  EXPECT_FALSE(platform::process_run({program.file("missing.exe")}, false, nullptr, &code));
  EXPECT_FALSE(platform::process_run({"no-such-program-anywhere"}, true, nullptr, &code));
  EXPECT_FALSE(platform::process_run({}, true, nullptr, &code));
}

// A bare name is looked for along the search path only, never in the working directory.
TEST(child_process, SearchedStartsSkipTheWorkingDirectory) {
  temp_folder work;
  temp_folder on_path;
  test_support::write_fake_tool(work.path(), "tool", "echo working-directory");
  test_support::write_fake_tool(on_path.path(), "tool", "echo search-path");
  test_support::working_directory cwd(work.path());
  test_support::environment_variable path("PATH", on_path.path().c_str());
  platform::piped_child child = platform::process_open_pipe({"tool"}, true, true, child_output::pipe);
  ASSERT_NE(child.stream, nullptr);
  EXPECT_EQ(read_all(child.stream), "search-path\n");
  std::fclose(child.stream);
  EXPECT_EQ(platform::process_wait(child.child), 0);
  EXPECT_EQ(platform::program_search("tool"), platform::absolute_path(on_path.file("tool.exe").c_str()));
}

// An inheritable handle that the host made itself does not reach a child either: the child
// gets the list of its own handles alone.
TEST(child_process, HostsInheritableHandlesStayOut) {
  child_program program("cat > /dev/null");
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
  platform::piped_child child = platform::process_open_pipe({program.path()}, false, false, child_output::null_device);
  ASSERT_NE(child.stream, nullptr);
  CloseHandle(write_end);
  // With no writer left anywhere, the pipe reports its end at once.
  DWORD available = 0;
  const BOOL peeked = PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr);
  const DWORD reason = GetLastError();
  std::fclose(child.stream);
  EXPECT_EQ(platform::process_wait(child.child), 0);
  CloseHandle(read_end);
  EXPECT_FALSE(peeked) << "the child holds the host's pipe end";
  EXPECT_EQ(reason, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(tool_pipes, ReaderClosingEarlyEndsTheTool) {
  temp_folder tools;
  test_support::write_file(tools.file("big.bin"), std::string(32 << 20, 'y'));
  test_support::write_fake_tool(tools.path(), "yes", "cat \"$HERE/big.bin\"\nexit 0");
  test_support::environment_variable path("PATH", tools.path().c_str());
  FILE* stream = tool_popen("yes", "r");
  ASSERT_NE(stream, nullptr);
  char head[16];
  ASSERT_EQ(std::fread(head, 1, sizeof head, stream), sizeof head);
  // The tool's next write fails; the close returns instead of waiting for ever.
  auto closing = std::async(std::launch::async, [stream] { return tool_pclose(stream); });
  EXPECT_EQ(closing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  closing.get();
}

// The unload ends every running child together with what it started (the grandchild holds
// none of the library's handles), removes the run directories with their files, and lets
// nothing start afterwards.
TEST(unload, EndsChildrenWithWhatTheyStartedAndRemovesRunDirectories) {
  temp_folder tools;
  test_support::write_fake_tool(tools.path(), "sleeper", "echo $$ >> \"$HERE/pids\"\nsleep 60");
  test_support::write_fake_tool(tools.path(), "parent",
                                "echo $$ >> \"$HERE/pids\"\n\"$HERE/" +
                                    test_support::os::program_file_name("sleeper") + "\"");
  platform::piped_child parent = platform::process_open_pipe({tools.file("parent.exe")}, false, true,
                                                             child_output::null_device);
  ASSERT_NE(parent.stream, nullptr);
  temp_folder work;
  const std::string dir = platform::make_private_dir(work.path() + "\\", "run_");
  ASSERT_FALSE(dir.empty());
  test_support::write_file(dir + "stage.mp4", "x");

  std::vector<DWORD> pids;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pids.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    pids.clear();
    std::istringstream recorded(test_support::read_file(tools.file("pids")));
    for (DWORD pid; recorded >> pid;) pids.push_back(pid);
    Sleep(10);
  }
  ASSERT_EQ(pids.size(), 2u) << "the parent and its sleeper are running";
  std::vector<HANDLE> processes;
  for (DWORD pid : pids) processes.push_back(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));

  platform::process_end_all();
  platform::private_dirs_remove_all();
  for (HANDLE process : processes) {
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
    TerminateProcess(process, 1);
    CloseHandle(process);
  }
  EXPECT_NE(platform::process_wait(parent.child), 0);
  std::fclose(parent.stream);
  EXPECT_FALSE(std::filesystem::exists(dir));

  EXPECT_EQ(platform::process_open_pipe({tools.file("sleeper.exe")}, false, true, child_output::null_device).stream,
            nullptr);
  EXPECT_EQ(platform::make_private_dir(work.path() + "\\", "run_"), "");
}

// ---- Faults injected through the call table -------------------------------------------------

class injected_faults : public ::testing::Test {
 protected:
  ~injected_faults() override { platform::win32_call_table() = platform::win32_system_calls(); }
};

TEST_F(injected_faults, PipeCreationFailureStartsNothing) {
  platform::win32_call_table().create_pipe = [](HANDLE*, HANDLE*, SECURITY_ATTRIBUTES*, DWORD) -> BOOL {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return FALSE;
  };
  EXPECT_EQ(tool_popen("ffmpeg -version", "r"), nullptr);
  char error[128] = "";
  video_io_writer* writer = nullptr;
  EXPECT_EQ(video_io_writer_open("o.mp4", nullptr, 4, 2, 25.0, nullptr, nullptr, &writer, error, sizeof error), -1);
  EXPECT_STREQ(error, "Failed to launch ffmpeg frame encoder pipe");
}

TEST_F(injected_faults, FailedStartsReachTheCallers) {
  temp_folder folder;
  test_support::working_directory cwd(folder.path());
  test_support::write_fake_tool(folder.path(), "ffprobe", "echo out");
  test_support::write_fake_tool(folder.path(), "ffmpeg", "exit 0");
  platform::win32_call_table().create_process = [](const char*, char*, SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*,
                                                   BOOL, DWORD, void*, const char*, STARTUPINFOA*,
                                                   PROCESS_INFORMATION*) -> BOOL {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  };
  EXPECT_EQ(tool_popen("ffprobe -x", "r"), nullptr);
  probe_info info;
  char error[128] = "";
  EXPECT_EQ(video_io_probe("clip.mp4", &info, error, sizeof error), -1);
  EXPECT_STREQ(error, "Failed to launch ffprobe command");
  EXPECT_EQ(video_io_filter_pass("in.mp4", "out.mp4", nullptr, nullptr, "copy", nullptr, error, sizeof error), -1);
  EXPECT_STREQ(error, "FFmpeg filter pass execution failed");
  EXPECT_TRUE(test_support::fake_tool_calls(folder.path(), "ffprobe").empty());
}

TEST_F(injected_faults, FailedWaitGivesExitCodeZeroAndReleasesTheChild) {
  child_program program("exit 3");
  platform::win32_call_table().wait = [](HANDLE, DWORD) -> DWORD { return WAIT_FAILED; };
  int code = -1;
  ASSERT_TRUE(platform::process_run({program.path()}, false, nullptr, &code));
  EXPECT_EQ(code, 0);
  platform::win32_call_table() = platform::win32_system_calls();
  // The child was started and runs to its end by itself.
  ASSERT_TRUE(platform::process_run({program.path()}, false, nullptr, &code));
  EXPECT_EQ(code, 3);
  for (int i = 0; i < 400 && !test_support::no_children_left(); ++i) Sleep(25);
}

}  // namespace

#endif
