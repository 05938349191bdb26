// The one entry that the libFuzzer target and the corpus replay test share: any bytes go
// through the whole model loader, and through the pickle reader alone (inside an archive the
// zip checksums would turn away nearly every mutation before the pickle is read).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rrdb_model.h"
#include "state_dict_pickle.h"

namespace esrgan {

// True when the bytes load as a model.
inline bool fuzz_model_bytes(std::span<const uint8_t> data) {
  rrdb_model model;
  std::string error;
  bool loaded = load_rrdb_model(data, model, error);
  std::vector<std::pair<std::string, tensor_record>> records;
  read_state_dict_pickle(data, records, error);
  return loaded;
}

}  // namespace esrgan
