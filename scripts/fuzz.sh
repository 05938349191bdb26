#!/bin/sh
# Builds the libFuzzer programs with clang and runs each for a while on its kept corpus, with
# inputs of up to 1 MiB (deep enough to pass the JSON reader's nesting limit many times over).
# New inputs go to build-fuzz/corpus, crashing ones to build-fuzz/artifacts; the kept corpus in
# tests/fuzz/corpus (replayed by the tests) is read, not changed.
# Usage: scripts/fuzz.sh [seconds per target]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DMORVIC_FUZZ=ON -DMORVIC_TESTS=ON -DMORVIC_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
for target in options probe; do
  cmake --build build-fuzz -j "$(nproc)" --target "fuzz_$target"
  mkdir -p "build-fuzz/corpus/$target" "build-fuzz/artifacts/$target"
  "./build-fuzz/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=1048576 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$target/" "build-fuzz/corpus/$target" "tests/fuzz/corpus/$target"
done
