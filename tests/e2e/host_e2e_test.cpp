// The example host, tools/morvic, run as a user would run it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
  EXPECT_EQ(host_run({"version"}, &out), 0);
  EXPECT_EQ(out, "1.1.1\n");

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

  log.clear();
  EXPECT_EQ(host_run({"upscale", clip, out = folder.file("up.mp4"), "--options", R"({"upscale_factor":3})"}, &log,
                     true),
            0)
      << log;
  EXPECT_EQ(facts(out).width, 192);
  EXPECT_NE(log.find("upscale-lanczos"), std::string::npos) << log;

  log.clear();
  EXPECT_EQ(host_run({"process", "", folder.file("x.mp4")}, &log, true), 1);
  EXPECT_NE(log.find("Invalid arguments to pipeline_run_full"), std::string::npos) << log;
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
