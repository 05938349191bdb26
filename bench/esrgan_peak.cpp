// Peak memory of the ESRGAN engine: loads RealESRGAN_x4plus, upscales one frame (256x256 by
// default, or the size given) at 4 threads with tiles of 512 (or the tile given), with the
// arithmetic given (auto, f32 or bf16), and prints the peak resident size.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rrdb_net.h"
#include "stable-diffusion.h"

namespace {

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t size = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 256;
  const int tile = argc > 2 ? std::atoi(argv[2]) : 512;
  const std::string arithmetic = argc > 3 ? argv[3] : "auto";
  esrgan::set_precision(arithmetic == "f32"    ? esrgan::precision::f32
                        : arithmetic == "bf16" ? esrgan::precision::bf16
                                               : esrgan::precision::automatic);
  upscaler_ctx_t* ctx =
      new_upscaler_ctx(ESRGAN_MODELS_DIR "/RealESRGAN_x4plus.pth", false, 4, tile, "cpu", "cpu");
  if (ctx == nullptr) {
    std::fprintf(stderr, "RealESRGAN_x4plus.pth did not load\n");
    return 1;
  }
  const long after_load = peak_kib();
  std::vector<uint8_t> rgb(size_t{size} * size * 3, 100);
  sd_image_t in{size, size, 3, rgb.data()};
  sd_image_t* out = nullptr;
  int count = 0;
  if (!upscale(ctx, in, 4, &out, &count)) {
    std::fprintf(stderr, "upscale failed\n");
    return 1;
  }
  std::free(out[0].data);
  std::free(out);
  std::printf("input %ux%u, tile %d, %s: peak after load %.1f MiB, peak after one frame %.1f MiB\n", size, size, tile,
              arithmetic.c_str(), after_load / 1024.0, peak_kib() / 1024.0);
  free_upscaler_ctx(ctx);
  return 0;
}
