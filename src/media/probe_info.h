// What ffprobe reports about a media file, and the quality score computed from it.
#pragma once

#include <cstdint>

// How a clip's picture is meant to be shown, which frames handed through RGB lose unless the
// encoder is told: the shape of its pixels and its colour description. Texts are ffmpeg's
// names ("bt709", "tv", ...); an empty text is a property the file does not state.
struct picture_description {
  int32_t sar_num;  // sample aspect ratio; 0 when unknown
  int32_t sar_den;
  char matrix[24];     // the YUV matrix ("color_space")
  char primaries[24];  // "color_primaries"
  char transfer[24];   // "color_transfer"
  char range[8];       // "tv" or "pc"
};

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
  // The constant rate at which the frame readers take the clip's frames: the highest rate
  // the stream reaches where it runs at several (a variable-rate recording), else `fps`. At
  // this rate frames are only ever repeated to hold their times, never dropped. 0 when the
  // video stream's rate is not known (`fps` then holds the default 24): the frame readers
  // refuse such a clip rather than take its frames at a rate it does not have.
  double sampling_fps;
  picture_description picture;
  // A video stream was passed over as the file's cover picture (an audio file's artwork):
  // ffmpeg would still take it for the output's video unless told not to.
  uint8_t has_cover_picture;
  // ffprobe recognised the file as media: its "format" names a container. A file it cannot
  // read at all still gives a record, with no streams.
  uint8_t container_known;
};
