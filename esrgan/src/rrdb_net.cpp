// The RRDB forward pass as a list of steps over one arena of activations. Activations use a
// channel-blocked layout (nChw16c where the widths allow) so that, for a single image, the
// first k channels of a buffer are one contiguous prefix: each dense block's concatenation is
// then in place, every convolution reading a prefix and writing its slice right after it.
#include "rrdb_net.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <unordered_map>

#include <dnnl.hpp>

namespace esrgan {
namespace {

using dnnl::memory;
using tag = memory::format_tag;
constexpr auto f32 = memory::data_type::f32;

constexpr float k_slope = 0.2f;
constexpr float k_residual = 0.2f;

// Size used to pick the weight layouts at load; other sizes reuse them unless the
// convolutions ask for another.
constexpr int k_reference_size = 64;

enum class post { none, relu, sum };

struct free_deleter {
  void operator()(float* p) const { std::free(p); }
};
using float_buffer = std::unique_ptr<float[], free_deleter>;

float_buffer allocate(size_t count) {
  size_t bytes = (std::max<size_t>(count, 16) * sizeof(float) + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, bytes);
  if (p == nullptr) throw std::bad_alloc();
  return float_buffer(static_cast<float*>(p));
}

// One convolution shape. The network has a dozen, shared by all of its weights.
struct conv_kind {
  int in;
  int out;
  int resolution;   // multiple of the piece size the convolution runs at
  post op;
  bool from_image;  // reads the planar RGB input
  bool to_image;    // its result is the planar RGB output
  memory::desc weights_layout;
};

struct conv_slot {
  size_t kind;
  memory weights;
  memory bias;
};

void copy_floats(float* dst, const float* src, size_t n) {
  constexpr int64_t chunk = 1 << 14;
  int64_t chunks = static_cast<int64_t>((n + chunk - 1) / chunk);
#pragma omp parallel for
  for (int64_t c = 0; c < chunks; ++c) {
    size_t begin = static_cast<size_t>(c * chunk);
    std::memcpy(dst + begin, src + begin, std::min<size_t>(chunk, n - begin) * sizeof(float));
  }
}

void add_scaled(float* dst, const float* src, float a, size_t n) {
  int64_t count = static_cast<int64_t>(n);
#pragma omp parallel for simd
  for (int64_t i = 0; i < count; ++i) dst[i] += a * src[i];
}

// Nearest-neighbour doubling in the blocked layout [C/b][h][w][b].
void upsample2x(const float* src, float* dst, int channels, int h, int w, int b) {
  int64_t rows = static_cast<int64_t>(channels / b) * 2 * h;
  size_t pixel = static_cast<size_t>(b) * sizeof(float);
#pragma omp parallel for
  for (int64_t r = 0; r < rows; ++r) {
    int64_t cb = r / (2 * h);
    int64_t y = r % (2 * h);
    const float* in = src + ((cb * h + y / 2) * w) * b;
    float* out = dst + (r * 2 * w) * b;
    for (int x = 0; x < w; ++x) {
      std::memcpy(out + (2 * x) * b, in + x * b, pixel);
      std::memcpy(out + (2 * x + 1) * b, in + x * b, pixel);
    }
  }
}

}  // namespace

struct rrdb_net::impl {
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{engine};
  int features = 0;
  int growth = 0;
  int blocks = 0;
  int scale = 1;
  int block = 1;  // channels per block of the activation layout
  tag act_tag = tag::nchw;

  std::vector<conv_kind> kinds;
  std::vector<conv_slot> slots;  // first, body (blocks x 15), body_conv, up..., hr, last
  size_t first_kind = 0;
  size_t rdb_kind = 0;  // conv1..conv5 are rdb_kind + 0..4
  size_t body_conv_kind = 0;
  size_t up_kind = 0;
  size_t hr_kind = 0;
  size_t last_kind = 0;

  // The prepared piece size and everything made for it.
  int width = 0;
  int height = 0;
  std::vector<dnnl::convolution_forward> prims;
  std::vector<memory> scratch_mems;
  float_buffer arena;
  float_buffer scratch;
  float_buffer input;
  float_buffer output;
  float_buffer last_dst;
  std::vector<std::function<void()>> steps;

