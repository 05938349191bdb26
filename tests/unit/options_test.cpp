// The options record: defaults, the rules of each key, and the default model search.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/options.h"
#include "platform/platform.h"
#include "test_platform.h"
#include "test_support.h"

namespace {

// A record filled only by options_set_defaults, which the load tests compare against.
pipeline_options defaults() {
  pipeline_options o;
  options_set_defaults(&o);
  return o;
}

TEST(Options, Defaults) {
  pipeline_options o = defaults();
  EXPECT_EQ(o.stabilize, 1);
  EXPECT_EQ(o.denoise, 1);
  EXPECT_EQ(o.upscale, 1);
  EXPECT_EQ(o.upscale_factor, 2);
  EXPECT_EQ(o.use_esrgan, 0);
  EXPECT_EQ(o.interpolate, 0);
  EXPECT_EQ(o.target_fps, 60);
  EXPECT_EQ(o.audio_clean, 1);
  // The literal is a float, so the comparison uses the same rounded value and not the double 0.3.
  EXPECT_EQ(o.denoise_strength, 0.3f);
  EXPECT_EQ(o.temporal_chunk_size, 8);
  EXPECT_EQ(o.temporal_overlap, 4);
  EXPECT_STREQ(o.codec, "h264");
  EXPECT_STREQ(o.quality, "high");
  EXPECT_STREQ(o.sd_model_path, "");
}

TEST(Options, LoadResults) {
  struct row {
    const char* text;
    int result;
  };
  // Null and empty texts load as 0, and text that is not JSON or holds invalid UTF-8 loads as -1.
  // A valid value that is not an object, such as an array or a number, loads as 0 with nothing
  // taken from it, not even from the object inside the array.
  const row rows[] = {
      {nullptr, 0}, {"", 0}, {"not json", -1}, {"{\"stabilize\":false,}", -1},
      {"{\"codec\":\"h\xFF\"}", -1}, {"[{\"stabilize\":false}]", 0}, {"7", 0},
  };
  for (const auto& r : rows) {
    pipeline_options o;
    EXPECT_EQ(options_load(r.text, &o), r.result) << (r.text ? r.text : "null");
    pipeline_options d = defaults();
    // memcmp compares the whole record byte for byte, so every row, failing ones included, must
    // leave each field at its default.
    EXPECT_EQ(std::memcmp(&o, &d, sizeof o), 0) << (r.text ? r.text : "null");
  }
  // Nesting far beyond the reader's limit makes the whole text invalid, members before it too.
  std::string deep = "{\"stabilize\":false,\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  pipeline_options o;
  // The leading stabilize:false is not applied; the nesting error fails the whole text before any
  // key is taken.
  EXPECT_EQ(options_load(deep.c_str(), &o), -1);
  pipeline_options d = defaults();
  EXPECT_EQ(std::memcmp(&o, &d, sizeof o), 0);
  // A null record is refused with -1.
  EXPECT_EQ(options_load("{}", nullptr), -1);
}

TEST(Options, KeyRules) {
  struct row {
    const char* text;
    void (*check)(const pipeline_options&);
  };
  // A boolean key takes only true or false, and anything else gives 0. An integer key refuses
  // reals and strings with 0. denoise_strength takes integers and reals. An empty or null string
  // keeps the default.
  const row rows[] = {
      {"{\"stabilize\":1}", [](const pipeline_options& o) { EXPECT_EQ(o.stabilize, 0); }},
      {"{\"stabilize\":\"true\"}", [](const pipeline_options& o) { EXPECT_EQ(o.stabilize, 0); }},
      {"{\"interpolate\":true}", [](const pipeline_options& o) { EXPECT_EQ(o.interpolate, 1); }},
      {"{\"audio_clean\":null}", [](const pipeline_options& o) { EXPECT_EQ(o.audio_clean, 0); }},
      {"{\"upscale_factor\":4.0}", [](const pipeline_options& o) { EXPECT_EQ(o.upscale_factor, 0); }},
      {"{\"upscale_factor\":4}", [](const pipeline_options& o) { EXPECT_EQ(o.upscale_factor, 4); }},
      {"{\"upscale_factor\":4294967298}", [](const pipeline_options& o) { EXPECT_EQ(o.upscale_factor, 2); }},
      {"{\"upscale_factor\":18446744073709551615}",
       [](const pipeline_options& o) { EXPECT_EQ(o.upscale_factor, -1); }},
      {"{\"upscale_factor\":\"4\"}", [](const pipeline_options& o) { EXPECT_EQ(o.upscale_factor, 0); }},
      {"{\"target_fps\":30.0}", [](const pipeline_options& o) { EXPECT_EQ(o.target_fps, 0); }},
      {"{\"target_fps\":-5}", [](const pipeline_options& o) { EXPECT_EQ(o.target_fps, -5); }},
      {"{\"denoise_strength\":1}", [](const pipeline_options& o) { EXPECT_EQ(o.denoise_strength, 1.0f); }},
      {"{\"denoise_strength\":0.28}", [](const pipeline_options& o) { EXPECT_EQ(o.denoise_strength, 0.28f); }},
      {"{\"denoise_strength\":\"0.5\"}", [](const pipeline_options& o) { EXPECT_EQ(o.denoise_strength, 0.0f); }},
      {"{\"use_esrgan\":true,\"esrgan\":false}", [](const pipeline_options& o) { EXPECT_EQ(o.use_esrgan, 0); }},
      {"{\"esrgan\":true}", [](const pipeline_options& o) { EXPECT_EQ(o.use_esrgan, 1); }},
      {"{\"use_esrgan\":true,\"esrgan\":null}", [](const pipeline_options& o) { EXPECT_EQ(o.use_esrgan, 0); }},
      {"{\"stabilize\":true,\"stabilize\":false,\"denoise\":false}",
       [](const pipeline_options& o) { EXPECT_EQ(o.stabilize, 1); EXPECT_EQ(o.denoise, 0); }},
      {"{\"Stabilize\":false}", [](const pipeline_options& o) { EXPECT_EQ(o.stabilize, 1); }},
      {"{\"x\":{\"stabilize\":false},\"y\":[{\"denoise\":false}]}",
       [](const pipeline_options& o) { EXPECT_EQ(o.stabilize, 1); EXPECT_EQ(o.denoise, 1); }},
      {"{\"codec\":\"\"}", [](const pipeline_options& o) { EXPECT_STREQ(o.codec, "h264"); }},
      {"{\"codec\":null}", [](const pipeline_options& o) { EXPECT_STREQ(o.codec, "h264"); }},
      {"{\"codec\":\"h265\"}", [](const pipeline_options& o) { EXPECT_STREQ(o.codec, "h265"); }},
      {"{\"quality\":\"0123456789012345678901234567890123456789\"}",
       [](const pipeline_options& o) { EXPECT_STREQ(o.quality, "012345678901234"); }},
      {"{\"codec\":\"ab\\u0000cd\"}", [](const pipeline_options& o) { EXPECT_STREQ(o.codec, "ab"); }},
      {"{\"sd_model_path\":\"/m/sd.gguf\"}",
       [](const pipeline_options& o) { EXPECT_STREQ(o.sd_model_path, "/m/sd.gguf"); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    pipeline_options o;
    // Every row must load with 0; ASSERT stops the loop at the first row that does not.
    ASSERT_EQ(options_load(r.text, &o), 0);
    r.check(o);
  }
}

TEST(Options, LongAndEmptyModelPaths) {
  pipeline_options o;
  std::string long_path(600, 'p');
  std::string text = "{\"esrgan_path\":\"" + long_path + "\"}";
  ASSERT_EQ(options_load(text.c_str(), &o), 0);
  // A 600-character path keeps its first 511 characters.
  EXPECT_EQ(std::string(o.esrgan_path), long_path.substr(0, 511));
  pipeline_options d = defaults();
  ASSERT_EQ(options_load("{\"esrgan_path\":\"\"}", &o), 0);
  // An empty esrgan_path leaves the default, compared here through a second defaults() call.
  EXPECT_STREQ(o.esrgan_path, d.esrgan_path);
}

// The search runs beside the loaded library when it bears its own file name, and beside the
// host program otherwise. The library is copied and loaded from temporary folders; a loaded
// copy may stay mapped after it is unloaded, so the cases run in this one test in a fixed order.
TEST(Options, DefaultModelSearchBesideTheLibrary) {
  namespace fs = std::filesystem;
  // module_path of a name that is not loaded gives the host program's file. Its folder must hold
  // no model, so the empty results below mean nothing was found there.
  std::string host_dir = fs::path(platform::module_path("no-such-module.so")).parent_path().string();
  ASSERT_FALSE(platform::path_exists((host_dir + "/RealESRGAN_x4plus.pth").c_str()));

  test_support::temp_folder other;
  const std::string other_name = test_support::os::library_file_name("other-name");
  // A copy under another file name, with a model and a models folder beside it, shows that a
  // renamed library's folder is not searched.
  fs::copy_file(MORVIC_SHARED_LIB, other.file(other_name));
  fs::create_directory(other.file("models"));
  test_support::write_file(other.file("RealESRGAN_x4plus.pth"), "x");
  void* other_handle = test_support::os::load_library(other.file(other_name));
  ASSERT_NE(other_handle, nullptr) << test_support::os::library_error();
  // Each defaults() call runs the search again, so it sees files written just before it.
  EXPECT_STREQ(defaults().esrgan_path, "");  // searched beside the host program instead
  test_support::os::unload_library(other_handle);

  test_support::temp_folder dir;
  const std::string own_name = fs::path(MORVIC_SHARED_LIB).filename().string();
  fs::copy_file(MORVIC_SHARED_LIB, dir.file(own_name));
  void* handle = test_support::os::load_library(dir.file(own_name));
  ASSERT_NE(handle, nullptr) << test_support::os::library_error();
  // Found paths are compared against the folder with links resolved, so the expected texts are
  // built from its canonical form.
  std::string real_dir = fs::canonical(dir.path()).string();

  EXPECT_STREQ(defaults().esrgan_path, "");
  fs::create_directory(dir.file("models"));
  // Each later file outranks those before it: models/RealESRGAN_x4plus_anime_6B.pth, then that
  // name beside the library, then models/RealESRGAN_x4plus.pth, then RealESRGAN_x4plus.pth beside
  // the library, which wins last.
  test_support::write_file(dir.file("models/RealESRGAN_x4plus_anime_6B.pth"), "x");
  EXPECT_EQ(std::string(defaults().esrgan_path), real_dir + "/models/RealESRGAN_x4plus_anime_6B.pth");
  test_support::write_file(dir.file("RealESRGAN_x4plus_anime_6B.pth"), "x");
  EXPECT_EQ(std::string(defaults().esrgan_path), real_dir + "/RealESRGAN_x4plus_anime_6B.pth");
  test_support::write_file(dir.file("models/RealESRGAN_x4plus.pth"), "x");
  EXPECT_EQ(std::string(defaults().esrgan_path), real_dir + "/models/RealESRGAN_x4plus.pth");
  fs::create_directory(dir.file("RealESRGAN_x4plus.pth"));  // a folder of that name counts
  EXPECT_EQ(std::string(defaults().esrgan_path), real_dir + "/RealESRGAN_x4plus.pth");

  // A text replaces the found model; an empty text keeps it.
  pipeline_options o;
  // The return values are ignored here; only the stored path is checked.
  options_load("{\"esrgan_path\":\"/elsewhere.pth\"}", &o);
  EXPECT_STREQ(o.esrgan_path, "/elsewhere.pth");
  options_load("{\"esrgan_path\":\"\"}", &o);
  // The second load starts from the defaults again, so /elsewhere.pth is gone and the found model
  // is back.
  EXPECT_EQ(std::string(o.esrgan_path), real_dir + "/RealESRGAN_x4plus.pth");
  // The copy stays loaded until every search above has run.
  test_support::os::unload_library(handle);
}

}  // namespace
