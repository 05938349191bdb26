// A host that loads the library itself, starts background jobs and unloads the library while
// they run, then goes on without it. Usage: unload_host LIBRARY COUNT IN OUT_PREFIX. It prints
// "started" once every job has started; when its standard input closes it unloads the library,
// prints "unloaded" or "still loaded" (whether the library is still in the process), runs on
// for five seconds and returns 0.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "test_platform.h"

using process_start = int32_t (*)(const char*, const char*, const char*);

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  void* library = test_support::os::load_library(argv[1]);
  if (library == nullptr) return 65;
  auto start = reinterpret_cast<process_start>(test_support::os::library_symbol(library, "morvic_process_start"));
  if (start == nullptr) return 66;
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    const std::string output = std::string(argv[4]) + std::to_string(i) + ".mp4";
    if (start(argv[3], output.c_str(), nullptr) < 0) return 67;
  }
  std::puts("started");
  std::fflush(stdout);
  char buffer[64];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  test_support::os::unload_library(library);
  std::puts(test_support::os::library_is_loaded(argv[1]) ? "still loaded" : "unloaded");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return 0;
}
