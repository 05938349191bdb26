// The RRDB forward pass as a list of steps over one arena of activations. Activations use a
// channel-blocked layout (nChw16c where the widths allow) so that, for a single image, the
// first k channels of a buffer are one contiguous prefix: each dense block's concatenation is
// then in place, every convolution reading a prefix and writing its slice right after it.
#include "rrdb_net.h"

#include <algorithm>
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
// The convolutions at output resolution run on bands of this many output rows (plus a halo
// of one row per convolution on each side), so that their feature maps, 16 times the size of
// the trunk's at scale 4, never exist for the whole piece at once.
constexpr int k_band_rows = 64;

enum class post { none, relu, sum };

// Cache-line aligned buffers through the aligned operator new, which every C++ runtime has
// (the C library's aligned_alloc is missing from some).
constexpr std::align_val_t k_buffer_alignment{64};

struct aligned_deleter {
  void operator()(float* p) const { ::operator delete(p, k_buffer_alignment); }
};
using float_buffer = std::unique_ptr<float[], aligned_deleter>;

float_buffer allocate(size_t count) {
  size_t bytes = (std::max<size_t>(count, 16) * sizeof(float) + 63) / 64 * 64;
  return float_buffer(static_cast<float*>(::operator new(bytes, k_buffer_alignment)));
}

// oneDNN 3 builds primitive descriptors directly (no operation descriptor) and its eltwise
// post-op has no scale; the engine builds against both major versions.
void append_leaky_relu(dnnl::post_ops& ops, float slope) {
#if DNNL_VERSION_MAJOR >= 3
  ops.append_eltwise(dnnl::algorithm::eltwise_relu, slope, 0.f);
#else
  ops.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, slope, 0.f);
#endif
}

// A 3x3 convolution, stride 1, padding 1 on every side.
dnnl::convolution_forward::primitive_desc conv_3x3(const dnnl::engine& engine, const memory::desc& src,
                                                   const memory::desc& weights, const memory::desc& bias,
                                                   const memory::desc& dst, const dnnl::primitive_attr& attr) {
#if DNNL_VERSION_MAJOR >= 3
  return dnnl::convolution_forward::primitive_desc(engine, dnnl::prop_kind::forward_inference,
                                                   dnnl::algorithm::convolution_direct, src, weights, bias, dst,
                                                   {1, 1}, {1, 1}, {1, 1}, attr);
#else
  dnnl::convolution_forward::desc d(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src,
                                     weights, bias, dst, {1, 1}, {1, 1}, {1, 1});
  return dnnl::convolution_forward::primitive_desc(d, attr, engine);
#endif
}

// One convolution shape. The network has a dozen, shared by all of its weights.
struct conv_kind {
  int in;
  int out;
  int resolution;   // multiple of the piece size the convolution runs at
  bool band;        // runs on row bands of the output (resolution is then the scale)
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
#pragma omp parallel for
  for (int64_t i = 0; i < count; ++i) dst[i] += a * src[i];
}

