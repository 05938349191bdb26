// Replays the kept fuzz corpora through the same entry points as ordinary tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../fuzz/targets.h"
#include "test_support.h"

namespace {

// Feeds each file of the folder to the target as raw bytes and expects 0 every time, naming the
// file that fails; directory_iterator throws if the folder is missing.
size_t replay(const std::string& folder, int (*target)(const uint8_t*, size_t)) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string bytes = test_support::read_file(entry.path().string());
    EXPECT_EQ(target(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0) << entry.path();
    ++count;
  }
  return count;
}

TEST(FuzzCorpus, OptionsReader) {
  // Requiring a count above zero makes an empty corpus folder fail instead of passing with nothing
  // replayed.
  EXPECT_GT(replay(std::string(MORVIC_SOURCE_DIR) + "/tests/fuzz/corpus/options", fuzz_options_reader), 0u);
}

TEST(FuzzCorpus, ProbeReader) {
  EXPECT_GT(replay(std::string(MORVIC_SOURCE_DIR) + "/tests/fuzz/corpus/probe", fuzz_probe_reader), 0u);
}

}  // namespace
