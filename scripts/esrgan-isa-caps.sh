#!/bin/sh
# Runs the ESRGAN engine's tests (CTest label "esrgan") of a build folder again with oneDNN held
# to each lesser instruction set a user's processor may stop at, so that what the engine does
# there (f32 where bf16 would be emulated, other kernels, other layouts) is tested on whatever
# machine runs this. A level this processor does not reach is skipped, with the reason (oneDNN
# would silently run at the processor's own level instead).
#
#   scripts/esrgan-isa-caps.sh BUILD [CTEST OPTIONS...]
#
# oneDNN 3 reads ONEDNN_MAX_CPU_ISA and oneDNN 2 DNNL_MAX_CPU_ISA; both are set. Wine hands the
# environment on to the Windows test programs.
set -eu
build=$1
shift

flags=$(grep -m1 '^flags' /proc/cpuinfo || true)
has() {  # has FLAG...: whether the processor reports every flag
  for flag in "$@"; do
    case " ${flags#*:} " in
      *" $flag "*) ;;
      *) return 1 ;;
    esac
  done
}

for cap in AVX2 AVX512_CORE AVX512_CORE_BF16 AVX512_CORE_AMX; do
  case $cap in
    AVX2) needs="avx2 fma" ;;
    AVX512_CORE) needs="avx512f avx512bw avx512vl avx512dq" ;;
    AVX512_CORE_BF16) needs="avx512f avx512bw avx512vl avx512dq avx512_vnni avx512_bf16" ;;
    AVX512_CORE_AMX) needs="amx_tile amx_int8 amx_bf16" ;;
  esac
  # shellcheck disable=SC2086
  if ! has $needs; then
    echo "ESRGAN tests under $cap: skipped, this processor lacks some of: $needs"
    continue
  fi
  echo "ESRGAN tests under $cap"
  (cd "$build" && ONEDNN_MAX_CPU_ISA=$cap DNNL_MAX_CPU_ISA=$cap ctest -L '^esrgan$' --output-on-failure "$@")
done
