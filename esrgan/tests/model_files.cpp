// Fixtures for the engine's tests: synthetic models in both formats and a reference forward pass.
#include "model_files.h"

#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace esrgan_test {
namespace {

// Appends a 3x3 convolution as two tensors, `<name>.weight` shaped {out, in, 3, 3} and
// `<name>.bias`, drawing every value from `rng`. The same seed therefore always yields the same
// network, as long as the calls come in the same order.
void add_conv(tensor_list& out, const std::string& name, int in, int out_channels, std::mt19937& rng,
              float bias_shift = 0.f) {
  // Weights of about 1/sqrt(fan-in) keep activations of every depth in a useful range.
  float bound = 1.f / std::sqrt(static_cast<float>(in * 9));
  // For in = 3 the bound is 1/sqrt(27), about 0.19; for in = 48 it is 1/sqrt(432), about 0.048.
  std::uniform_real_distribution<float> weight(-bound, bound);
  std::uniform_real_distribution<float> bias(-0.05f, 0.05f);
  // Values are pushed in row-major OIHW order, which is the index ((o * in + i) * 3 + ky) * 3 + kx
  // that conv reads.
  named_tensor w{name + ".weight", {out_channels, in, 3, 3}, {}};
  for (int i = 0; i < out_channels * in * 9; ++i) w.values.push_back(weight(rng));
  named_tensor b{name + ".bias", {out_channels}, {}};
  // The shift moves every bias of a layer by a constant; make_rrdb uses it only for conv_last.
  for (int i = 0; i < out_channels; ++i) b.values.push_back(bias(rng) + bias_shift);
  // Weight comes before bias, so tensor indices, and with them the `data/<index>` entries of a
  // .pth, alternate weight and bias.
  out.push_back(std::move(w));
  out.push_back(std::move(b));
}

// The low byte comes first: 0x01020304 becomes the bytes 04 03 02 01, as pickle's 4-byte integer
// and length fields expect.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// Rounds to nearest with ties to even by adding 0x7fff plus the lowest kept bit before truncating.
// A halfway 0x3f808000 gets 0x7fff and gives 0x3f80, while 0x3f818000 gets 0x8000 and gives
// 0x3f82.
uint16_t to_bfloat16_bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  bits += 0x7fff + ((bits >> 16) & 1);
  return static_cast<uint16_t>(bits >> 16);
}

using planes = std::vector<double>;

// Linear search by exact name; a missing tensor throws instead of returning, so a misnamed layer
// fails the test loudly.
const named_tensor& find(const tensor_list& t, const std::string& name) {
  for (const auto& x : t) {
    if (x.name == name) return x;
  }
  throw std::runtime_error("no tensor " + name);
}

bool has(const tensor_list& t, const std::string& name) {
  return std::any_of(t.begin(), t.end(), [&](const named_tensor& x) { return x.name == name; });
}

// Computes a 3x3 convolution with stride 1 and zero padding of 1 over planar CHW planes of size w
// x h. `channels` must equal the weight's input dimension; the output has shape[0] planes at the
// same size.
planes conv(const tensor_list& t, const std::string& name, const planes& in, int channels, int w, int h) {
  const auto& weight = find(t, name + ".weight");
  const auto& bias = find(t, name + ".bias");
  int out_channels = static_cast<int>(weight.shape[0]);
  planes out(static_cast<size_t>(out_channels * w * h));
  for (int o = 0; o < out_channels; ++o) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        double sum = bias.values[static_cast<size_t>(o)];
        for (int i = 0; i < channels; ++i) {
          for (int ky = 0; ky < 3; ++ky) {
            // Taps that fall outside the image are skipped, which is the same as reading zeros
            // there.
            int sy = y + ky - 1;
            if (sy < 0 || sy >= h) continue;
            for (int kx = 0; kx < 3; ++kx) {
              int sx = x + kx - 1;
              if (sx < 0 || sx >= w) continue;
              // The products are summed in double to give the reference its precision, even though
              // the weights are float.
              sum += double{weight.values[static_cast<size_t>(((o * channels + i) * 3 + ky) * 3 + kx)]} *
                     in[static_cast<size_t>((i * h + sy) * w + sx)];
            }
          }
        }
        out[static_cast<size_t>((o * h + y) * w + x)] = sum;
      }
    }
  }
  return out;
}

