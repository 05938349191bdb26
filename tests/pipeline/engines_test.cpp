// The sibling engine libraries: loaded once from the first candidate that loads, released
// at unload.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pipeline/operations.h"
#include "test_platform.h"
#include "test_support.h"

namespace {

bool is_loaded(const std::string& path) { return test_support::os::library_is_loaded(path); }

TEST(Engines, LoadOnceAndRelease) {
  test_support::temp_folder folder;
  const std::string library = folder.file(test_support::os::library_file_name("fake-engine"));
  std::filesystem::copy_file(MORVIC_FAKE_ENGINE_LIB, library);

  EXPECT_EQ(engines_load(library.c_str()), 0);
  EXPECT_TRUE(is_loaded(library));
  // Loaded already: a second call must not take another reference, or one unload would
  // leave the library in memory.
  EXPECT_EQ(engines_load(library.c_str()), 0);
  engines_unload();
  EXPECT_FALSE(is_loaded(library));
  engines_unload();
}

TEST(Engines, NothingToLoadIsNoFailure) {
  EXPECT_EQ(engines_load(nullptr), 0);
  EXPECT_EQ(engines_load("/nonexistent/libnothing.so"), 0);
  engines_unload();
  engines_unload();
}

}  // namespace
