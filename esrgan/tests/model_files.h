// Test fixtures for the engine: synthetic RRDB networks, writers for both model formats
// (well-formed or deliberately broken), and a plain double-precision forward pass to check
// the engine against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace esrgan_test {

struct named_tensor {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> values;
};
using tensor_list = std::vector<named_tensor>;

// A random RRDBNet with the given widths; scale 1, 2 or 4 picks the upsampling convolutions.
tensor_list make_rrdb(int features, int growth, int blocks, int scale, uint32_t seed);
// Rounds every value as bfloat16 would hold it, so that a model stored so is exactly known.
void round_to_bfloat16(tensor_list& tensors);

// How a state dict is pickled.
struct pickle_options {
  std::string storage = "FloatStorage";        // the torch storage type's name
  std::string rebuild = "torch._utils\n_rebuild_tensor_v2";  // the global called to make tensors
  bool params_ema = false;                     // wrapped as {'params_ema': state_dict}
  bool metadata = false;                       // `_metadata` attached with BUILD
  bool transposed_first = false;               // conv_first.weight given non-contiguous strides
};
std::string state_dict_pickle(const tensor_list& tensors, const pickle_options& options);
// The storages as torch.save writes them: entry `data/<index>` for tensor number index.
std::string storage_bytes(const named_tensor& t, const std::string& storage);

struct zip_entry {
  std::string name;
  std::string bytes;
};
// Writes a zip archive of stored (uncompressed) entries; returns false on failure.
bool write_zip(const std::string& path, const std::vector<zip_entry>& entries);
// A whole .pth under the archive folder `folder`.
std::vector<zip_entry> pth_entries(const tensor_list& tensors, const pickle_options& options,
                                   const std::string& folder = "model");
bool write_pth(const std::string& path, const tensor_list& tensors, const pickle_options& options = {});
// safetensors with dtype "F32" or "BF16"; the header JSON can be replaced to test its checks.
std::string safetensors_bytes(const tensor_list& tensors, const std::string& dtype);

// The network's forward pass in doubles on planar [0,1] input; returns planar RGB, unclamped.
std::vector<double> reference_forward(const tensor_list& tensors, const std::vector<uint8_t>& rgb, int width,
                                      int height, int& scale);
uint8_t to_byte(double v);

// Files.
std::vector<uint8_t> read_bytes(const std::string& path);
bool write_bytes(const std::string& path, const std::string& bytes);
std::string models_dir();

class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace esrgan_test
