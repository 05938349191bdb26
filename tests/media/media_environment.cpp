// Checks after the tests of this program that every child they started has been waited for.
#include <gtest/gtest.h>

#include "fake_tools.h"

namespace {

class no_children_environment : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_TRUE(test_support::no_children_left()) << "a child is still running or unreaped";
  }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new no_children_environment);

}  // namespace
