// The RRDB network on oneDNN: weights reordered once, primitives and buffers made once per
// piece size and reused for every piece of that size.
#pragma once

#include <memory>

#include "rrdb_model.h"

namespace esrgan {

// The arithmetic of the convolutions. bf16 multiplies bf16 weights and activations and adds in
// f32, while the residual sums, the image input and the last convolution stay in f32.
enum class precision { automatic, f32, bf16 };

// The precision of networks built from now on; automatic (the default) takes bf16 where the
// processor has bf16 dot products and f32 elsewhere. For tests and benchmarks that compare both.
void set_precision(precision p);
// Whether oneDNN multiplies bf16 in hardware here (what automatic goes by): the processor's
// instruction set as far as oneDNN may use it, which ONEDNN_MAX_CPU_ISA (DNNL_MAX_CPU_ISA in
// oneDNN 2) can hold lower.
bool bf16_dot_products();

class rrdb_net {
 public:
  // Takes the weights and lays them out for the convolutions. Throws dnnl::error or
  // std::bad_alloc on failure. The caller sets the OpenMP team size for this and every call.
  explicit rrdb_net(rrdb_model&& model);
  ~rrdb_net();
  rrdb_net(const rrdb_net&) = delete;
  rrdb_net& operator=(const rrdb_net&) = delete;

  int scale() const;
  bool uses_bf16() const;

  // Makes ready for pieces of `width` x `height` input pixels; keeps what it has when the size
  // is the one already prepared, and releases the buffers of any other size.
  void prepare(int width, int height);
  // The prepared piece's input: planar RGB, 3 x height x width, values in [0, 1].
  float* input();
  // Runs the network on the input; the output is planar RGB, 3 x (scale * height) x
  // (scale * width), not yet clamped.
  const float* run();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace esrgan
