// Turning named tensors into a checked RRDBNet: every convolution must be present with the
// shape the layout implies, so the network never reads past a weight array.
#include "rrdb_model.h"

#include "tensor_file.h"

namespace esrgan {
namespace {

constexpr char k_missing[] = "the model lacks a tensor the network needs: ";
constexpr char k_shape[] = "a tensor of the model has the wrong shape: ";
constexpr char k_layout[] = "the model's tensors do not form an RRDB network";

// Widths above this are not an upscaler; they also keep sizes well inside int.
constexpr int64_t k_max_width = 4096;

// Checks that both `<name>.weight` and `<name>.bias` exist with shapes {out, in, 3, 3} and {out},
// then moves their values into `conv` and erases both tensors from the map. On failure `error`
// names the convolution and `conv` is left as it was. The erase matters: the leftover scan below
// must see only tensors that no convolution claimed.
bool take_conv(tensor_map& tensors, const std::string& name, int64_t in, int64_t out, conv_weights& conv,
               std::string& error) {
  auto w = tensors.find(name + ".weight");
  auto b = tensors.find(name + ".bias");
  if (w == tensors.end() || b == tensors.end()) {
    error = std::string(k_missing) + name;
    return false;
  }
  if (w->second.shape != std::vector<int64_t>{out, in, 3, 3} || b->second.shape != std::vector<int64_t>{out}) {
    error = std::string(k_shape) + name;
    return false;
  }
  conv.in = static_cast<int>(in);
  conv.out = static_cast<int>(out);
  conv.weight = std::move(w->second.values);
  conv.bias = std::move(b->second.values);
  tensors.erase(w);
  tensors.erase(b);
  return true;
}

// True when either half of the pair is present. A block with only a bias still enters the loop
// below, so take_conv reports the missing weight rather than the block being passed over.
bool has_conv(const tensor_map& tensors, const std::string& name) {
  return tensors.count(name + ".weight") != 0 || tensors.count(name + ".bias") != 0;
}

}  // namespace

bool load_rrdb_model(std::span<const uint8_t> file, rrdb_model& model, std::string& error) {
  tensor_map tensors;
  if (!read_tensors(file, tensors, error)) return false;
  // Resets the output so a reused model starts from its defaults (scale 1, no blocks) before
  // anything is filled in.
  model = rrdb_model{};

  // Both widths come from these two tensors before any convolution is taken: conv_first's output
  // channels are the feature width, and the first dense convolution's output channels are the
  // growth.
  auto first = tensors.find("conv_first.weight");
  auto grow = tensors.find("body.0.rdb1.conv1.weight");
  if (first == tensors.end() || grow == tensors.end()) {
    error = std::string(k_missing) + (first == tensors.end() ? "conv_first" : "body.0.rdb1.conv1");
    return false;
  }
  // This has to pass before shape[0] is read; take_conv checks the full shapes later.
  if (first->second.shape.size() != 4 || grow->second.shape.size() != 4) {
    error = k_layout;
    return false;
  }
  int64_t features = first->second.shape[0];
  int64_t growth = grow->second.shape[0];
  if (features < 1 || features > k_max_width || growth < 1 || growth > k_max_width) {
    error = k_layout;
    return false;
  }
  // The bound of 1 to k_max_width above keeps both casts within int.
  model.features = static_cast<int>(features);
  model.growth = static_cast<int>(growth);
  if (!take_conv(tensors, "conv_first", 3, features, model.first, error)) return false;

  // Blocks are taken as body.0, body.1, and so on, up to the first index without an rdb1 conv1
  // tensor; each block appends 15 convolutions to model.body in rdb-then-conv order.
  while (has_conv(tensors, "body." + std::to_string(model.blocks) + ".rdb1.conv1")) {
    std::string block = "body." + std::to_string(model.blocks);
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 5; ++c) {
        conv_weights conv;
        std::string name = block + ".rdb" + std::to_string(r) + ".conv" + std::to_string(c);
        // Convolution c reads the input plus the c - 1 slices grown before it. With features 64
        // and growth 32, conv1 reads 64 channels, conv4 reads 64 + 3 * 32 = 160, and conv5 reads
        // 192 and writes 64 back; conv1 to conv4 each write 32.
        if (!take_conv(tensors, name, features + (c - 1) * growth, c < 5 ? growth : features, conv, error))
          return false;
        model.body.push_back(std::move(conv));
      }
    }
    ++model.blocks;
  }
  // A block left over past the first gap means the numbering is broken, not a shorter network.
  for (const auto& [name, t] : tensors) {
    if (name.starts_with("body.")) {
      error = k_layout;
      return false;
    }
  }

  if (!take_conv(tensors, "conv_body", features, features, model.body_conv, error)) return false;
  // conv_up1 is taken before conv_up2, and the loop stops at the first one that is absent.
  for (const char* name : {"conv_up1", "conv_up2"}) {
    if (!has_conv(tensors, name)) break;
    model.up.emplace_back();
    if (!take_conv(tensors, name, features, features, model.up.back(), error)) return false;
  }
  // conv_up2 can still be here only if conv_up1 was absent.
  if (has_conv(tensors, "conv_up2")) {
    error = k_layout;
    return false;
  }
  // Each upsampling convolution doubles the size: none gives scale 1, conv_up1 alone gives 2, and
  // both give 4.
  model.scale = 1 << model.up.size();
  if (!take_conv(tensors, "conv_hr", features, features, model.hr, error)) return false;
  // Tensors still left in the map after this point play no part in the model.
  return take_conv(tensors, "conv_last", features, 3, model.last, error);
}

}  // namespace esrgan
