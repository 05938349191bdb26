// One frame restored by an image-to-image generation of the image model.
#include <cstdlib>

#include "neural/neural.h"
#include "neural/neural_state.h"

namespace {

constexpr const char kInvalidParameters[] = "Invalid parameters passed to qj_zq_sd_img2img_denoise_frame";
constexpr const char kNotLoaded[] = "Stable Diffusion model is not loaded for img2img restoration";
constexpr const char kGenerateFailed[] = "generate_image img2img failed";
constexpr const char kPrompt[] = "high quality, ultra detailed, sharp clean footage, masterpiece";
constexpr const char kNegativePrompt[] = "noise, compression artifacts, blur, dirty, grain, distortion";
constexpr float kDefaultStrength = 0.25f;
constexpr int kImagesPerCall = 1;
constexpr uint32_t kChannels = 3;

// The caller gets no size back and reads width × height × 3 bytes, so the generated image
// must have exactly that shape.
bool matches_source(const sd_image_t& image, int32_t width, int32_t height) {
  return image.channel == kChannels && image.width == static_cast<uint32_t>(width) &&
         image.height == static_cast<uint32_t>(height);
}

int32_t img2img_locked(const uint8_t* src, int32_t width, int32_t height, float strength, int64_t seed,
                       uint8_t** out_frame) {
  if (image_model_context == nullptr) {
    neural_error_store(kNotLoaded);
    return -1;
  }
  sd_img_gen_params_t params;
  sd_img_gen_params_init(&params);
  params.prompt = kPrompt;
  params.negative_prompt = kNegativePrompt;
  // The generator only reads the starting image.
  params.init_image = sd_image_t{static_cast<uint32_t>(width), static_cast<uint32_t>(height), kChannels,
                                 const_cast<uint8_t*>(src)};
  params.width = width;
  params.height = height;
  // Written this way round so that a strength that is not a number takes the default too.
  params.strength = strength > 0.0f ? strength : kDefaultStrength;
  params.seed = seed;
  params.batch_count = kImagesPerCall;

  neural_image_array result;
  const bool ok = generate_image(image_model_context, &params, &result.images, &result.count);
  if (!ok || !result.has_first() || !matches_source(result.images[0], width, height)) {
    neural_error_store(kGenerateFailed);
    return -1;
  }
  *out_frame = result.take_first_pixels();
  return 0;
}

}  // namespace

int32_t qj_zq_sd_img2img_denoise_frame(const uint8_t* src, int32_t width, int32_t height, float strength,
                                       int64_t seed, uint8_t** out_frame) {
  const bool valid = src != nullptr && out_frame != nullptr && width > 0 && height > 0;
  std::unique_lock<platform::static_lock> lock(neural_mutex, std::defer_lock);
  if (!neural_lock(lock)) return -1;
  if (!valid) {
    neural_error_store(kInvalidParameters);
    return -1;
  }
  try {
    return img2img_locked(src, width, height, strength, seed, out_frame);
  } catch (...) {
    neural_error_store_current_exception();
    return -1;
  }
}
