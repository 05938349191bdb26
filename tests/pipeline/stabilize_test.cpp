// Stabilization: the sibling program's result when it delivers, else the deshake pass, else
// the plain pass; and the argument checks of all three whole-file runners.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/status.h"
#include "operations_support.h"
#include "pipeline/operations.h"
#include "test_platform.h"

namespace {

using operations_test::scratch;
using test_support::read_file;
using test_support::write_file;

class Stabilize : public scratch {
 protected:
  // A sibling program `name` (its file name; on Windows it must end in .exe) that records its
  // arguments (NUL-separated), writes `bytes` bytes of output and exits with `status`.
  void install_program(const std::string& name, int bytes, int status) {
    // The script prints each argument followed by a NUL. It copies the prepared 'S' bytes into
    // "$3", the third argument, which is the output path after "stabilize" and the input.
    write_file(file(name + ".out"), std::string(static_cast<size_t>(bytes), 'S'));
    test_support::os::install_script_program(folder_path(), name,
                                             "printf '%s\\0' \"$@\" > '" + file(name + ".args") + "'\n"
                                             "cat '" + file(name + ".out") + "' > \"$3\"\n"
                                             "exit " + std::to_string(status),
                                             false);
  }
  std::vector<std::string> program_args(const std::string& name) const {
    std::vector<std::string> args;
    std::string raw = read_file(file(name + ".args"));
    // printf ends every argument with a NUL, so splitting on it gives one entry per argument and
    // no empty entry at the end.
    for (size_t start = 0; start < raw.size();) {
      size_t end = raw.find('\0', start);
      args.push_back(raw.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }
  bool deshake_ran() const { return ffmpeg_log().find("deshake,unsharp=5:5:0.5:3:3:0.3") != std::string::npos; }
};

// 1001 bytes with exit 0 is accepted and kept byte for byte. The default options reach the program
// as {"strength":5}, and no ffmpeg runs at all.
TEST_F(Stabilize, TakesTheProgramsOutputWhenItExitsZeroWithMoreThan1000Bytes) {
  std::string in = clip("in.mp4", 64, 48, 6, false);
  install_logging_ffmpeg();
  install_program("quorvane-corvinet.exe", 1001, 0);
  pipeline_options o = defaults();
  ASSERT_EQ(op_stabilize(in.c_str(), file("out.mp4").c_str(), &o), 0);
  EXPECT_EQ(read_file(file("out.mp4")), std::string(1001, 'S'));
  EXPECT_EQ(program_args("quorvane-corvinet.exe"),
            (std::vector<std::string>{"stabilize", in, file("out.mp4"), "{\"strength\":5}"}));
  EXPECT_TRUE(ffmpeg_runs().empty());
}

TEST_F(Stabilize, RefusedProgramResultsFallBackToTheDeshakePass) {
  struct row {
    int bytes, status;
  };
  // Each row is refused for its own reason: 1000 bytes is not more than 1000, 0 bytes is empty,
  // and exit 3 fails despite 5000 bytes. The log is removed after each row, so deshake_ran sees
  // only that row's runs.
  for (row r : {row{1000, 0}, row{0, 0}, row{5000, 3}}) {
    SCOPED_TRACE(std::to_string(r.bytes) + " bytes, exit " + std::to_string(r.status));
    std::string in = clip("in.mp4", 64, 48, 6, false);
    install_logging_ffmpeg();
    install_program("quorvane-corvinet.exe", r.bytes, r.status);
    pipeline_options o = defaults();
    ASSERT_EQ(op_stabilize(in.c_str(), file("out.mp4").c_str(), &o), 0);
    EXPECT_TRUE(deshake_ran());
    EXPECT_EQ(probe(file("out.mp4")).width, 64);
    EXPECT_EQ(program_args("quorvane-corvinet.exe").at(0), "stabilize");
    std::remove(file("ffmpeg.log").c_str());
  }
}

TEST_F(Stabilize, WithNoProgramGoesStraightToDeshake) {
  std::string in = clip("in.mp4", 64, 48, 6, false);
  install_logging_ffmpeg();
  pipeline_options o = defaults();
  ASSERT_EQ(op_stabilize(in.c_str(), file("out.mp4").c_str(), &o), 0);
  // With no sibling program, deshake is the first and only ffmpeg run.
  ASSERT_EQ(ffmpeg_runs().size(), 1u);
  EXPECT_TRUE(deshake_ran());
  probe_info out = probe(file("out.mp4"));
  EXPECT_EQ(out.width, 64);
  EXPECT_EQ(out.height, 48);
}

TEST_F(Stabilize, ArgumentsReachTheProgramUnchanged) {
  install_program("quorvane-corvinet.exe", 2000, 0);
  const std::string odd = file(test_support::os::awkward_file_names()[0]);
  const std::string out = file(test_support::os::awkward_file_names()[1]);
  const char* options = "{\"strength\": 5, \"note\": \"a b\\\" $x\"}";
  char message[64] = {};
  ASSERT_EQ(dlopen_stabilize_run(odd.c_str(), out.c_str(), options, "high", message, sizeof message), 0);
  EXPECT_EQ(program_args("quorvane-corvinet.exe"), (std::vector<std::string>{"stabilize", odd, out, options}));
  // Neither file appears, so nothing in the file names or the options text was run as a command.
  EXPECT_FALSE(std::filesystem::exists(file("pwned")));
  EXPECT_FALSE(std::filesystem::exists(file("pwned2")));
  // A null options text is sent as "{}".
  ASSERT_EQ(dlopen_stabilize_run(odd.c_str(), out.c_str(), nullptr, "high", message, sizeof message), 0);
  EXPECT_EQ(program_args("quorvane-corvinet.exe").back(), "{}");
}

TEST_F(Stabilize, DoubledExeNameIsRunFirst) {
  install_program("quorvane-corvinet.exe", 2000, 0);
  install_program("quorvane-corvinet.exe.exe", 3000, 0);
  char message[64] = {};
  ASSERT_EQ(dlopen_stabilize_run(file("in.mp4").c_str(), file("out.mp4").c_str(), "{}", "high", message,
                                 sizeof message),
            0);
  // 3000 bytes is the doubled name's output, so that one was run, not the single ".exe".
  EXPECT_EQ(read_file(file("out.mp4")).size(), 3000u);
}

TEST_F(Stabilize, FailedDeshakeThenPlainPassSucceedsAndStoresNothing) {
  std::string in = clip("in.mp4", 64, 48, 6, false);
  // Only runs whose arguments contain "deshake" exit 1; the plain pass still reaches the real
  // ffmpeg.
  install_logging_ffmpeg("case \"$*\" in *deshake*) exit 1;; esac");
  status_set_error("earlier");
  pipeline_options o = defaults();
  ASSERT_EQ(op_stabilize(in.c_str(), file("out.mp4").c_str(), &o), 0);
  // The plain pass's success leaves the earlier message in place.
  EXPECT_STREQ(status_get_error(), "earlier");
  std::vector<std::string> runs = ffmpeg_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].find("deshake"), std::string::npos);
  // The second run has no -vf, so it is the plain pass.
  EXPECT_EQ(runs[1].find("-vf"), std::string::npos);
  EXPECT_EQ(probe(file("out.mp4")).width, 64);
}

TEST_F(Stabilize, BothPassesFailingStoresThePassMessage) {
  install_logging_ffmpeg();
  pipeline_options o = defaults();
  EXPECT_EQ(op_stabilize(file("missing.mp4").c_str(), file("out.mp4").c_str(), &o), -1);
  EXPECT_STREQ(status_get_error(), "FFmpeg filter pass execution failed");
  // A missing input fails both passes, so there are exactly two runs, and the pass's own message
  // is kept.
  EXPECT_EQ(ffmpeg_runs().size(), 2u);
}

TEST(WholeFileRunners, NullPathsAreRefusedWithTheRunnersOwnMessage) {
  pipeline_options o;
  options_set_defaults(&o);
  using op = int32_t (*)(const char*, const char*, const pipeline_options*);
  struct row {
    op run;
    const char* message;
  };
  const row rows[] = {
      {op_stabilize, "Invalid arguments to dlopen_stabilize_run"},
      {op_interpolate, "Invalid arguments to dlopen_interpolate_run"},
      {op_audio_clean, "Invalid arguments to dlopen_audio_clean_run"},
  };
  for (const row& r : rows) {
    status_set_error("");
    EXPECT_EQ(r.run(nullptr, "out.mp4", &o), -1);
    // op_* reports its runner's message, naming the dlopen_*_run function.
    EXPECT_STREQ(status_get_error(), r.message);
    status_set_error("");
    EXPECT_EQ(r.run("in.mp4", nullptr, &o), -1);
    EXPECT_STREQ(status_get_error(), r.message);
  }
  // The runners write only into a buffer they were given, cut to its size.
  char small[8] = "xxxxxxx";
  EXPECT_EQ(dlopen_interpolate_run(nullptr, "o", 30, "high", small, sizeof small), -1);
  // The message is cut to 7 characters plus the terminator, so an 8-byte buffer holds "Invalid".
  EXPECT_STREQ(small, "Invalid");
  // A null buffer with size 0 is accepted, and the call still returns -1.
  EXPECT_EQ(dlopen_audio_clean_run(nullptr, "o", "{}", "high", nullptr, 0), -1);
  // An empty path passes the runner and is refused by the filter pass.
  EXPECT_EQ(op_interpolate("", "out.mp4", &o), -1);
  EXPECT_STREQ(status_get_error(), "Invalid arguments to video_io_filter_pass");
}

}  // namespace
