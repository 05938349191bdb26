// The sibling engine libraries: loaded once from the first candidate that loads, released
// at unload.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "pipeline/operations.h"
#include "test_support.h"

namespace {

bool is_loaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

TEST(Engines, LoadOnceAndRelease) {
  test_support::temp_folder folder;
  const std::string source = folder.file("engine.c");
  const std::string library = folder.file("libfake-engine.so");
  test_support::write_file(source,
                           "int corvinet_analyze(void) { return 1; }\n"
                           "int corvinet_stabilize(void) { return 2; }\n"
                           "int pellaton_enhance(void) { return 3; }\n");
  ASSERT_EQ(test_support::run({"cc", "-shared", "-fPIC", "-o", library, source}), 0);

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
