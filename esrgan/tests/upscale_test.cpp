// The upscaler against PyTorch's outputs, a double-precision reference, itself when tiled, and
// its interface contract; the bf16 arithmetic against f32.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "model_files.h"
#include "rrdb_net.h"
#include "stable-diffusion.h"
#include "test_support.h"

namespace {

using namespace esrgan_test;

// Lets ctx_ptr free the context on every path out of a test, including the early return of a
// failed ASSERT.
struct ctx_deleter {
  void operator()(upscaler_ctx_t* c) const { free_upscaler_ctx(c); }
};
using ctx_ptr = std::unique_ptr<upscaler_ctx_t, ctx_deleter>;

// The skip message for tests that need bf16 dot products.
constexpr const char* k_no_bf16 = "no bf16 dot products here (the processor, or the instruction set oneDNN is held to)";

// The bounds of these tests are for f32 arithmetic unless a test asks for another.
ctx_ptr load(const std::string& path, int threads = 4, int tile = 512, const char* backend = "cpu",
             esrgan::precision precision = esrgan::precision::f32) {
  // The precision is set only around the constructor, so each context is built with the one asked
  // for and later loads fall back to automatic.
  esrgan::set_precision(precision);
  ctx_ptr ctx(new_upscaler_ctx(path.c_str(), false, threads, tile, backend, backend));
  esrgan::set_precision(esrgan::precision::automatic);
  return ctx;
}

struct picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
};

// Runs one upscale; an empty picture means the call failed.
picture run(upscaler_ctx_t* ctx, const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height) {
  // The input is never written through; const_cast only fits the C struct's mutable pointer.
  sd_image_t in{width, height, 3, const_cast<uint8_t*>(rgb.data())};
  sd_image_t* out = nullptr;
  int count = 0;
  picture p;
  // Asks for the context's own factor, so the output size is width and height times that factor.
  if (!upscale(ctx, in, static_cast<uint32_t>(get_upscale_factor(ctx)), &out, &count)) return p;
  EXPECT_EQ(count, 1);
  EXPECT_EQ(out[0].channel, 3u);
  p.width = out[0].width;
  p.height = out[0].height;
  p.rgb.assign(out[0].data, out[0].data + size_t{p.width} * p.height * 3);
  // Both the pixel buffer and the image array are released with std::free, after their contents
  // have been copied into the picture.
  std::free(out[0].data);
  std::free(out);
  return p;
}

// Returns the largest absolute difference between matching bytes. It compares only the common
// length, and a size mismatch is reported by the EXPECT.
int max_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  int worst = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// A peak signal-to-noise ratio over 8-bit bytes. An MSE of 1 gives about 48.1 dB, and the 45 dB
// bound used below allows an MSE of about 2.06.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  double sum = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += double(a[i] - b[i]) * double(a[i] - b[i]);
  const double mse = sum / static_cast<double>(std::max<size_t>(a.size(), 1));
  // Identical buffers would give an infinite ratio, so they report 99.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Averages the absolute byte differences over `a`'s length, with no size check of its own.
double mean_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += std::abs(a[i] - b[i]);
  return a.empty() ? 0 : sum / static_cast<double>(a.size());
}

// A deterministic test image: the same seed and size always give the same bytes.
std::vector<uint8_t> noise_image(uint32_t width, uint32_t height, uint32_t seed) {
  std::vector<uint8_t> rgb(size_t{width} * height * 3);
  uint32_t s = seed;
  for (size_t i = 0; i < rgb.size(); ++i) {
    // A linear congruential step per byte, so all three channels of a pixel get independent noise.
    s = s * 1664525u + 1013904223u;
    // A smooth gradient with noise, like a frame rather than static.
    size_t pixel = i / 3;
    // A horizontal ramp of up to 159 plus a vertical one of up to 59. The top five bits of the
    // state add noise from 0 to 31.
    uint32_t base = static_cast<uint32_t>((pixel % width) * 160 / width + (pixel / width) * 60 / height);
    rgb[i] = static_cast<uint8_t>(std::min<uint32_t>(255, base + (s >> 27)));
  }
  return rgb;
}

