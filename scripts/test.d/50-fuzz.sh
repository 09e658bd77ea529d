#!/usr/bin/env bash
# Fuzzing: every volume reader, the view planners, the checked calls and the
# DICOMweb client's parsers (multipart bodies, addresses, credentials), each
# for a bounded time under AddressSanitizer and UndefinedBehaviorSanitizer,
# starting from seed files that the reader tests generate. Any crash, leak,
# sanitizer report or time-out fails the stage, with one exception listed in
# docs/formats.md: a stop inside GDCM itself (the packaged GDCM keeps its
# asserts, and allocates whatever length a damaged element claims) is
# reported and counted; the readers run GDCM in a child process, so such a
# file gives an input error in normal use.
#
# FUZZ_SECONDS (default 40) is the time per target; two targets run at once.
set -euo pipefail
cd "${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
SECONDS_PER_TARGET=${FUZZ_SECONDS:-40}
JOBS=${JOBS:-$(nproc)}
OUT=${TARVELIN_FUZZ_DIR:-build/fuzz}
RELEASE=${TARVELIN_RELEASE_DIR:-build/release}
TARGETS=(fuzz_nifti fuzz_nrrd fuzz_metaimage fuzz_dicom fuzz_raw fuzz_plan fuzz_checked fuzz_dicomweb)

# The targets hand their input to the readers as a file
# (tarvelin-fuzz-<pid>.dcm / .raw in the temporary directory), and a child
# that GDCM aborts or libFuzzer kills cannot remove its own. Every temporary
# file of this stage therefore goes into a private directory that is removed
# when the stage ends, however it ends.
FUZZ_TMP=$(mktemp -d "${TMPDIR:-/tmp}/tarvelin-fuzz.XXXXXX")
trap 'rm -rf "$FUZZ_TMP"' EXIT
trap 'exit 130' INT TERM
export TMPDIR=$FUZZ_TMP

echo "seed files from the reader tests"
if [[ ! -x $RELEASE/toolkit/io/tarvelin_io_tests ]]; then
  cmake -S . -B "$RELEASE" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELIN_WERROR=ON
  cmake --build "$RELEASE" -j "$JOBS" --target tarvelin_io_tests
fi
rm -rf "$OUT/seeds" "$OUT/artifacts"
mkdir -p "$OUT/seeds" "$OUT/artifacts"
TARVELIN_FUZZ_SEED_DIR="$PWD/$OUT/seeds" "$RELEASE/toolkit/io/tarvelin_io_tests" \
  --gtest_filter='FuzzSeeds.*' --gtest_brief=1

echo "building the fuzz targets (clang, address and undefined-behaviour sanitizers)"
CC=clang CXX=clang++ cmake -S . -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVELIN_WERROR=ON -DTARVELIN_BUILD_FUZZERS=ON -DTARVELIN_BUILD_TESTS=OFF \
  -DTARVELIN_SANITIZE=address,undefined \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$OUT" -j "$JOBS" --target "${TARGETS[@]}"

# A damaged DICOM element can claim up to 4 GiB, which GDCM allocates before
# reading: allocations past 2 GiB fail (std::bad_alloc, which the reader
# reports as a damaged file) rather than ending the run as out-of-memory.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:max_allocation_size_mb=2048
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local t=$1 corpus="$OUT/corpus/${1#fuzz_}" log="$OUT/${1}.log"
  mkdir -p "$corpus"
  [[ -d "$OUT/seeds/${t#fuzz_}" ]] && cp -n "$OUT/seeds/${t#fuzz_}"/* "$corpus"/ 2>/dev/null || true
  local extra=()
  # GDCM assertions abort the process: fork mode keeps fuzzing past them and
  # the artifacts are sorted out below.
  [[ $t == fuzz_dicom ]] && extra=(-fork=1 -ignore_crashes=1)
  if "$OUT/fuzz/$t" -max_total_time="$SECONDS_PER_TARGET" -max_len=8192 -timeout=20 \
       -rss_limit_mb=3072 -malloc_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$OUT/artifacts/$t-" \
       "${extra[@]}" "$corpus" >"$log" 2>&1 || [[ $t == fuzz_dicom ]]; then
    local runs
    runs=$(grep -m1 -E '^stat::number_of_executed_units' "$log" | awk '{print $2 " runs"}' || true)
    # Fork mode prints no final stats: take the last status line's count.
    [[ -n $runs ]] || runs=$( (grep -oE 'exec/s [0-9]+ .* time: [0-9]+s' "$log" || true) | tail -1)
    echo "$t: ${runs:-?}"
  else
    echo "$t: FAILED (log $log)"
    grep -E 'ERROR|runtime error|SUMMARY|Assertion' "$log" | head -5
    return 1
  fi
}

failed=0
for ((i = 0; i < ${#TARGETS[@]}; i += 2)); do
  pids=()
  for t in "${TARGETS[@]:i:2}"; do
    run_one "$t" & pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
done

# Sort the DICOM artifacts: a stop inside GDCM itself (an assertion, or an
# allocation of a length read from a damaged element, which ASan reports
# instead of throwing) is upstream's; anything else is a fault of ours. The
# first stack frame outside libc, the sanitizers, libFuzzer and the standard
# library tells which; standard-library code compiled into GDCM (a vector
# that GDCM grows to a damaged length, in libgdcm*.so) counts as GDCM's.
# It reads all its input and never fails (an empty answer is "none"): under
# pipefail an early exit or an unmatched grep stopped the stage silently.
first_own_frame() {
  sed -nE 's/^ +#[0-9]+ 0x[0-9a-f]+ in //p' |
    awk '!found && !/^(operator new|__|fuzzer::|abort|raise|gsignal|pthread_kill|malloc|calloc|realloc)/ &&
         !(/^std::/ && !/libgdcm/) { print; found = 1 }'
}
gdcm_asserts=0
for a in "$OUT"/artifacts/fuzz_dicom-*; do
  [[ -e "$a" ]] || continue
  out=$("$OUT/fuzz/fuzz_dicom" -rss_limit_mb=3072 -malloc_limit_mb=4096 "$a" 2>&1 || true)
  frame=$(first_own_frame <<<"$out")
  if [[ $frame == gdcm::* || $frame == *libgdcm* ]]; then
    gdcm_asserts=$((gdcm_asserts + 1))
  else
    echo "fuzz_dicom: fault outside GDCM on $a (first frame: ${frame:-none}):"
    grep -E 'ERROR|runtime error|SUMMARY|#[0-9]+ ' <<<"$out" | head -12
    failed=1
  fi
done
if ((gdcm_asserts)); then
  echo "fuzz_dicom: $gdcm_asserts input(s) stopped inside GDCM (an assertion or an allocation of a"
  echo "  damaged length; upstream, and handled by the reader's child process in normal use),"
  echo "  kept in $OUT/artifacts"
fi
if ((failed)); then
  echo "fuzzing found a failure; reproduce with: $OUT/fuzz/<target> <artifact>" >&2
  exit 1
fi
echo "fuzzing: ${#TARGETS[@]} targets, ${SECONDS_PER_TARGET}s each, no failure"
