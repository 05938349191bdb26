// The temporal blend's byte loops. The vector loops give the same bytes as the plain one only
// if no product is fused with a sum: this file is compiled with -ffp-contract=off.
#include "pipeline/blend_bytes.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Blends bytes [begin, end) one at a time: the centre's value with weight 1, then each
// neighbour in window order, all in single precision.
void blend_bytes(const blend_span& s, uint64_t begin, uint64_t end) {
  for (uint64_t p = begin; p < end; ++p) {
    const int32_t c = s.centre[p];
    float sum = static_cast<float>(c);
    float wsum = 1.0f;
    for (int32_t k = 0; k < s.used; ++k) {
      const int32_t e = s.neighbours[k][p];
      const int32_t d = std::abs(c - e);
      if (d < difference_cutoff) {
        const float f = s.weights[k] * s.difference_weights[d];
        sum = sum + static_cast<float>(e) * f;
        wsum = wsum + f;
      }
    }
    s.dst[p] = static_cast<uint8_t>(static_cast<int32_t>(sum / wsum + 0.5f));
  }
}

// The same on x86 vector units, many bytes at once. Every lane takes the steps of the loop
// above in the same order and with the same roundings, so the bytes are the same: a neighbour
// out of range gets a weight of exactly +0, which leaves both sums as skipping it would, and
// the result keeps the low byte of the truncated integer. This file is compiled without fusing
// products into sums, which would change the roundings.
#if defined(__x86_64__) || defined(__i386__)

// GCC 12's own AVX-512 intrinsics start from deliberately undefined registers, which its
// -Wmaybe-uninitialized reports from inside its headers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// 64 bytes a step, as four groups of 16 that share each neighbour's table, held in three
// registers and read by permutes; the groups' loops are unrolled so that their sums stay in
// registers.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void blend_bytes_avx512(const blend_span& s, uint64_t begin,
                                                                             uint64_t end) {
  constexpr int groups = 4;
  const __m512i last_entry = _mm512_set1_epi32(neighbour_table_size - 1);
  const __m512i thirty_one = _mm512_set1_epi32(31);
  const __m512 half = _mm512_set1_ps(0.5f);
  uint64_t p = begin;
  for (; p + 16 * groups <= end; p += 16 * groups) {
    __m512i c[groups];
    __m512 sum[groups];
    __m512 wsum[groups];
#pragma GCC unroll 4
    for (int g = 0; g < groups; ++g) {
      c[g] = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.centre + p + 16 * g)));
      sum[g] = _mm512_cvtepi32_ps(c[g]);
      wsum[g] = _mm512_set1_ps(1.0f);
    }
    for (int32_t k = 0; k < s.used; ++k) {
      const float* table = s.neighbour_tables + k * neighbour_table_size;
      const __m512 t0 = _mm512_loadu_ps(table);
      const __m512 t1 = _mm512_loadu_ps(table + 16);
      const __m512 t2 = _mm512_loadu_ps(table + 32);
      const uint8_t* n = s.neighbours[k] + p;
#pragma GCC unroll 4
      for (int g = 0; g < groups; ++g) {
        const __m512i e = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(n + 16 * g)));
        const __m512i d = _mm512_min_epi32(_mm512_abs_epi32(_mm512_sub_epi32(c[g], e)), last_entry);
        const __m512 f = _mm512_mask_permutexvar_ps(_mm512_permutex2var_ps(t0, d, t1),
                                                    _mm512_cmpgt_epi32_mask(d, thirty_one), d, t2);
        sum[g] = _mm512_add_ps(sum[g], _mm512_mul_ps(_mm512_cvtepi32_ps(e), f));
        wsum[g] = _mm512_add_ps(wsum[g], f);
      }
    }
#pragma GCC unroll 4
    for (int g = 0; g < groups; ++g) {
      const __m512i v = _mm512_cvttps_epi32(_mm512_add_ps(_mm512_div_ps(sum[g], wsum[g]), half));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(s.dst + p + 16 * g), _mm512_cvtepi32_epi8(v));
    }
  }
  blend_bytes(s, p, end);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// 8 bytes a step, each neighbour's weights gathered from its table.
__attribute__((target("avx2"))) void blend_bytes_avx2(const blend_span& s, uint64_t begin, uint64_t end) {
  const __m256i last_entry = _mm256_set1_epi32(neighbour_table_size - 1);
  const __m256 half = _mm256_set1_ps(0.5f);
  // The low byte of each 32-bit lane, gathered into the first 8 bytes.
  const __m256i low_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12,
                                             -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i first_words = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
  uint64_t p = begin;
  for (; p + 8 <= end; p += 8) {
    const __m256i c = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s.centre + p)));
    __m256 sum = _mm256_cvtepi32_ps(c);
    __m256 wsum = _mm256_set1_ps(1.0f);
    for (int32_t k = 0; k < s.used; ++k) {
      const __m256i e = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s.neighbours[k] + p)));
      const __m256i d = _mm256_min_epi32(_mm256_abs_epi32(_mm256_sub_epi32(c, e)), last_entry);
      const __m256 f = _mm256_i32gather_ps(s.neighbour_tables + k * neighbour_table_size, d, 4);
      sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_cvtepi32_ps(e), f));
      wsum = _mm256_add_ps(wsum, f);
    }
    const __m256i v = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_div_ps(sum, wsum), half));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, low_bytes), first_words);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(s.dst + p), _mm256_castsi256_si128(bytes));
  }
  blend_bytes(s, p, end);
}

#endif

}  // namespace

void fill_neighbour_tables(const float* weights, int32_t used, const float* difference_weights, float* tables) {
  for (int32_t k = 0; k < used; ++k) {
    for (int32_t d = 0; d < neighbour_table_size; ++d)
      tables[k * neighbour_table_size + d] = d < difference_cutoff ? weights[k] * difference_weights[d] : 0.0f;
  }
}

std::span<const blend_loop> blend_loops() {
  static const std::vector<blend_loop> loops = [] {
    std::vector<blend_loop> found{{"bytes", blend_bytes}};
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) found.push_back({"avx2", blend_bytes_avx2});
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
      found.push_back({"avx512", blend_bytes_avx512});
#endif
    return found;
  }();
  return loops;
}