// Expected bytes of a synthetic model, from the double-precision forward pass.
std::vector<uint8_t> reference_bytes(const tensor_list& t, const std::vector<uint8_t>& rgb, int width, int height) {
  // reference_forward sets `scale`, and it is then used to size the output.
  int scale = 0;
  std::vector<double> planes = reference_forward(t, rgb, width, height, scale);
  size_t plane = size_t(width * scale) * size_t(height * scale);
  std::vector<uint8_t> out(plane * 3);
  for (size_t i = 0; i < plane; ++i) {
    // Interleaves the planar reference back into HWC bytes, so it can be compared directly with
    // the upscaler's output.
    for (size_t c = 0; c < 3; ++c) out[i * 3 + c] = to_byte(planes[c * plane + i]);
  }
  return out;
}

// Each model file has to reproduce PyTorch's saved 64x64 output within one level.
TEST(TinyModel, MatchesPytorchInEveryFormat) {
  const std::string dir = models_dir();
  const auto input = read_bytes(dir + "/tiny_input_rgb_u8_hwc_16x16.bin");
  const auto expected = read_bytes(dir + "/tiny_output_rgb_u8_hwc_64x64.bin");
  ASSERT_EQ(input.size(), 16u * 16 * 3);
  ASSERT_EQ(expected.size(), 64u * 64 * 3);
  // The same tiny network as a plain .pth, with `_metadata`, with half-precision storage and as
  // safetensors.
  for (const char* name : {"tiny-rrdb-x4.pth", "tiny-rrdb-x4-metadata.pth", "tiny-rrdb-x4-fp16.pth",
                           "tiny-rrdb-x4.safetensors"}) {
    SCOPED_TRACE(name);
    ctx_ptr ctx = load(dir + "/" + name);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(get_upscale_factor(ctx.get()), 4);
    picture out = run(ctx.get(), input, 16, 16);
    ASSERT_EQ(out.width, 64u);
    ASSERT_EQ(out.height, 64u);
    EXPECT_LE(max_diff(out.rgb, expected), 1);
  }
}

// Checks the real network against its saved output, both whole and in tiles.
TEST(RealModel, MatchesGoldenOutput) {
  const std::string dir = models_dir();
  if (!std::filesystem::exists(dir + "/RealESRGAN_x4plus.pth"))
    GTEST_SKIP() << "RealESRGAN_x4plus.pth is not in " << dir << " (only the shared models folder has it)";
  ctx_ptr ctx = load(dir + "/RealESRGAN_x4plus.pth");
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(get_upscale_factor(ctx.get()), 4);
  const auto input = read_bytes(dir + "/realesrgan_x4plus_input_rgb_u8_hwc_64x64.bin");
  const auto expected = read_bytes(dir + "/realesrgan_x4plus_output_rgb_u8_hwc_256x256.bin");
  picture whole = run(ctx.get(), input, 64, 64);
  ASSERT_EQ(whole.width, 256u);
  ASSERT_EQ(whole.height, 256u);
  // Up to two levels are allowed between this engine's whole-frame f32 output and the saved
  // PyTorch output.
  EXPECT_LE(max_diff(whole.rgb, expected), 2);

  // The same frame in tiles of 48 (2 x 2 of them, overlapping by 24). This network's output
  // still moves by a few levels with context 30 to 40 pixels away, which tiles of a 64-pixel
  // frame cannot give, so the bound is loose; a seam or a misplaced tile would break it.
  ctx_ptr tiled_ctx = load(dir + "/RealESRGAN_x4plus.pth", 4, 48);
  ASSERT_NE(tiled_ctx, nullptr);
  picture tiled = run(tiled_ctx.get(), input, 64, 64);
  ASSERT_EQ(tiled.rgb.size(), whole.rgb.size());
  EXPECT_LE(max_diff(tiled.rgb, whole.rgb), 40);
  EXPECT_LE(mean_diff(tiled.rgb, whole.rgb), 1.0);
}

