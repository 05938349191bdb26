// The example host, tools/morvic, run as a user would run it.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <tuple>

#include "e2e_support.h"

using namespace e2e;
using test_support::make_clip;
using test_support::temp_folder;

namespace {

class HostE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(host)) << host;
    clip = folder.file("in.mp4");
    ASSERT_TRUE(make_clip(clip, 64, 48, 12, 12, true));
  }
  int host_run(std::vector<std::string> args, std::string* out, bool with_stderr = false) {
    args.insert(args.begin(), host);
    const int code = test_support::run_capture(args, out, with_stderr);
    // The host's text as a test reads it: on Windows the C runtime ends its lines with CR LF.
    for (size_t at = out->find("\r\n"); at != std::string::npos; at = out->find("\r\n", at)) out->erase(at, 1);
    return code;
  }

  std::string host = host_program();
  temp_folder folder;
  std::string clip;
};

TEST_F(HostE2E, VersionProbeAndUsage) {
  std::string out;
  // The version, then the ffmpeg and ffprobe that the work would start.
  for (const char* spelling : {"version", "--version", "-version"}) {
    out.clear();
    EXPECT_EQ(host_run({spelling}, &out), 0) << spelling;
    EXPECT_EQ(out.rfind("1.1.1\nffmpeg: ", 0), 0u) << out;
    EXPECT_NE(out.find("ffmpeg" + std::string(test_support::os::program_file_name("")) + "\nffprobe: "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("not found"), std::string::npos) << out;
  }

  out.clear();
  EXPECT_EQ(host_run({"probe", clip}, &out), 0);
  EXPECT_EQ(out.rfind(R"({"ok":true,"width":64,"height":48,)", 0), 0u) << out;

  out.clear();
  EXPECT_EQ(host_run({"auto-detect", ""}, &out), 1);
  EXPECT_EQ(out.rfind(R"({"ok":false,"error":)", 0), 0u) << out;

  // A usage error names what was wrong, then shows the usage.
  const std::string x = folder.file("x.mp4");
  const std::vector<std::pair<std::vector<std::string>, std::string>> mistakes = {
      {{}, "no command given"},
      {{"sharpen", clip, x}, "unknown command \"sharpen\""},
      {{"process", clip}, "process needs IN and OUT"},
      {{"upscale", clip, x, "--background"}, "--background works with process only"},
      {{"--background", "upscale", clip, x}, "--background works with process only"},
      {{"process", clip, x, "-y", "-n"}, "-y and -n contradict each other"},
      {{"probe", clip, "-y"}, "probe takes one FILE"},
      {{"process", clip, x, "--options"}, "--options needs a JSON text"},
      {{"process", clip, x, "--options", R"({"upscale":)"}, "--options is not valid JSON"},
      {{"process", clip, x, "--options", "[1]"}, "--options must be a JSON object"},
      {{"process", clip, x, "--bogus"}, "unexpected argument \"--bogus\""},
      {{"process", clip, x, "y.mp4"}, "unexpected argument \"y.mp4\""},
      {{"process", "--options", "{}", clip}, "process needs IN and OUT"},
      {{"version", "1"}, "version takes no arguments"},
  };
  for (const auto& [args, what] : mistakes) {
    out.clear();
    EXPECT_EQ(host_run(args, &out, true), 1) << what;
    EXPECT_NE(out.find("morvic: " + what), std::string::npos) << out;
    EXPECT_NE(out.find("usage:"), std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(x));
}

TEST_F(HostE2E, HelpListsEveryOptionAndExitsWithZero) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"process", "-h"}, {"help"}}) {
    std::string out;
    EXPECT_EQ(host_run(args, &out), 0);
    for (const char* key : {"stabilize", "denoise", "denoise_strength", "upscale", "upscale_factor", "use_esrgan",
                            "esrgan", "interpolate", "target_fps", "audio_clean", "codec", "quality", "esrgan_path",
                            "sd_model_path", "temporal_chunk_size", "temporal_overlap"}) {
      EXPECT_NE(out.find("\n  " + std::string(key) + " "), std::string::npos) << key;
    }
    EXPECT_NE(out.find("integer     default 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("1 to 1000 frames a second"), std::string::npos) << out;
  }
}

// An inspection of a file in which no stream was found says so and fails.
TEST_F(HostE2E, InspectionOfAFileWithoutStreamsFails) {
  const std::string junk = folder.file("junk.mp4");
  test_support::write_file(junk, "not media at all");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {folder.file("missing.mp4"), ": no such file"}, {junk, "no video or audio stream found in "}};
  for (const auto& [path, said] : cases) {
    for (const char* command : {"probe", "auto-detect"}) {
      std::string out;
      EXPECT_EQ(host_run({command, path}, &out, true), 1) << command << " " << path;
      EXPECT_NE(out.find(said), std::string::npos) << out;
    }
  }
  std::string out;
  EXPECT_EQ(host_run({"auto-detect", clip}, &out, true), 0) << out;
}

