#!/usr/bin/env bash
# Windows forms: TARVELIN.dll for 32-bit (stdcall) and 64-bit, cross-built with
# mingw-w64. Under wine: the whole GoogleTest suite, the host that loads the DLL
# by name and ordinal and checks the stdcall convention against the model, the
# import-library host and every CPU level. On the binary: exactly the eleven
# undecorated exports at ordinals 1..11, and system DLLs only among the imports.
# A digest of a fixed stream of calls through the DLL must equal the one the
# independent model gives natively on x86-64 Linux. Finally the installed tree
# is consumed by MinGW programs (CMake package, and an MSVC-format import
# library built from the installed .def).
# A missing toolchain or wine is a failure, never a skip.
set -euo pipefail
ROOT=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$ROOT"
JOBS=${JOBS:-$(nproc)}

fail() { echo "20-windows: FAIL: $*" >&2; exit 1; }
for tool in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix i686-w64-mingw32-objdump \
            x86_64-w64-mingw32-objdump wine wineboot llvm-dlltool; do
  command -v "$tool" >/dev/null || fail "missing tool $tool (scripts/install-deps.sh installs it)"
done

# One wine prefix for both architectures (a 64-bit prefix runs 32-bit
# programs too), inside the build tree; no Mono/Gecko installers.
export WINEPREFIX=$ROOT/build/platform-wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  mkdir -p "$WINEPREFIX"
  timeout 600 wineboot --init >/dev/null 2>&1 || fail "wineboot --init failed"
fi

# The levels every Windows build must run: AVX2 too when this CPU has it
# (wine passes the host CPU's features through).
levels="sse2"
grep -qw avx2 /proc/cpuinfo && levels="sse2;avx2"

# The export table, in ordinal order.
expected_exports="1 MprMagZ
2 MprSagiCoro
3 MprOblAxial
4 MprOblSagiCoro
5 CurveMprAxial
6 CurveMprSaCo
7 MprMag
8 MprMagA
9 MemClear
10 MemToMem
11 MemToMemT"

check_binary() {  # dll objdump
  local dll=$1 objdump=$2 dump base exports imports
  dump=$("$objdump" -p "$dll")
  base=$(sed -n 's/^Export Address Table -- Ordinal Base \([0-9]*\).*/\1/p' <<<"$dump")
  [[ "$base" == 1 ]] || fail "$dll: ordinal base '$base', expected 1"
  [[ $(grep -c 'Export RVA' <<<"$dump") == 11 ]] || fail "$dll: export address table is not 11 entries"
  exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
            sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p' |
            while read -r index name; do echo "$((index + base)) $name"; done | sort -n)
  [[ "$exports" == "$expected_exports" ]] ||
    fail "$dll: exports differ from the table:"$'\n'"$exports"
  imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")
  [[ -n "$imports" ]] || fail "$dll: no imports found"
  while read -r imp; do
    [[ "${imp,,}" =~ ^(kernel32|msvcrt|ucrtbase|ntdll|user32|advapi32|api-ms-win-[a-z0-9-]+)\.dll$ ]] ||
      fail "$dll imports $imp, which is not a system DLL"
  done <<<"$imports"
  echo "$dll: exports 1..11 as in the table; imports: $(tr '\n' ' ' <<<"$imports")"
}

# The reference digest: the independent model, built natively.
digest_dir=$ROOT/build/platform-digest
mkdir -p "$digest_dir"
c++ -std=c++20 -O2 -DTARVELIN_DIGEST_MODEL -DTARVELIN_STATIC -Iinclude -Itests \
  tests/platform/digest.cc tests/model/model.cc -o "$digest_dir/model_digest"
"$digest_dir/model_digest" >"$digest_dir/model.txt"

for bits in 32 64; do
  if [[ $bits == 32 ]]; then triple=i686-w64-mingw32; machine=i386; else triple=x86_64-w64-mingw32; machine=i386:x86-64; fi
  build=build/platform-w$bits
  echo "--- $triple"
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/$triple.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTARVELIN_WERROR=ON -DTARVELIN_BUILD_TOOLS=OFF \
    -DTARVELIN_REQUIRED_LEVELS="$levels" >/dev/null
  cmake --build "$build" -j "$JOBS"
  check_binary "$build/TARVELIN.dll" "$triple-objdump"
  # Each ctest test is one program under wine: the gtest suites, the hosts, the levels.
  ctest --test-dir "$build" --output-on-failure -j "$JOBS" --timeout 300
  (cd "$build" && wine tests/windows/tarvelin_digest.exe) | tr -d '\r' >"$digest_dir/w$bits.txt"
  diff -u "$digest_dir/model.txt" "$digest_dir/w$bits.txt" ||
    fail "the $bits-bit DLL's outputs differ from the model's on x86-64 Linux"
  echo "$triple: digest of $(wc -l <"$digest_dir/w$bits.txt") exports identical to the native model"

  # The installed tree, consumed by a MinGW program through the CMake package.
  prefix=$ROOT/$build/prefix
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  for f in bin/TARVELIN.dll lib/libTARVELIN.dll.a lib/TARVELIN.def include/tarvelin.h \
           lib/cmake/Tarvelin/TarvelinConfig.cmake lib/cmake/Tarvelin/TarvelinConfigVersion.cmake \
           lib/pkgconfig/tarvelin.pc; do
    [[ -f "$prefix/$f" ]] || fail "$f missing from the installed tree"
  done
  consumer=$ROOT/$build/consumer
  rm -rf "$consumer"
  cmake -S tests/install -B "$consumer" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/$triple.cmake" \
    -DTarvelin_DIR="$prefix/lib/cmake/Tarvelin" >/dev/null
  cmake --build "$consumer"
  WINEPATH="$(winepath -w "$prefix/bin")" wine "$consumer/consumer.exe"
  WINEPATH="$(winepath -w "$prefix/bin")" wine "$consumer/consumer_hpp.exe"

  # An MSVC-format import library made from the installed .def, as
  # `lib /def:TARVELIN.def` makes it, binds the header's declarations too.
  llvm-dlltool -m "$machine" -d "$prefix/lib/TARVELIN.def" -k -l "$consumer/TARVELIN.lib"
  "$triple-gcc-posix" -std=c99 -I"$prefix/include" tests/windows/implib_host.c "$consumer/TARVELIN.lib" \
    -o "$consumer/lib_host.exe"
  WINEPATH="$(winepath -w "$prefix/bin")" wine "$consumer/lib_host.exe"
done
echo "20-windows: passed"
