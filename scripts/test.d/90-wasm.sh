#!/usr/bin/env bash
# WebAssembly forms, built with Debian's Emscripten: a SIMD128 build (the SSE2
# kernel forms compiled to SIMD128) and a scalar build (the reference forms
# only, for engines without SIMD128). For each, under node: the whole core
# GoogleTest suite (every form of the build against the reference and the
# independent model), and the digest program of the Windows and aarch64
# stages, which must print the native model's digest exactly. The scalar
# module must validate without SIMD. Then the ES module (tarvelin.js over
# both builds): node tests compare its frames at both levels with the native
# library's byte for byte and check its API, and headless Chromium renders
# the same table at both levels and in the threaded SIMD128 build (4 and 3
# threads, in a cross-origin isolated page) through ImageData and a canvas
# with the same bytes; the native viewer server's frames (pixels and header)
# equal the module's renderFrameRequest at both levels; `tarvelin view
# --wasm` renders in the page (threaded: the server's headers make the page
# cross-origin isolated) with the server's frames and pixels; tsc checks the
# declarations. The threaded build (build/wasm-simd128-threads) is only the
# module: about 40 s on 2 cores.
# A missing emcc, node, acorn, wasm-opt, tsc or chromium is a failure, never a skip.
set -euo pipefail
ROOT=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$ROOT"
JOBS=${JOBS:-$(nproc)}
start=$SECONDS

fail() { echo "90-wasm: FAIL: $*" >&2; exit 1; }
for tool in emcc node wasm-opt tsc chromium; do
  command -v "$tool" >/dev/null || fail "missing tool $tool (scripts/install-deps.sh installs it)"
done
export NODE_PATH=/usr/share/nodejs
node -e 'require("acorn")' 2>/dev/null || fail "node cannot load acorn from $NODE_PATH (node-acorn)"

# The reference digest: the independent model, built natively.
digest_dir=$ROOT/build/wasm-digest
mkdir -p "$digest_dir"
c++ -std=c++20 -O2 -DTARVELIN_DIGEST_MODEL -DTARVELIN_STATIC -Iinclude -Itests \
  tests/platform/digest.cc tests/model/model.cc -o "$digest_dir/model_digest"
"$digest_dir/model_digest" >"$digest_dir/model.txt"

JOBS=$JOBS wasm/build.sh build/wasm-pkg

for level in simd128 scalar; do
  build=build/wasm-$level
  echo "--- wasm $level"
  ctest --test-dir "$build" --output-on-failure -j "$JOBS" --timeout 300
  # The SIMD128 build must really run its vector forms: the suite's sse2
  # cases skip themselves when that level is not available.
  sse2_cases=$(node "$build/tests/tarvelin_tests.js" --gtest_filter='*/sse2' 2>&1)
  if [[ $level == simd128 ]]; then
    grep -q '^\[  PASSED  \] [1-9]' <<<"$sse2_cases" && ! grep -q '^\[  SKIPPED \]' <<<"$sse2_cases" ||
      fail "the SIMD128 build does not run its vector forms"
  else
    ! grep -q '^\[       OK \]' <<<"$sse2_cases" || fail "the scalar build claims a vector level"
  fi
  node "$build/wasm/tarvelin_digest.js" >"$digest_dir/$level.txt"
  diff -u "$digest_dir/model.txt" "$digest_dir/$level.txt" ||
    fail "the $level WebAssembly build's outputs differ from the native model's"
  echo "wasm $level: digest of $(wc -l <"$digest_dir/$level.txt") exports identical to the native model"
done
# Only the SIMD128 module uses SIMD instructions.
wasm-opt --all-features --disable-simd build/wasm-pkg/tarvelin-scalar.wasm -o /dev/null ||
  fail "the scalar module does not validate without SIMD128"
! wasm-opt --all-features --disable-simd build/wasm-pkg/tarvelin-simd128.wasm -o /dev/null 2>/dev/null ||
  fail "the SIMD128 module has no SIMD instructions"

echo "--- ES module"
native=build/wasm-native
cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELIN_WERROR=ON \
  -DTARVELIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$native" -j "$JOBS" --target tarvelin_wasm_reference
# The viewer's frames: the native `tarvelin view` server (the release tree's
# command, configured and built here when missing) against the module's renderFrameRequest.
release=${TARVELIN_RELEASE_DIR:-build/release}
if [[ ! -f $release/build.ninja ]]; then
  cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELIN_WERROR=ON >/dev/null
fi
cmake --build "$release" -j "$JOBS" --target tarvelin_cmd
cli=$release/cli/tarvelin
TARVELIN_WASM_PKG=build/wasm-pkg TARVELIN_WASM_REFERENCE=$native/wasm/tarvelin_wasm_reference \
  TARVELIN_CLI=$cli node --test wasm/tests/module.test.mjs wasm/tests/chromium.test.mjs wasm/tests/server_frames.test.mjs
# The viewer rendering in the page (tarvelin view --wasm) in headless
# Chromium, driven by the viewer tests' puppeteer-core (web/package-lock.json).
(cd web && npm ci --no-audit --no-fund --loglevel=error)
TARVELIN=$(realpath "$cli") TARVELIN_WASM_PKG=$PWD/build/wasm-pkg timeout 600 node --test web/test/client.test.mjs web/test/volumes.test.mjs
tsc --noEmit --strict --target es2022 --module es2022 --moduleResolution node --lib es2022,dom \
  wasm/tests/types_check.ts || fail "tarvelin.d.ts does not type the documented use"
echo "90-wasm: passed ($((SECONDS - start)) s)"