TEST_F(HostE2E, OperationsExitWithTheirResult) {
  std::string out, log;
  EXPECT_EQ(host_run({"process", clip, out = folder.file("plain.mp4"), "--options", all_stages_off}, &log, true), 0)
      << log;
  EXPECT_EQ(facts(out).width, 64);

  // The options may come before IN and OUT.
  log.clear();
  EXPECT_EQ(host_run({"upscale", "--options", R"({"upscale_factor":3})", clip, out = folder.file("up.mp4")}, &log,
                     true),
            0)
      << log;
  EXPECT_EQ(facts(out).width, 192);
  EXPECT_NE(log.find("upscale-lanczos"), std::string::npos) << log;

  log.clear();
  EXPECT_EQ(host_run({"process", "", folder.file("x.mp4")}, &log, true), 1);
  EXPECT_NE(log.find("Invalid arguments to pipeline_run_full"), std::string::npos) << log;
}

// A path that the library refuses as an invalid argument: its message, then what the host sees
// wrong with the path.
TEST_F(HostE2E, RefusedPathsAreExplained) {
  const std::string quoted = folder.file("a\"b.mp4");
  const std::string long_path = folder.file(std::string(600, 'a') + ".mp4");
  const std::string out = folder.file("out.mp4");
  const std::string too_long = " has " + std::to_string(long_path.size()) + " characters, more than the 511 taken";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"process", clip, quoted},
       "morvic: Invalid arguments to video_io_filter_pass (the output path holds a double quote, which no path "
       "handed to ffmpeg may hold)\n"},
      {{"upscale", "", out}, "morvic: Invalid arguments to video_io_filter_pass (the input path is empty)\n"},
      {{"process", clip, long_path},
       "morvic: Invalid arguments to pipeline_run_full (the output path" + too_long + ")\n"},
      {{"process", long_path, out, "--background"},
       "morvic: the job could not be started (the input path" + too_long + ")\n"},
      {{"probe", ""}, "morvic: Invalid arguments to video_io_probe (the path is empty)\n"},
  };
  for (const auto& [args, said] : cases) {
    std::string log;
    EXPECT_EQ(host_run(args, &log, true), 1) << said;
    EXPECT_NE(log.find(said), std::string::npos) << log;
  }
  EXPECT_FALSE(fs::exists(out));
}

