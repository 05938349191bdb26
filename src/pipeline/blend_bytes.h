// The byte loops of the temporal blend: one plain loop and, where the processor has them,
// the same arithmetic on vector units. All give the same bytes.
#pragma once

#include <cstdint>
#include <span>

// Neighbours this far or further from the centre's value are taken for motion, not noise.
constexpr int32_t difference_cutoff = 40;

// Entries of a neighbour's weight table: its weight for each difference below the cutoff,
// then zeros up to a whole number of 16-float registers.
constexpr int32_t neighbour_table_size = 48;
static_assert(difference_cutoff > 32 && difference_cutoff <= neighbour_table_size);

struct blend_span {
  const uint8_t* centre;
  const uint8_t* const* neighbours;  // the neighbours that take part, in ascending window order
  const float* weights;              // their frame weights
  int32_t used;
  const float* difference_weights;
  // For each neighbour, weights[k] × difference_weights[d] for d below the cutoff (the same
  // product the byte loop forms), 0 from there on.
  const float* neighbour_tables;
  uint8_t* dst;
};

// For each of `used` neighbours, neighbour_table_size entries of `tables`: weights[k] ×
// difference_weights[d] below the cutoff (the very product the plain loop forms), 0 beyond.
void fill_neighbour_tables(const float* weights, int32_t used, const float* difference_weights, float* tables);

using blend_bytes_fn = void (*)(const blend_span& span, uint64_t begin, uint64_t end);

struct blend_loop {
  const char* name;
  blend_bytes_fn run;
};

// The loops this processor can run, the plain one first and the fastest last.
std::span<const blend_loop> blend_loops();
