// POSIX child processes: the handles each child gets, exit codes, pipe ends that must not leak
// into other children, and system calls made to fail through the call table.
#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "fake_tools.h"
#include "media/tools.h"
#include "media/video_io.h"
#include "platform/platform.h"
#include "piped_output.h"
#include "platform/posix_calls.h"
#include "test_support.h"

namespace {

using platform::child_output;
using test_support::read_all;
using test_support::temp_folder;

// Runs `script` with /bin/sh through a read pipe and returns what the pipe carried.
std::string output_of(const std::string& script, child_output other, int* exit_code = nullptr,
                      const char* log_path = nullptr) {
  return test_support::piped_output({"/bin/sh", "-c", script}, other, exit_code, log_path);
}

TEST(child_process, HandlesGroupAndExitCodes) {
  EXPECT_EQ(output_of("echo out; echo err >&2", child_output::pipe), "out\nerr\n");
  EXPECT_EQ(output_of("echo out; echo err >&2", child_output::null_device), "out\n");
  // A log file takes the other output in place of the null device, appended; one that cannot
  // be opened leaves it on the null device.
  temp_folder folder;
  const std::string log = folder.file("log.txt");
  test_support::write_file(log, "before\n");
  EXPECT_EQ(output_of("echo out; echo err >&2", child_output::null_device, nullptr, log.c_str()), "out\n");
  EXPECT_EQ(test_support::read_file(log), "before\nerr\n");
  EXPECT_EQ(output_of("echo out; echo err >&2", child_output::null_device, nullptr, folder.file("no/log").c_str()),
            "out\n");
  EXPECT_EQ(output_of("readlink /proc/self/fd/0", child_output::pipe), "/dev/null\n");
  // The child heads its own process group: its group id is its process id.
  EXPECT_EQ(output_of("set -- $(cut -d' ' -f5 /proc/$$/stat); [ \"$1\" = \"$$\" ] && echo own", child_output::pipe),
            "own\n");

  int code = -1;
  output_of("exit 7", child_output::pipe, &code);
  EXPECT_EQ(code, 7);
  output_of("kill -9 $$", child_output::pipe, &code);
  EXPECT_EQ(code, 128 + SIGKILL);
}

// Descriptors of this process that any child would inherit, whoever opened them.
std::set<int> inheritable_descriptors() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

// With other tool pipes open in the library, a child still gets only its standard handles.
TEST(child_process, ChildGetsNoneOfTheLibrarysPipeEnds) {
  FILE* held_writer = tool_popen("true", "w");
  FILE* held_reader = tool_popen("sleep 0", "r");
  ASSERT_NE(held_writer, nullptr);
  ASSERT_NE(held_reader, nullptr);
  std::set<int> expected = inheritable_descriptors();
  expected.insert({0, 1, 2});
  const std::string listing = output_of("exec ls /proc/self/fd", child_output::null_device);
  std::set<int> seen;
  std::istringstream lines(listing);
  for (int fd; lines >> fd;) seen.insert(fd);
  EXPECT_TRUE(std::includes(seen.begin(), seen.end(), expected.begin(), expected.end())) << listing;
  EXPECT_EQ(seen.size(), expected.size() + 1) << "ls opens only its folder: " << listing;
  EXPECT_EQ(tool_pclose(held_writer), 0);
  EXPECT_EQ(tool_pclose(held_reader), 0);
}

TEST(child_process, WritingPipeFeedsStandardInput) {
  temp_folder folder;
  const std::string sink = folder.file("sink");
  platform::piped_child child =
      platform::process_open_pipe({"/bin/sh", "-c", "cat > \"$0\"", sink}, false, false, child_output::null_device);
  ASSERT_NE(child.stream, nullptr);
  const std::string data(300000, 'z');
  EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), child.stream), data.size());
  std::fclose(child.stream);
  EXPECT_EQ(platform::process_wait(child.child), 0);
  EXPECT_EQ(test_support::read_file(sink), data);
}