// With no ffmpeg and ffprobe to be found, the host says so and where it looked, beside the
// library's own message.
TEST_F(HostE2E, MissingToolsAreNamedWithWhereTheHostLooked) {
  temp_folder empty, work;
  test_support::environment_variable path("PATH", empty.path().c_str());
  // A run needs both tools, an inspection ffprobe alone.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> runs = {
      {{host, "upscale", clip, folder.file("up.mp4")}, {"ffmpeg", "ffprobe"}}, {{host, "probe", clip}, {"ffprobe"}}};
  for (const auto& [argv, tools] : runs) {
    piped_program run(argv, work.path());
    EXPECT_EQ(run.finish(), 1) << argv[1];
    const std::string& err = run.error_text();
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      const std::string said = std::string("morvic: ") + tool + " was not found: looked beside the library in ";
      const size_t at = err.find(said);
      if (!contains(tools, std::string(tool))) {
        EXPECT_EQ(at, std::string::npos) << err;
        continue;
      }
      ASSERT_NE(at, std::string::npos) << err;
      const std::string line = err.substr(at, err.find('\n', at) - at);
      EXPECT_NE(line.find(", in the working directory "), std::string::npos) << line;
      EXPECT_NE(line.find(" and along PATH in " + empty.path()), std::string::npos) << line;
    }
  }
  piped_program version({host, "version"}, work.path());
  ASSERT_TRUE(version.read_until(false, "ffprobe: not found (looked beside the library in "));
  EXPECT_EQ(version.finish(), 0);
}

