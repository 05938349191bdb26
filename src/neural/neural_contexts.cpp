// The upscaler and image-model contexts, the bridge's lock and its last error text.
#include <cstdlib>
#include <new>

#include "neural/neural.h"
#include "neural/neural_state.h"

// Both are constant-initialised, so they exist before any export can run; the error text is
// declared after the lock so that it is destroyed first.
constinit platform::static_lock neural_mutex;
std::string neural_error;
upscaler_ctx_t* upscaler_context = nullptr;
sd_ctx_t* image_model_context = nullptr;

namespace {

constexpr const char kDefaultBackend[] = "cpu";
constexpr int32_t kDefaultThreads = 4;
constexpr int kUpscalerTileSize = 512;
constexpr bool kDirectConvolution = false;
constexpr const char kUpscalerFailedPrefix[] = "Failed to initialize ESRGAN upscaler with path: ";
constexpr const char kImageModelFailedPrefix[] = "Failed to initialize Stable Diffusion context with path: ";
constexpr const char kOutOfMemory[] = "Out of memory in the neural bridge";
constexpr const char kEngineException[] = "The neural engine raised an exception";

// The handle is cleared before the engine sees it, so an engine that throws while releasing
// never leaves a dangling handle behind.
void release_upscaler() {
  upscaler_ctx_t* old = upscaler_context;
  upscaler_context = nullptr;
  if (old != nullptr) free_upscaler_ctx(old);
}

void release_image_model() {
  sd_ctx_t* old = image_model_context;
  image_model_context = nullptr;
  if (old != nullptr) free_sd_ctx(old);
}

// Each path is optional: a null or empty one leaves that context as it was. The error text is
// cleared first so a success leaves none behind, and an upscaler failure returns before the image
// model is touched.
int32_t init_locked(const char* esrgan_path, const char* sd_model_path, const char* backend,
                    int32_t n_threads) {
  neural_error.clear();
  // For example, a null or "" backend becomes "cpu", and n_threads of 0 or -2 becomes 4.
  const char* backend_name = (backend != nullptr && backend[0] != '\0') ? backend : kDefaultBackend;
  const int threads = n_threads > 0 ? n_threads : kDefaultThreads;

  if (esrgan_path != nullptr && esrgan_path[0] != '\0') {
    // The old upscaler is freed before the new one is made, so a failed load leaves the handle
    // null, not the previous model.
    release_upscaler();
    upscaler_context = new_upscaler_ctx(esrgan_path, kDirectConvolution, threads, kUpscalerTileSize,
                                        backend_name, backend_name);
    if (upscaler_context == nullptr) {
      // The text is the prefix followed by the path, so the caller learns which file failed.
      neural_error.assign(kUpscalerFailedPrefix).append(esrgan_path);
      return -1;
    }
  }

  if (sd_model_path != nullptr && sd_model_path[0] != '\0') {
    release_image_model();
    sd_ctx_params_t params;
    sd_ctx_params_init(&params);
    params.model_path = sd_model_path;
    params.n_threads = threads;
    params.backend = backend_name;
    image_model_context = new_sd_ctx(&params);
    if (image_model_context == nullptr) {
      neural_error.assign(kImageModelFailedPrefix).append(sd_model_path);
      return -1;
    }
  }
  return 0;
}

}  // namespace

// lock() can throw; catching it here lets the noexcept callers report failure by return value
// instead.
bool neural_lock(std::unique_lock<platform::static_lock>& lock) noexcept {
  try {
    lock.lock();
    return true;
  } catch (...) {
    return false;
  }
}

void neural_error_store(const char* message) noexcept {
  try {
    // assign can throw std::bad_alloc; clearing keeps an older message from being read as this
    // one.
    neural_error.assign(message);
  } catch (...) {
    neural_error.clear();
  }
}

void neural_error_store_current_exception() noexcept {
  try {
    // Rethrows the exception in flight so the catch clauses below can sort it; with none in
    // flight, std::terminate would end the process.
    throw;
  } catch (const std::bad_alloc&) {
    neural_error_store(kOutOfMemory);
  } catch (...) {
    neural_error_store(kEngineException);
  }
}

// Call only when has_first() is true. Nulling the pointer makes release() free nothing for it, so
// the caller alone owns the returned pixels.
uint8_t* neural_image_array::take_first_pixels() {
  uint8_t* pixels = images[0].data;
  images[0].data = nullptr;
  return pixels;
}

void neural_image_array::release() noexcept {
  if (images != nullptr) {
    // Frees every image's pixels, then the array; std::free ignores the null left by
    // take_first_pixels.
    for (int i = 0; i < count; ++i) std::free(images[i].data);
    std::free(images);
  }
  // Resetting both fields makes a second release, as from the destructor, harmless.
  images = nullptr;
  count = 0;
}

int32_t neural_init(const char* esrgan_path, const char* sd_model_path, const char* backend, int32_t n_threads) {
  std::unique_lock<platform::static_lock> lock(neural_mutex, std::defer_lock);
  // A lock that cannot be taken returns -1 without touching the error text, which needs the lock.
  if (!neural_lock(lock)) return -1;
  try {
    return init_locked(esrgan_path, sd_model_path, backend, n_threads);
  } catch (...) {
    neural_error_store_current_exception();
    return -1;
  }
}

void neural_free() {
  std::unique_lock<platform::static_lock> lock(neural_mutex, std::defer_lock);
  if (!neural_lock(lock)) return;
  // Each release is tried on its own, so an engine that throws still lets the other go.
  try {
    release_upscaler();
  } catch (...) {
  }
  try {
    release_image_model();
  } catch (...) {
  }
  // After a free, neural_last_error returns an empty string.
  neural_error.clear();
}

bool neural_upscaler_ready() {
  std::unique_lock<platform::static_lock> lock(neural_mutex, std::defer_lock);
  if (!neural_lock(lock)) return false;
  // False can also mean the lock could not be taken, not only that nothing is loaded.
  return upscaler_context != nullptr;
}

bool neural_image_ready() {
  std::unique_lock<platform::static_lock> lock(neural_mutex, std::defer_lock);
  if (!neural_lock(lock)) return false;
  return image_model_context != nullptr;
}

std::string neural_last_error() {
  std::unique_lock<platform::static_lock> lock(neural_mutex, std::defer_lock);
  if (!neural_lock(lock)) return std::string();
  try {
    // Copying the text can throw std::bad_alloc; an empty string is returned then.
    return neural_error;
  } catch (...) {
    return std::string();
  }
}
