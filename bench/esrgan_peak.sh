#!/bin/sh
# Peak memory of the ESRGAN engine on one 256x256 frame (and the given extra sizes/tiles).
# Usage: bench/esrgan_peak.sh [build folder]
set -eu
build=${1:-build}
"$build/bench/esrgan_peak" 256 512
"$build/bench/esrgan_peak" 256 128