// audio-clean copies the video stream as it is: a stream that the named container cannot hold
// fails in ffmpeg, and the host names a container that holds it.
TEST_F(HostE2E, CopiedStreamThatTheContainerCannotHoldIsExplained) {
  const std::vector<std::pair<std::string, std::string>> sources = {{"flv", "flv1"}, {"gif", "gif"}};
  for (const auto& [format, codec] : sources) {
    SCOPED_TRACE(format);
    const std::string source = folder.file("in." + format);
    std::string made;
    std::vector<std::string> make = {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc2=size=64x48:rate=10", "-t", "1"};
    if (format == "flv") make.insert(make.end(), {"-f", "lavfi", "-i", "sine", "-t", "1", "-c:a", "aac"});
    make.insert(make.end(), {"-c:v", format, source});
    ASSERT_EQ(test_support::run_capture(make, &made, true), 0) << made;

    std::string log;
    EXPECT_EQ(host_run({"audio-clean", source, folder.file(format + ".mp4")}, &log, true), 1) << log;
    EXPECT_NE(log.find("morvic: the video stream (" + codec + ") is copied as it is, and a .mp4 file cannot hold " +
                       codec + " video: name OUT with .mkv, which holds it\n"),
              std::string::npos)
        << log;
    log.clear();
    EXPECT_EQ(host_run({"audio-clean", source, folder.file(format + ".mkv")}, &log, true), 0) << log;
  }
}

// A run ends with one line: the output, its size, duration and picture, and the time taken.
TEST_F(HostE2E, EndLineDescribesTheOutput) {
  std::string out = folder.file("up.mp4"), log;
  EXPECT_EQ(host_run({"upscale", clip, out}, &log, true), 0) << log;
  EXPECT_EQ(facts(out).width, 128);
  const std::string size = std::to_string(file_size(out)) + " bytes";
  const std::string expected = "morvic: done: " + out + " (";
  const size_t at = log.find(expected);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string end_line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(end_line.find(", 1.0 s, 128x96) in "), std::string::npos) << end_line;
  EXPECT_EQ(end_line.find("lanczos"), std::string::npos) << end_line;
}

// What stops a run before any work, and what it then leaves at OUT: an OUT that exists (kept
// unless -y is given), an option the library does not read or a value of another type, a
// number beyond a double, a value nested far deeper than any option, and a neural upscale
// whose model is missing or does not load. auto-detect's answer is an options text that runs
// without a word.
TEST_F(HostE2E, WhatStopsARunBeforeAnyWork) {
  enum class at_out { kept, absent, written };
  struct host_case {
    std::string name;  // also OUT's name
    std::string command;
    std::string options;  // empty: none given
    std::vector<std::string> switches;
    bool existing;  // OUT holds a note before the run
    int code;
    at_out left;
    std::string said;      // on standard error; "OUT" stands for OUT's path
    std::string not_said;  // empty: nothing looked for
  };
  const std::string model = test_support::models_dir() + "/tiny-rrdb-x4.pth";
  const std::string cut = folder.file("cut.pth");
  test_support::write_file(cut, test_support::read_file(model).substr(0, 3000));
  const std::string junk = folder.file("junk.pth");
  test_support::write_file(junk, "not a model\n");
  auto neural = [](const std::string& path) { return ordered_json{{"use_esrgan", true}, {"esrgan_path", path}}.dump(); };
  std::string recommended;
  ASSERT_EQ(host_run({"auto-detect", clip}, &recommended), 0) << recommended;
  while (!recommended.empty() && recommended.back() == '\n') recommended.pop_back();
  // Deep enough that a reader or message that recurses over it would end the program, and
  // short enough for a Windows command line.
  constexpr size_t depth = 15000;
  const std::string deep = R"({"upscale":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  const std::string refused = "morvic: OUT already exists; add -y to replace it\n";
  const std::vector<host_case> cases = {
      {"exists", "upscale", "", {}, true, 1, at_out::kept, refused, ""},
      {"exists-n", "upscale", "", {"-n"}, true, 1, at_out::kept, refused, ""},
      {"exists-background", "process", all_stages_off, {"--background"}, true, 1, at_out::kept, refused, ""},
      {"replaced", "upscale", "", {"-y"}, true, 0, at_out::written, "morvic: done: OUT (", ""},
      {"mistyped", "upscale", R"({"upscale_factr":3})", {}, false, 1, at_out::absent,
       "morvic: unknown option \"upscale_factr\"; did you mean upscale_factor? It takes an integer (1 or more, up to "
       "16384 pixels a side; 0 or less means 2)\n",
       ""},
      {"text-for-integer", "upscale", R"({"upscale_factor":"3"})", {}, false, 1, at_out::absent,
       "morvic: option \"upscale_factor\" takes an integer (1 or more, up to 16384 pixels a side; 0 or less means "
       "2), not the text \"3\"\n",
       ""},
      {"number-for-switch", "process", R"({"stabilize":1})", {}, false, 1, at_out::absent,
       "morvic: option \"stabilize\" takes true or false, not 1\n", ""},
      {"low-bits", "interpolate", R"({"target_fps":4294967326})", {}, false, 1, at_out::absent,
       "takes an integer (1 to 1000 frames a second; 0 or less means 60), not 4294967326, which is out of range\n",
       ""},
      {"beyond-a-double", "upscale", R"({"denoise_strength":1e999})", {}, false, 1, at_out::absent,
       "morvic: --options is not valid JSON: number overflow parsing '1e999'\n", ""},
      {"beyond-a-double-unknown", "upscale", R"({"x":-1e400})", {}, false, 1, at_out::absent,
       "number overflow parsing '-1e400'", ""},
      {"deep", "upscale", deep, {}, false, 1, at_out::absent,
       "morvic: option \"upscale\" takes true or false, not an array\n", ""},
      {"recommended", "upscale", recommended, {}, false, 0, at_out::written, "morvic: done: OUT (", "warning"},
      {"missing-model", "upscale", neural(folder.file("nope.pth")), {}, false, 1, at_out::absent,
       "morvic: no upscaler model can be loaded (" + folder.file("nope.pth") + ": ", ""},
      {"missing-model-background", "process",
       R"({"stabilize":false,"denoise":false,"audio_clean":false,"use_esrgan":true,"esrgan_path":"/nope.pth"})",
       {"--background"}, false, 1, at_out::absent, "morvic: no upscaler model can be loaded (/nope.pth: ", ""},
      {"cut-model", "upscale", neural(cut), {}, false, 1, at_out::absent,
       "morvic: the upscaler model " + cut + " cannot be loaded (cut short, or not a model); the neural upscaler was "
       "asked for",
       ""},
      {"junk-model", "upscale", neural(junk), {}, false, 1, at_out::absent,
       "the upscaler model " + junk + " cannot be loaded", ""},
      {"model", "upscale", neural(model), {}, false, 0, at_out::written, "morvic: done: OUT (", "lanczos"},
  };
  for (const host_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = folder.file(c.name + ".mp4");
    if (c.existing) test_support::write_file(out, "notes\n");
    std::vector<std::string> args = {c.command, clip, out};
    if (!c.options.empty()) args.insert(args.end(), {"--options", c.options});
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    std::string log;
    EXPECT_EQ(host_run(args, &log, true), c.code) << log.substr(0, 2000);
    std::string said = c.said;
    if (const size_t at = said.find("OUT"); at != std::string::npos) said.replace(at, 3, out);
    EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log.substr(0, 2000);
    if (!c.not_said.empty()) {
      EXPECT_EQ(log.find(c.not_said), std::string::npos) << log;
    }
    switch (c.left) {
      case at_out::kept: EXPECT_EQ(test_support::read_file(out), "notes\n"); break;
      case at_out::absent: EXPECT_FALSE(fs::exists(out)); break;
      case at_out::written: EXPECT_GT(facts(out).width, 0); break;
    }
  }
}

// ffmpeg's words reach the terminal only as the host's tail after a failure, each line once:
// a short clip's denoise (in memory, its encoder found along PATH, whose messages go where the
// library's standard error goes) into a container that refuses its video.
TEST_F(HostE2E, FfmpegsWordsComeOnlyAsTheTailOfAFailure) {
  const std::string out = folder.file("out.webm");
  std::string log;
  EXPECT_EQ(host_run({"denoise", clip, out}, &log, true), 1) << log;
  EXPECT_FALSE(fs::exists(out));
  const std::string failed = "morvic: FFmpeg filter pass execution failed\n";
  const size_t at = log.find(failed);
  ASSERT_NE(at, std::string::npos) << log;
  // Once in the whole text, and after the failure.
  const std::string refusal = "Only VP8 or VP9 or AV1";
  const size_t first = log.find(refusal);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_GT(first, at) << log;
  EXPECT_EQ(log.find(refusal, first + 1), std::string::npos) << log;
  std::istringstream tail(log.substr(at + failed.size()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(tail, line);) {
    EXPECT_EQ(line.rfind("ffmpeg: ", 0), 0u) << line;
    EXPECT_FALSE(contains(lines, line)) << line;
    lines.push_back(line);
  }
}

// A failing ffmpeg's own words follow the library's message; the private log is removed. A
// log the user named is left to the user.
TEST_F(HostE2E, FailureShowsWhatFfmpegSaid) {
  temp_folder tools;
  test_support::write_fake_tool(tools.path(), "ffmpeg",
                                "echo 'height not divisible by 2 (64x47)' >&2\necho >&2\nexit 1");
  scratch_tmpdir tmp;
  {
    piped_program run({host, "upscale", clip, folder.file("up.mp4")}, tools.path());
    EXPECT_EQ(run.finish(), 1);
    EXPECT_NE(run.error_text().find("morvic: FFmpeg filter pass execution failed\n"
                                     "ffmpeg: height not divisible by 2 (64x47)\n"),
              std::string::npos)
        << run.error_text();
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
  }
  const std::string own_log = folder.file("ffmpeg.log");
  test_support::environment_variable named("QJZQ_FFMPEG_LOG", own_log.c_str());
  piped_program run({host, "upscale", clip, folder.file("up.mp4")}, tools.path());
  EXPECT_EQ(run.finish(), 1);
  EXPECT_EQ(run.error_text().find("ffmpeg: "), std::string::npos) << run.error_text();
  EXPECT_NE(test_support::read_file(own_log).find("height not divisible by 2"), std::string::npos);
}

// On a terminal the live line is rewritten in place with the percent of a neural upscale and
// the time so far, and the run ends with its end line.
TEST_F(HostE2E, LiveLineOnATerminal) {
  const std::string unsupported = test_support::terminal_unsupported_reason();
  if (!unsupported.empty()) GTEST_SKIP() << unsupported;
  const std::string model = test_support::models_dir() + "/tiny-rrdb-x4.pth";
  const std::string out = folder.file("up.mp4");
  ASSERT_TRUE(make_clip(clip, 64, 48, 12, 4, false));
  std::vector<std::string> argv = {host, "upscale", clip, out, "--options",
                                   R"({"use_esrgan":true,"upscale_factor":4,"esrgan_path":")" + model + "\"}"};
  std::string screen;
  EXPECT_EQ(test_support::run_on_terminal(argv, &screen), 0) << screen;
  EXPECT_EQ(facts(out).width, 256);
  EXPECT_NE(screen.find("\rupscale  0:00\033[K"), std::string::npos) << screen;
  EXPECT_NE(screen.find("% upscale-esrgan  0:0"), std::string::npos) << screen;
  // The line is taken off before the end line, which stands alone.
  EXPECT_NE(screen.find("\r\033[Kmorvic: done: " + out + " ("), std::string::npos) << screen;
  EXPECT_NE(screen.find(", 256x192) in "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("lanczos"), std::string::npos) << screen;
}

// Off a terminal, a line at each phase: through a pipeline the percent is the whole run's,
// the neural upscale's included, and only rises.
TEST_F(HostE2E, PipelinePhaseLinesShowTheRunsRisingPercent) {
  const std::string model = test_support::models_dir() + "/tiny-rrdb-x4.pth";
  const std::string small = folder.file("small.mp4"), out = folder.file("out.mp4");
  ASSERT_TRUE(make_clip(small, 32, 24, 12, 4, true));
  std::string log;
  ASSERT_EQ(host_run({"process", small, out, "--options",
                      R"({"stabilize":false,"use_esrgan":true,"esrgan_path":")" + model + "\"}"},
                     &log, true),
            0)
      << log;
  EXPECT_NE(log.find(" 10% denoise\n 36% upscale\n 36% upscale-esrgan\n 63% audio_clean\n"), std::string::npos)
      << log;
}

TEST_F(HostE2E, BackgroundRunPrintsTheJobResult) {
  std::string out = folder.file("bg.mp4"), text;
  // --background may stand before the command, as anywhere else.
  EXPECT_EQ(host_run({"--background", "process", clip, out, "--options", all_stages_off}, &text), 0);
  ordered_json result = ordered_json::parse(text);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["output_path"], out);
  EXPECT_EQ(result["output_bytes"], file_size(out));
  EXPECT_EQ(result["upscale_mode"], "none");
}

