#!/usr/bin/env bash
# The main job: on a fresh Debian 12 machine, installs what the build needs,
# builds the release tree and writes the montage of the built-in phantom
# (axial, sagittal, coronal, oblique and curved views) to out/montage.png.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)" --target tarvelin_cmd
mkdir -p out
build/release/cli/tarvelin montage -o out/montage.png
echo "montage written to $PWD/out/montage.png"
