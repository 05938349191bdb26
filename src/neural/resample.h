// Bilinear resampling of packed RGB24 images, corners aligned, in single precision.
#pragma once

#include <cstdint>

// Resamples the src_width × src_height image `src` into the dst_width × dst_height buffer
// `dst`; all sizes more than 0. The float operations run in a fixed order, so a given pair of
// sizes always yields the same bytes.
void resample_bilinear(const uint8_t* src, int32_t src_width, int32_t src_height, uint8_t* dst,
                       int32_t dst_width, int32_t dst_height);
