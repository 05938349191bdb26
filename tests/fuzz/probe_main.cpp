// libFuzzer program for the reader of ffprobe's JSON output.
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_probe_reader(data, size); }
