// Texts nested far beyond the JSON reader's limit, and numbers beyond a double, as options and
// as ffprobe's output, through the exports: on the main thread's stack and on a 256 KiB one,
// as small as a worker's may be.
#include <gtest/gtest.h>

#include <string>

#include "e2e_support.h"
#include "fake_tools.h"

using namespace e2e;
using test_support::temp_folder;

namespace {

TEST(DeepJsonE2E, ExportsRefuseDeepTextsAndCarryOn) {
  temp_folder tools;
  temp_folder work;
  test_support::write_fake_tool(tools.path(), "ffprobe", "head -c 1000000 /dev/zero | tr '\\0' '['");
  test_support::working_directory cwd(tools.path());

  const std::string open_only(500000, '[');
  const std::string balanced = std::string(1000000, '[') + std::string(1000000, ']');
  const std::string missing = work.file("missing.mp4");
  const std::string out = work.file("out.mp4");
  auto exercise = [&] {
    // The options text is not valid JSON: the defaults run, and fail on the missing input.
    EXPECT_EQ(morvic_stabilize(missing.c_str(), out.c_str(), open_only.c_str()), -1);
    EXPECT_EQ(morvic_process(missing.c_str(), out.c_str(), balanced.c_str()), -1);
    // Numbers beyond a double make the text invalid too, under a known key or another.
    for (const char* beyond : {R"({"denoise_strength":1e999})", R"({"upscale_factor":-1e400})", R"({"x":[1e999]})"}) {
      EXPECT_EQ(morvic_denoise(missing.c_str(), out.c_str(), beyond), -1) << beyond;
    }
    int id = morvic_process_start(missing.c_str(), out.c_str(), balanced.c_str());
    ASSERT_GT(id, 0);
    EXPECT_EQ(wait_job(id), -1);
    EXPECT_EQ(ordered_json::parse(morvic_result(id))["ok"], false);
    morvic_free(id);
    // ffprobe's own output nests too deep: the probe fails with its parse message.
    EXPECT_STREQ(morvic_probe(missing.c_str()), R"({"ok":false,"error":"Failed to parse ffprobe JSON output"})");
    EXPECT_STREQ(morvic_auto_detect(missing.c_str()),
                 R"({"ok":false,"error":"Failed to parse ffprobe JSON output"})");
  };
  exercise();
  EXPECT_TRUE(test_support::run_on_stack(256 * 1024, exercise));
  EXPECT_FALSE(test_support::fake_tool_calls(tools.path(), "ffprobe").empty());
}

}  // namespace
