// Element types of model files and the choice of reader by content.
#include "tensor_file.h"

#include <cstring>

namespace esrgan {
namespace {

// The four bytes that open a zip archive's first local file header; PyTorch's .pth files are zip
// archives, so a file starting with them goes to read_pth.
constexpr uint8_t k_zip_magic[] = {'P', 'K', 3, 4};

// Converts an IEEE half to a float by rebasing the exponent from bias 15 to bias 127 (hence +112)
// and moving the 10 mantissa bits to the top of float's 23. For example, 0x3C00 has exponent 15
// and becomes 127, giving 0x3F800000, which is 1.0.
float half_to_float(uint16_t h) {
  uint32_t sign = uint32_t{h & 0x8000u} << 16;
  uint32_t exponent = (h >> 10) & 0x1f;
  uint32_t mantissa = h & 0x3ffu;
  uint32_t bits;
  // An all-ones exponent stays all ones and keeps its mantissa, so infinities stay infinite and
  // NaNs stay NaN.
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal: shift the mantissa up until its leading one is the implicit bit.
    exponent = 113;
    // With a mantissa of 1 the loop shifts ten times and the exponent ends at 103, giving
    // 2^(103-127) = 2^-24, the smallest half subnormal.
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

size_t element_size(element_type type) { return type == element_type::f32 ? 4 : 2; }

void widen(element_type type, const uint8_t* bytes, size_t count, float* out) {
  switch (type) {
    case element_type::f32:
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = bytes + 4 * i;
        // The bytes are assembled explicitly as little-endian, so the result does not depend on
        // the host's byte order.
        uint32_t bits = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        std::memcpy(out + i, &bits, 4);
      }
      break;
    case element_type::f16:
      for (size_t i = 0; i < count; ++i) out[i] = half_to_float(uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8));
      break;
    case element_type::bf16:
      for (size_t i = 0; i < count; ++i) {
        // bf16 is the upper half of a float32, so shifting its 16 bits up gives the exact value.
        uint32_t bits = (uint32_t{bytes[2 * i]} | uint32_t{bytes[2 * i + 1]} << 8) << 16;
        std::memcpy(out + i, &bits, 4);
      }
      break;
  }
}

bool element_count(const std::vector<int64_t>& shape, uint64_t limit, uint64_t& count) {
  count = 1;
  for (int64_t d : shape) {
    if (d < 0) return false;
    // The product is checked by division before multiplying, so it never wraps. A zero dimension
    // skips the check, which avoids dividing by zero, and makes the count 0.
    if (d != 0 && count > limit / static_cast<uint64_t>(d)) return false;
    count *= static_cast<uint64_t>(d);
  }
  return count <= limit;
}

bool read_tensors(std::span<const uint8_t> file, tensor_map& out, std::string& error) {
  if (file.size() >= sizeof k_zip_magic && std::memcmp(file.data(), k_zip_magic, sizeof k_zip_magic) == 0)
    return read_pth(file, out, error);
  return read_safetensors(file, out, error);
}

}  // namespace esrgan
