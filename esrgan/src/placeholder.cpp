// Replaced by the engine.
#include "stable-diffusion.h"
// None of these load anything: no context is ever made, get_upscale_factor reports 0, upscale and
// generate_image return false, and the initialisers zero every field, so n_threads, strength, seed
// and batch_count stay 0.
upscaler_ctx_t* new_upscaler_ctx(const char*, bool, int, int, const char*, const char*) { return nullptr; }
void free_upscaler_ctx(upscaler_ctx_t*) {}
int get_upscale_factor(upscaler_ctx_t*) { return 0; }
bool upscale(upscaler_ctx_t*, sd_image_t, uint32_t, sd_image_t**, int*) { return false; }
void sd_ctx_params_init(sd_ctx_params_t* p) { *p = sd_ctx_params_t{}; }
sd_ctx_t* new_sd_ctx(const sd_ctx_params_t*) { return nullptr; }
void free_sd_ctx(sd_ctx_t*) {}
void sd_img_gen_params_init(sd_img_gen_params_t* p) { *p = sd_img_gen_params_t{}; }
bool generate_image(sd_ctx_t*, const sd_img_gen_params_t*, sd_image_t**, int*) { return false; }
