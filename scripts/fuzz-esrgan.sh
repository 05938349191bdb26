#!/bin/sh
# Builds the model loader's libFuzzer target with clang and runs it for N seconds (default 60),
# with inputs of up to 1 MiB. New inputs go to build-fuzz/corpus/esrgan, crashing ones to
# build-fuzz/artifacts/esrgan; the seeds in esrgan/tests/corpus are read, not changed.
# Usage: scripts/fuzz-esrgan.sh [seconds]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DMORVIC_FUZZ=ON -DMORVIC_TESTS=ON -DMORVIC_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_esrgan_loader
mkdir -p "$build/corpus/esrgan" "$build/artifacts/esrgan"
"$build/esrgan/fuzz_esrgan_loader" -max_total_time="$seconds" -max_len=1048576 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/esrgan/" "$build/corpus/esrgan" esrgan/tests/corpus
