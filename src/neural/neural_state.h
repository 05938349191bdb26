// The bridge's process-wide state, shared by its context and frame operations, and the
// helpers that keep every operation free of exceptions.
#pragma once

#include <mutex>
#include <string>

#include "platform/platform.h"
#include "stable-diffusion.h"

// Guards neural_error, upscaler_context and image_model_context.
extern constinit platform::static_lock neural_mutex;
// Guarded by neural_mutex.
extern std::string neural_error;
extern upscaler_ctx_t* upscaler_context;
extern sd_ctx_t* image_model_context;

// Takes neural_mutex into `lock`; false when the lock cannot be taken.
bool neural_lock(std::unique_lock<platform::static_lock>& lock) noexcept;

// Replaces the error text; the caller holds neural_mutex. When memory for the text runs out
// the text is left empty rather than stale.
void neural_error_store(const char* message) noexcept;

// Stores the text for the exception being handled; call only inside a catch block, holding
// neural_mutex.
void neural_error_store_current_exception() noexcept;

// An image array handed back by the engine: owns the pixels of its first `count` images and
// the array itself, and releases them on every path out.
struct neural_image_array {
  sd_image_t* images = nullptr;
  int count = 0;

  neural_image_array() = default;
  neural_image_array(const neural_image_array&) = delete;
  neural_image_array& operator=(const neural_image_array&) = delete;
  ~neural_image_array() { release(); }

  // True when the engine handed back at least one image with pixels.
  bool has_first() const { return images != nullptr && count > 0 && images[0].data != nullptr; }
  // Hands the first image's pixels to the caller; the rest stays owned here.
  uint8_t* take_first_pixels();
  void release() noexcept;
};
