// The shared library exports exactly the functions that the public header declares.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include "test_support.h"

namespace {

std::set<std::string> declared_exports() {
  std::string header = test_support::read_file(std::string(MORVIC_SOURCE_DIR) + "/include/morvic.h");
  std::set<std::string> names;
  std::regex decl(R"(MORVIC_API[^;(]*\b(morvic_[a-z_]+)\s*\()");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), decl); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

std::set<std::string> dynamic_symbols() {
  std::set<std::string> names;
  std::string command = std::string("nm -D --defined-only '") + MORVIC_SHARED_LIB + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[1024];
  while (fgets(line, sizeof line, pipe)) {
    char address[64], type[8], name[512];
    if (std::sscanf(line, "%63s %7s %511s", address, type, name) == 3) {
      // Text, data and weak symbols; 'A' marks version nodes, not functions.
      if (type[0] != 'A') names.insert(name);
    }
  }
  pclose(pipe);
  return names;
}

TEST(Exports, OnlyTheDeclaredMorvicFunctions) {
  auto declared = declared_exports();
  ASSERT_GE(declared.size(), 5u);
  EXPECT_EQ(dynamic_symbols(), declared);
}

}  // namespace
