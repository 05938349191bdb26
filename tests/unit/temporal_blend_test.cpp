// The temporal blend's arithmetic, its copy cases and its independence of the thread count,
// and every byte loop against a plain reference.
#include "pipeline/temporal_blend.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "pipeline/blend_bytes.h"

namespace {

using frame = std::vector<uint8_t>;

// A 1×1 frame (three bytes) with every channel at `v`.
frame pixel(uint8_t v) { return frame(3, v); }

uint8_t blend_one(const std::vector<const frame*>& window, int32_t centre, float strength) {
  std::vector<const uint8_t*> ptrs;
  for (const frame* f : window) ptrs.push_back(f ? f->data() : nullptr);
  frame out(3, 0);
  temporal_blend(ptrs.data(), static_cast<int32_t>(ptrs.size()), centre, out.data(), strength, 1, 1);
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(out[0], out[2]);
  return out[0];
}

frame random_frame(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  frame f(n);
  for (auto& b : f) b = static_cast<uint8_t>(rng());
  return f;
}

// A frame close to `base`, as noise would leave it, so most neighbours fall within range.
frame noisy_copy(const frame& base, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-45, 45);
  frame f(base.size());
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(std::clamp(base[i] + noise(rng), 0, 255));
  return f;
}

TEST(TemporalBlend, WorkedValuesOfTheThreeFrameWindow) {
  frame c = pixel(100), n110 = pixel(110), n100 = pixel(100), n140 = pixel(140);
  EXPECT_EQ(blend_one({&n110, &c, &n100}, 1, 0.25f), 101);
  EXPECT_EQ(blend_one({&n110, &c, &n140}, 1, 0.25f), 101);
}

TEST(TemporalBlend, WorkedValuesOfTheFiveFrameWindow) {
  frame a = pixel(90), b = pixel(96), c = pixel(100), d = pixel(104), e = pixel(110);
  EXPECT_EQ(blend_one({&a, &b, &c, &d, &e}, 2, 0.3f), 100);
  frame f180 = pixel(180);
  EXPECT_EQ(blend_one({&c, &c, &c, &d, &f180}, 2, 0.3f), 101);
}

TEST(TemporalBlend, NeighbourThirtyNineAwayCountsAndFortyAwayDoesNot) {
  frame c = pixel(100), n139 = pixel(139), n140 = pixel(140), n60 = pixel(60), n61 = pixel(61);
  // 0.25 / 1.5 × 0.26705 of 139 pulls 100 up to 101.66.
  EXPECT_EQ(blend_one({&n139, &c, nullptr}, 1, 0.25f), 102);
  EXPECT_EQ(blend_one({&n61, &c, nullptr}, 1, 0.25f), 98);
  // Every neighbour 40 or more away: the centre is copied, at any strength.
  EXPECT_EQ(blend_one({&n140, &c, &n60}, 1, 1000.0f), 100);
}

TEST(TemporalBlend, NullNeighbourIsSkippedLikeAnAbsentOne) {
  frame c = pixel(100), n = pixel(120), far = pixel(250);
  EXPECT_EQ(blend_one({nullptr, &c, &n}, 1, 0.8f), blend_one({&far, &c, &n}, 1, 0.8f));
  EXPECT_NE(blend_one({nullptr, &c, &n}, 1, 0.8f), 100);
}

TEST(TemporalBlend, CopyCases) {
  const frame centre = random_frame(300 * 3, 1);
  const frame other = noisy_copy(centre, 2);
  const uint8_t* window[3] = {other.data(), centre.data(), other.data()};
  for (float strength : {0.001f, 0.0f, -2.0f}) {
    frame out(centre.size(), 7);
    temporal_blend(window, 3, 1, out.data(), strength, 100, 3);
    EXPECT_EQ(out, centre) << "strength " << strength;
  }
  frame out(centre.size(), 7);
  temporal_blend(window + 1, 1, 0, out.data(), 5.0f, 100, 3);
  EXPECT_EQ(out, centre);
  // The same window at a real strength does change the frame.
  temporal_blend(window, 3, 1, out.data(), 0.5f, 100, 3);
  EXPECT_NE(out, centre);
}

