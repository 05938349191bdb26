// What ffprobe reports about a media file, and the quality score computed from it.
#pragma once

#include <cstdint>

struct probe_info {
  int32_t width;
  int32_t height;
  double fps;
  int64_t bitrate;
  double duration;
  int32_t frame_count;
  uint8_t has_video;
  uint8_t has_audio;
  char video_codec[64];
  char audio_codec[64];
  int32_t audio_sample_rate;
  int32_t audio_channels;
  float quality_score;
};
