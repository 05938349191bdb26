#!/bin/sh
# Installs what the 64-bit Windows build needs and builds its libraries; safe to run again.
#
#   scripts/install-cross-deps.sh                 installs, builds what is missing, ends with
#                                                 the prefix ready (a second run reuses it)
#   scripts/install-cross-deps.sh --print-prefix  prints the prefix's absolute path; no work
#
# Run it as root, or as a user who may use sudo (only the package installs and the creation of
# the cache folder use it). The prefix is one folder:
#   include/, lib/ (static libraries only), lib/cmake/{GTest,libzip,dnnl,nlohmann_json}/,
#   lib/pkgconfig/libzip.pc, bin/ffmpeg.exe, bin/ffprobe.exe
# under the cache root ${MORVIC_CROSS_CACHE:-/var/cache/quorvane-morvic-cross}, in a folder named
# for the versions it holds, so that a change of any of them builds a new prefix. The cache
# root is the same for every user, so --print-prefix answers the same with or without sudo.
# Build with cmake/mingw-w64.cmake and -DMORVIC_CROSS_PREFIX="$(this script --print-prefix)".
#
# The machine gets: mingw-w64 (POSIX thread model), wine (its prefix warmed for the user who
# runs this, or $WINEPREFIX), and zlib for mingw, from Debian. The library sources come from
# Debian's archive (GoogleTest from the installed googletest package; libzip from bookworm;
# oneDNN 3 from trixie, since bookworm's is not served as source any more) through a private
# apt configuration in the cache, so the machine's own apt sources are never changed.
# ffmpeg.exe and ffprobe.exe are Windows builds from the npm registry, each checked against
# the integrity pinned here before it is unpacked.
# MORVIC_CROSS_JOBS sets the build's parallelism (default: the cores this process may use).
set -eu

# The versions the prefix holds; the prefix's name changes with any of them, and with RECIPE
# when the way they are built changes.
RECIPE=3
GTEST_VERSION=1.12.1
LIBZIP_VERSION=1.7.3
ONEDNN_VERSION=3.7.2
FFMPEG_NPM=@ffmpeg-installer/win32-x64@4.1.0
FFMPEG_INTEGRITY=sha512-Drt5u2vzDnIONf4ZEkKtFlbvwj6rI3kxw1Ck9fpudmtgaZIHD4ucsWB2lCZBXRxJgXR+2IMSti+4rtM4C4rXgg==
FFPROBE_NPM=@ffprobe-installer/win32-x64@5.1.0
FFPROBE_INTEGRITY=sha512-jMGYeAgkrdn4e2vvYt/qakgHRE3CPju4bn5TmdPfoAm1BlX1mY9cyMd8gf5vSzI8gH8Zq5WQAyAkmekX/8TSTg==

cache=${MORVIC_CROSS_CACHE:-/var/cache/quorvane-morvic-cross}
prefix=$cache/prefix-r$RECIPE-gtest$GTEST_VERSION-zip$LIBZIP_VERSION-dnnl$ONEDNN_VERSION-ffmpeg4.1.0-ffprobe5.1.0

if [ "${1:-}" = "--print-prefix" ]; then
  echo "$prefix"
  exit 0
