// Everything a child started through the library's read pipe printed, for the tests of the
// process layer (which link the library's own parts).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace test_support {

// Starts `argv` with its standard error as `other` asks (or into `log_path`) and returns all
// it printed; its exit status goes to `exit_code`.
inline std::string piped_output(const std::vector<std::string>& argv, platform::child_output other,
                                int* exit_code = nullptr, const char* log_path = nullptr) {
  platform::piped_child child = platform::process_open_pipe(argv, false, true, other, log_path);
  if (child.stream == nullptr) return "<no start>";
  std::string text = read_all(child.stream);
  std::fclose(child.stream);
  const int code = platform::process_wait(child.child);
  if (exit_code != nullptr) *exit_code = code;
  return text;
}

}  // namespace test_support
