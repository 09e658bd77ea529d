#!/usr/bin/env bash
# The main job: on a fresh Debian 12 machine, installs what building the
# command needs (scripts/install-deps.sh --main: no test, cross or emulator
# packages), builds the tarvelin command in build/main (no tests) and writes
# the montage of the built-in phantom (axial, sagittal, coronal, oblique and
# curved views) to out/montage.png.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --main
cmake -S . -B build/main -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELIN_BUILD_TESTS=OFF \
  -DTARVELIN_BUILD_TOOLS=ON
cmake --build build/main -j "$(nproc)" --target tarvelin_cmd
mkdir -p out
build/main/cli/tarvelin montage -o out/montage.png
echo "montage written to $PWD/out/montage.png"