  explicit impl(rrdb_model&& model);
  dnnl::convolution_forward::primitive_desc describe(const conv_kind& k, int w, int h) const;
  void add_slot(size_t kind, conv_weights& conv, float factor);
  void relayout(size_t kind, const memory::desc& layout);
  void release();
  void prepare(int w, int h);
  void build(int w, int h);
  memory activation(int channels, int resolution, float* p) const;
  void add_conv(size_t slot, const memory& src, const memory& dst);
};

rrdb_net::impl::impl(rrdb_model&& model)
    : features(model.features), growth(model.growth), blocks(model.blocks), scale(model.scale) {
  bool avx512 = (static_cast<int>(dnnl::get_effective_cpu_isa()) & static_cast<int>(dnnl::cpu_isa::avx512_core)) ==
                static_cast<int>(dnnl::cpu_isa::avx512_core);
  for (int b : {avx512 ? 16 : 8, 8}) {
    if (features % b == 0 && growth % b == 0) {
      block = b;
      act_tag = b == 16 ? tag::nChw16c : tag::nChw8c;
      break;
    }
  }

  int f = features;
  int g = growth;
  auto add_kind = [&](int in, int out, int res, post op, bool from, bool to) {
    kinds.push_back(conv_kind{in, out, res, op, from, to, memory::desc()});
    return kinds.size() - 1;
  };
  first_kind = add_kind(3, f, 1, post::none, true, false);
  rdb_kind = add_kind(f, g, 1, post::relu, false, false);
  for (int c = 2; c <= 4; ++c) add_kind(f + (c - 1) * g, g, 1, post::relu, false, false);
  add_kind(f + 4 * g, f, 1, post::sum, false, false);
  body_conv_kind = add_kind(f, f, 1, post::sum, false, false);
  up_kind = kinds.size();
  for (size_t u = 0; u < model.up.size(); ++u) add_kind(f, f, 2 << u, post::relu, false, false);
  hr_kind = add_kind(f, f, scale, post::relu, false, false);
  last_kind = add_kind(f, 3, scale, post::none, false, true);

  for (auto& k : kinds) k.weights_layout = describe(k, k_reference_size, k_reference_size).weights_desc();

  add_slot(first_kind, model.first, 1.f);
  for (size_t i = 0; i < model.body.size(); ++i) {
    int conv = static_cast<int>(i % 5);
    int dense = static_cast<int>(i / 5 % 3);
    // The last convolution of a dense block is scaled by its residual factor; in the third
    // block that factor meets the outer block's, and the two fold into one.
    float factor = conv < 4 ? 1.f : (dense < 2 ? k_residual : k_residual * k_residual);
    add_slot(rdb_kind + static_cast<size_t>(conv), model.body[i], factor);
  }
  add_slot(body_conv_kind, model.body_conv, 1.f);
  for (size_t u = 0; u < model.up.size(); ++u) add_slot(up_kind + u, model.up[u], 1.f);
  add_slot(hr_kind, model.hr, 1.f);
  add_slot(last_kind, model.last, 1.f);
  stream.wait();
}

dnnl::convolution_forward::primitive_desc rrdb_net::impl::describe(const conv_kind& k, int w, int h) const {
  memory::dim H = static_cast<memory::dim>(h) * k.resolution;
  memory::dim W = static_cast<memory::dim>(w) * k.resolution;
  memory::desc src({1, k.in, H, W}, f32, k.from_image ? tag::nchw : act_tag);
  memory::desc dst({1, k.out, H, W}, f32, k.to_image ? tag::any : act_tag);
  memory::desc weights({k.out, k.in, 3, 3}, f32, tag::any);
  memory::desc bias({k.out}, f32, tag::a);
  dnnl::convolution_forward::desc d(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src,
                                     weights, bias, dst, {1, 1}, {1, 1}, {1, 1});
  dnnl::post_ops ops;
  if (k.op == post::relu) ops.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, k_slope, 0.f);
  if (k.op == post::sum) ops.append_sum(1.f);
  dnnl::primitive_attr attr;
  attr.set_post_ops(ops);
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  return dnnl::convolution_forward::primitive_desc(d, attr, engine);
}

