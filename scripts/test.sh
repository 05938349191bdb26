#!/bin/sh
# Installs what is missing, builds, and runs every test three times: a plain build with
# warnings as errors, a build under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# 64-bit Windows build (quorvane-morvic.dll, cross-built) under wine. The plain and the Windows
# builds run the ESRGAN engine's tests again with oneDNN held to lesser instruction sets.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVIC_WERROR=ON
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")
./scripts/esrgan-isa-caps.sh build -j "$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DMORVIC_WERROR=ON -DMORVIC_SANITIZE=ON -DMORVIC_BENCH=OFF
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs")

./scripts/test-windows.sh
echo "All tests passed."