// bf16 against f32 on the real network, on the golden frame and on a frame of a clip with
// fine detail and grain. Only where oneDNN computes bf16 in hardware: emulated, it is slow.
TEST(RealModel, Bf16StaysCloseToF32) {
  const std::string dir = models_dir();
  if (!std::filesystem::exists(dir + "/RealESRGAN_x4plus.pth"))
    GTEST_SKIP() << "RealESRGAN_x4plus.pth is not in " << dir << " (only the shared models folder has it)";
  // The engine can only run bf16 where bf16 dot products are available, so the test is skipped
  // elsewhere.
  if (!esrgan::bf16_dot_products()) GTEST_SKIP() << k_no_bf16;
  ctx_ptr f32 = load(dir + "/RealESRGAN_x4plus.pth");
  ctx_ptr bf16 = load(dir + "/RealESRGAN_x4plus.pth", 4, 512, "cpu", esrgan::precision::bf16);
  ASSERT_NE(f32, nullptr);
  ASSERT_NE(bf16, nullptr);

  std::string clip;
  // ffmpeg renders a Mandelbrot frame, takes frame 40, adds temporal noise, scales it to 96x72 and
  // writes raw RGB24 to stdout. The exit status must be 0.
  ASSERT_EQ(test_support::run_capture({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                                       "mandelbrot=size=384x288:start_scale=1.5", "-vf",
                                       "trim=start_frame=40,noise=alls=10:allf=t,scale=96:72", "-frames:v", "1",
                                       "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                                      &clip),
            0);
  ASSERT_EQ(clip.size(), 96u * 72 * 3);
  struct frame {
    const char* what;
    std::vector<uint8_t> rgb;
    uint32_t width, height;
  };
  for (const frame& f : {frame{"golden", read_bytes(dir + "/realesrgan_x4plus_input_rgb_u8_hwc_64x64.bin"), 64, 64},
                         frame{"clip", std::vector<uint8_t>(clip.begin(), clip.end()), 96, 72}}) {
    SCOPED_TRACE(f.what);
    ASSERT_EQ(f.rgb.size(), size_t{f.width} * f.height * 3);
    picture exact = run(f32.get(), f.rgb, f.width, f.height);
    picture low = run(bf16.get(), f.rgb, f.width, f.height);
    ASSERT_EQ(low.rgb.size(), exact.rgb.size());
    // At scale 4 the output has 16 pixels per input pixel, each with 3 bytes, hence 48 bytes per
    // input pixel.
    ASSERT_EQ(exact.rgb.size(), size_t{f.width} * f.height * 48);
    EXPECT_GE(psnr(low.rgb, exact.rgb), 45.0);
  }
}

// Checks that tiled runs of the tiny network match its whole-frame run.
TEST(TinyModel, TiledAgreesWithWhole) {
  const std::string dir = models_dir();
  const auto input = noise_image(40, 28, 7);
  ctx_ptr whole_ctx = load(dir + "/tiny-rrdb-x4.pth");
  ASSERT_NE(whole_ctx, nullptr);
  // 40x28 at scale 4 gives 160x112.
  picture whole = run(whole_ctx.get(), input, 40, 28);
  ASSERT_EQ(whole.width, 160u);
  ASSERT_EQ(whole.height, 112u);
  // The tiny network sees about 18 input pixels around each output, so tiles of 24 (overlap
  // 12, 3 x 2 of them) agree within a level; tiles of 16 (overlap 8, 4 x 3) lose some context.
  struct bound {
    int tile;
    int max;
    double mean;
  };
  // Smaller tiles get looser bounds, because less context reaches each output pixel.
  for (bound b : {bound{24, 2, 0.1}, bound{16, 8, 0.5}}) {
    SCOPED_TRACE(b.tile);
    ctx_ptr ctx = load(dir + "/tiny-rrdb-x4.pth", 4, b.tile);
    picture tiled = run(ctx.get(), input, 40, 28);
    ASSERT_EQ(tiled.width, 160u);
    ASSERT_EQ(tiled.height, 112u);
    EXPECT_LE(max_diff(tiled.rgb, whole.rgb), b.max);
    EXPECT_LE(mean_diff(tiled.rgb, whole.rgb), b.mean);
  }
}

// Synthetic networks of other shapes against the double-precision forward pass: widths that
// take the 16- and 8-channel blocked layouts and the plain one, every scale, several blocks,
// pieces that are neither square nor aligned, and outputs tall enough to be computed in
// several row bands (more than 70 rows) at every scale.
struct synthetic_shape {
  int features, growth, blocks, scale, width, height;
};
// The fields are features, growth, blocks, scale, width and height. For example {4, 2, 1, 1, 3,
// 150} gives 150 output rows at scale 1, and {8, 8, 1, 2, 4, 41} gives 82 rows at scale 2.
constexpr synthetic_shape k_synthetic_shapes[] = {{16, 16, 2, 4, 7, 5}, {32, 16, 1, 2, 9, 6}, {8, 8, 1, 2, 6, 9},
                                                  {4, 2, 1, 1, 5, 4},   {12, 4, 1, 4, 3, 4},  {16, 16, 1, 4, 3, 37},
                                                  {8, 8, 1, 2, 4, 41},  {4, 2, 1, 1, 3, 150}};

// Builds, saves, loads and runs each shape, then compares the result with reference_bytes within
// `max` levels and a mean of `mean`.
void expect_shapes_match_reference(esrgan::precision precision, int max, double mean) {
  temp_dir dir;
  for (synthetic_shape s : k_synthetic_shapes) {
    SCOPED_TRACE(testing::Message() << s.features << "/" << s.growth << "x" << s.blocks << " scale " << s.scale);
    // Every shape uses seed 11. The file is rewritten each iteration, after the previous context
    // has been freed at the end of its loop body.
    tensor_list t = make_rrdb(s.features, s.growth, s.blocks, s.scale, 11);
    ASSERT_TRUE(write_pth(dir.file("m.pth"), t));
    auto input = noise_image(static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height), 3);
    ctx_ptr ctx = load(dir.file("m.pth"), 4, 512, "cpu", precision);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(get_upscale_factor(ctx.get()), s.scale);
    picture out = run(ctx.get(), input, static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height));
    ASSERT_EQ(out.width, static_cast<uint32_t>(s.width * s.scale));
    ASSERT_EQ(out.height, static_cast<uint32_t>(s.height * s.scale));
    const auto expected = reference_bytes(t, input, s.width, s.height);
    EXPECT_LE(max_diff(out.rgb, expected), max);
    EXPECT_LE(mean_diff(out.rgb, expected), mean);
  }
}

