#!/bin/sh
# Builds the libFuzzer programs with clang and runs each for a while on its kept corpus.
# Usage: scripts/fuzz.sh [seconds per target]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DMORVIC_FUZZ=ON -DMORVIC_TESTS=ON -DMORVIC_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j "$(nproc)" --target fuzz_options
mkdir -p build-fuzz/corpus/options
./build-fuzz/tests/fuzz/fuzz_options -max_total_time="$seconds" build-fuzz/corpus/options tests/fuzz/corpus/options