void rrdb_net::impl::add_slot(size_t kind, conv_weights& conv, float factor) {
  if (factor != 1.f) {
    for (float& v : conv.weight) v *= factor;
    for (float& v : conv.bias) v *= factor;
  }
  const conv_kind& k = kinds[kind];
  memory plain({{k.out, k.in, 3, 3}, f32, tag::oihw}, engine, conv.weight.data());
  memory weights(k.weights_layout, engine);
  dnnl::reorder(plain, weights).execute(stream, plain, weights);
  memory bias({{k.out}, f32, tag::a}, engine);
  std::memcpy(bias.get_data_handle(), conv.bias.data(), conv.bias.size() * sizeof(float));
  stream.wait();
  slots.push_back(conv_slot{kind, weights, bias});
  // The plain copy has served its purpose; free it now to keep the load's peak low.
  std::vector<float>().swap(conv.weight);
}

void rrdb_net::impl::relayout(size_t kind, const memory::desc& layout) {
  // All or nothing: a failure halfway must not leave weights in two layouts.
  std::vector<memory> moved;
  for (auto& s : slots) {
    if (s.kind != kind) continue;
    moved.emplace_back(layout, engine);
    dnnl::reorder(s.weights, moved.back()).execute(stream, s.weights, moved.back());
  }
  stream.wait();
  size_t i = 0;
  for (auto& s : slots) {
    if (s.kind == kind) s.weights = moved[i++];
  }
  kinds[kind].weights_layout = layout;
}

void rrdb_net::impl::release() {
  steps.clear();
  prims.clear();
  scratch_mems.clear();
  arena.reset();
  scratch.reset();
  input.reset();
  output.reset();
  last_dst.reset();
  width = height = 0;
}

memory rrdb_net::impl::activation(int channels, int resolution, float* p) const {
  return memory({{1, channels, static_cast<memory::dim>(height) * resolution,
                  static_cast<memory::dim>(width) * resolution},
                 f32,
                 act_tag},
                engine, p);
}

void rrdb_net::impl::add_conv(size_t slot, const memory& src, const memory& dst) {
  const conv_slot& s = slots[slot];
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src},
                                       {DNNL_ARG_WEIGHTS, s.weights},
                                       {DNNL_ARG_BIAS, s.bias},
                                       {DNNL_ARG_DST, dst},
                                       {DNNL_ARG_SCRATCHPAD, scratch_mems[s.kind]}};
  dnnl::convolution_forward prim = prims[s.kind];
  dnnl::stream* st = &stream;
  steps.push_back([prim, args, st] { prim.execute(*st, args); });
}

void rrdb_net::impl::prepare(int w, int h) {
  if (w == width && h == height) return;
  release();
  try {
    build(w, h);
  } catch (...) {
    release();
    throw;
  }
}

