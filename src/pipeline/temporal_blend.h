// The temporal blend of neighbouring frames, computed in process, and two frame routines
// that sit beside it.
#pragma once

#include <cstdint>

// The strongest blend: a greater strength, an infinite one included, blends as this one, so
// that no weight or sum can overflow.
inline constexpr float strongest_strength = 1.0f;

// Replaces each byte of the centre frame by a weighted mean with the same byte of the
// other frames of the window. Null positions other than the centre are skipped; only the
// first 16 positions of a longer window take part. `dst` (width × height × 3 bytes, not
// one of the window's frames) is written whole, or not at all when an argument is invalid.
void temporal_blend(const uint8_t* const* frames, int32_t count, int32_t centre_index, uint8_t* dst,
                    float strength, int32_t width, int32_t height);

struct temporal_params {
  int32_t chunk_size;
  int32_t overlap;
  float strength;
  float spare;  // carried with the defaults, read by nothing
};

void temporal_params_defaults(temporal_params* params);

// A cosine-eased crossfade from `a` to `b`: step `index` of `total`.
void frame_crossfade(const uint8_t* a, const uint8_t* b, uint8_t* dst, int32_t index, int32_t total,
                     int32_t width, int32_t height);