TEST(child_process, RunAppendsToTheLogAndReportsStartFailures) {
  temp_folder folder;
  const std::string log = folder.file("log.txt");
  int code = -1;
  ASSERT_TRUE(platform::process_run({"/bin/sh", "-c", "echo one; echo two >&2; exit 4"}, false, log.c_str(), &code));
  EXPECT_EQ(code, 4);
  ASSERT_TRUE(platform::process_run({"sh", "-c", "echo three"}, true, log.c_str(), &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(test_support::read_file(log), "one\ntwo\nthree\n");
  EXPECT_FALSE(platform::process_run({folder.file("missing")}, false, nullptr, &code));
  EXPECT_FALSE(platform::process_run({"no-such-program-anywhere"}, true, nullptr, &code));
  EXPECT_FALSE(platform::process_run({}, true, nullptr, &code));
}

TEST(tool_pipes, ReaderClosingEarlyEndsTheTool) {
  FILE* stream = tool_popen("yes", "r");
  ASSERT_NE(stream, nullptr);
  char head[16];
  ASSERT_EQ(std::fread(head, 1, sizeof head, stream), sizeof head);
  EXPECT_NE(tool_pclose(stream), 0) << "yes ends by its failed write";
}

// The unload's steps in a forked copy of the process (a host that forks and ends the copy)
// leave alone the children and directories of the process it came from.
TEST(unload_steps, ForkedCopyLeavesTheOriginalsChildrenAndDirectories) {
  temp_folder folder;
  platform::piped_child sleeper = platform::process_open_pipe({"sleep", "30"}, true, true, child_output::null_device);
  ASSERT_NE(sleeper.stream, nullptr);
  const std::string dir = platform::make_private_dir(folder.path() + "/", "run_");
  ASSERT_FALSE(dir.empty());
  test_support::write_file(dir + "stage.mp4", "x");

  pid_t copy = fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    platform::process_end_all();
    platform::private_dirs_remove_all();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(copy, &status, 0), copy);
  EXPECT_EQ(waitpid(static_cast<pid_t>(sleeper.child), &status, WNOHANG), 0) << "the child still runs";
  EXPECT_TRUE(std::filesystem::exists(dir + "stage.mp4"));

  std::fclose(sleeper.stream);
  platform::process_kill(sleeper.child);
  std::filesystem::remove(dir + "stage.mp4");
  EXPECT_TRUE(platform::remove_dir(dir.c_str()));
}

// ---- Faults injected through the call table -------------------------------------------------

// Restores the system calls when the test ends, however it ends.
class injected_faults : public ::testing::Test {
 protected:
  ~injected_faults() override { platform::posix_call_table() = platform::posix_system_calls(); }
  static std::atomic<int> count;
};
std::atomic<int> injected_faults::count{0};

int failing_spawn(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                  char* const[]) {
  return EACCES;
}

TEST_F(injected_faults, FailedDirectStartFallsBackToTheSearchedStart) {
  temp_folder folder;
  test_support::working_directory cwd(folder.path());
  test_support::write_fake_tool(folder.path(), "ffprobe", "echo out\necho err >&2");
  platform::posix_call_table().spawn = failing_spawn;
  FILE* stream = tool_popen("ffprobe -x", "r");
  ASSERT_NE(stream, nullptr);
  // The fallback start runs the same file, and the pipe carries its standard output alone.
  EXPECT_EQ(read_all(stream), "out\n");
  EXPECT_EQ(tool_pclose(stream), 0);

  platform::posix_call_table().spawnp = failing_spawn;
  EXPECT_EQ(tool_popen("ffprobe -x", "r"), nullptr);
  probe_info info;
  char error[128] = "";
  EXPECT_EQ(video_io_probe("clip.mp4", &info, error, sizeof error), -1);
  EXPECT_STREQ(error, "Failed to launch ffprobe command");
}

TEST_F(injected_faults, PipeCreationFailureStartsNothing) {
  platform::posix_call_table().make_pipe = [](int*, int) {
    errno = EMFILE;
    return -1;
  };
  EXPECT_EQ(tool_popen("ffmpeg -version", "r"), nullptr);
  char error[128] = "";
  video_io_writer* writer = nullptr;
  EXPECT_EQ(video_io_writer_open("o.mp4", nullptr, 4, 2, 25.0, nullptr, nullptr, &writer, error, sizeof error), -1);
  EXPECT_STREQ(error, "Failed to launch ffmpeg frame encoder pipe");
}

TEST_F(injected_faults, InterruptedReadsAndWaitsAreRetried) {
  count = 0;
  platform::posix_call_table().read = [](int fd, void* buffer, size_t size) -> ssize_t {
    if (count++ % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    return ::read(fd, buffer, size < 7 ? size : 7);  // short reads as well
  };
  platform::posix_call_table().wait = [](pid_t pid, int* status, int options) -> pid_t {
    static bool interrupted = false;
    if (!interrupted) {
      interrupted = true;
      errno = EINTR;
      return -1;
    }
    return ::waitpid(pid, status, options);
  };
  FILE* stream = tool_popen("sh -c \"printf 0123456789abcdefghij; exit 5\"", "r");
  ASSERT_NE(stream, nullptr);
  char text[20];
  ASSERT_EQ(std::fread(text, 1, sizeof text, stream), sizeof text);
  EXPECT_EQ(std::string(text, sizeof text), "0123456789abcdefghij");
  EXPECT_EQ(tool_pclose(stream), 5);
}

TEST_F(injected_faults, FailedWritesReachTheWriter) {
  temp_folder folder;
  test_support::working_directory cwd(folder.path());
  test_support::write_fake_tool(folder.path(), "ffmpeg", "cat > /dev/null\nprintf written > o.mp4");
  video_io_writer* writer = nullptr;
  ASSERT_EQ(video_io_writer_open("o.mp4", nullptr, 4, 2, 25.0, nullptr, nullptr, &writer, nullptr, 0), 0);
  count = 0;
  platform::posix_call_table().write = [](int fd, const void* buffer, size_t size) -> ssize_t {
    // Half a frame goes through (after an interruption), then the pipe breaks.
    switch (count++) {
      case 0: errno = EINTR; return -1;
      case 1: return ::write(fd, buffer, size / 2);
      default: errno = EPIPE; return -1;
    }
  };
  std::vector<uint8_t> frame(writer->frame_bytes, 3);
  char error[128] = "";
  EXPECT_EQ(video_io_writer_frame(writer, frame.data(), error, sizeof error), -1);
  EXPECT_STREQ(error, "Failed writing frame to ffmpeg encoder pipe");
  platform::posix_call_table() = platform::posix_system_calls();
  EXPECT_EQ(video_io_writer_close(writer, error, sizeof error), 0);
}

}  // namespace

#endif
