// libFuzzer target for the model loader: any bytes, either format, must load or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "rrdb_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  esrgan::rrdb_model model;
  std::string error;
  esrgan::load_rrdb_model(std::span<const uint8_t>(data, size), model, error);
  return 0;
}
