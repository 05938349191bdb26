// A stand-in for the engine's C interface that the bridge is built against in this test
// program: scripted answers, switchable failures and a record of every call.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "stable-diffusion.h"

namespace fake_engine {

// How the next array-returning call answers.
enum class answer {
  ok,
  false_with_images,  // reports failure yet hands back two images with pixels
  null_array,         // reports success with no array
  zero_count,         // reports success with an array and a count of 0
  first_data_null,    // two images, the first without pixels
  zero_width,         // one image of width 0
  four_channels,      // one image with four channels
  wrong_size,         // one image a pixel wider than asked
  throws,             // raises std::runtime_error
  throws_bad_alloc,   // raises std::bad_alloc
};

struct upscaler_creation {
  std::string path;
  bool direct;
  int n_threads;
  int tile_size;
  std::string backend;
  std::string params_backend;
};

struct image_model_creation {
  std::string model_path;
  int n_threads;
  std::string backend;
  std::string params_backend;  // "(null)" when the field was null
};

struct generation {
  std::string prompt;
  std::string negative_prompt;
  sd_image_t init_image;
  int width;
  int height;
  float strength;
  int64_t seed;
  int batch_count;
};

// Default of sd_ctx_params_t::params_backend that the fake's init writes.
inline constexpr const char kDefaultParamsBackend[] = "default-params-backend";

struct state {
  // Scripted behaviour. Paths that contain "missing" cannot be loaded.
  int native_factor = 4;               // what get_upscale_factor answers
  // Nearest-neighbour upscale by the factor asked for. A test may change it while a frame is
  // upscaled on another thread.
  std::atomic<answer> upscale_answer = answer::ok;
  bool use_fixed_image = false;        // hand back fixed_image instead
  uint32_t fixed_width = 0, fixed_height = 0;
  std::vector<uint8_t> fixed_image;
  answer generate_answer = answer::ok;  // 255 minus each starting byte
  bool throw_on_create = false;
  int call_delay_ms = 0;  // every call sleeps this long, to widen races

  // Record.
  std::vector<upscaler_creation> upscaler_creations;
  std::vector<image_model_creation> image_model_creations;
  int upscalers_live = 0, upscalers_freed = 0;
  int image_models_live = 0, image_models_freed = 0;
  int upscale_calls = 0;
  uint32_t last_upscale_factor = 0;
  sd_image_t last_upscale_input{};
  const void* last_upscale_context = nullptr;
  uint8_t* last_handed_pixels = nullptr;
  std::vector<generation> generations;
  const void* last_generate_context = nullptr;

  // Engine calls that were running at once, at most.
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
};

state& fake();
// Back to defaults, with an empty record.
void reset();

}  // namespace fake_engine