// In f32, every shape must land within one level of the reference.
TEST(SyntheticModels, MatchReferenceForward) { expect_shapes_match_reference(esrgan::precision::f32, 1, 0.5); }

// In bf16 (channels-last buffers, concatenations by copy, f32 residuals) the same shapes land
// within a few levels, narrow layers (channels not a multiple of 16) as well as wide ones.
// Only where oneDNN computes bf16 in hardware, where the engine would choose it.
TEST(SyntheticModels, Bf16MatchesReferenceForward) {
  if (!esrgan::bf16_dot_products()) GTEST_SKIP() << k_no_bf16;
  expect_shapes_match_reference(esrgan::precision::bf16, 3, 0.1);
}

// The same weights, stored four ways, must give the same picture.
TEST(SyntheticModels, StorageTypesAndFormatsLoadTheSameWeights) {
  temp_dir dir;
  tensor_list t = make_rrdb(16, 16, 1, 2, 5);
  // Rounding first makes bf16 storage lossless, so the f32 and bf16 files hold identical weights
  // and one expected image serves all four.
  round_to_bfloat16(t);
  pickle_options bf16;
  bf16.storage = "BFloat16Storage";
  pickle_options wrapped;
  // The wrapped file nests the state dict under params_ema and attaches `_metadata`.
  wrapped.params_ema = true;
  wrapped.metadata = true;
  ASSERT_TRUE(write_pth(dir.file("bf16.pth"), t, bf16));
  ASSERT_TRUE(write_pth(dir.file("wrapped.pth"), t, wrapped));
  ASSERT_TRUE(write_bytes(dir.file("bf16.safetensors"), safetensors_bytes(t, "BF16")));
  ASSERT_TRUE(write_bytes(dir.file("f32.safetensors"), safetensors_bytes(t, "F32")));
  auto input = noise_image(8, 8, 9);
  auto expected = reference_bytes(t, input, 8, 8);
  for (const char* name : {"bf16.pth", "wrapped.pth", "bf16.safetensors", "f32.safetensors"}) {
    SCOPED_TRACE(name);
    ctx_ptr ctx = load(dir.file(name));
    ASSERT_NE(ctx, nullptr);
    EXPECT_LE(max_diff(run(ctx.get(), input, 8, 8).rgb, expected), 1);
  }
}