void lrelu(planes& p) {
  // Leaky ReLU with slope 0.2: -1 becomes -0.2 and positive values pass through.
  for (double& v : p) v = v < 0 ? 0.2 * v : v;
}

// Nearest-neighbour 2x: output pixel (x, y) copies input (x/2, y/2), so each input pixel fills a
// 2x2 square.
planes upsample(const planes& in, int channels, int w, int h) {
  planes out(static_cast<size_t>(channels * 4 * w * h));
  for (int c = 0; c < channels; ++c) {
    for (int y = 0; y < 2 * h; ++y) {
      for (int x = 0; x < 2 * w; ++x)
        out[static_cast<size_t>((c * 2 * h + y) * 2 * w + x)] = in[static_cast<size_t>((c * h + y / 2) * w + x / 2)];
    }
  }
  return out;
}

}  // namespace

// The names follow RRDBNet's state dict: conv_first, then blocks x 3 dense blocks x 5
// convolutions, then conv_body, the up convolutions, conv_hr and conv_last.
tensor_list make_rrdb(int features, int growth, int blocks, int scale, uint32_t seed) {
  std::mt19937 rng(seed);
  tensor_list t;
  add_conv(t, "conv_first", 3, features, rng);
  for (int b = 0; b < blocks; ++b) {
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 5; ++c) {
        // Each dense convolution sees the block input plus every earlier growth-wide output. With
        // features 16 and growth 8, conv1 is 16 to 8, conv4 is 40 to 8 and conv5 is 48 back to 16.
        add_conv(t, "body." + std::to_string(b) + ".rdb" + std::to_string(r) + ".conv" + std::to_string(c),
                 features + (c - 1) * growth, c < 5 ? growth : features, rng);
      }
    }
  }
  add_conv(t, "conv_body", features, features, rng);
  // Scale 1 adds no up convolution, 2 adds one and 4 adds two; reference_forward infers the factor
  // from which of these exist.
  if (scale >= 2) add_conv(t, "conv_up1", features, features, rng);
  if (scale >= 4) add_conv(t, "conv_up2", features, features, rng);
  add_conv(t, "conv_hr", features, features, rng);
  // The shift of 0.5 moves the outputs toward the middle of [0,1], where to_byte does not clamp
  // them.
  add_conv(t, "conv_last", features, 3, rng, 0.5f);
  return t;
}

// Each value becomes the float whose low 16 bits are zero, so writing it as bfloat16 and reading
// it back gives the same number.
void round_to_bfloat16(tensor_list& tensors) {
  for (auto& t : tensors) {
    for (float& v : t.values) {
      uint32_t bits = uint32_t{to_bfloat16_bits(v)} << 16;
      std::memcpy(&v, &bits, 4);
    }
  }
}

// Emits a pickle stream of an OrderedDict from names to rebuilt tensors. Tensor i refers to
// persistent storage key "i", which pth_entries stores as `data/<i>`.
std::string state_dict_pickle(const tensor_list& tensors, const pickle_options& options) {
  // Pickle protocol 2 header.
  std::string p = "\x80\x02";
  auto unicode = [&](const std::string& s) { p += 'X' + le32(static_cast<uint32_t>(s.size())) + s; };
  auto global = [&](const std::string& g) { p += 'c' + g + '\n'; };
  // Only 4 bytes are written, so every size, shape and stride must fit in 32 bits.
  auto integer = [&](int64_t v) { p += 'J' + le32(static_cast<uint32_t>(v)); };
  auto ordered_dict = [&] {
    global("collections\nOrderedDict");
    p += ")R";
  };
  // An outer dict whose key is pushed here; the state dict becomes its value when the SETITEM near
  // the end runs.
  if (options.params_ema) {
    p += '}';
    unicode("params_ema");
  }
  ordered_dict();
  p += '(';
  for (size_t i = 0; i < tensors.size(); ++i) {
    const auto& t = tensors[i];
    unicode(t.name);
    global(options.rebuild);
    // Marks for the rebuild argument tuple and, inside it, for the persistent id tuple ('storage',
    // torch.<storage>, key, 'cpu', element count), which BINPERSID ('Q') then resolves.
    p += "((";
    unicode("storage");
    global("torch\n" + options.storage);
    unicode(std::to_string(i));
    unicode("cpu");
    integer(static_cast<int64_t>(t.values.size()));
    p += "tQ";
    integer(0);
    p += '(';
    for (int64_t d : t.shape) integer(d);
    p += "t(";
    std::vector<int64_t> strides(t.shape.size(), 1);
    // Contiguous strides, built from the last dimension backward: shape {8, 3, 3, 3} gives {27, 9,
    // 3, 1}.
    for (size_t d = t.shape.size(); d-- > 1;) strides[d - 1] = strides[d] * t.shape[d];
    // Swapping only the strides, while the stored bytes stay in their contiguous order, makes the
    // tensor's real layout transposed in its last two dimensions. This needs tensor 0 to have four
    // dimensions, as conv_first.weight does.
    if (options.transposed_first && i == 0) std::swap(strides[2], strides[3]);
    for (int64_t s : strides) integer(s);
    // The argument tuple ends with False and an empty OrderedDict, then the rebuild global is
    // called with it via REDUCE.
    p += "t\x89";
    ordered_dict();
    p += "tR";
  }
  // SETITEMS stores every name and tensor pair pushed since the mark.
  p += 'u';
  // Builds {"": {"version": 1}} as an OrderedDict and attaches it to the state dict with BUILD.
  if (options.metadata) {
    p += '}';
    unicode("_metadata");
    ordered_dict();
    p += '(';
    unicode("");
    p += '}';
    unicode("version");
    integer(1);
    p += "su";
    p += "sb";
  }
  if (options.params_ema) p += 's';
  p += '.';
  return p;
}

