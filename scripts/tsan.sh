#!/bin/sh
# Builds the library and its tests under ThreadSanitizer and runs the suite; any report fails
# the test that made it. Slow (the neural tests most), so it is not part of CI.
# Usage: scripts/tsan.sh [ctest arguments, e.g. -R Jobs]
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVIC_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
cmake --build build-tsan -j "$jobs"
cd build-tsan
# The longest history, so that the stack of an access made inside an OpenMP region can be
# restored and matched to the runtime's suppression.
TSAN_OPTIONS="suppressions=$(pwd)/../scripts/tsan.supp second_deadlock_stack=1 history_size=7" \
  ctest --output-on-failure -j "$jobs" --timeout 3000 "$@"
echo "No race reported."
