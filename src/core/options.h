// The options record every operation takes, its defaults and its JSON reader.
#pragma once

#include <cstdint>

// The flags hold 0 or 1; the text fields are fixed arrays kept terminated by text_copy, cut to one
// less than their size.
struct pipeline_options {
  uint8_t stabilize;
  uint8_t denoise;
  uint8_t upscale;
  int32_t upscale_factor;
  uint8_t use_esrgan;
  uint8_t interpolate;
  int32_t target_fps;
  uint8_t audio_clean;
  float denoise_strength;
  int32_t temporal_chunk_size;
  int32_t temporal_overlap;
  char codec[16];
  char quality[16];
  char esrgan_path[512];
  char sd_model_path[512];
};

void options_set_defaults(pipeline_options* options);
int32_t options_parse_json(const char* text, pipeline_options* options);
// Resets to the defaults first, then applies the text.
int32_t options_load(const char* text, pipeline_options* options);
void options_reset(pipeline_options* options);
