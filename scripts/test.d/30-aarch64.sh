#!/usr/bin/env bash
# 64-bit Arm Linux: cross-built with Debian's aarch64-linux-gnu toolchain; the
# whole GoogleTest suite runs under qemu-user (the toolchain file makes qemu
# the emulator for ctest and test discovery). The suite's fixed expectations
# prove the results are the same bits as on x86-64. Also checks that the
# shared library exports exactly the eleven names.
# A missing toolchain or qemu is a failure, never a skip.
set -euo pipefail
ROOT=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$ROOT"
JOBS=${JOBS:-$(nproc)}

fail() { echo "30-aarch64: FAIL: $*" >&2; exit 1; }
for tool in aarch64-linux-gnu-g++ aarch64-linux-gnu-nm aarch64-linux-gnu-readelf qemu-aarch64; do
  command -v "$tool" >/dev/null || fail "missing tool $tool (scripts/install-deps.sh installs it)"
done
[[ -e /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1 ]] || fail "aarch64 C library missing (libc6-dev-arm64-cross)"

build=build/platform-a64
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTARVELIN_WERROR=ON -DTARVELIN_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$JOBS"

lib=$(find "$build" -maxdepth 1 -name 'libtarvelin.so.*.*' | head -1)
[[ -n "$lib" ]] || fail "libtarvelin.so not built"
aarch64-linux-gnu-readelf -h "$lib" | grep -q 'Machine:.*AArch64' || fail "$lib is not an aarch64 object"
exports=$(aarch64-linux-gnu-nm -D --defined-only "$lib" | awk '$2 == "T" {print $3}' | sort)
want=$(printf '%s\n' CurveMprAxial CurveMprSaCo MemClear MemToMem MemToMemT MprMag MprMagA MprMagZ \
       MprOblAxial MprOblSagiCoro MprSagiCoro | sort)
[[ "$exports" == "$want" ]] || fail "$lib exports differ:"$'\n'"$exports"
echo "$lib: exports the eleven names"

ctest --test-dir "$build" --output-on-failure -j "$JOBS" --timeout 300

# A fixed stream of calls through the aarch64 library must give the same
# digest as the independent model built natively on x86-64.
digest_dir=$ROOT/build/platform-digest
mkdir -p "$digest_dir"
c++ -std=c++20 -O2 -DTARVELIN_DIGEST_MODEL -DTARVELIN_STATIC -Iinclude -Itests \
  tests/platform/digest.cc tests/model/model.cc -o "$digest_dir/model_digest"
"$digest_dir/model_digest" >"$digest_dir/model.txt"
aarch64-linux-gnu-g++ -std=c++20 -O2 -Iinclude -Itests tests/platform/digest.cc \
  -L"$build" -ltarvelin -o "$digest_dir/a64_digest"
LD_LIBRARY_PATH=$ROOT/$build qemu-aarch64 -L /usr/aarch64-linux-gnu "$digest_dir/a64_digest" >"$digest_dir/a64.txt"
diff -u "$digest_dir/model.txt" "$digest_dir/a64.txt" ||
  fail "the aarch64 library's outputs differ from the model's on x86-64"
echo "aarch64: digest of $(wc -l <"$digest_dir/a64.txt") exports identical to the native model"
echo "30-aarch64: passed"
