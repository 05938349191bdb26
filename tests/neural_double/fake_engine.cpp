// The fake engine: the engine's C interface answered from the script in fake_engine::state.
#include "fake_engine.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

// The id is the one-based position of this creation in upscaler_creations; sd_ctx_t's id works the
// same way for image_model_creations.
struct upscaler_ctx_t {
  int id;
};
struct sd_ctx_t {
  int id;
};

namespace fake_engine {

namespace {

state* current = new state();  // never destroyed, so late calls at exit stay safe

// Counts the calls that overlap, and stretches each call when asked.
class call_scope {
 public:
  // Raises the in-flight count first, then lifts most_inside to it. If inside goes from 2 to 3
  // while most_inside holds 2, the exchange stores 3.
  call_scope() {
    int now = ++fake().inside;
    int seen = fake().most_inside.load();
    // On failure compare_exchange_weak reloads seen, so the loop stops once most_inside is at
    // least now, whichever thread wrote it.
    while (now > seen && !fake().most_inside.compare_exchange_weak(seen, now)) {
    }
    // The sleep runs while this call is still counted, so calls that overlap stay in flight
    // together and raise most_inside.
    if (fake().call_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fake().call_delay_ms));
  }
  // Runs on a throw too, so the count drops for calls that leave by exception.
  ~call_scope() { --fake().inside; }
  call_scope(const call_scope&) = delete;
  call_scope& operator=(const call_scope&) = delete;
};

// A null path also counts as missing, as does any path with "missing" in it, such as
// "models/missing.bin".
bool is_missing(const char* path) { return path == nullptr || std::strstr(path, "missing") != nullptr; }

// A request for zero bytes still gets one byte, so the caller always has a block to free with
// std::free.
uint8_t* heap_bytes(size_t n, uint8_t fill) {
  auto* p = static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
  std::memset(p, fill, n == 0 ? 1 : n);
  return p;
}

// calloc zeroes the array, so an entry left unset has null data and zero sizes.
sd_image_t* heap_images(int n) { return static_cast<sd_image_t*>(std::calloc(static_cast<size_t>(n), sizeof(sd_image_t))); }

// Hands back `good` (whose pixels it takes over) shaped by the scripted answer.
bool answer_with(answer a, sd_image_t good, sd_image_t** images, int* count) {
  // Takes over good.data: each case either places it in the handed array or frees it, and the
  // throwing cases free it before they throw.
  switch (a) {
    case answer::ok:
      *images = heap_images(1);
      (*images)[0] = good;
      *count = 1;
      // Set only here, so zero_width, four_channels and wrong_size record their pixels by going
      // through this case.
      fake().last_handed_pixels = good.data;
      return true;
    case answer::false_with_images:
      *images = heap_images(2);
      (*images)[0] = good;
      (*images)[1] = sd_image_t{1, 1, 3, heap_bytes(3, 0)};
      *count = 2;
      return false;
    case answer::null_array:
      std::free(good.data);
      *images = nullptr;
      *count = 1;
      return true;
    case answer::zero_count:
      std::free(good.data);
      *images = heap_images(1);
      *count = 0;
      return true;
    case answer::first_data_null:
      std::free(good.data);
      *images = heap_images(2);
      (*images)[0] = sd_image_t{good.width, good.height, 3, nullptr};
      (*images)[1] = sd_image_t{1, 1, 3, heap_bytes(3, 0)};
      *count = 2;
      return true;
    case answer::zero_width:
      good.width = 0;
      // The width is 0 but the pixel buffer keeps its size and is still handed back.
      return answer_with(answer::ok, good, images, count);
    case answer::four_channels:
      good.channel = 4;
      return answer_with(answer::ok, good, images, count);
    case answer::wrong_size: {
      std::free(good.data);
      // Asked for 4x2, this hands back 5x2 with 30 bytes, all 7.
      sd_image_t wider{good.width + 1, good.height, 3, heap_bytes(size_t(good.width + 1) * good.height * 3, 7)};
      return answer_with(answer::ok, wider, images, count);
    }
    case answer::throws:
      std::free(good.data);
      throw std::runtime_error("fake engine failure");
    case answer::throws_bad_alloc:
      std::free(good.data);
      throw std::bad_alloc();
  }
  // Reached only if the answer is none of the listed values.
  return false;
}

}  // namespace

state& fake() { return *current; }

// A reference taken from fake() before this call points at the deleted state afterwards.
void reset() {
  // Handles still held by a previous bridge state are not this record's concern.
  delete current;
  current = new state();
}

}  // namespace fake_engine

using fake_engine::fake;

