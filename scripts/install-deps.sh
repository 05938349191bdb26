#!/bin/sh
# Installs what the build and the tests need from Debian's archive; safe to run again.
set -eu
pkgs="build-essential cmake pkg-config ffmpeg nlohmann-json3-dev libdnnl-dev libzip-dev \
libgtest-dev libgmock-dev googletest libbenchmark-dev clang libclang-rt-14-dev binutils"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  # shellcheck disable=SC2086
  $SUDO apt-get install -y --no-install-recommends $missing
fi
