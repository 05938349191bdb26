// The temporal blend: every byte of the centre frame averaged with its neighbours in time,
// weighted by distance in the window and by closeness of value; plus the crossfade.
#include "pipeline/temporal_blend.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pipeline/blend_bytes.h"

namespace {

constexpr uint64_t blend_chunk_bytes = 65536;
constexpr int32_t max_window = 16;
// 1 / (2 sigma^2) for sigma = 24, as the single-precision number nearest to 1/1152.
constexpr float difference_falloff = 0.00086805556f;
constexpr float copy_strength = 0.001f;

struct blend_job {
  const uint8_t* const* frames;
  uint8_t* dst;
  const uint8_t* centre;
  uint64_t n;
  const float* difference_weights;
  const float* frame_weights;
  int32_t count;
  int32_t centre_index;
};

// Runs once on every thread of the region. Chunks are dealt out in turn, so the threads
// read and write long runs of contiguous bytes and never touch the same byte of `dst`.
void blend_chunk_worker(const blend_job* job) {
  static const blend_bytes_fn blend = blend_loops().back().run;
  const uint64_t t = static_cast<uint64_t>(omp_get_thread_num());
  const uint64_t threads = static_cast<uint64_t>(omp_get_num_threads());

  // The neighbours that take part, in ascending window order, which fixes the order of
  // the single-precision additions whatever the thread count.
  const uint8_t* neighbours[max_window];
  float weights[max_window];
  int32_t used = 0;
  for (int32_t i = 0; i < job->count; ++i) {
    if (i == job->centre_index || job->frames[i] == nullptr) continue;
    neighbours[used] = job->frames[i];
    weights[used] = job->frame_weights[i];
    ++used;
  }
  alignas(64) float tables[max_window * neighbour_table_size];
  fill_neighbour_tables(weights, used, job->difference_weights, tables);
  const blend_span span{job->centre, neighbours, weights, used, job->difference_weights, tables, job->dst};

  for (uint64_t start = t * blend_chunk_bytes; start < job->n; start += threads * blend_chunk_bytes) {
    blend(span, start, std::min(start + blend_chunk_bytes, job->n));
  }
}

}  // namespace

void temporal_blend(const uint8_t* const* frames, int32_t count, int32_t centre_index, uint8_t* dst,
                    float strength, int32_t width, int32_t height) {
  if (frames == nullptr || count <= 0 || centre_index < 0 || centre_index >= count || dst == nullptr ||
      width <= 0 || height <= 0) {
    return;
  }
  const uint8_t* centre = frames[centre_index];
  if (centre == nullptr) return;
  const uint64_t n = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3u;

  if (strength <= copy_strength || count == 1) {
    std::memcpy(dst, centre, n);
    return;
  }

  if (!(strength <= strongest_strength)) strength = strongest_strength;
  float difference_weights[256];
  for (int32_t d = 0; d < 256; ++d) {
    difference_weights[d] =
        d < difference_cutoff ? expf(-static_cast<float>(d * d) * difference_falloff) : 0.0f;
  }
  const int32_t positions = std::min(count, max_window);
  float frame_weights[max_window] = {};
  for (int32_t j = 0; j < positions; ++j) {
    frame_weights[j] = strength / (std::fabs(static_cast<float>(j - centre_index)) * 0.5f + 1.0f);
  }

  const blend_job job{frames, dst, centre, n, difference_weights, frame_weights, positions, centre_index};
#pragma omp parallel
  blend_chunk_worker(&job);
}

void temporal_params_defaults(temporal_params* params) {
  if (params == nullptr) return;
  params->chunk_size = 8;
  params->overlap = 4;
  params->strength = 0.3f;
  params->spare = 28.0f;
}

void frame_crossfade(const uint8_t* a, const uint8_t* b, uint8_t* dst, int32_t index, int32_t total,
                     int32_t width, int32_t height) {
  if (a == nullptr || b == nullptr || dst == nullptr || width <= 0 || height <= 0) return;
  const uint64_t n = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3u;
  if (total <= 1) {
    std::memcpy(dst, b, n);
    return;
  }
  const float t =
      (1.0f - cosf(static_cast<float>(int64_t{index} + 1) / static_cast<float>(int64_t{total} + 1) * 3.1415927f)) *
      0.5f;
  const float u = 1.0f - t;
  for (uint64_t p = 0; p < n; ++p) {
    const float v = static_cast<float>(a[p]) * u + static_cast<float>(b[p]) * t;
    dst[p] = v < 0.0f ? 0 : v > 255.0f ? 255 : static_cast<uint8_t>(static_cast<int32_t>(v + 0.5f));
  }
}