// Rows [top, top + rows) of a feature map enlarged `factor` times by nearest neighbour, in
// the blocked layout [C/b][h][w][b].
void fill_band(const float* map, float* band, int channels, int map_h, int map_w, int factor, int top, int rows,
               int b) {
  const int64_t total = static_cast<int64_t>(channels / b) * rows;
  const size_t pixel = static_cast<size_t>(b);
  const size_t out_w = static_cast<size_t>(map_w) * static_cast<size_t>(factor);
#pragma omp parallel for
  for (int64_t r = 0; r < total; ++r) {
    const int64_t cb = r / rows;
    const int64_t y = r % rows;
    const float* in = map + static_cast<size_t>((cb * map_h + (top + y) / factor) * map_w) * pixel;
    float* out = band + static_cast<size_t>(cb * rows + y) * out_w * pixel;
    if (factor == 1) {
      std::memcpy(out, in, out_w * pixel * sizeof(float));
      continue;
    }
    for (size_t x = 0; x < static_cast<size_t>(map_w); ++x) {
      for (size_t f = 0; f < static_cast<size_t>(factor); ++f)
        std::memcpy(out + (x * static_cast<size_t>(factor) + f) * pixel, in + x * pixel, pixel * sizeof(float));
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
  std::vector<dnnl::convolution_forward::primitive_desc> pds;
  std::vector<dnnl::convolution_forward> prims;
  std::vector<memory> scratch_mems;
  float_buffer arena;
  float_buffer scratch;
  float_buffer input;
  float_buffer output;
  float_buffer band_a;
  float_buffer band_b;
  float_buffer band_last;    // conv_last's result for one band, in its own layout
  float_buffer band_planar;  // the same as planar RGB, when the layouts differ
  std::vector<std::function<void()>> steps;

  explicit impl(rrdb_model&& model);
  dnnl::convolution_forward::primitive_desc describe(const conv_kind& k, int w, int h) const;
  int halo() const { return scale == 4 ? 3 : 2; }
  int band_height(int h) const { return std::min(h * scale, k_band_rows + 2 * halo()); }
  void add_tail(float* features_map, int map_resolution, size_t& slot);
  void add_slot(size_t kind, conv_weights& conv, float factor);
  void relayout(size_t kind, const memory::desc& layout);
  void release();
  void prepare(int w, int h);
  void build(int w, int h);
  memory activation(int channels, int resolution, float* p) const;
  memory band(int channels, float* p) const;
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
  auto add_kind = [&](int in, int out, int res, bool band, post op, bool from, bool to) {
    kinds.push_back(conv_kind{in, out, res, band, op, from, to, memory::desc()});
    return kinds.size() - 1;
  };
  first_kind = add_kind(3, f, 1, false, post::none, true, false);
  rdb_kind = add_kind(f, g, 1, false, post::relu, false, false);
  for (int c = 2; c <= 4; ++c) add_kind(f + (c - 1) * g, g, 1, false, post::relu, false, false);
  add_kind(f + 4 * g, f, 1, false, post::sum, false, false);
  body_conv_kind = add_kind(f, f, 1, false, post::sum, false, false);
  up_kind = kinds.size();
  // conv_up1 runs on the whole 2x map; conv_up2, conv_hr and conv_last on output bands.
  for (size_t u = 0; u < model.up.size(); ++u) add_kind(f, f, 2 << u, u > 0, post::relu, false, false);
  hr_kind = add_kind(f, f, scale, true, post::relu, false, false);
  last_kind = add_kind(f, 3, scale, true, post::none, false, true);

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
  memory::dim H = k.band ? band_height(h) : static_cast<memory::dim>(h) * k.resolution;
  memory::dim W = static_cast<memory::dim>(w) * k.resolution;
  memory::desc src({1, k.in, H, W}, f32, k.from_image ? tag::nchw : act_tag);
  memory::desc dst({1, k.out, H, W}, f32, k.to_image ? tag::any : act_tag);
  memory::desc weights({k.out, k.in, 3, 3}, f32, tag::any);
  memory::desc bias({k.out}, f32, tag::a);
  dnnl::post_ops ops;
  if (k.op == post::relu) append_leaky_relu(ops, k_slope);
  if (k.op == post::sum) ops.append_sum(1.f);
  dnnl::primitive_attr attr;
  attr.set_post_ops(ops);
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  return conv_3x3(engine, src, weights, bias, dst, attr);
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
  pds.clear();
  scratch_mems.clear();
  arena.reset();
  scratch.reset();
  input.reset();
  output.reset();
  band_a.reset();
  band_b.reset();
  band_last.reset();
  band_planar.reset();
  width = height = 0;
}

memory rrdb_net::impl::band(int channels, float* p) const {
  return memory({{1, channels, band_height(height), static_cast<memory::dim>(width) * scale}, f32, act_tag}, engine, p);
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
  // Arena: the trunk's features at 0, then three concatenation buffers; the 2x stage reuses
  // that space once the body is done.
  size_t body_end = fc + 3 * cc;
  size_t tail_end = scale >= 2 ? 9 * fc : fc;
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

  // conv_up1 on the whole 2x map, in space the body no longer needs: [1,5) and [5,9) in
  // feature maps. The rest runs on output bands.
  if (scale >= 2) {
    float* up = base + fc;
    float* conv_out = base + 5 * fc;
    const int bl = block;
    steps.push_back([=] { fill_band(trunk, up, fi, h, w, 2, 0, 2 * h, bl); });
    add_conv(slot++, activation(fi, 2, up), activation(fi, 2, conv_out));
    add_tail(conv_out, 2, slot);
  } else {
    add_tail(trunk, 1, slot);
  }
}

// The convolutions at output resolution, band by band. Every band has the same height, so one
// set of primitives serves them all: inner bands carry a halo of one row per convolution on
// each side, which the zero padding spoils and which is then dropped; bands at the top and
// bottom lean on the true border instead, the last one moved up to end there.
void rrdb_net::impl::add_tail(float* map, int map_resolution, size_t& slot) {
  const int h = height;
  const int w = width;
  const int fi = features;
  const int out_h = h * scale;
  const size_t out_w = static_cast<size_t>(w) * static_cast<size_t>(scale);
  const int rows = band_height(h);
  const size_t band_floats = static_cast<size_t>(features) * static_cast<size_t>(rows) * out_w;
  const int factor = scale / map_resolution;  // nearest upsampling folded into the band fill
  band_a = allocate(band_floats);
  band_b = allocate(band_floats);
  float* a = band_a.get();
  float* b = band_b.get();

  const size_t first_band_slot = slot;
  const memory::desc last_desc = pds[last_kind].dst_desc();
  memory::desc planar_desc({1, 3, rows, static_cast<memory::dim>(out_w)}, f32, tag::nchw);
  band_last = allocate(last_desc.get_size() / sizeof(float) + 1);
  memory last_mem(last_desc, engine, band_last.get());
  memory planar_mem;
  if (last_desc == planar_desc) {
    planar_mem = last_mem;
  } else {
    band_planar = allocate(3 * static_cast<size_t>(rows) * out_w);
    planar_mem = memory(planar_desc, engine, band_planar.get());
  }
  const float* planar = static_cast<const float*>(planar_mem.get_data_handle());
  dnnl::reorder to_planar;
  if (planar_mem.get_data_handle() != last_mem.get_data_handle()) to_planar = dnnl::reorder(last_mem, planar_mem);

  const int halo_rows = halo();
  for (int valid_begin = 0; valid_begin < out_h;) {
    int top = std::clamp(valid_begin - halo_rows, 0, out_h - rows);
    int valid_end = top + rows == out_h ? out_h : top + rows - halo_rows;
    const int map_h = h * map_resolution;
    const int map_w = w * map_resolution;
    const int bl = block;
    steps.push_back([=] { fill_band(map, a, fi, map_h, map_w, factor, top, rows, bl); });
    slot = first_band_slot;
    float* src = a;
    float* dst = b;
    for (size_t k = slot; k + 1 < slots.size(); ++k) {
      add_conv(slot++, band(fi, src), band(fi, dst));
      std::swap(src, dst);
    }
    add_conv(slot++, band(fi, src), last_mem);
    if (to_planar) {
      dnnl::stream* st = &stream;
      steps.push_back([to_planar, last_mem, planar_mem, st] {
        to_planar.execute(*st, {{DNNL_ARG_FROM, last_mem}, {DNNL_ARG_TO, planar_mem}});
      });
    }
    float* out = output.get();
    const size_t plane = static_cast<size_t>(out_h) * out_w;
    steps.push_back([=] {
      for (size_t c = 0; c < 3; ++c) {
        std::memcpy(out + c * plane + static_cast<size_t>(valid_begin) * out_w,
                    planar + (c * static_cast<size_t>(rows) + static_cast<size_t>(valid_begin - top)) * out_w,
                    static_cast<size_t>(valid_end - valid_begin) * out_w * sizeof(float));
      }
    });
    valid_begin = valid_end;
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
