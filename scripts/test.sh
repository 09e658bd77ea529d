#!/usr/bin/env bash
# The whole test run: installs what is missing, then runs every stage in
# scripts/test.d in name order (release, sanitizers, thread sanitizer,
# Windows, aarch64, installed package, fuzzing, real data, PACS, benchmark
# smoke, ...);
# any failure fails the run (a missing toolchain is a failure, never a skip).
# Each stage also runs alone, e.g. `bash scripts/test.d/02-asan.sh`.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
export ROOT
JOBS=${JOBS:-$(nproc)}
export JOBS

stage() { echo; echo "=== $* ($(date +%T))"; }

stage "dependencies"
scripts/install-deps.sh

for s in scripts/test.d/*.sh; do
  [[ -e "$s" ]] || continue
  stage "$(basename "$s" .sh)"
  bash "$s"
done

echo; echo "all tests passed ($(date +%T))"
