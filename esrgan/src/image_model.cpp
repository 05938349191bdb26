// The image-model half of the interface. This engine carries no image-generation model, so
// contexts are never created and generation always fails; the defaults mirror a real build's.
#include "stable-diffusion.h"

void sd_ctx_params_init(sd_ctx_params_t* params) {
  if (params == nullptr) return;
  *params = sd_ctx_params_t{};
  params->n_threads = -1;
}

sd_ctx_t* new_sd_ctx(const sd_ctx_params_t* /*params*/) { return nullptr; }

void free_sd_ctx(sd_ctx_t* /*ctx*/) {}

void sd_img_gen_params_init(sd_img_gen_params_t* params) {
  if (params == nullptr) return;
  *params = sd_img_gen_params_t{};
  params->prompt = "";
  params->negative_prompt = "";
  params->strength = 0.75f;
  params->seed = -1;
  params->batch_count = 1;
}

bool generate_image(sd_ctx_t* /*ctx*/, const sd_img_gen_params_t* /*params*/, sd_image_t** /*images*/,
                    int* /*count*/) {
  return false;
}
