// Reading named float tensors out of model files: PyTorch's zip archives and safetensors.
// Every reader works on bytes in memory and fails with a reason instead of trusting the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace esrgan {

struct tensor {
  std::vector<int64_t> shape;
  std::vector<float> values;  // row-major, widened to float
};

using tensor_map = std::map<std::string, tensor>;

// Element types a model file may hold; all are widened to float on reading.
enum class element_type { f32, f16, bf16 };

size_t element_size(element_type type);
// Widens `count` elements of `type` stored little-endian at `bytes`.
void widen(element_type type, const uint8_t* bytes, size_t count, float* out);

// Number of elements of a shape, or false when a dimension is negative or the product
// exceeds `limit`.
bool element_count(const std::vector<int64_t>& shape, uint64_t limit, uint64_t& count);

// The format is told by the content: a zip archive is read as PyTorch's, anything else as
// safetensors. On failure returns false with the reason in `error`.
bool read_tensors(std::span<const uint8_t> file, tensor_map& out, std::string& error);
bool read_pth(std::span<const uint8_t> file, tensor_map& out, std::string& error);
bool read_safetensors(std::span<const uint8_t> file, tensor_map& out, std::string& error);

}  // namespace esrgan
