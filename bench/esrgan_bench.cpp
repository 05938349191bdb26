// Seconds per frame of the ESRGAN engine with RealESRGAN_x4plus at 4 threads, on 64x64,
// 128x128 and 256x256 frames (one piece each, as with the library's tiles of 512), with f32
// convolutions and, where the processor multiplies bf16 itself, with bf16 ones.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rrdb_net.h"
#include "stable-diffusion.h"

namespace {

constexpr int k_threads = 4;
constexpr int k_tile = 512;

upscaler_ctx_t* load(esrgan::precision precision) {
  esrgan::set_precision(precision);
  upscaler_ctx_t* ctx =
      new_upscaler_ctx(ESRGAN_MODELS_DIR "/RealESRGAN_x4plus.pth", false, k_threads, k_tile, "cpu", "cpu");
  esrgan::set_precision(esrgan::precision::automatic);
  return ctx;
}

upscaler_ctx_t* model(bool bf16) {
  static upscaler_ctx_t* f32_ctx = nullptr;
  static upscaler_ctx_t* bf16_ctx = nullptr;
  upscaler_ctx_t*& ctx = bf16 ? bf16_ctx : f32_ctx;
  if (ctx == nullptr) ctx = load(bf16 ? esrgan::precision::bf16 : esrgan::precision::f32);
  return ctx;
}

std::vector<uint8_t> frame(uint32_t size) {
  std::vector<uint8_t> rgb(size_t{size} * size * 3);
  uint32_t s = 12345;
  for (size_t i = 0; i < rgb.size(); ++i) {
    s = s * 1664525u + 1013904223u;
    rgb[i] = static_cast<uint8_t>((i / 3 % size) * 200 / size + (s >> 28));
  }
  return rgb;
}

bool upscale_once(upscaler_ctx_t* ctx, std::vector<uint8_t>& rgb, uint32_t size) {
  sd_image_t in{size, size, 3, rgb.data()};
  sd_image_t* out = nullptr;
  int count = 0;
  if (!upscale(ctx, in, 4, &out, &count)) return false;
  std::free(out[0].data);
  std::free(out);
  return true;
}

// Arguments: the frame's side, then 1 for bf16 convolutions or 0 for f32.
void frame_seconds(benchmark::State& state) {
  const bool bf16 = state.range(1) != 0;
  if (bf16 && !esrgan::bf16_dot_products()) {
    state.SkipWithError("this processor has no bf16 dot products");
    return;
  }
  upscaler_ctx_t* ctx = model(bf16);
  if (ctx == nullptr) {
    state.SkipWithError("RealESRGAN_x4plus.pth did not load");
    return;
  }
  const auto size = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> rgb = frame(size);
  // The first frame of a size builds its primitives and buffers; a video pays that once.
  if (!upscale_once(ctx, rgb, size)) {
    state.SkipWithError("upscale failed");
    return;
  }
  for (auto _ : state) {
    if (!upscale_once(ctx, rgb, size)) state.SkipWithError("upscale failed");
  }
}

}  // namespace

// Each size runs both arithmetics one after the other, so that a change of load on the machine
// touches both alike.
BENCHMARK(frame_seconds)->ArgNames({"size", "bf16"})->Args({64, 0})->Args({64, 1})->Iterations(10)
    ->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(frame_seconds)->ArgNames({"size", "bf16"})->Args({128, 0})->Args({128, 1})->Iterations(5)
    ->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(frame_seconds)->ArgNames({"size", "bf16"})->Args({256, 0})->Args({256, 1})->Iterations(2)
    ->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
