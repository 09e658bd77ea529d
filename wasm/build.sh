#!/usr/bin/env bash
# Builds both WebAssembly levels and the threaded SIMD128 module with
# Debian's Emscripten and assembles the browser package:
#   wasm/build.sh [OUT]     (default build/wasm-pkg)
# OUT gets tarvelin.js, tarvelin.d.ts, tarvelin-simd128.{js,wasm},
# tarvelin-scalar.{js,wasm} and tarvelin-simd128-threads.{js,wasm,worker.js};
# serve the folder and import tarvelin.js.
# The build trees are build/wasm-simd128 and build/wasm-scalar (tests
# included: ctest runs them under node) and build/wasm-simd128-threads (the
# module only: everything in it is compiled with -pthread).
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
cmake -S . -B build/wasm-simd128-threads -G Ninja -Wno-dev \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/wasm32-emscripten.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTARVELIN_WERROR=ON -DTARVELIN_WASM_SIMD128=ON \
  -DTARVELIN_WASM_THREADS=ON -DTARVELIN_BUILD_TESTS=OFF >/dev/null
cmake --build build/wasm-simd128-threads -j "$JOBS" --target tarvelin_module
mkdir -p "$OUT"
cp wasm/tarvelin.js wasm/tarvelin.d.ts "$OUT/"
for level in simd128 scalar; do
  cp "build/wasm-$level/wasm/tarvelin-$level.js" "build/wasm-$level/wasm/tarvelin-$level.wasm" "$OUT/"
done
cp build/wasm-simd128-threads/wasm/tarvelin-simd128-threads.{js,wasm,worker.js} "$OUT/"
echo "WebAssembly package in $OUT"
