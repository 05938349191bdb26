// The bridge to the neural upscaler and image model, behind one lock.
#pragma once

#include <cstdint>
#include <string>

int32_t neural_init(const char* esrgan_path, const char* sd_model_path, const char* backend, int32_t n_threads);
void neural_free();
bool neural_upscaler_ready();
bool neural_image_ready();
// A copy of the bridge's last error text.
std::string neural_last_error();

// Upscales one RGB24 frame; the result comes from malloc (release with neural_free_frame).
int32_t qj_zq_sd_upscale_frame(const uint8_t* src, int32_t width, int32_t height, int32_t factor,
                               uint8_t** out_frame, int32_t* out_width, int32_t* out_height);
void neural_free_frame(uint8_t* frame);
int32_t qj_zq_sd_img2img_denoise_frame(const uint8_t* src, int32_t width, int32_t height, float strength,
                                       int64_t seed, uint8_t** out_frame);
