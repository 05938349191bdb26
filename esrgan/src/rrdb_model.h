// The weights of a Real-ESRGAN RRDBNet, checked against the network's layout: the block count,
// feature and growth widths and the scale all come from the tensors found.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace esrgan {

struct conv_weights {
  int in = 0;
  int out = 0;
  std::vector<float> weight;  // [out][in][3][3]
  std::vector<float> bias;    // [out]
};

struct rrdb_model {
  int features = 0;
  int growth = 0;
  int blocks = 0;
  int scale = 1;
  conv_weights first;
  std::vector<conv_weights> body;  // blocks x 3 dense blocks x 5 convolutions, in forward order
  conv_weights body_conv;
  std::vector<conv_weights> up;  // conv_up1, then conv_up2 (one for scale 2, two for scale 4)
  conv_weights hr;
  conv_weights last;
};

// Reads a model file's bytes (either format) and checks every tensor the network needs.
// This is the whole path a model file takes before any computation: the fuzz target's entry.
bool load_rrdb_model(std::span<const uint8_t> file, rrdb_model& model, std::string& error);

}  // namespace esrgan
