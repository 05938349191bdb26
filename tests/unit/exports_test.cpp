// The shared library exports exactly the functions that the public header declares.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "test_platform.h"
#include "test_support.h"

namespace {

std::set<std::string> declared_exports() {
  std::string header = test_support::read_file(std::string(MORVIC_SOURCE_DIR) + "/include/morvic.h");
  std::set<std::string> names;
  // Captures the morvic_ name that directly precedes an opening parenthesis after MORVIC_API, with
  // no semicolon or parenthesis between, so parameter names are never taken.
  std::regex decl(R"(MORVIC_API[^;(]*\b(morvic_[a-z_]+)\s*\()");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), decl); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

TEST(Exports, OnlyTheDeclaredMorvicFunctions) {
  auto declared = declared_exports();
  // A near-empty set means the header was not read or the pattern no longer matches, so the test
  // stops before comparing.
  ASSERT_GE(declared.size(), 5u);
  EXPECT_EQ(test_support::os::exported_functions(MORVIC_SHARED_LIB), declared);
}

}  // namespace
