// safetensors: an 8-byte little-endian header length, a JSON header naming each tensor's type,
// shape and byte range, then the raw data those ranges point into.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "tensor_file.h"

namespace esrgan {
namespace {

constexpr char k_short[] = "the file is too short for a model";
constexpr char k_header[] = "the safetensors header is malformed";
constexpr char k_dtype[] = "a tensor has an element type other than F32, F16 or BF16";
constexpr char k_range[] = "a tensor's byte range does not match its shape or the file";

// Headers above 100 MiB are refused before any JSON parsing.
constexpr uint64_t k_max_header_bytes = uint64_t{100} << 20;

bool fail(std::string& error, const char* why) {
  error = why;
  return false;
}

// Turns one header entry into a tensor. It needs a string dtype of F32, F16 or BF16, a shape array
// of at most eight unsigned dimensions, and two unsigned data_offsets counted from the start of
// the data section, not of the file.
bool read_entry(const nlohmann::json& entry, std::span<const uint8_t> data, tensor& out, std::string& error) {
  if (!entry.is_object()) return fail(error, k_header);
  auto dtype = entry.find("dtype");
  auto shape = entry.find("shape");
  auto offsets = entry.find("data_offsets");
  if (dtype == entry.end() || shape == entry.end() || offsets == entry.end() || !dtype->is_string() ||
      !shape->is_array() || shape->size() > 8 || !offsets->is_array() || offsets->size() != 2)
    return fail(error, k_header);
  element_type type;
  const std::string& name = dtype->get_ref<const std::string&>();
  if (name == "F32") {
    type = element_type::f32;
  } else if (name == "F16") {
    type = element_type::f16;
  } else if (name == "BF16") {
    type = element_type::bf16;
  } else {
    return fail(error, k_dtype);
  }
  out.shape.clear();
  for (const auto& d : *shape) {
    if (!d.is_number_unsigned()) return fail(error, k_header);
    // Each dimension is clamped at 2^40 before the cast, so a dimension near 2^64 cannot turn
    // negative as int64_t.
    out.shape.push_back(static_cast<int64_t>(std::min<uint64_t>(d.get<uint64_t>(), uint64_t{1} << 40)));
  }
  if (!(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned()) return fail(error, k_header);
  uint64_t begin = (*offsets)[0].get<uint64_t>();
  uint64_t end = (*offsets)[1].get<uint64_t>();
  uint64_t count = 0;
  // The byte range must lie inside the data section and hold exactly the shape's element count.
  // For example, an F16 tensor of shape {64, 3, 3, 3} has 1728 elements and needs end - begin =
  // 3456.
  if (!element_count(out.shape, data.size(), count) || begin > end || end > data.size() ||
      end - begin != count * element_size(type))
    return fail(error, k_range);
  out.values.resize(static_cast<size_t>(count));
  // The bytes from `begin` are converted from their stored element type into the float values.
  widen(type, data.data() + begin, out.values.size(), out.values.data());
  return true;
}

}  // namespace

bool read_safetensors(std::span<const uint8_t> file, tensor_map& out, std::string& error) {
  if (file.size() < 8) return fail(error, k_short);
  uint64_t header_size = 0;
  // The header length is assembled little-endian byte by byte: bytes 10 00 00 00 00 00 00 00 give
  // 16.
  for (int i = 0; i < 8; ++i) header_size |= uint64_t{file[static_cast<size_t>(i)]} << (8 * i);
  // The first check made sure the file holds at least 8 bytes, so file.size() - 8 cannot wrap.
  // Comparing against the remainder keeps both subspans inside the file.
  if (header_size > k_max_header_bytes || header_size > file.size() - 8) return fail(error, k_header);
  auto header_bytes = file.subspan(8, static_cast<size_t>(header_size));
  auto data = file.subspan(8 + static_cast<size_t>(header_size));
  // With exceptions turned off, malformed JSON yields a discarded value. That value is not an
  // object, so it ends in the header error below.
  nlohmann::json header = nlohmann::json::parse(header_bytes.begin(), header_bytes.end(), nullptr, false);
  if (!header.is_object()) return fail(error, k_header);
  out.clear();
  for (const auto& [name, entry] : header.items()) {
    // This key holds free-form metadata, not a tensor entry, so it is skipped.
    if (name == "__metadata__") continue;
    tensor t;
    if (!read_entry(entry, data, t, error)) return false;
    out[name] = std::move(t);
  }
  return true;
}

}  // namespace esrgan
