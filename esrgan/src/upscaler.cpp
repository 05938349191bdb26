// The upscaler's C interface: model loading, the thread count for each call, and the tiling
// that keeps memory bounded by the tile while hiding the seams between tiles.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rrdb_model.h"
#include "rrdb_net.h"
#include "stable-diffusion.h"

// Used by one thread at a time: callers serialise the calls on one context (the library's
// bridge holds its lock around them), so nothing here needs a lock of its own.
struct upscaler_ctx_t {
  std::unique_ptr<esrgan::rrdb_net> net;
  int threads = 0;
  int tile_size = 0;
};

namespace {

constexpr char k_cpu[] = "cpu";
// Tiles overlap by this many input pixels (half a tile when tiles are small). The network's
// output still shifts by a level or two where it lacks 30 to 40 pixels of context, so the
// overlap is generous.
constexpr int k_overlap = 64;
constexpr float k_min_weight = 1e-6f;
// Larger images are refused rather than risking overflow in the sizes below.
constexpr uint64_t k_max_side = 1 << 16;
constexpr uint64_t k_max_file_bytes = uint64_t{4} << 30;

// Sets the OpenMP team size of the calling thread for one call and restores it afterwards.
// The team's threads are released at the end too: idle OpenMP threads spin for milliseconds
// before they sleep, which after every frame would take cores from the decoder and encoder
// (and from the other processes of a busy machine). Starting them again costs microseconds.
class team_size {
 public:
  explicit team_size(int threads) : saved_(omp_get_max_threads()) {
    if (threads > 0) omp_set_num_threads(threads);
  }
  ~team_size() {
    omp_set_num_threads(saved_);
    omp_pause_resource_all(omp_pause_soft);
  }
  team_size(const team_size&) = delete;
  team_size& operator=(const team_size&) = delete;

 private:
  int saved_;
};

bool read_whole_file(const char* path, std::vector<uint8_t>& out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size > k_max_file_bytes) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.resize(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
  return static_cast<uint64_t>(in.gcount()) == size;
}

// Where the tiles of one axis start, all of one size, spread evenly so that neighbours
// overlap by at least `overlap` input pixels.
struct axis_tiling {
  int size = 0;
  int overlap = 0;
  std::vector<int> starts;
};

axis_tiling tile_axis(int length, int tile_size) {
  axis_tiling t;
  if (tile_size <= 0 || length <= tile_size) {
    t.size = length;
    t.starts = {0};
    return t;
  }
  t.size = tile_size;
  t.overlap = std::min(k_overlap, tile_size / 2);
  int step = tile_size - t.overlap;
  int count = std::max(2, (length - t.overlap + step - 1) / step);
  for (int i = 0; i < count; ++i)
    t.starts.push_back(static_cast<int>(int64_t{i} * (length - tile_size) / (count - 1)));
  return t;
}

// Feathering weights of tile `i` over its output pixels. On each side with a neighbour, the
// outer quarter of the overlap is left to the neighbour (the network sees the least context
// there), and the weight ramps linearly across the middle half, mirroring the neighbour's.
std::vector<float> tile_weights(const axis_tiling& t, size_t i, int scale) {
  std::vector<float> w(static_cast<size_t>(t.size * scale), 1.f);
  if (t.starts.size() < 2) return w;
  const float overlap = static_cast<float>(t.overlap * scale);
  const float margin = overlap / 4;
  const float ramp = overlap / 2;
  for (size_t u = 0; u < w.size(); ++u) {
    // Never quite zero, so every output pixel keeps a positive total weight.
    float from_start = std::max(k_min_weight, (static_cast<float>(u) + 0.5f - margin) / ramp);
    float from_end = std::max(k_min_weight, (static_cast<float>(w.size() - u) - 0.5f - margin) / ramp);
    if (i > 0) w[u] = std::min(w[u], from_start);
    if (i + 1 < t.starts.size()) w[u] = std::min(w[u], from_end);
  }
  return w;
}

// 1 / (sum of the weights of every tile covering each output pixel of the axis).
std::vector<float> weight_norms(const axis_tiling& t, const std::vector<std::vector<float>>& weights, int scale,
                                size_t out_length) {
  std::vector<float> sum(out_length, 0.f);
  for (size_t i = 0; i < t.starts.size(); ++i) {
    size_t origin = static_cast<size_t>(t.starts[i]) * static_cast<size_t>(scale);
    for (size_t u = 0; u < weights[i].size(); ++u) sum[origin + u] += weights[i][u];
  }
  for (float& s : sum) s = 1.f / s;
  return sum;
}

uint8_t to_byte(float v) {
  v = std::clamp(v, 0.f, 1.f);
  return static_cast<uint8_t>(std::floor(v * 255.f + 0.5f));
}

bool upscale_image(upscaler_ctx_t& ctx, const sd_image_t& image, uint8_t* out) {
  const int scale = ctx.net->scale();
  const int width = static_cast<int>(image.width);
  const int height = static_cast<int>(image.height);
  const size_t out_w = static_cast<size_t>(width) * static_cast<size_t>(scale);
  const size_t out_h = static_cast<size_t>(height) * static_cast<size_t>(scale);
  axis_tiling xs = tile_axis(width, ctx.tile_size);
  axis_tiling ys = tile_axis(height, ctx.tile_size);
  std::vector<std::vector<float>> wx, wy;
  for (size_t i = 0; i < xs.starts.size(); ++i) wx.push_back(tile_weights(xs, i, scale));
  for (size_t j = 0; j < ys.starts.size(); ++j) wy.push_back(tile_weights(ys, j, scale));
  std::vector<float> norm_x = weight_norms(xs, wx, scale, out_w);
  std::vector<float> norm_y = weight_norms(ys, wy, scale, out_h);

  ctx.net->prepare(xs.size, ys.size);
  const size_t tile_w = static_cast<size_t>(xs.size);
  const size_t tile_h = static_cast<size_t>(ys.size);
  const size_t tile_out_w = tile_w * static_cast<size_t>(scale);
  const size_t tile_out_h = tile_h * static_cast<size_t>(scale);
  const size_t tile_out_plane = tile_out_w * tile_out_h;

  // Weighted sums for the output rows of one row of tiles; rows are finished and shifted out
  // as soon as no later tile reaches them.
  const size_t row_floats = out_w * 3;
  std::vector<float> band(tile_out_h * row_floats, 0.f);
  size_t band_top = 0;

  for (size_t j = 0; j < ys.starts.size(); ++j) {
    const size_t y0 = static_cast<size_t>(ys.starts[j]);
    const size_t out_y0 = y0 * static_cast<size_t>(scale);
    for (size_t i = 0; i < xs.starts.size(); ++i) {
      const size_t x0 = static_cast<size_t>(xs.starts[i]);
      float* in = ctx.net->input();
      for (size_t y = 0; y < tile_h; ++y) {
        const uint8_t* row = image.data + ((y0 + y) * static_cast<size_t>(width) + x0) * 3;
        for (size_t x = 0; x < tile_w; ++x) {
          for (size_t c = 0; c < 3; ++c) in[(c * tile_h + y) * tile_w + x] = static_cast<float>(row[x * 3 + c]) / 255.f;
        }
      }
      const float* result = ctx.net->run();
      const size_t out_x0 = x0 * static_cast<size_t>(scale);
      const int64_t rows = static_cast<int64_t>(tile_out_h);
#pragma omp parallel for
      for (int64_t yy = 0; yy < rows; ++yy) {
        size_t y = static_cast<size_t>(yy);
        float* acc = band.data() + (out_y0 - band_top + y) * row_floats + out_x0 * 3;
        const float row_weight = wy[j][y];
        for (size_t x = 0; x < tile_out_w; ++x) {
          const float weight = row_weight * wx[i][x];
          for (size_t c = 0; c < 3; ++c)
            acc[x * 3 + c] += weight * std::clamp(result[c * tile_out_plane + y * tile_out_w + x], 0.f, 1.f);
        }
      }
    }
    const size_t done = j + 1 < ys.starts.size() ? static_cast<size_t>(ys.starts[j + 1]) * static_cast<size_t>(scale)
                                                  : out_h;
    for (size_t y = band_top; y < done; ++y) {
      const float* acc = band.data() + (y - band_top) * row_floats;
      uint8_t* dst = out + y * row_floats;
      for (size_t x = 0; x < out_w; ++x) {
        const float n = norm_y[y] * norm_x[x];
        for (size_t c = 0; c < 3; ++c) dst[x * 3 + c] = to_byte(acc[x * 3 + c] * n);
      }
    }
    const size_t shift = (done - band_top) * row_floats;
    std::memmove(band.data(), band.data() + shift, (band.size() - shift) * sizeof(float));
    std::fill(band.end() - static_cast<std::ptrdiff_t>(shift), band.end(), 0.f);
    band_top = done;
  }
  return true;
}

}  // namespace