// Ctrl-C reaches the host alone (the tools run in process groups of their own): it cancels
// and waits for the result, and exits with 2.
TEST_F(HostE2E, InterruptCancelsAndExitsWithTwo) {
  const std::string unsupported = test_support::os::interrupt_unsupported_reason();
  if (!unsupported.empty()) GTEST_SKIP() << unsupported;
  // Long enough a first stage for the host's polling to show it.
  ASSERT_TRUE(make_clip(clip, 320, 240, 24, 48, true));
  for (bool background : {false, true}) {
    SCOPED_TRACE(background);
    std::vector<std::string> argv = {host, "process", clip, folder.file(background ? "bg.mp4" : "out.mp4")};
    if (background) argv.push_back("--background");
    piped_program run(argv, folder.path());
    const bool sent = run.read_until(true, "stabilize") && run.interrupt();
    const int code = run.finish();
    const std::string& err = run.error_text();
    EXPECT_TRUE(sent) << err;
    EXPECT_EQ(code, 2) << err;
    EXPECT_NE(err.find("morvic: cancelling when this step ends; Ctrl-C again to quit\n"), std::string::npos) << err;
    EXPECT_NE(err.find("morvic: cancelled\n"), std::string::npos) << err;
  }
}

// A single step cannot stop inside and says so at the first Ctrl-C; the pipeline cancels
// after its step. The second Ctrl-C quits: the library's unload ends the running ffmpeg and
// removes the stage files, and the host removes its private ffmpeg log.
TEST_F(HostE2E, SecondInterruptQuitsAndLeavesNothingBehind) {
  const std::string unsupported = test_support::os::interrupt_unsupported_reason();
  if (!unsupported.empty()) GTEST_SKIP() << unsupported;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"stabilize", "morvic: cannot stop inside this step; Ctrl-C again to quit"},
      {"process", "morvic: cancelling when this step ends; Ctrl-C again to quit"},
  };
  for (const auto& [command, first_answer] : cases) {
    SCOPED_TRACE(command);
    temp_folder tools;
    write_sleeping_ffmpeg(tools.path());
    scratch_tmpdir tmp;
    orphan_catcher catcher;
    piped_program run({host, command, clip, folder.file("out.mp4")}, tools.path());
    ASSERT_TRUE(wait_recorded(tools.path(), 1));
    EXPECT_FALSE(tmp.entries().empty()) << "the private log, and for process its run directory";
    ASSERT_TRUE(run.interrupt());
    ASSERT_TRUE(run.read_until(true, first_answer)) << run.error_text();
    ASSERT_TRUE(run.interrupt());
    EXPECT_EQ(run.finish(), 130) << run.error_text();
    EXPECT_NE(run.error_text().find("morvic: quit\n"), std::string::npos) << run.error_text();
    EXPECT_EQ(catcher.still_running(recorded_pids(tools.path())), std::vector<int>{});
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
  }
}