void rrdb_net::impl::build(int w, int h) {
  std::vector<dnnl::convolution_forward::primitive_desc> pds;
  size_t scratch_bytes = 0;
  for (size_t k = 0; k < kinds.size(); ++k) {
    pds.push_back(describe(kinds[k], w, h));
    if (pds.back().weights_desc() != kinds[k].weights_layout) relayout(k, pds.back().weights_desc());
    scratch_bytes = std::max(scratch_bytes, pds.back().scratchpad_desc().get_size());
  }
  width = w;
  height = h;
  scratch = allocate(scratch_bytes / sizeof(float) + 1);
  for (size_t k = 0; k < kinds.size(); ++k) {
    prims.emplace_back(pds[k]);
    scratch_mems.emplace_back(pds[k].scratchpad_desc(), engine, scratch.get());
  }

  const size_t hw = static_cast<size_t>(w) * static_cast<size_t>(h);
  const size_t f = static_cast<size_t>(features);
  const size_t fc = f * hw;                                   // one feature map
  const size_t cc = (f + 4 * static_cast<size_t>(growth)) * hw;  // one dense block's concatenation
  // Arena: the trunk's features at 0, then three concatenation buffers; the upsampling tail
  // reuses the same space once the body is done (see the offsets below).
  size_t body_end = fc + 3 * cc;
  size_t tail_end = scale == 4 ? 32 * fc : scale == 2 ? 9 * fc : 2 * fc;
  arena = allocate(std::max(body_end, tail_end));
  input = allocate(3 * hw);
  output = allocate(3 * hw * static_cast<size_t>(scale * scale));

  float* base = arena.get();
  float* trunk = base;
  float* cat[3] = {base + fc, base + fc + cc, base + fc + 2 * cc};
  const int fi = features;
  const int gi = growth;

  // conv_first: planar RGB into the trunk, then a copy to start the body from.
  memory image({{1, 3, h, w}, f32, tag::nchw}, engine, input.get());
  add_conv(0, image, activation(fi, 1, trunk));
  steps.push_back([=] { copy_floats(cat[0], trunk, fc); });

  // Each RRDB: dense blocks on cat[0] -> cat[1] -> cat[2] -> back into cat[0]'s first
  // channels. A dense block's result lands, by the sum post-op, on a copy of its input; the
  // third block's lands on x + 0.2 * (its input), folding in the outer residual.
  size_t slot = 1;
  for (int b = 0; b < blocks; ++b) {
    for (int d = 0; d < 3; ++d) {
      float* src = cat[d];
      float* dst = cat[(d + 1) % 3];
      if (d < 2) {
        steps.push_back([=] { copy_floats(dst, src, fc); });
      } else {
        steps.push_back([=] { add_scaled(dst, src, k_residual, fc); });
      }
      for (int c = 0; c < 4; ++c) {
        add_conv(slot++, activation(fi + c * gi, 1, src), activation(gi, 1, src + (f + c * growth) * hw));
      }
      add_conv(slot++, activation(fi + 4 * gi, 1, src), activation(fi, 1, dst));
    }
  }
  add_conv(slot++, activation(fi, 1, cat[0]), activation(fi, 1, trunk));

  // Upsampling tail. Offsets in feature maps: scale 4 uses [1,5) and [5,9) at 2x, then
  // [16,32) and [0,16) at 4x; scale 2 uses [1,5) and [5,9); every step's source and
  // destination are disjoint.
  float* feat = trunk;
  if (scale >= 2) {
    float* up = base + fc;
    float* conv_out = base + 5 * fc;
    steps.push_back([=, this] { upsample2x(feat, up, fi, h, w, block); });
    add_conv(slot++, activation(fi, 2, up), activation(fi, 2, conv_out));
    feat = conv_out;
  }
  float* hr_src = feat;
  float* hr_dst = base + fc;
  if (scale == 4) {
    float* up = base + 16 * fc;
    float* conv_out = base;
    steps.push_back([=, this] { upsample2x(feat, up, fi, 2 * h, 2 * w, block); });
    add_conv(slot++, activation(fi, 4, up), activation(fi, 4, conv_out));
    hr_src = conv_out;
    hr_dst = base + 16 * fc;
  }
  add_conv(slot++, activation(fi, scale, hr_src), activation(fi, scale, hr_dst));

  memory planar({{1, 3, static_cast<memory::dim>(h) * scale, static_cast<memory::dim>(w) * scale}, f32, tag::nchw},
                engine, output.get());
  const auto& last_pd = pds[last_kind];
  if (last_pd.dst_desc() == planar.get_desc()) {
    add_conv(slot++, activation(fi, scale, hr_dst), planar);
  } else {
    last_dst = allocate(last_pd.dst_desc().get_size() / sizeof(float) + 1);
    memory blocked(last_pd.dst_desc(), engine, last_dst.get());
    add_conv(slot++, activation(fi, scale, hr_dst), blocked);
    dnnl::reorder to_planar(blocked, planar);
    dnnl::stream* st = &stream;
    steps.push_back([to_planar, blocked, planar, st] {
      to_planar.execute(*st, {{DNNL_ARG_FROM, blocked}, {DNNL_ARG_TO, planar}});
    });
  }
}

rrdb_net::rrdb_net(rrdb_model&& model) : impl_(std::make_unique<impl>(std::move(model))) {}
rrdb_net::~rrdb_net() = default;

int rrdb_net::scale() const { return impl_->scale; }

void rrdb_net::prepare(int width, int height) { impl_->prepare(width, height); }

float* rrdb_net::input() { return impl_->input.get(); }

const float* rrdb_net::run() {
  for (auto& step : impl_->steps) step();
  impl_->stream.wait();
  return impl_->output.get();
}

}  // namespace esrgan
