// The example host, tools/morvic, run as a user would run it.
#include <gtest/gtest.h>

#include <chrono>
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
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"process", "-h"}}) {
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
    EXPECT_EQ(host_run({"audio-clean", source, folder.file("out.mp4")}, &log, true), 1) << log;
    EXPECT_NE(log.find("morvic: the video stream (" + codec + ") is copied as it is, and a .mp4 file cannot hold " +
                       codec + " video: name OUT with .mkv, which holds it\n"),
              std::string::npos)
        << log;
    log.clear();
    EXPECT_EQ(host_run({"audio-clean", source, folder.file("out.mkv")}, &log, true), 0) << log;
  }
}

// A model file that exists and does not load is warned about at the start; one that loads is not.
TEST_F(HostE2E, ModelThatDoesNotLoadIsWarnedAtTheStart) {
  const std::string model = test_support::models_dir() + "/tiny-rrdb-x4.pth";
  const std::string cut = folder.file("cut.pth");
  test_support::write_file(cut, test_support::read_file(model).substr(0, 3000));
  const std::string junk = folder.file("junk.pth");
  test_support::write_file(junk, "not a model\n");
  for (const std::string& file : {model, cut, junk}) {
    SCOPED_TRACE(file);
    std::string log;
    const std::string options = ordered_json{{"use_esrgan", true}, {"esrgan_path", file}}.dump();
    EXPECT_EQ(host_run({"upscale", clip, folder.file("up.mp4"), "--options", options}, &log, true), 0) << log;
    const size_t warned = log.find("morvic: warning: the upscaler model " + file +
                                   " cannot be loaded (cut short, or not a model); lanczos scaling is used\n");
    if (file == model) {
      EXPECT_EQ(warned, std::string::npos) << log;
      EXPECT_EQ(log.find("lanczos"), std::string::npos) << log;
    } else {
      ASSERT_NE(warned, std::string::npos) << log;
      // Before the work starts, not at its end.
      EXPECT_LT(warned, log.find("morvic: done: ")) << log;
    }
  }
}

// A run ends with one line: the output, its size, duration and picture, and the time taken.
// Keys the library does not read are warned about; the run goes on.
TEST_F(HostE2E, EndLineDescribesTheOutputAndUnknownKeysAreWarned) {
  std::string out = folder.file("up.mp4"), log;
  EXPECT_EQ(host_run({"upscale", clip, out, "--options", R"({"upscale_factr":4,"stabilize":1})"}, &log, true), 0)
      << log;
  EXPECT_EQ(facts(out).width, 128);
  EXPECT_NE(log.find("morvic: warning: unknown option key \"upscale_factr\" is ignored"), std::string::npos) << log;
  EXPECT_NE(log.find("morvic: warning: \"stabilize\" takes true or false; 1 counts as false"), std::string::npos)
      << log;
  const std::string size = std::to_string(file_size(out)) + " bytes";
  const std::string expected = "morvic: done: " + out + " (";
  const size_t at = log.find(expected);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string end_line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(end_line.find(", 1.0 s, 128x96) in "), std::string::npos) << end_line;
  EXPECT_EQ(end_line.find("lanczos"), std::string::npos) << end_line;
}

// An upscale that asks for the neural upscaler without a model: warned at the start, and the
// end line says that lanczos scaling was used and why.
TEST_F(HostE2E, MissingModelIsWarnedAndTheFallbackExplained) {
  for (bool background : {false, true}) {
    SCOPED_TRACE(background);
    std::string log;
    std::vector<std::string> args = {background ? "process" : "upscale", clip, folder.file("up.mp4"), "--options"};
    args.push_back(background ? R"({"stabilize":false,"denoise":false,"audio_clean":false,"use_esrgan":true,)"
                                R"("esrgan_path":"/nope.pth"})"
                              : R"({"use_esrgan":true,"esrgan_path":"/nope.pth"})");
    if (background) args.push_back("--background");
    EXPECT_EQ(host_run(args, &log, true), 0) << log;
    EXPECT_NE(log.find("morvic: warning: no upscaler model can be loaded (/nope.pth: No such file or directory)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("128x96) in "), std::string::npos) << log;
    EXPECT_NE(log.find("; upscaled by lanczos scaling instead of the neural upscaler: no upscaler model is loaded"),
              std::string::npos)
        << log;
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
  EXPECT_EQ(host_run({"process", clip, out, "--options", all_stages_off, "--background"}, &text), 0);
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
    std::vector<std::string> argv = {host, "process", clip, folder.file("out.mp4")};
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
// for libraries: the model warning looks beside the library, never beside the program.
TEST_F(HostE2E, ModelWarningLooksBesideTheLibraryWhereverTheProgramIs) {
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
  const std::string warning = "no \"esrgan_path\" given and no model beside the library in ";
  const std::string library_name = fs::path(library_folder.path()).filename().string();

  for (bool with_model : {false, true}) {
    SCOPED_TRACE(with_model);
    if (with_model) {
      ASSERT_TRUE(fs::create_directory(library_folder.file("models")));
      // Present is all the warning asks; the library then fails to load it and scales by lanczos.
      test_support::write_file(library_folder.file("models/RealESRGAN_x4plus.pth"), "");
    }
    // Run from a folder without the library, which would otherwise be found there first.
    piped_program run({program.string(), "upscale", clip, folder.file("up.mp4"), "--options", R"({"use_esrgan":true})"},
                      folder.path());
    EXPECT_EQ(run.finish(), 0) << run.error_text();
    const std::string& log = run.error_text();
    const size_t at = log.find(warning);
    if (with_model) {
      EXPECT_EQ(at, std::string::npos) << log;
    } else {
      ASSERT_NE(at, std::string::npos) << log;
      const std::string folder_named = log.substr(at + warning.size(), log.find(' ', at + warning.size()) - at - warning.size());
      EXPECT_EQ(fs::path(folder_named).filename().string(), library_name) << log;
    }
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
