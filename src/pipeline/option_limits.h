// What the operations can produce. A frame rate or picture size beyond these is refused with a
// message of its own before any work starts, rather than handed to ffmpeg, where it runs away
// with memory or ends in a picture that was never scaled.
#pragma once

#include <cstdint>

#include "core/options.h"

// The highest frame rate that interpolation produces.
inline constexpr int32_t max_target_fps = 1000;
// The longest picture side that ffmpeg's scaler and encoders take.
inline constexpr int64_t max_picture_side = 16384;

// The factor and rate the operations use: the option, or its default when it is 0 or less.
int32_t upscale_factor_of(const pipeline_options& options);
int32_t target_fps_of(const pipeline_options& options);

// False, with a message, when `fps` is beyond max_target_fps.
bool target_fps_allowed(int32_t fps, char* message, uint64_t message_size);

// False, with a message, when a width × height picture enlarged by `factor` has a side beyond
// max_picture_side. A size of 0 is unknown: then only a factor beyond the side itself fails.
bool upscaled_size_allowed(int32_t width, int32_t height, int32_t factor, char* message, uint64_t message_size);

// upscaled_size_allowed for the picture of the file at `input_path`, as the probe reports it
// (unknown when the probe fails: the operation then reports the input's fault itself).
bool upscale_allowed(const char* input_path, int32_t factor, char* message, uint64_t message_size);

// The checks above for the stages that `options` switch on, for a pipeline before its first stage.
bool pipeline_options_allowed(const char* input_path, const pipeline_options& options, char* message,
                              uint64_t message_size);
