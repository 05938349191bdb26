#!/bin/sh
# The README's C example as a reader follows it: its compile and run lines against the built
# tree ("built-tree"), or against an install under a fresh prefix through pkg-config and a
# CMake project's find_package ("installed"). The example's text is taken from README.md.
# Usage: readme_example.sh built-tree|installed SOURCE_DIR BUILD_DIR
set -eu
mode=$1
source_dir=$2
build_dir=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The first block of the given language after the section's title.
readme_block() {
  awk -v title="$1" -v fence="\`\`\`$2" '
    $0 == title { inside_section = 1; next }
    inside_section && !inside_block && $0 == fence { inside_block = 1; next }
    inside_block && $0 == "```" { exit }
    inside_block { print }
  ' "$source_dir/README.md"
}

readme_block "## Using the C interface" c > "$work/example.c"
readme_block "## Using the C interface" sh > "$work/lines.sh"
[ -s "$work/example.c" ] && [ -s "$work/lines.sh" ] || { echo "no example found in README.md" >&2; exit 1; }

# The project's folder as the README expects it after scripts/sample.sh: the header, the
# built library in build-sample/ and a short clip as out/sample.mp4.
cd "$work"
ln -s "$source_dir/include" include
ln -s "$build_dir" build-sample
mkdir out
ffmpeg -y -loglevel error -f lavfi -i "testsrc2=size=64x48:rate=12" -f lavfi -i "sine=frequency=440" -t 1 \
  -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest out/sample.mp4

# The example's own success: the probe and the background job answer "ok", and both outputs exist.
check_run() {
  grep -q '^{"ok":true,"width":64,"height":48,' "$1" || { echo "no probe answer:" >&2; cat "$1" >&2; exit 1; }
  grep -q '^{"ok":true,"job_id":1,"output_path":"out/smooth.mp4",' "$1" || { echo "no job result:" >&2; cat "$1" >&2; exit 1; }
  [ -s out/big.mp4 ] && [ -s out/smooth.mp4 ] || { echo "an output is missing" >&2; exit 1; }
  rm -f out/big.mp4 out/smooth.mp4
}

if [ "$mode" = built-tree ]; then
  sh -eu lines.sh > run.txt
  check_run run.txt
  echo "README example built and run against the built tree"
  exit 0
fi

prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" > install.txt
for kind in test_ bench fuzz; do
  if find "$prefix" -name "*$kind*" | grep -q .; then echo "installed a $kind program:" >&2; find "$prefix" >&2; exit 1; fi
done
"$prefix/bin/morvic" version | grep -q '^1\.1\.1$'

PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name quorvane-morvic.pc)")
export PKG_CONFIG_PATH
libdir=$(pkg-config --variable=libdir quorvane-morvic)
# shellcheck disable=SC2046
cc example.c $(pkg-config --cflags --libs quorvane-morvic) -Wl,-rpath,"$libdir" -o example
./example > run.txt
check_run run.txt

mkdir project
cp example.c project/
cat > project/CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(example C)
find_package(quorvane-morvic REQUIRED)
add_executable(example example.c)
target_link_libraries(example PRIVATE quorvane-morvic::quorvane-morvic)
CMAKE
cmake -S project -B project/build -DCMAKE_PREFIX_PATH="$prefix" > configure.txt
cmake --build project/build > build.txt
./project/build/example > run.txt
check_run run.txt
echo "README example built against an install: pkg-config and find_package"