// SIGTERM (kill, timeout, systemd) and SIGHUP (a closed terminal) quit as a second Ctrl-C
// does, with 128 + the signal's number: no ffmpeg left running and no stage file left behind.
TEST_F(HostE2E, TerminateAndHangUpQuitAndLeaveNothingBehind) {
  const std::string unsupported = test_support::os::interrupt_unsupported_reason();
  if (!unsupported.empty()) GTEST_SKIP() << unsupported;
  const std::vector<std::tuple<bool, int, std::string>> cases = {{false, 143, "SIGTERM"}, {true, 129, "SIGHUP"}};
  for (const auto& [hang_up, code, name] : cases) {
    for (const char* command : {"stabilize", "process"}) {
      SCOPED_TRACE(name + " " + command);
      temp_folder tools;
      write_sleeping_ffmpeg(tools.path());
      scratch_tmpdir tmp;
      orphan_catcher catcher;
      piped_program run({host, command, clip, folder.file("out.mp4")}, tools.path());
      ASSERT_TRUE(wait_recorded(tools.path(), 1));
      EXPECT_FALSE(tmp.entries().empty()) << "the private log, and for process its run directory";
      ASSERT_TRUE(run.request_end(hang_up));
      EXPECT_EQ(run.finish(), code) << run.error_text();
      EXPECT_NE(run.error_text().find("morvic: quit on " + name + "\n"), std::string::npos) << run.error_text();
      EXPECT_EQ(catcher.still_running(recorded_pids(tools.path())), std::vector<int>{});
      EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
    }
  }
}

