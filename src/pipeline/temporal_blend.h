// The temporal blend of neighbouring frames, computed in process.
#pragma once

#include <cstdint>

void temporal_blend(const uint8_t* const* frames, int32_t count, int32_t centre_index, uint8_t* dst,
                    float strength, int32_t width, int32_t height);
