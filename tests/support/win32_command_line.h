// The command line that hands a Windows program exactly these arguments, as the C runtime
// splits it; for the Windows test helpers and the fake tool.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// The program's own word is quoted as it is (it cannot hold a quote); each argument is left bare
// when it holds no blank or quote, else quoted with its quotes and the backslashes before a
// quote (or before the closing quote) escaped.
inline std::string win32_command_line(const std::vector<std::string>& argv) {
  std::string line = "\"" + argv[0] + "\"";
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    line.push_back(' ');
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      line.append(a);
      continue;
    }
    line.push_back('"');
    size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      line.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
      slashes = 0;
      line.push_back(c);
    }
    line.append(slashes * 2, '\\');
    line.push_back('"');
  }
  return line;
}

}  // namespace test_support