fi
if [ $# -ne 0 ]; then
  echo "usage: $0 [--print-prefix]" >&2
  exit 2
fi

here=$(cd "$(dirname "$0")/.." && pwd)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
jobs=${MORVIC_CROSS_JOBS:-$(nproc)}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# --- Debian packages ---------------------------------------------------------------------------
pkgs="g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 \
libz-mingw-w64-dev googletest nlohmann-json3-dev cmake ninja-build pkg-config dpkg-dev xz-utils \
openssl ca-certificates"
command -v npm >/dev/null 2>&1 || pkgs="$pkgs npm"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  $SUDO apt-get update
  # shellcheck disable=SC2086
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
fi

if [ ! -d "$cache" ] || [ ! -w "$cache" ]; then
  $SUDO mkdir -p "$cache"
  $SUDO chown "$(id -u):$(id -g)" "$cache"
fi

# A wine prefix is made on first use, which takes a while and must not happen inside a test
# run; make it now, in the background while the libraries build.
wine_log=$cache/wineboot.log
wineboot --init </dev/null >"$wine_log" 2>&1 &
wineboot_pid=$!

stamp() { [ -e "$prefix/.built-$1" ]; }
built() { touch "$prefix/.built-$1"; }
mkdir -p "$prefix/bin" "$prefix/include" "$prefix/lib/cmake"
work=$cache/work
mkdir -p "$work"

# --- Debian sources, through a private apt configuration ---------------------------------------
apt_dir=$cache/apt
apt_ready=""
apt_source() {  # apt_source PACKAGE SUITE VERSION: unpacks the source into $work/src-PACKAGE/src
  if [ -z "$apt_ready" ]; then
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    key=/usr/share/keyrings/debian-archive-keyring.gpg
    {
      echo "deb-src [signed-by=$key] http://deb.debian.org/debian bookworm main"
      echo "deb-src [signed-by=$key] http://deb.debian.org/debian trixie main"
    } >"$apt_dir/sources.list"
    {
      echo "Dir::Etc::sourcelist \"$apt_dir/sources.list\";"
      echo 'Dir::Etc::sourceparts "-";'
      echo "Dir::State::Lists \"$apt_dir/lists\";"
      echo "Dir::Cache \"$apt_dir/cache\";"
      [ "$(id -u)" -ne 0 ] || echo 'APT::Sandbox::User "root";'
    } >"$apt_dir/apt.conf"
    APT_CONFIG=$apt_dir/apt.conf apt-get update
    apt_ready=1
  fi
  dir=$work/src-$1
  rm -rf "$dir"
  mkdir -p "$dir"
  # apt checks each file against the signed index before dpkg-source unpacks it.
  (cd "$dir" && APT_CONFIG=$apt_dir/apt.conf apt-get source --download-only "$1/$2")
  if ! ls "$dir/$1_$3"*.dsc >/dev/null 2>&1; then
    echo "$1 from $2 is no longer version $3: update the version and the recipe here" >&2
    exit 1
  fi
  (cd "$dir" && dpkg-source -x ./*.dsc src)
}

cmake_build() {  # cmake_build NAME SOURCE [cmake options...]: builds and installs into the prefix
  name=$1
  src=$2
  shift 2
  cmake -S "$src" -B "$work/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" -DMORVIC_CROSS_PREFIX="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$work/build-$name" -j "$jobs"
  cmake --install "$work/build-$name"
  rm -rf "$work/build-$name"
}

# --- nlohmann-json: header only; its headers and CMake files, not the build machine's folder ---
if ! stamp json; then
  rm -rf "$prefix/include/nlohmann" "$prefix/lib/cmake/nlohmann_json"
  cp -r /usr/include/nlohmann "$prefix/include/"
  # The package's targets file finds its prefix four folders above itself, as it does here.
  cp -r /usr/share/cmake/nlohmann_json "$prefix/lib/cmake/"
  built json
fi

# --- GoogleTest --------------------------------------------------------------------------------
if ! stamp gtest; then
  case $(dpkg-query -W -f='${Version}' googletest) in
    "$GTEST_VERSION"*) ;;
    *) echo "googletest is not version $GTEST_VERSION: update the version here" >&2; exit 1 ;;
  esac
  cmake_build gtest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  built gtest
fi

# --- libzip: zlib only (the mingw zlib, linked statically) -------------------------------------
if ! stamp libzip; then
  apt_source libzip bookworm "$LIBZIP_VERSION"
  src=$work/src-libzip/src
  cmake_build libzip "$src" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include
  # Only the static library is here, so its own dependencies belong on every link line
  # (pkg-config's plain --libs, which CMake's pkg_check_modules uses).
  sed -i 's|^Libs: \(.*\)-lzip.*$|Libs: \1-lzip -lz -ladvapi32|' "$prefix/lib/pkgconfig/libzip.pc"
  rm -rf "$(dirname "$src")"
  built libzip
fi

# --- oneDNN 3: static, OpenMP, inference only, the engine's primitives and ISAs ------------------
# The engine creates only forward convolutions (with eltwise and sum post-ops) and reorders.
# oneDNN's primitive and ISA options drop the other implementations from its dispatch lists,
# but it still compiles their sources; leaving those sources out (nothing else refers to them
# once the lists are empty) halves the build. The JIT GEMM kernels, half of what is left, go
# too: the engine's 3x3 convolutions run on direct and brgemm kernels, and the GEMM-based
# fallbacks keep oneDNN's reference GEMM. The ISAs stop at AVX-512 (AMX kernels only speed
# up bf16 and int8 work on the newest processors); AVX-512 stays, since the DLL ships with
# this build and real frames run faster with it than with AVX2.
prune_onednn() {  # prune_onednn SRC/cpu; headers stay, the dispatch lists include them
  (
    cd "$1"
    for primitive in batch_normalization group_normalization instance_normalization \
      layer_normalization lrn pool prelu reduction resampling shuffle softmax deconv; do
      find . -name "*${primitive}*.cpp" ! -name "cpu_*_list.cpp" -exec rm -f {} +
    done
    find rnn x64/rnn x64/lrn x64/prelu x64/shuffle -name "*.cpp" -exec rm -f {} +
    find matmul -name "*.cpp" ! -name "cpu_matmul_list.cpp" -exec rm -f {} +
    # The reorders use the matmul's weight packing, and brgemm convolutions the AMX copy
    # kernel; only the matmul and the AMX convolutions themselves go.
    rm -f x64/matmul/brgemm_matmul.cpp x64/matmul/jit_uni_sparse_matmul.cpp \
      ./*inner_product.cpp ./*inner_product_int8.cpp x64/*inner_product.cpp \
      x64/jit_avx512_core_amx_convolution.cpp x64/jit_avx512_core_amx_1x1_con*.cpp \
      x64/jit_brgemm_conv_bwd*.cpp
    # Reorders: the engine moves f32 (and bf16) data only. The tables of the other data types
    # are the slowest files of all to compile; they become empty, so such a reorder reports
    # "unimplemented" like any other the library lacks.
    stub=reorder/cpu_reorder_unused_types.cpp
    printf '%s\n' '#include "cpu/reorder/cpu_reorder.hpp"' 'namespace dnnl {' 'namespace impl {' \
      'namespace cpu {' 'static const impl_list_map_t &no_reorders() {' \
      '    static const impl_list_map_t the_map;' '    return the_map;' '}' >"$stub"
    for f in reorder/cpu_reorder_regular_*.cpp reorder/cpu_reorder_comp_*.cpp; do
      case $f in
        */cpu_reorder_regular_f32_f32.cpp | */cpu_reorder_regular_f32_bf16.cpp | */cpu_reorder_regular_bf16.cpp) ;;
        *)
          table=${f#reorder/cpu_reorder_}
          printf 'const impl_list_map_t &%s_impl_list_map() { return no_reorders(); }\n' "${table%.cpp}" >>"$stub"
          rm -f "$f"
          ;;
      esac
    done
    printf '%s\n' '} // namespace cpu' '} // namespace impl' '} // namespace dnnl' >>"$stub"
  )
}
# oneDNN reads the data caches of AMD processors from CPUID leaf 0x8000001D alone. Where the
# processor does not report that leaf (no TOPOEXT, as on many virtual machines) it reads zeros and
# takes every cache for one byte: the brgemm convolutions then decline every shape, and the direct
# bf16 kernel, blocked for such a cache, gets layers whose channels are not a multiple of 16
# several levels wrong, differently from run to run. A size no cache has is replaced by the
# sizes oneDNN assumes where it cannot read them at all.
patch_onednn_caches() {  # patch_onednn_caches SRC/cpu
  file=$1/platform.cpp
  line='        return cpu().getDataCacheSize(l) / cpu().getCoresSharingDataCache(l);'
  if ! grep -qxF "$line" "$file"; then
    echo "$file: the cache size lookup has changed: update patch_onednn_caches" >&2
    exit 1
  fi
  sed -i "s|^$line\$|        const unsigned size = cpu().getDataCacheSize(l) / cpu().getCoresSharingDataCache(l);\\
        return size < 4096 ? guess(level) : size;|" "$file"
  grep -qF 'return size < 4096 ? guess(level) : size;' "$file"
}
if ! stamp dnnl; then
  apt_source onednn trixie "$ONEDNN_VERSION"
  src=$work/src-onednn/src
  prune_onednn "$src/src/cpu"
  patch_onednn_caches "$src/src/cpu"
  # Debian's source leaves out the bundled spdlog and asks for the system's; logging stays off,
  # so an empty package stands in for it.
  mkdir -p "$work/spdlog"
  echo 'set(spdlog_FOUND TRUE)' >"$work/spdlog/spdlogConfig.cmake"
  cmake_build dnnl "$src" -Dspdlog_DIR="$work/spdlog" \
    -DDNNL_LIBRARY_TYPE=STATIC -DDNNL_CPU_RUNTIME=OMP -DDNNL_GPU_RUNTIME=NONE -DONEDNN_BUILD_GRAPH=OFF \
    -DDNNL_BUILD_TESTS=OFF -DDNNL_BUILD_EXAMPLES=OFF -DDNNL_BUILD_DOC=OFF -DDNNL_EXPERIMENTAL_LOGGING=OFF \
    -DDNNL_ENABLE_JIT_PROFILING=OFF -DDNNL_ENABLE_ITT_TASKS=OFF -DDNNL_ENABLE_WORKLOAD=INFERENCE \
    -DDNNL_ENABLE_PRIMITIVE="CONVOLUTION;REORDER;ELTWISE;BINARY;SUM" \
    -DDNNL_ENABLE_PRIMITIVE_CPU_ISA=AVX512 -DONEDNN_ENABLE_GEMM_KERNELS_ISA=NONE \
    -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG"
  rm -rf "$(dirname "$src")" "$work/spdlog"
  built dnnl