// Checks that one context can be reused for inputs of different sizes.
TEST(Upscaler, OneContextServesSeveralSizes) {
  temp_dir dir;
  tensor_list t = make_rrdb(16, 16, 1, 4, 21);
  ASSERT_TRUE(write_pth(dir.file("m.pth"), t));
  ctx_ptr ctx = load(dir.file("m.pth"));
  ASSERT_NE(ctx, nullptr);
  struct size2 {
    uint32_t w, h;
  };
  // Running 8x6 again after 5x11 checks that switching sizes leaves no stale state; 1x1 is the
  // smallest input.
  for (size2 s : {size2{8, 6}, size2{5, 11}, size2{8, 6}, size2{1, 1}}) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
    auto input = noise_image(s.w, s.h, s.w * 31 + s.h);
    picture out = run(ctx.get(), input, s.w, s.h);
    ASSERT_EQ(out.width, s.w * 4);
    ASSERT_EQ(out.height, s.h * 4);
    EXPECT_LE(max_diff(out.rgb, reference_bytes(t, input, int(s.w), int(s.h))), 1);
  }
}

// Each malformed input, and each null context or output pointer, must make upscale return false.
// The null-tolerant calls must not crash.
TEST(Upscaler, RefusesBadArguments) {
  ctx_ptr ctx = load(models_dir() + "/tiny-rrdb-x4.pth");
  ASSERT_NE(ctx, nullptr);
  // The buffer is large enough for four channels, so only the argument checks can reject these
  // images.
  std::vector<uint8_t> rgb(16 * 16 * 4, 128);
  sd_image_t* out = nullptr;
  int count = 0;
  struct bad_case {
    const char* what;
    sd_image_t image;
  };
  for (const bad_case& c : {bad_case{"null data", {16, 16, 3, nullptr}}, bad_case{"four channels", {16, 16, 4, rgb.data()}},
                            bad_case{"one channel", {16, 16, 1, rgb.data()}}, bad_case{"zero width", {0, 16, 3, rgb.data()}},
                            bad_case{"zero height", {16, 0, 3, rgb.data()}}}) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(upscale(ctx.get(), c.image, 4, &out, &count));
  }
  sd_image_t good{16, 16, 3, rgb.data()};
  // A valid image with a null context, then with a null output pointer.
  EXPECT_FALSE(upscale(nullptr, good, 4, &out, &count));
  EXPECT_FALSE(upscale(ctx.get(), good, 4, nullptr, &count));
  EXPECT_EQ(get_upscale_factor(nullptr), 0);
  free_upscaler_ctx(nullptr);
}

