#!/bin/sh
# Builds the libFuzzer programs with clang and runs each for a while on its kept corpus.
# Usage: scripts/fuzz.sh [seconds per target]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DMORVIC_FUZZ=ON -DMORVIC_TESTS=ON -DMORVIC_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
for target in options probe; do
  cmake --build build-fuzz -j "$(nproc)" --target "fuzz_$target"
  mkdir -p "build-fuzz/corpus/$target"
  "./build-fuzz/tests/fuzz/fuzz_$target" -max_total_time="$seconds" "build-fuzz/corpus/$target" "tests/fuzz/corpus/$target"
done
