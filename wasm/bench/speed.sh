#!/usr/bin/env bash
# The WebAssembly speed tables (a benchmark, not a test): the benchmark
# program's cases timed by one loop natively (SSE2, AVX2), and in the SIMD128
# build and the scalar build under node and in headless Chromium, single
# thread, one after the other on this machine. Prints markdown tables with
# the ratios:
# SIMD128 against the WebAssembly scalar build, and its time against native
# SSE2.
#   wasm/bench/speed.sh [milliseconds per measurement] [repetitions] [rounds]
# The builds take turns (rounds times: native, node SIMD128, node scalar,
# Chromium both), and each figure is the minimum over the rounds, so a change of load
# on a shared machine falls on every column alike.
# Builds in build/wasm-speed-native, build/wasm-speed-simd128, build/wasm-speed-scalar.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
cd "$ROOT"
MS=${1:-150}
REPS=${2:-3}
ROUNDS=${3:-2}
JOBS=${JOBS:-$(nproc)}
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
out=build/wasm-speed
mkdir -p "$out"

cmake -S . -B build/wasm-speed-native -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELIN_BUILD_TESTS=OFF >/dev/null
cmake --build build/wasm-speed-native -j "$JOBS" --target tarvelin_wasm_speed >/dev/null
for level in simd128 scalar; do
  simd=ON; [[ $level == scalar ]] && simd=OFF
  cmake -S . -B "build/wasm-speed-$level" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/wasm32-emscripten.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTARVELIN_WASM_SIMD128=$simd >/dev/null
  cmake --build "build/wasm-speed-$level" -j "$JOBS" --target tarvelin_wasm_speed >/dev/null
done

pin=()
if [[ -n "${CPU:-}" ]] && command -v taskset >/dev/null; then pin=(taskset -c "$CPU"); fi
rm -f "$out"/{native,simd128,scalar,chromium-simd128,chromium-scalar}.txt
for round in $(seq "$ROUNDS"); do
  echo "round $round: timing native ..." >&2
  "${pin[@]}" build/wasm-speed-native/wasm/tarvelin_wasm_speed "$MS" "$REPS" >>"$out/native.txt"
  echo "round $round: timing wasm simd128 build ..." >&2
  # The SIMD128 build's own scalar level is left out: the scalar build is the
  # one a browser without SIMD128 runs.
  "${pin[@]}" node build/wasm-speed-simd128/wasm/tarvelin_wasm_speed.js "$MS" "$REPS" | grep -v ' wasm-scalar ' >>"$out/simd128.txt"
  echo "round $round: timing wasm scalar build ..." >&2
  "${pin[@]}" node build/wasm-speed-scalar/wasm/tarvelin_wasm_speed.js "$MS" "$REPS" >>"$out/scalar.txt"
  echo "round $round: timing both builds in Chromium ..." >&2
  mkdir -p "$out/chromium"
  "${pin[@]}" node wasm/bench/browser-speed.mjs build/wasm-speed-simd128/wasm/tarvelin_wasm_speed.js \
    build/wasm-speed-scalar/wasm/tarvelin_wasm_speed.js "$out/chromium" "$MS" "$REPS"
  cat "$out/chromium/chromium-simd128.txt" >>"$out/chromium-simd128.txt"
  cat "$out/chromium/chromium-scalar.txt" >>"$out/chromium-scalar.txt"
done

python3 - "$out"/{native,simd128,scalar,chromium-simd128,chromium-scalar}.txt <<'PY'
import sys
t = {}
order = []
for path in sys.argv[1:]:
    for line in open(path):
        case, level, ns = line.split()
        if case not in t:
            t[case] = {}
            order.append(case)
        t[case][level] = min(float(ns), t[case].get(level, float('inf')))
names = {'native-sse2': 'sse2', 'native-avx2': 'avx2'}
for host in ('wasm', 'chromium'):
    title = 'node' if host == 'wasm' else 'Chromium'
    print()
    print('%s, single thread; µs per call (minimum of the repetitions):' % title)
    print()
    print('| case | native SSE2 | native AVX2 | %s scalar | %s SIMD128 | SIMD128 / scalar | SIMD128 time / SSE2 time |' % (title, title))
    print('|---|---:|---:|---:|---:|---:|---:|')
    for case in order:
        r = t[case]
        get = lambda k: r.get(names.get(k, k))
        cols = ['native-sse2', 'native-avx2', host + '-scalar', host + '-simd128']
        cells = ['%.1f' % (get(k) / 1000) if get(k) else '-' for k in cols]
        simd, scal, sse2 = get(host + '-simd128'), get(host + '-scalar'), get('native-sse2')
        speedup = '%.2fx' % (scal / simd) if simd and scal else '-'
        slower = '%.2fx' % (simd / sse2) if simd and sse2 else '-'
        print('| %s | %s | %s | %s |' % (case, ' | '.join(cells), speedup, slower))
PY
