#!/bin/sh
# Peak memory of the ESRGAN engine on one 256x256 frame, whole and in tiles of 128, in f32 and
# in bf16.
# Usage: bench/esrgan_peak.sh [build folder]
set -eu
build=${1:-build}
for arithmetic in f32 bf16; do
  "$build/bench/esrgan_peak" 256 512 $arithmetic
  "$build/bench/esrgan_peak" 256 128 $arithmetic
done
