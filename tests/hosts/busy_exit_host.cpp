// A host that starts background jobs and ends while they run, by returning from main or by
// calling exit. Usage: busy_exit_host return|exit COUNT IN OUT_PREFIX. It prints "started"
// once every job has started, then ends when its standard input closes.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "morvic.h"

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    const std::string output = std::string(argv[4]) + std::to_string(i) + ".mp4";
    if (morvic_process_start(argv[3], output.c_str(), nullptr) < 0) return 65;
  }
  std::puts("started");
  std::fflush(stdout);
  char buffer[64];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  if (std::strcmp(argv[1], "exit") == 0) std::exit(0);
  return 0;
}
