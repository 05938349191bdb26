// libFuzzer target for the model loader: any bytes, either format, must load or fail cleanly.
#include <cstddef>
#include <cstdint>

#include "fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  esrgan::fuzz_model_bytes(std::span<const uint8_t>(data, size));
  return 0;
}