// The program and the library in folders of their own, the library found along the search path
// for libraries: the model check looks beside the library, never beside the program.
TEST_F(HostE2E, ModelCheckLooksBesideTheLibraryWhereverTheProgramIs) {
  temp_folder program_folder;
  temp_folder library_folder;
  const fs::path program = fs::path(program_folder.path()) / fs::path(host).filename();
  fs::copy_file(host, program);
  fs::copy_file(MORVIC_SHARED_LIB, fs::path(library_folder.path()) / fs::path(MORVIC_SHARED_LIB).filename());
  const char* variable = test_support::os::library_path_variable();
  const char* previous = std::getenv(variable);
  std::string search = library_folder.path();
  if (previous != nullptr && previous[0] != '\0') search += test_support::os::path_list_separator() + std::string(previous);
  test_support::environment_variable library_search(variable, search.c_str());
  const std::string library_name = fs::path(library_folder.path()).filename().string();

  for (bool with_model : {false, true}) {
    SCOPED_TRACE(with_model);
    // Without a model the message names the library's folder; with one there (which the
    // library then fails to load), the model's file in it.
    std::string said = "morvic: no upscaler model can be loaded (no \"esrgan_path\" given and no model beside the "
                       "library in ";
    std::string after = " ";
    if (with_model) {
      ASSERT_TRUE(fs::create_directory(library_folder.file("models")));
      test_support::write_file(library_folder.file("models/RealESRGAN_x4plus.pth"), "");
      said = "morvic: the upscaler model ";
      after = "/models/RealESRGAN_x4plus.pth cannot be loaded";
    }
    // Run from a folder without the library, which would otherwise be found there first.
    piped_program run({program.string(), "upscale", clip, folder.file("up.mp4"), "--options", R"({"use_esrgan":true})"},
                      folder.path());
    EXPECT_EQ(run.finish(), 1) << run.error_text();
    EXPECT_FALSE(fs::exists(folder.file("up.mp4")));
    const std::string& log = run.error_text();
    const size_t at = log.find(said);
    ASSERT_NE(at, std::string::npos) << log;
    const size_t end = log.find(after, at + said.size());
    ASSERT_NE(end, std::string::npos) << log;
    const std::string folder_named = log.substr(at + said.size(), end - at - said.size());
    EXPECT_EQ(fs::path(folder_named).filename().string(), library_name) << log;
  }
}

