#!/bin/sh
# The main job on a fresh machine: installs what is missing, builds, makes a short sample
# clip with ffmpeg, restores it with `morvic process` and the default options, and probes
# the result.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

# A build folder of its own, so the test build keeps its settings.
cmake -S . -B build-sample -DCMAKE_BUILD_TYPE=Release -DMORVIC_TESTS=OFF -DMORVIC_BENCH=OFF
cmake --build build-sample -j "$(nproc)" --target morvic

mkdir -p out
# Two seconds of a moving test picture at 320x240 with a tone.
ffmpeg -y -loglevel error -f lavfi -i "testsrc2=size=320x240:rate=24" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 2 \
  -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest out/sample.mp4

# -y: a second run of this script replaces the restored clip of the first.
./build-sample/tools/morvic process out/sample.mp4 out/sample_restored.mp4 -y
./build-sample/tools/morvic probe out/sample_restored.mp4