// Any strength above the strongest, an infinite one included, blends as the strongest: the
// weights stay finite and the frame is a real blend, never black.
TEST(TemporalBlend, StrengthsBeyondTheStrongestBlendAsIt) {
  const frame centre = random_frame(300 * 3, 4);
  const frame before = noisy_copy(centre, 5), after = noisy_copy(centre, 6);
  const uint8_t* window[5] = {before.data(), after.data(), centre.data(), before.data(), after.data()};
  frame strongest(centre.size(), 0);
  temporal_blend(window, 5, 2, strongest.data(), strongest_strength, 100, 3);
  ASSERT_NE(strongest, centre);
  for (float strength : {1.5f, 1000.0f, 3e38f, std::numeric_limits<float>::max(),
                         std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    frame out(centre.size(), 7);
    temporal_blend(window, 5, 2, out.data(), strength, 100, 3);
    EXPECT_EQ(out, strongest) << "strength " << strength;
  }
}

TEST(TemporalBlend, WindowOfOnlyTheCentreGivesItBack) {
  const frame f = random_frame(64 * 48 * 3, 3);
  const uint8_t* window[5] = {f.data(), f.data(), f.data(), f.data(), f.data()};
  frame out(f.size(), 0);
  temporal_blend(window, 5, 2, out.data(), 0.9f, 64, 48);
  EXPECT_EQ(out, f);
}

TEST(TemporalBlend, InvalidArgumentsLeaveTheDestinationAlone) {
  const frame f = pixel(10);
  const uint8_t* window[2] = {f.data(), nullptr};
  struct bad_call {
    const uint8_t* const* frames;
    int32_t count, centre, width, height;
  };
  const bad_call calls[] = {
      {nullptr, 1, 0, 1, 1}, {window, 0, 0, 1, 1}, {window, 1, -1, 1, 1}, {window, 1, 1, 1, 1},
      {window, 1, 0, 0, 1},  {window, 1, 0, 1, -1}, {window, 2, 1, 1, 1},  // null centre
  };
  for (const bad_call& c : calls) {
    frame out(3, 77);
    temporal_blend(c.frames, c.count, c.centre, out.data(), 0.3f, c.width, c.height);
    EXPECT_EQ(out, frame(3, 77));
  }
  temporal_blend(window, 1, 0, nullptr, 0.3f, 1, 1);
}

TEST(TemporalBlend, OnlyTheFirstSixteenPositionsTakePart) {
  frame c = pixel(100), near = pixel(110);
  std::vector<const frame*> window(20, nullptr);
  window[0] = &c;
  for (int i = 16; i < 20; ++i) window[i] = &near;
  EXPECT_EQ(blend_one(window, 0, 1.0f), 100);
  window[15] = &near;
  EXPECT_GT(blend_one(window, 0, 1.0f), 100);
}

// Sizes below one chunk, of several chunks with a short last one, and an exact multiple.
TEST(TemporalBlend, SameBytesWithOneThreadAndWithMany) {
  for (auto [w, h] : {std::pair{100, 50}, std::pair{333, 217}, std::pair{256, 256}}) {
    const size_t n = static_cast<size_t>(w) * h * 3;
    const frame base = random_frame(n, 11);
    std::vector<frame> frames;
    for (uint32_t k = 0; k < 5; ++k) frames.push_back(noisy_copy(base, 20 + k));
    const uint8_t* window[5] = {frames[0].data(), frames[1].data(), frames[2].data(), frames[3].data(),
                                frames[4].data()};
    const int before = omp_get_max_threads();
    omp_set_num_threads(1);
    frame single(n, 0x00);
    temporal_blend(window, 5, 2, single.data(), 0.3f, w, h);
    omp_set_num_threads(8);
    frame many(n, 0xff);
    temporal_blend(window, 5, 2, many.data(), 0.3f, w, h);
    omp_set_num_threads(before);
    EXPECT_EQ(single, many) << w << "x" << h;
    EXPECT_NE(single, frames[2]) << w << "x" << h;
  }
}

// The blend written out byte by byte, straight from its definition.
frame reference_blend(const std::vector<const uint8_t*>& window, int32_t centre, float strength, size_t n) {
  float difference[256];
  for (int32_t d = 0; d < 256; ++d) difference[d] = d < 40 ? expf(-static_cast<float>(d * d) * 0.00086805556f) : 0.0f;
  frame out(n);
  for (size_t p = 0; p < n; ++p) {
    const int32_t c = window[static_cast<size_t>(centre)][p];
    float sum = static_cast<float>(c);
    float wsum = 1.0f;
    for (int32_t i = 0; i < std::min<int32_t>(static_cast<int32_t>(window.size()), 16); ++i) {
      if (i == centre || window[static_cast<size_t>(i)] == nullptr) continue;
      const int32_t e = window[static_cast<size_t>(i)][p];
      const int32_t d = std::abs(c - e);
      if (d > 39) continue;
      const float f = strength / (std::fabs(static_cast<float>(i - centre)) * 0.5f + 1.0f) * difference[d];
      sum = sum + static_cast<float>(e) * f;
      wsum = wsum + f;
    }
    out[p] = static_cast<uint8_t>(static_cast<int32_t>(sum / wsum + 0.5f));
  }
  return out;
}

// Windows of several shapes (nulls, the centre repeated, more than 16 positions), strengths
// up to 1000, noise that puts many neighbours near the cutoff, and lengths that leave every
// kind of remainder for the vector loops and for the chunks of 65,536 bytes. Each byte loop
// this processor has, and the whole blend, must give the reference's bytes exactly.
TEST(TemporalBlend, EveryLoopGivesTheReferenceBytes) {
  struct window_case {
    std::vector<int> frames;  // index into the pool, -1 for a null position
    int32_t centre;
    float strength;
  };
  const window_case windows[] = {
      {{1, 0, 2}, 1, 0.25f},        {{1, 2, 0, 3, 4}, 2, 0.3f},
      {{-1, 0, 2, -1, 4}, 1, 0.9f}, {{0, 0, 1, 0, 0}, 2, 0.3f},
      {{3, 0}, 1, 1000.0f},         {{1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 0, 3, 4, 1, 2, 3, 4, 1, 2, 3}, 10, 0.6f}};
  for (size_t n : {size_t{3}, size_t{105}, size_t{3219}, size_t{65538}, size_t{66177}}) {
    std::vector<frame> pool{random_frame(n, 5)};
    for (uint32_t k = 1; k < 4; ++k) pool.push_back(noisy_copy(pool[0], 30 + k));
    pool.push_back(random_frame(n, 9));  // mostly out of range
    for (const window_case& w : windows) {
      std::vector<const uint8_t*> window;
      for (int f : w.frames) window.push_back(f < 0 ? nullptr : pool[static_cast<size_t>(f)].data());
      SCOPED_TRACE(testing::Message() << n << " bytes, " << window.size() << " frames, strength " << w.strength);
      const frame expected = reference_blend(window, w.centre, w.strength, n);

      // The whole blend takes a strength beyond the strongest as the strongest; the loops
      // below take their weights as they come.
      frame whole(n, 0);
      temporal_blend(window.data(), static_cast<int32_t>(window.size()), w.centre, whole.data(), w.strength,
                     static_cast<int32_t>(n / 3), 1);
      EXPECT_EQ(whole, reference_blend(window, w.centre, std::min(w.strength, strongest_strength), n));

      // The loops on their own, over a range that starts and ends off any vector boundary.
      std::vector<const uint8_t*> neighbours;
      std::vector<float> weights;
      float difference[256];
      for (int32_t d = 0; d < 256; ++d)
        difference[d] = d < 40 ? expf(-static_cast<float>(d * d) * 0.00086805556f) : 0.0f;
      for (int32_t i = 0; i < std::min<int32_t>(static_cast<int32_t>(window.size()), 16); ++i) {
        if (i == w.centre || window[static_cast<size_t>(i)] == nullptr) continue;
        neighbours.push_back(window[static_cast<size_t>(i)]);
        weights.push_back(w.strength / (std::fabs(static_cast<float>(i - w.centre)) * 0.5f + 1.0f));
      }
      std::vector<float> tables(weights.size() * neighbour_table_size + 1);
      fill_neighbour_tables(weights.data(), static_cast<int32_t>(weights.size()), difference, tables.data());
      const uint64_t begin = n > 20 ? 1 : 0;
      const uint64_t end = n > 20 ? n - 2 : n;
      for (const blend_loop& loop : blend_loops()) {
        SCOPED_TRACE(loop.name);
        frame out(n, 0);
        const blend_span span{window[static_cast<size_t>(w.centre)], neighbours.data(), weights.data(),
                              static_cast<int32_t>(weights.size()), difference, tables.data(), out.data()};
        loop.run(span, begin, end);
        EXPECT_TRUE(std::equal(out.begin() + static_cast<std::ptrdiff_t>(begin),
                               out.begin() + static_cast<std::ptrdiff_t>(end),
                               expected.begin() + static_cast<std::ptrdiff_t>(begin)));
        // Nothing outside the range is written.
        const auto zero = [](uint8_t b) { return b == 0; };
        EXPECT_TRUE(std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(begin), zero));
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(end), out.end(), zero));
      }
    }
  }
}

