// One frame through the ESRGAN upscaler, resampled when the caller wants another factor than
// the model's own.
#include <climits>
#include <cstdlib>

#include "neural/neural.h"
#include "neural/neural_state.h"
#include "neural/resample.h"

namespace {

constexpr const char kInvalidParameters[] = "Invalid parameters passed to qj_zq_sd_upscale_frame";
constexpr const char kNotInitialized[] = "ESRGAN upscaler is not initialized";
constexpr const char kUpscaleFailed[] = "ESRGAN upscale failed for frame";
constexpr const char kOutOfMemory[] = "Out of memory allocating resampled frame";
constexpr const char kFactorTooLarge[] = "Upscale factor too large for the frame size";
// Taken when the engine does not say what its model's scale is.
constexpr int32_t kFallbackNativeFactor = 4;
constexpr uint32_t kChannels = 3;

// The resampling reads uw × uh × 3 bytes and the caller is told the size in 32 bits, so an
// image that does not fit that shape counts as a failed upscale.
bool is_rgb_frame(const sd_image_t& image) {
  return image.channel == kChannels && image.width > 0 && image.height > 0 &&
         image.width <= static_cast<uint32_t>(INT32_MAX) && image.height <= static_cast<uint32_t>(INT32_MAX);
}

// Runs the engine once at its own scale and then either hands its image over as it is or resamples
// it to width × factor by height × factor. It is only reached from qj_zq_sd_upscale_frame, with
// neural_mutex held.
int32_t upscale_locked(const uint8_t* src, int32_t width, int32_t height, int32_t factor, uint8_t** out_frame,
                       int32_t* out_width, int32_t* out_height) {
  if (upscaler_context == nullptr) {
    neural_error_store(kNotInitialized);
    return -1;
  }
  int32_t native = get_upscale_factor(upscaler_context);
  // A model that reports 0 or less is taken as 4×.
  if (native <= 0) native = kFallbackNativeFactor;

  // The engine only reads the source pixels.
  const sd_image_t input{static_cast<uint32_t>(width), static_cast<uint32_t>(height), kChannels,
                         const_cast<uint8_t*>(src)};
  neural_image_array result;
  const bool ok = upscale(upscaler_context, input, static_cast<uint32_t>(native), &result.images, &result.count);
  // The engine's image must be packed 3-channel with sides that fit int32_t, since the sizes are
  // cast to int32_t below and the resampler reads 3 bytes a pixel.
  if (!ok || !result.has_first() || !is_rgb_frame(result.images[0])) {
    neural_error_store(kUpscaleFailed);
    return -1;
  }
  const int32_t up_width = static_cast<int32_t>(result.images[0].width);
  const int32_t up_height = static_cast<int32_t>(result.images[0].height);

  // A factor of 0 or less, or the model's own factor, returns the engine's size as it stands; that
  // size is not checked against width × native.
  if (factor <= 0 || factor == native) {
    *out_frame = result.take_first_pixels();
    *out_width = up_width;
    *out_height = up_height;
    return 0;
  }

  // The products are formed in 64 bits so they cannot wrap. For example, a 640×360 frame at factor
  // 2 with a 4× model: the engine gives 2560×1440, which is resampled down to 1280×720.
  const int64_t target_width = static_cast<int64_t>(width) * factor;
  const int64_t target_height = static_cast<int64_t>(height) * factor;
  if (target_width > INT32_MAX || target_height > INT32_MAX) {
    neural_error_store(kFactorTooLarge);
    return -1;
  }
  auto* resampled = static_cast<uint8_t*>(
      std::malloc(static_cast<uint64_t>(target_width) * static_cast<uint64_t>(target_height) * kChannels));
  if (resampled == nullptr) {
    neural_error_store(kOutOfMemory);
    return -1;
  }
  resample_bilinear(result.images[0].data, up_width, up_height, resampled, static_cast<int32_t>(target_width),
                    static_cast<int32_t>(target_height));
  // The engine's pixels are released only after resample_bilinear has read them.
  result.release();
  *out_frame = resampled;
  *out_width = static_cast<int32_t>(target_width);
  *out_height = static_cast<int32_t>(target_height);
  return 0;
}

}  // namespace

int32_t qj_zq_sd_upscale_frame(const uint8_t* src, int32_t width, int32_t height, int32_t factor,
                               uint8_t** out_frame, int32_t* out_width, int32_t* out_height) {
  const bool valid = src != nullptr && out_frame != nullptr && out_width != nullptr && out_height != nullptr &&
                     width > 0 && height > 0;
  std::unique_lock<platform::static_lock> lock(neural_mutex, std::defer_lock);
  if (!neural_lock(lock)) return -1;
  // The parameter error is stored only once the lock is held, as every other error here is.
  if (!valid) {
    neural_error_store(kInvalidParameters);
    return -1;
  }
  // Any exception is turned into a stored error and -1, so none leaves this function.
  try {
    return upscale_locked(src, width, height, factor, out_frame, out_width, out_height);
  } catch (...) {
    neural_error_store_current_exception();
    return -1;
  }
}

// Uses std::free, which matches the std::malloc of a resampled frame.
void neural_free_frame(uint8_t* frame) { std::free(frame); }
