#!/usr/bin/env bash
# Builds both WebAssembly levels with Debian's Emscripten and assembles the
# browser package:
#   wasm/build.sh [OUT]     (default build/wasm-pkg)
# OUT gets tarvelin.js, tarvelin.d.ts, tarvelin-simd128.{js,wasm} and
# tarvelin-scalar.{js,wasm}; serve the folder and import tarvelin.js.
# The build trees are build/wasm-simd128 and build/wasm-scalar (tests
# included: ctest runs them under node).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
OUT=${1:-build/wasm-pkg}
JOBS=${JOBS:-$(nproc)}
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
for level in simd128 scalar; do
  simd=ON; [[ $level == scalar ]] && simd=OFF
  cmake -S . -B "build/wasm-$level" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/wasm32-emscripten.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTARVELIN_WERROR=ON -DTARVELIN_WASM_SIMD128=$simd >/dev/null
  cmake --build "build/wasm-$level" -j "$JOBS"
done
mkdir -p "$OUT"
cp wasm/tarvelin.js wasm/tarvelin.d.ts "$OUT/"
for level in simd128 scalar; do
  cp "build/wasm-$level/wasm/tarvelin-$level.js" "build/wasm-$level/wasm/tarvelin-$level.wasm" "$OUT/"
done
echo "WebAssembly package in $OUT"