TEST(FrameCrossfade, CosineEasedSteps) {
  const frame black = pixel(0), white = pixel(255);
  frame out(3);
  frame_crossfade(black.data(), white.data(), out.data(), 0, 3, 1, 1);
  EXPECT_EQ(out, pixel(37));  // t = 0.14645
  frame_crossfade(black.data(), white.data(), out.data(), 2, 3, 1, 1);
  EXPECT_EQ(out, pixel(218));  // t = 0.85355
  frame_crossfade(black.data(), white.data(), out.data(), 1, 3, 1, 1);
  EXPECT_EQ(out, pixel(128));  // t = 0.5
  for (int32_t total : {0, 1}) {
    out = pixel(9);
    frame_crossfade(black.data(), white.data(), out.data(), 0, total, 1, 1);
    EXPECT_EQ(out, white);
  }
  out = pixel(9);
  frame_crossfade(black.data(), nullptr, out.data(), 0, 3, 1, 1);
  frame_crossfade(black.data(), white.data(), out.data(), 0, 3, 0, 1);
  EXPECT_EQ(out, pixel(9));
}

TEST(TemporalParams, Defaults) {
  temporal_params p{};
  temporal_params_defaults(&p);
  EXPECT_EQ(p.chunk_size, 8);
  EXPECT_EQ(p.overlap, 4);
  EXPECT_EQ(p.strength, 0.3f);
  EXPECT_EQ(p.spare, 28.0f);
  temporal_params_defaults(nullptr);
}

}  // namespace