upscaler_ctx_t* new_upscaler_ctx(const char* esrgan_path, bool /*direct*/, int n_threads, int tile_size,
                                 const char* backend, const char* /*params_backend*/) {
  try {
    if (esrgan_path == nullptr) return nullptr;
    if (backend != nullptr && backend[0] != '\0' && std::strcmp(backend, k_cpu) != 0) return nullptr;
    esrgan::rrdb_model model;
    {
      std::vector<uint8_t> file;
      std::string error;
      if (!read_whole_file(esrgan_path, file) || !esrgan::load_rrdb_model(file, model, error)) return nullptr;
    }
    team_size team(n_threads);
    auto ctx = std::make_unique<upscaler_ctx_t>();
    ctx->net = std::make_unique<esrgan::rrdb_net>(std::move(model));
    ctx->threads = n_threads;
    ctx->tile_size = tile_size;
    return ctx.release();
  } catch (...) {
    return nullptr;
  }
}

void free_upscaler_ctx(upscaler_ctx_t* ctx) { delete ctx; }

int get_upscale_factor(upscaler_ctx_t* ctx) { return ctx == nullptr ? 0 : ctx->net->scale(); }

bool upscale(upscaler_ctx_t* ctx, sd_image_t input_image, uint32_t /*upscale_factor*/, sd_image_t** images,
             int* count) {
  if (ctx == nullptr || images == nullptr || count == nullptr || input_image.data == nullptr ||
      input_image.channel != 3 || input_image.width == 0 || input_image.height == 0 ||
      input_image.width > k_max_side || input_image.height > k_max_side)
    return false;
  uint8_t* pixels = nullptr;
  sd_image_t* result = nullptr;
  try {
    team_size team(ctx->threads);
    const uint32_t scale = static_cast<uint32_t>(ctx->net->scale());
    const size_t bytes = size_t{input_image.width} * scale * input_image.height * scale * 3;
    pixels = static_cast<uint8_t*>(std::malloc(bytes));
    result = static_cast<sd_image_t*>(std::malloc(sizeof(sd_image_t)));
    if (pixels != nullptr && result != nullptr && upscale_image(*ctx, input_image, pixels)) {
      *result = sd_image_t{input_image.width * scale, input_image.height * scale, 3, pixels};
      *images = result;
      *count = 1;
      return true;
    }
  } catch (...) {
  }
  std::free(pixels);
  std::free(result);
  return false;
}
