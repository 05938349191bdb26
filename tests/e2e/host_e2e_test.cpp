// The example host, tools/morvic, run as a user would run it.
#include <gtest/gtest.h>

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
    return test_support::run_capture(args, out, with_stderr);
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

  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"sharpen", clip, "x.mp4"}, {"process", clip}, {"upscale", clip, "x.mp4", "--background"}}) {
    out.clear();
    EXPECT_EQ(host_run(args, &out, true), 1);
    EXPECT_NE(out.find("usage:"), std::string::npos);
  }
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
    std::string err;
    bool sent = false;
    const int status = test_support::os::run_and_interrupt(argv, "stabilize", &err, &sent);
    EXPECT_TRUE(sent) << err;
    EXPECT_EQ(status, 2) << err;
    EXPECT_NE(err.find("cancelled"), std::string::npos) << err;
  }
}

}  // namespace
