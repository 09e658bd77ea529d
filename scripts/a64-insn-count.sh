#!/usr/bin/env bash
# Instructions executed per output voxel by the NEON form and the scalar form
# of every kernel on aarch64, counted under qemu-aarch64 (speed cannot be
# measured under emulation). qemu's translation log (-d in_asm) gives each
# translated block's instruction count and its execution log (-d exec,nochain)
# every block executed; one call is the difference between two calls and one.
# Geometry: bench/insn_count.cc (128 x 128 slices, 64 slices).
#
#   scripts/a64-insn-count.sh [KERNEL...]     # default: all eleven
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
build=build/platform-a64
if [[ ! -e $build/libtarvelin_static.a ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTARVELIN_BUILD_TOOLS=OFF >/dev/null
fi
cmake --build "$build" --target tarvelin_static -j "${JOBS:-6}" >/dev/null
prog=$build/insn_count
aarch64-linux-gnu-g++ -std=c++20 -O2 -static -DTARVELIN_STATIC -DTARVELIN_HAVE_NEON -Iinclude -Isrc \
  bench/insn_count.cc "$build/libtarvelin_static.a" -o "$prog"

kernels=("$@")
(( ${#kernels[@]} > 0 )) || kernels=(mprMagZ gatherLines sampleLine mprOblSagiCoro mprOblSagiCoro.tilted
  sampleCurve curveMprSaCo curveMprSaCo.sagittal mprMag mprMagA memClear memToMem memToMemT)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
count() {  # kernel level calls -> instructions executed by the whole program
  qemu-aarch64 -d in_asm,exec,nochain -D "$log" "$prog" "$1" "$2" "$3" >/dev/null
  /usr/bin/python3 - "$log" <<'PY'
import re, sys
size, total, pc, n = {}, 0, None, 0
trace = re.compile(r'^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/')
insn = re.compile(r'^0x([0-9a-f]+):\s')
with open(sys.argv[1], errors='replace') as f:
    for line in f:
        m = trace.match(line)
        if m:
            total += size.get(int(m.group(1), 16), 0)
            continue
        if line.startswith('IN:'):
            pc, n = None, 0
            continue
        m = insn.match(line)
        if m:
            if pc is None:
                pc = int(m.group(1), 16)
            n += 1
            size[pc] = n
print(total)
PY
}
printf '%-16s %10s %12s %12s %9s %9s %8s\n' kernel voxels scalar_insns neon_insns "scalar/v" "neon/v" ratio
for k in "${kernels[@]}"; do
  voxels=$(qemu-aarch64 "$prog" "$k" scalar 1)
  s1=$(count "$k" scalar 1); s2=$(count "$k" scalar 2)
  n1=$(count "$k" neon 1); n2=$(count "$k" neon 2)
  /usr/bin/python3 -c "
s=$s2-$s1; n=$n2-$n1; v=$voxels
print('%-16s %10d %12d %12d %9.2f %9.2f %7.1fx' % ('$k', v, s, n, s/v, n/v, s/n))"
done