// Paths with letters that only the system's 8-bit encoding reads right (on Windows 0x80-0x9F of
// the ANSI code page): the end line gives the output's size, and an inspection tells a file that
// is there from one that is not.
TEST_F(HostE2E, PathsAreReadInTheSystemsEncoding) {
  const std::string dir = folder.file(test_support::os::awkward_folder_name());
  ASSERT_TRUE(test_support::os::make_folder(dir));
  const std::string out = dir + "/up.mp4";
  std::string log;
  EXPECT_EQ(host_run({"upscale", clip, out}, &log, true), 0) << log;
  const std::string end_line = "morvic: done: " + out + " (";
  const size_t at = log.find(end_line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(std::string("0123456789").find(log[at + end_line.size()]), std::string::npos) << log;

  const std::string junk = dir + "/junk.mp4";
  test_support::write_file(junk, "not media at all");
  log.clear();
  EXPECT_EQ(host_run({"probe", junk}, &log, true), 1);
  EXPECT_NE(log.find("no video or audio stream found in " + junk), std::string::npos) << log;
  log.clear();
  EXPECT_EQ(host_run({"probe", dir + "/missing.mp4"}, &log, true), 1);
  EXPECT_NE(log.find(dir + "/missing.mp4: no such file"), std::string::npos) << log;
}

// Right after the run, another program may still hold the private log open for a moment (on
// Windows the file cannot be deleted meanwhile): the host removes it all the same.
TEST_F(HostE2E, PrivateLogHeldOpenForAMomentIsRemovedAllTheSame) {
  temp_folder tools;
  // The tool waits first, so that the log can be taken hold of before anything is in it.
  test_support::write_fake_tool(tools.path(), "ffmpeg", "sleep 1\necho 'no such filter' >&2\nexit 1");
  scratch_tmpdir tmp;
  piped_program run({host, "upscale", clip, folder.file("up.mp4")}, tools.path());
  ASSERT_GT(run.pid(), 0);
  std::vector<std::string> entries;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((entries = tmp.entries()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(entries.size(), 1u);
  void* held = test_support::os::hold_file(tmp.path() + "/" + entries[0]);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(run.read_until(true, "ffmpeg: no such filter\n")) << run.error_text();
  // The host is ending now; the log is let go a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  test_support::os::release_file(held);
  EXPECT_EQ(run.finish(), 1);
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

}  // namespace
