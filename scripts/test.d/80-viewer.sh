#!/usr/bin/env bash
# Viewer stage: `tarvelin view` end to end in Debian's headless Chromium,
# driven by puppeteer-core from web/package-lock.json (no browser download).
# The tests start the server on a free loopback port, compare the painted
# canvas with `tarvelin render` PNGs byte for byte, drive the mouse and keys,
# and send the server bad, concurrent and abandoned requests. The screenshot
# for the README lands in build/viewer/viewer.png.
set -euo pipefail
cd "$(dirname "$0")/../.."
JOBS=${JOBS:-$(nproc)}
BUILD=build/viewer

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELIN_WERROR=ON \
  -DTARVELIN_BUILD_TESTS=OFF >"$BUILD.cmake.log" 2>&1 || { cat "$BUILD.cmake.log"; exit 1; }
cmake --build "$BUILD" --target tarvelin_cmd -j "$JOBS"

command -v chromium >/dev/null || { echo "chromium is not installed (scripts/install-deps.sh)" >&2; exit 1; }
(cd web && npm ci --no-audit --no-fund --loglevel=error)

export TARVELIN=$PWD/$BUILD/cli/tarvelin
export TARVELIN_VIEWER_SCREENSHOT=$PWD/$BUILD/viewer.png
timeout 600 node --test --test-reporter=spec web/test/viewer.test.mjs
