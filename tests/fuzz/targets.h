// Fuzz entry points, shared by the libFuzzer programs and the corpus replay test.
#pragma once

#include <cstddef>
#include <cstdint>

// Each returns 0; a broken invariant aborts.
int fuzz_options_reader(const uint8_t* data, size_t size);
int fuzz_probe_reader(const uint8_t* data, size_t size);