// Any storage name other than BFloat16Storage produces 4-byte floats, in the host's byte order.
std::string storage_bytes(const named_tensor& t, const std::string& storage) {
  std::string bytes;
  for (float v : t.values) {
    if (storage == "BFloat16Storage") {
      uint16_t h = to_bfloat16_bits(v);
      bytes += static_cast<char>(h & 0xff);
      bytes += static_cast<char>(h >> 8);
    } else {
      char b[4];
      std::memcpy(b, &v, 4);
      bytes.append(b, 4);
    }
  }
  return bytes;
}

// Every entry is stored uncompressed. The archive is written only on zip_close, and any failure
// before that discards it.
bool write_zip(const std::string& path, const std::vector<zip_entry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) return false;
  for (const auto& e : entries) {
    // With freep 0 libzip does not own the buffers and reads them at zip_close, so `entries` must
    // stay alive until then, which it does for the length of this call.
    zip_source_t* s = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
    zip_int64_t index = s == nullptr ? -1 : zip_file_add(z, e.name.c_str(), s, ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(s);
      zip_discard(z);
      return false;
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  return zip_close(z) == 0;
}

std::vector<zip_entry> pth_entries(const tensor_list& tensors, const pickle_options& options,
                                   const std::string& folder) {
  // The layout torch.save uses: folder/data.pkl, folder/byteorder, one folder/data/<i> per tensor
  // and folder/version.
  std::vector<zip_entry> entries{{folder + "/data.pkl", state_dict_pickle(tensors, options)},
                                 {folder + "/byteorder", "little"}};
  for (size_t i = 0; i < tensors.size(); ++i)
    entries.push_back({folder + "/data/" + std::to_string(i), storage_bytes(tensors[i], options.storage)});
  entries.push_back({folder + "/version", "3\n"});
  return entries;
}

bool write_pth(const std::string& path, const tensor_list& tensors, const pickle_options& options) {
  return write_zip(path, pth_entries(tensors, options));
}

// Layout: an 8-byte little-endian header length, then the JSON header, then the raw tensor data.
// Any dtype other than "BF16" is written as f32 bytes under that dtype's name.
std::string safetensors_bytes(const tensor_list& tensors, const std::string& dtype) {
  nlohmann::json header = nlohmann::json::object();
  header["__metadata__"] = {{"format", "pt"}};
  std::string data;
  for (const auto& t : tensors) {
    std::string bytes = storage_bytes(t, dtype == "BF16" ? "BFloat16Storage" : "FloatStorage");
    // Offsets are relative to the start of the data. An 8x3x3x3 F32 weight takes [0, 216] and its
    // 8 biases take [216, 248].
    header[t.name] = {{"dtype", dtype}, {"shape", t.shape}, {"data_offsets", {data.size(), data.size() + bytes.size()}}};
    data += bytes;
  }
  // The JSON object keeps its keys sorted, not in insertion order; the offsets still locate each
  // tensor. The header is padded with spaces to a multiple of 8.
  std::string text = header.dump();
  while (text.size() % 8 != 0) text += ' ';
  std::string out;
  uint64_t n = text.size();
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  return out + text + data;
}

// Widths come from the weight shapes, and blocks are counted until one is missing. `w` and `h` are
// local copies; only `scale` is returned through the reference.
std::vector<double> reference_forward(const tensor_list& t, const std::vector<uint8_t>& rgb, int w, int h,
                                      int& scale) {
  int features = static_cast<int>(find(t, "conv_first.weight").shape[0]);
  int growth = static_cast<int>(find(t, "body.0.rdb1.conv1.weight").shape[0]);
  planes x(static_cast<size_t>(3 * w * h));
  for (int c = 0; c < 3; ++c) {
    // Converts interleaved HWC bytes into planar CHW values in [0,1].
    for (int i = 0; i < w * h; ++i) x[static_cast<size_t>(c * w * h + i)] = rgb[static_cast<size_t>(i * 3 + c)] / 255.0;
  }
  planes first = conv(t, "conv_first", x, 3, w, h);
  planes body = first;
  for (int b = 0; has(t, "body." + std::to_string(b) + ".rdb1.conv1.weight"); ++b) {
    planes block_in = body;
    for (int r = 1; r <= 3; ++r) {
      std::string prefix = "body." + std::to_string(b) + ".rdb" + std::to_string(r) + ".conv";
      // `cat` starts as the current features and gains one activated growth-wide output per
      // convolution, so conv c reads features + (c - 1) * growth planes.
      planes cat = body;
      for (int c = 1; c <= 4; ++c) {
        planes y = conv(t, prefix + std::to_string(c), cat, features + (c - 1) * growth, w, h);
        lrelu(y);
        cat.insert(cat.end(), y.begin(), y.end());
      }
      planes y = conv(t, prefix + "5", cat, features + 4 * growth, w, h);
      // conv5 has no activation. Its output is scaled by 0.2 and added to the features, and the
      // next dense block starts from this sum.
      for (size_t i = 0; i < body.size(); ++i) body[i] = y[i] * 0.2 + body[i];
    }
    // Each block adds its three dense blocks' result, again scaled by 0.2, to the block's input.
    for (size_t i = 0; i < body.size(); ++i) body[i] = body[i] * 0.2 + block_in[i];
  }
  planes trunk = conv(t, "conv_body", body, features, w, h);
  for (size_t i = 0; i < trunk.size(); ++i) trunk[i] += first[i];
  scale = 1;
  // Each up convolution present doubles the size with a nearest-neighbour upsample, then applies
  // the convolution and the activation. The loop stops at the first one missing.
  for (const char* up : {"conv_up1", "conv_up2"}) {
    if (!has(t, std::string(up) + ".weight")) break;
    trunk = upsample(trunk, features, w, h);
    w *= 2;
    h *= 2;
    scale *= 2;
    trunk = conv(t, up, trunk, features, w, h);
    lrelu(trunk);
  }
  planes hr = conv(t, "conv_hr", trunk, features, w, h);
  lrelu(hr);
  // Three planes at the final size, left unclamped.
  return conv(t, "conv_last", hr, features, w, h);
}

// Clamps to [0,1] and rounds half up: 0.5 gives 127.5 + 0.5, which floors to 128.
uint8_t to_byte(double v) { return static_cast<uint8_t>(std::floor(std::clamp(v, 0.0, 1.0) * 255 + 0.5)); }

// A file that cannot be opened yields an empty vector, which the size checks in the tests catch.
std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The folder is fixed when the tests are compiled.
std::string models_dir() { return ESRGAN_MODELS_DIR; }

temp_dir::temp_dir() {
  // A fresh name each time: create_directory reports an existing folder as not created, so a
  // clash with another run only costs another draw.
  std::random_device seed;
  // Joins two 32-bit draws into the 64-bit engine's seed, so names differ across runs and
  // processes.
  std::mt19937_64 draw((static_cast<uint64_t>(seed()) << 32) ^ seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof(name), "esrgan-test-%016llx", static_cast<unsigned long long>(draw()));
    std::filesystem::path candidate = std::filesystem::temp_directory_path() / name;
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate.string();
      return;
    }
  }
  // After 100 failed names there is no directory to hand out, so the process stops.
  std::abort();
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // Removes the folder and everything in it; errors are ignored so the destructor cannot throw.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace esrgan_test