fi

# --- ffmpeg.exe and ffprobe.exe from the npm registry ------------------------------------------
npm_tool() {  # npm_tool PACKAGE@VERSION INTEGRITY EXE
  dir=$work/npm-$3
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && npm pack --silent --cache "$dir/cache" "$1" >/dev/null)
  tgz=$(ls "$dir"/*.tgz)
  got=sha512-$(openssl dgst -sha512 -binary "$tgz" | openssl base64 -A)
  if [ "$got" != "$2" ]; then
    echo "$1: integrity $got, expected $2" >&2
    exit 1
  fi
  tar -xzf "$tgz" -C "$dir" "package/$3"
  chmod 755 "$dir/package/$3"
  mv "$dir/package/$3" "$prefix/bin/$3"
  rm -rf "$dir"
}
if ! stamp ffmpeg; then
  npm_tool "$FFMPEG_NPM" "$FFMPEG_INTEGRITY" ffmpeg.exe
  built ffmpeg
fi
if ! stamp ffprobe; then
  npm_tool "$FFPROBE_NPM" "$FFPROBE_INTEGRITY" ffprobe.exe
  built ffprobe
fi

rmdir "$work" 2>/dev/null || true
if ! wait "$wineboot_pid"; then
  cat "$wine_log" >&2
  exit 1
fi
# wineboot leaves its server running for a moment; wait for it, so nothing outlives this script
# (not forever: a wine program of someone else's may be using the same prefix).
timeout 60 wineserver -w || true
