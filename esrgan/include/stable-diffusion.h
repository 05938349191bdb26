/* The part of stable-diffusion.cpp's C interface that the library's neural bridge uses,
 * implemented here by our own ESRGAN engine. Arrays and pixel buffers handed back come
 * from malloc and are released by the caller with free. */
#ifndef ESRGAN_STABLE_DIFFUSION_H
#define ESRGAN_STABLE_DIFFUSION_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t width;
  uint32_t height;
  uint32_t channel;
  uint8_t* data;
} sd_image_t;

typedef struct upscaler_ctx_t upscaler_ctx_t;
typedef struct sd_ctx_t sd_ctx_t;

typedef struct {
  const char* model_path;
  int n_threads;
  const char* backend;
  const char* params_backend;
} sd_ctx_params_t;

typedef struct {
  const char* prompt;
  const char* negative_prompt;
  sd_image_t init_image;
  int width;
  int height;
  float strength;
  int64_t seed;
  int batch_count;
} sd_img_gen_params_t;

/* Upscaler. Returns null when the model cannot be loaded or the backend is unknown.
 * The model is a Real-ESRGAN RRDBNet saved by torch.save (.pth) or as safetensors, told apart
 * by content. `backend` must be "cpu", empty or null; `params_backend` and `direct` are not
 * used. `n_threads` is the team size of each call (0 or less: the OpenMP default). Images
 * larger than `tile_size` input pixels on a side are upscaled in overlapping tiles blended
 * together; `tile_size` of 0 or less takes every image in one piece. */
upscaler_ctx_t* new_upscaler_ctx(const char* esrgan_path, bool direct, int n_threads, int tile_size,
                                 const char* backend, const char* params_backend);
void free_upscaler_ctx(upscaler_ctx_t* ctx);
/* The model's own scale (1, 2 or 4); 0 for a null context. */
int get_upscale_factor(upscaler_ctx_t* ctx);
/* Upscales one RGB image (channel 3) by the model's scale; `upscale_factor` is not used, the
 * result is always get_upscale_factor times the input. On success *images is a malloc'd array
 * of *count (1) images whose data is malloc'd too. One context serves one thread at a time;
 * different contexts may run at once. */
bool upscale(upscaler_ctx_t* ctx, sd_image_t input_image, uint32_t upscale_factor, sd_image_t** images,
             int* count);

/* Image model. */
void sd_ctx_params_init(sd_ctx_params_t* params);
sd_ctx_t* new_sd_ctx(const sd_ctx_params_t* params);
void free_sd_ctx(sd_ctx_t* ctx);
void sd_img_gen_params_init(sd_img_gen_params_t* params);
bool generate_image(sd_ctx_t* ctx, const sd_img_gen_params_t* params, sd_image_t** images, int* count);

#ifdef __cplusplus
}
#endif

#endif
