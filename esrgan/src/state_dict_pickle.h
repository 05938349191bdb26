// A restricted unpickler that understands exactly what torch.save writes for a state dict.
// It knows a handful of globals by name and builds plain records from them; it never imports
// or calls anything, so a model file cannot run code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tensor_file.h"

namespace esrgan {

// A tensor as the pickle describes it; its bytes live in the archive entry `data/<storage_key>`.
struct tensor_record {
  std::string storage_key;
  element_type type = element_type::f32;
  uint64_t storage_elements = 0;  // as declared by the persistent id
  uint64_t storage_offset = 0;    // in elements
  std::vector<int64_t> shape;
};

// Reads the pickle of a saved state dict: the dict at the top, or the one under "params_ema"
// or "params". Entries whose values are not tensors are skipped. Strided tensors that are not
// contiguous are refused.
bool read_state_dict_pickle(std::span<const uint8_t> pickle, std::vector<std::pair<std::string, tensor_record>>& out,
                            std::string& error);

}  // namespace esrgan
