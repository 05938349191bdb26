#!/bin/sh
# Times `morvic process` with the default options beside the same four ffmpeg passes run as
# a plain chain (deshake, atadenoise, lanczos x2, audio clean), on 10-second clips of
# 640x360 and 1280x720, and prints the ratio. Targets: within 10% at 640x360, 5% at 1280x720.
# Then `morvic upscale` of the 640x360 clip beside its one lanczos pass.
#
#   bench/process_bench.sh [path/to/morvic] [runs]
set -eu
cd "$(dirname "$0")/.."
host=${1:-build/tools/morvic}
runs=${2:-3}
[ -x "$host" ] || { echo "no host program at $host (build first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# The library encodes H.264 with libopenh264 and stands in libx264 where ffmpeg lacks it.
if ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' libopenh264 '; then
  encoder=libopenh264
else
  encoder=libx264
fi

now() { date +%s.%N; }

# The "high" quality bitrate for a picture and rate, as the library computes it.
bitrate() { awk -v w="$1" -v h="$2" -v r="$3" 'BEGIN { s = r * w * h / 62208000; if (s < 0.05) s = 0.05; b = s * 6000000; if (b > 60000000) b = 60000000; printf "%d", b }'; }

chain() {
  in=$1 w=$2 h=$3 fps=$4
  b=$(bitrate "$w" "$h" "$fps")
  enc="-c:v $encoder -b:v $b -c:a aac -b:a 192k -pix_fmt yuv420p -movflags +faststart"
  # shellcheck disable=SC2086
  ffmpeg -y -loglevel error -i "$in" -vf "deshake,unsharp=5:5:0.5:3:3:0.3" $enc "$work/c1.mp4"
  # shellcheck disable=SC2086
  ffmpeg -y -loglevel error -i "$work/c1.mp4" -vf "atadenoise=0a=0.10:0b=0.64:1a=0.06:1b=0.38:s=9" $enc "$work/c2.mp4"
  # shellcheck disable=SC2086
  ffmpeg -y -loglevel error -i "$work/c2.mp4" -vf "scale=iw*2:ih*2:flags=lanczos,unsharp=5:5:0.6:3:3:0.3" $enc "$work/c3.mp4"
  ffmpeg -y -loglevel error -i "$work/c3.mp4" -af "afftdn=nr=18:nf=-25:tn=1,highpass=f=60,lowpass=f=16000" \
    -c:v copy -c:a aac -b:a 192k -movflags +faststart "$work/chain.mp4"
}

# The upscale's one pass.
scale_pass() {
  in=$1 w=$2 h=$3 fps=$4
  # shellcheck disable=SC2086
  ffmpeg -y -loglevel error -i "$in" -vf "scale=iw*2:ih*2:flags=lanczos,unsharp=5:5:0.6:3:3:0.3" \
    -c:v $encoder -b:v "$(bitrate "$w" "$h" "$fps")" -c:a aac -b:a 192k -pix_fmt yuv420p -movflags +faststart \
    "$work/scaled.mp4"
}

# Median of the runs' seconds.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Seconds of one command, appended to a file.
timed() {
  into=$1
  shift
  t0=$(now); "$@"; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }' >>"$into"
}

# One row: `runs` timings of the host's command (its name and options) beside the plain passes.
row() {
  label=$1 target=$2 clip=$3 w=$4 h=$5 command=$6 plain=$7
  : >"$work/m" ; : >"$work/c"
  i=0
  while [ "$i" -lt "$runs" ]; do
    # -y: each run replaces the last one's output, as the chain's ffmpeg -y does.
    timed "$work/m" "$host" "$command" "$clip" "$work/morvic.mp4" -y 2>/dev/null
    timed "$work/c" "$plain" "$clip" "$w" "$h" 30
    i=$((i + 1))
  done
  m=$(median <"$work/m") c=$(median <"$work/c")
  printf '%-18s %12.2f %12.2f %8.3f %8s\n' "$label" "$m" "$c" "$(awk -v a="$m" -v b="$c" 'BEGIN { print a / b }')" "$target"
}

printf '%-18s %12s %12s %8s %8s\n' size "morvic (s)" "chain (s)" ratio target
for size in 640x360 1280x720; do
  w=${size%x*} h=${size#*x}
  clip="$work/clip_$size.mp4"
  ffmpeg -y -loglevel error -f lavfi -i "testsrc2=size=$size:rate=30" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -t 10 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$clip"
  target=1.10; [ "$size" = 1280x720 ] && target=1.05
  row "$size" "$target" "$clip" "$w" "$h" process chain
done
row "640x360 upscale" - "$work/clip_640x360.mp4" 640 360 upscale scale_pass
