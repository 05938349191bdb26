#!/bin/sh
# Builds the model loader's libFuzzer target with clang and runs it for N seconds (default 60).
# New inputs go to build-fuzz/corpus; the seeds in esrgan/tests/corpus are read, not changed.
# Usage: scripts/fuzz-esrgan.sh [seconds]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVIC_FUZZ=ON \
  -DMORVIC_TESTS=OFF -DMORVIC_BENCH=OFF >/dev/null
cmake --build "$build" -j8 --target fuzz_esrgan_loader
mkdir -p "$build/corpus"
"$build/esrgan/fuzz_esrgan_loader" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
  -print_final_stats=1 "$build/corpus" esrgan/tests/corpus
