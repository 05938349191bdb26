#!/bin/sh
# Cross-builds quorvane-morvic.dll, the example host (morvic.exe) and the tests for 64-bit
# Windows, checks what the DLL exports and imports, and runs the suite under wine, the ESRGAN
# engine's tests again under lesser instruction sets (scripts/esrgan-isa-caps.sh).
#
#   scripts/test-windows.sh            everything (installs and builds what is missing first)
#   MORVIC_WINDOWS_BUILD=dir           build folder (default build-windows)
#   MORVIC_JOBS=n                      build and test parallelism (default: the cores available)
set -eu
cd "$(dirname "$0")/.."
./scripts/install-cross-deps.sh
prefix=$(./scripts/install-cross-deps.sh --print-prefix)
build=${MORVIC_WINDOWS_BUILD:-build-windows}
jobs=${MORVIC_JOBS:-$(nproc)}

# wine, before the build (which lists each test program's tests through it): a warmed prefix, a
# wineserver that outlives each program so that the next one starts at once, and the real
# ffmpeg.exe and ffprobe.exe on the programs' search path. The server's standard handles must
# not hold the pipes that CMake and CTest read, or they never see the end of a program's output.
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1
# A server already running for the prefix (another program's, or the last one of the install
# script's wineboot) refuses a second one; it serves as well, and is not ours to end.
own_server=
if wineserver -p >/dev/null 2>&1 </dev/null; then own_server=1; fi
by_hand_run=
keeper=
finish() {
  [ -z "$by_hand_run" ] || rm -f in.mp4 out.mp4 build-windows/tools/ffmpeg.exe build-windows/tools/ffprobe.exe
  [ -z "$keeper" ] || kill "$keeper" 2>/dev/null || true
  [ -z "$own_server" ] || wineserver -k >/dev/null 2>&1 || true
}
trap finish EXIT
# Wine's own services, and its desktop process, start with the first program that needs them
# and keep that program's standard handles (a test's output pipe, which CTest then waits on):
# they start here, from programs whose output goes nowhere. The desktop process would also end
# whenever no program uses the desktop, and the next program to need it would start it again
# as its own child: a child of the library's, inside the library's job, which ends it with the
# job while other programs still use the desktop. tests/wine/desktop_keeper.c starts it once,
# outside any job, and holds it.
wine cmd /c exit >/dev/null 2>&1 </dev/null
mkdir -p "$build"
x86_64-w64-mingw32-gcc -O2 -Wall -Werror -o "$build/desktop_keeper.exe" tests/wine/desktop_keeper.c -luser32
wine "$build/desktop_keeper.exe" >/dev/null 2>&1 </dev/null &
keeper=$!
WINEPATH="Z:$(printf '%s' "$prefix/bin" | tr / '\\')"
export WINEPATH

# The README's own configure step with warnings as errors added, and nothing else: whatever
# else a build needs belongs in the README's commands, which are run as they stand below.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DMORVIC_CROSS_PREFIX="$prefix" \
  -DMORVIC_WERROR=ON
cmake --build "$build" -j "$jobs"

# The DLL exports exactly the functions the public header declares, and imports only system DLLs.
dll="$build/quorvane-morvic.dll"
listing=$(x86_64-w64-mingw32-objdump -p "$dll")
exported=$(printf '%s\n' "$listing" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^\t\[ *[0-9]*\] \([A-Za-z_][A-Za-z0-9_]*\)$/\1/p' | sort)
declared=$(sed -n 's/^MORVIC_API[^(]*[ *]\(morvic_[a-z_]*\)(.*/\1/p' include/morvic.h | sort)
if [ "$exported" != "$declared" ]; then
  echo "quorvane-morvic.dll exports differ from include/morvic.h:" >&2
  printf 'exported:\n%s\ndeclared:\n%s\n' "$exported" "$declared" >&2
  exit 1
fi
echo "quorvane-morvic.dll exports $(printf '%s\n' "$exported" | wc -l) functions: $(echo $exported)"
imported=$(printf '%s\n' "$listing" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
for name in $imported; do
  case "$name" in
    kernel32.dll | msvcrt.dll | advapi32.dll | user32.dll | ws2_32.dll | bcrypt.dll | shell32.dll | ole32.dll) ;;
    api-ms-win-*) ;;
    *) echo "quorvane-morvic.dll imports $name, which is no part of Windows" >&2; exit 1 ;;
  esac
done
echo "quorvane-morvic.dll imports: $(echo $imported)"

(cd "$build" && ctest --output-on-failure -j "$jobs")
./scripts/esrgan-isa-caps.sh "$build" -j "$jobs"

# The README's "By hand" commands, exactly as written, on a clip of their own. They name
# build-windows, in.mp4 and out.mp4 in the project's folder; the copies of ffmpeg.exe and
# ffprobe.exe they put beside the DLL go again afterwards, since the tests want their fake tools
# found instead.
if [ "$build" = build-windows ] && [ ! -e in.mp4 ] && [ ! -e out.mp4 ]; then
  by_hand=$(awk '/By hand:$/ { found = 1; next }
                 found && /^```sh$/ { inside = 1; next }
                 inside && /^```$/ { exit }
                 inside { print }' README.md)
  if [ -z "$by_hand" ]; then
    echo "README.md has no \"By hand\" block of commands" >&2
    exit 1
  fi
  by_hand_run=1
  wine "$prefix/bin/ffmpeg.exe" -y -loglevel error -f lavfi -i testsrc2=size=64x48:rate=12,trim=end_frame=12 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -c:v libx264 -pix_fmt yuv420p -c:a aac in.mp4 \
    </dev/null
  sh -eu -c "$by_hand" </dev/null
  if [ ! -s out.mp4 ]; then
    echo "the README's \"By hand\" commands made no out.mp4" >&2
    exit 1
  fi
  echo "The README's \"By hand\" commands build and run."
else
  echo "The README's \"By hand\" commands are not run: they need build-windows and no in.mp4 or out.mp4 here."
fi
echo "All Windows tests passed."