// The call is recorded before the throw and missing-path checks, so failed creations also appear
// in the record.
upscaler_ctx_t* new_upscaler_ctx(const char* esrgan_path, bool direct, int n_threads, int tile_size,
                                 const char* backend, const char* params_backend) {
  fake_engine::call_scope scope;
  fake().upscaler_creations.push_back({esrgan_path ? esrgan_path : "", direct, n_threads, tile_size,
                                       backend ? backend : "(null)", params_backend ? params_backend : "(null)"});
  if (fake().throw_on_create) throw std::runtime_error("fake engine failure");
  if (fake_engine::is_missing(esrgan_path)) return nullptr;
  ++fake().upscalers_live;
  return new upscaler_ctx_t{static_cast<int>(fake().upscaler_creations.size())};
}

void free_upscaler_ctx(upscaler_ctx_t* ctx) {
  fake_engine::call_scope scope;
  // A null handle returns before the live and freed counts change.
  if (ctx == nullptr) return;
  --fake().upscalers_live;
  ++fake().upscalers_freed;
  delete ctx;
}

int get_upscale_factor(upscaler_ctx_t* ctx) {
  fake_engine::call_scope scope;
  // A null handle gets 0; any other handle gets the scripted native_factor, whatever factor
  // upscale is later asked for.
  return ctx == nullptr ? 0 : fake().native_factor;
}

bool upscale(upscaler_ctx_t* ctx, sd_image_t input, uint32_t factor, sd_image_t** images, int* count) {
  fake_engine::call_scope scope;
  ++fake().upscale_calls;
  fake().last_upscale_factor = factor;
  fake().last_upscale_input = input;
  fake().last_upscale_context = ctx;
  sd_image_t out{};
  // The fixed image's width and height come from fixed_width and fixed_height, apart from the size
  // of fixed_image.
  if (fake().use_fixed_image) {
    out = sd_image_t{fake().fixed_width, fake().fixed_height, 3,
                     fake_engine::heap_bytes(fake().fixed_image.size(), 0)};
    std::memcpy(out.data, fake().fixed_image.data(), fake().fixed_image.size());
  } else {
    out = sd_image_t{input.width * factor, input.height * factor, 3,
                     fake_engine::heap_bytes(size_t(input.width) * factor * input.height * factor * 3, 0)};
    // Output pixel (x, y) copies input pixel (x / factor, y / factor). At factor 2, output (3, 1)
    // comes from input (1, 0).
    for (uint32_t y = 0; y < out.height; ++y)
      for (uint32_t x = 0; x < out.width; ++x)
        std::memcpy(out.data + (size_t(y) * out.width + x) * 3,
                    input.data + (size_t(y / factor) * input.width + x / factor) * 3, 3);
  }
  return fake_engine::answer_with(fake().upscale_answer, out, images, count);
}

void sd_ctx_params_init(sd_ctx_params_t* params) {
  *params = sd_ctx_params_t{nullptr, -1, nullptr, fake_engine::kDefaultParamsBackend};
}

sd_ctx_t* new_sd_ctx(const sd_ctx_params_t* params) {
  fake_engine::call_scope scope;
  // Null strings are stored as "(null)", so a test can tell them apart from empty ones.
  fake().image_model_creations.push_back({params->model_path ? params->model_path : "(null)", params->n_threads,
                                          params->backend ? params->backend : "(null)",
                                          params->params_backend ? params->params_backend : "(null)"});
  if (fake().throw_on_create) throw std::runtime_error("fake engine failure");
  if (fake_engine::is_missing(params->model_path)) return nullptr;
  ++fake().image_models_live;
  return new sd_ctx_t{static_cast<int>(fake().image_model_creations.size())};
}

void free_sd_ctx(sd_ctx_t* ctx) {
  fake_engine::call_scope scope;
  if (ctx == nullptr) return;
  --fake().image_models_live;
  ++fake().image_models_freed;
  delete ctx;
}

// The default init image has sizes but no pixels.
void sd_img_gen_params_init(sd_img_gen_params_t* params) {
  *params = sd_img_gen_params_t{"default prompt", "default negative", sd_image_t{9, 9, 9, nullptr}, 512, 512,
                                0.75f, -1, 4};
}

bool generate_image(sd_ctx_t* ctx, const sd_img_gen_params_t* params, sd_image_t** images, int* count) {
  fake_engine::call_scope scope;
  fake().last_generate_context = ctx;
  fake().generations.push_back({params->prompt ? params->prompt : "(null)",
                                params->negative_prompt ? params->negative_prompt : "(null)", params->init_image,
                                params->width, params->height, params->strength, params->seed,
                                params->batch_count});
  // The width is widened before the multiply, so a large width times height does not overflow int.
  const size_t n = size_t(params->width) * size_t(params->height) * 3;
  sd_image_t out{uint32_t(params->width), uint32_t(params->height), 3, fake_engine::heap_bytes(n, 0)};
  // Reads n bytes of init_image.data, so the caller must pass an init image with at least width ×
  // height × 3 bytes.
  for (size_t i = 0; i < n; ++i) out.data[i] = uint8_t(255 - params->init_image.data[i]);
  return fake_engine::answer_with(fake().generate_answer, out, images, count);
}