// Only the exact name "cpu" is accepted; an empty or null name falls back to it.
TEST(Upscaler, OnlyTheCpuBackendExists) {
  const std::string path = models_dir() + "/tiny-rrdb-x4.pth";
  EXPECT_EQ(load(path, 4, 512, "cuda"), nullptr);
  // A wrong case with a trailing space is refused, so names are matched exactly.
  EXPECT_EQ(load(path, 4, 512, "CPU "), nullptr);
  for (const char* backend : {"cpu", "", static_cast<const char*>(nullptr)}) {
    ctx_ptr ctx = load(path, 4, 512, backend);
    EXPECT_NE(ctx, nullptr) << (backend ? backend : "(null)");
  }
}

// A context's thread count applies to its own calls and must leave OpenMP's global setting
// unchanged.
TEST(Upscaler, ThreadCountIsForTheCallOnly) {
  const std::string dir = models_dir();
  const auto input = read_bytes(dir + "/tiny_input_rgb_u8_hwc_16x16.bin");
  const auto expected = read_bytes(dir + "/tiny_output_rgb_u8_hwc_64x64.bin");
  // The global is set to 3 first, so any change made by a load or a run would show below.
  omp_set_num_threads(3);
  for (int threads : {1, 2, 0}) {
    SCOPED_TRACE(threads);
    ctx_ptr ctx = load(dir + "/tiny-rrdb-x4.pth", threads);
    ASSERT_NE(ctx, nullptr);
    EXPECT_LE(max_diff(run(ctx.get(), input, 16, 16).rgb, expected), 1);
    // This holds for counts of 1, 2 and 0 alike.
    EXPECT_EQ(omp_get_max_threads(), 3);
  }
}

// Checks that two contexts running at the same time on separate threads do not disturb each other.
TEST(Upscaler, ContextsRunInParallel) {
  const std::string dir = models_dir();
  const auto input = noise_image(20, 20, 5);
  ctx_ptr a = load(dir + "/tiny-rrdb-x4.pth", 2);
  // The second context differs in file format and tile size (12), so the two contexts share no
  // configuration.
  ctx_ptr b = load(dir + "/tiny-rrdb-x4.safetensors", 2, 12);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Single-threaded results come first, as the baseline for the concurrent runs.
  const picture alone_a = run(a.get(), input, 20, 20);
  const picture alone_b = run(b.get(), input, 20, 20);
  picture pa, pb;
  std::thread ta([&] {
    for (int i = 0; i < 3; ++i) pa = run(a.get(), input, 20, 20);
  });
  std::thread tb([&] {
    for (int i = 0; i < 3; ++i) pb = run(b.get(), input, 20, 20);
  });
  ta.join();
  tb.join();
  // Concurrent runs must match the baselines byte for byte.
  EXPECT_EQ(max_diff(pa.rgb, alone_a.rgb), 0);
  EXPECT_EQ(max_diff(pb.rgb, alone_b.rgb), 0);
}

// Checks the image-generation API's defaults and its refusal of unusable models.
TEST(ImageModel, DefaultsAndNoModel) {
  sd_ctx_params_t params;
  sd_ctx_params_init(&params);
  EXPECT_EQ(params.model_path, nullptr);
  EXPECT_EQ(params.backend, nullptr);
  params.model_path = "/nonexistent/model.safetensors";
  params.n_threads = 4;
  params.backend = "cpu";
  // A path that does not exist gives no context.
  EXPECT_EQ(new_sd_ctx(&params), nullptr);
  const std::string upscaler_model = models_dir() + "/tiny-rrdb-x4.pth";
  params.model_path = upscaler_model.c_str();
  // An existing upscaler model is not accepted as an image model either.
  EXPECT_EQ(new_sd_ctx(&params), nullptr);

  sd_img_gen_params_t gen;
  sd_img_gen_params_init(&gen);
  EXPECT_EQ(gen.batch_count, 1);
  EXPECT_EQ(gen.seed, -1);
  EXPECT_FLOAT_EQ(gen.strength, 0.75f);
  sd_image_t* images = nullptr;
  int count = 0;
  // With no context, generation fails and leaves the output pointer null.
  EXPECT_FALSE(generate_image(nullptr, &gen, &images, &count));
  EXPECT_EQ(images, nullptr);
  free_sd_ctx(nullptr);
}

}  // namespace
