#!/usr/bin/env bash
# The installable package: cmake --install into a prefix, then a tiny consumer
# (tests/install) built against the installed tree both ways, through
# find_package(Tarvelin) and through pkg-config, and run; the installed
# bin/tarvelin command runs too. The tree is moved after installing, so all
# of them must find it where it now is. A version the package does not
# satisfy must be refused. The .deb that cpack makes must hold a tree the
# consumer builds against too. Last, the same consumer takes the source tree
# in with add_subdirectory: it must get the library targets only (no tests,
# tools or command) and none of Tarvelin's compile flags.
set -euo pipefail
ROOT=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$ROOT"
JOBS=${JOBS:-$(nproc)}

fail() { echo "40-install: FAIL: $*" >&2; exit 1; }
command -v pkg-config >/dev/null || fail "missing tool pkg-config"

work=$ROOT/build/platform-install
build=$work/build
rm -rf "$work/staged" "$work/prefix" "$work/consumer-cmake" "$work/consumer-pc" "$work/consumer-v2" \
  "$work/consumer-deb" "$work/consumer-subdir" "$work/consumer-subdir-toolkit"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELIN_WERROR=ON \
  -DTARVELIN_BUILD_TESTS=OFF -DTARVELIN_BUILD_TOOLS=ON -DTARVELIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$JOBS"
cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
prefix=$work/prefix
libdir=$(cmake -L -N "$build" 2>/dev/null | sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p')
libdir=${libdir:-lib}

for f in bin/tarvelin include/tarvelin.h include/tarvelin.hpp "$libdir/libtarvelin.so" \
         "$libdir/cmake/Tarvelin/TarvelinConfig.cmake" "$libdir/cmake/Tarvelin/TarvelinConfigVersion.cmake" \
         "$libdir/cmake/Tarvelin/TarvelinTargets.cmake" "$libdir/pkgconfig/tarvelin.pc"; do
  [[ -e "$prefix/$f" ]] || fail "$f missing from the installed tree"
done

# 0. The installed command, with the library of the moved prefix.
loaded=$(ldd "$prefix/bin/tarvelin" | sed -n 's/^[[:space:]]*libtarvelin\.so[^ ]* => \([^ ]*\) .*/\1/p')
[[ -n $loaded && $(realpath "$(dirname "$loaded")") == $(realpath "$prefix/$libdir") ]] ||
  fail "bin/tarvelin loads '${loaded:-no libtarvelin}', not the library of its own prefix"
"$prefix/bin/tarvelin" --help >/dev/null
"$prefix/bin/tarvelin" info | grep -q '^size: ' || fail "bin/tarvelin info printed no size"
"$prefix/bin/tarvelin" montage -o "$work/installed-montage.png"
[[ -s "$work/installed-montage.png" ]] || fail "bin/tarvelin montage wrote no picture"
if "$prefix/bin/tarvelin" render --no-such-option 2>/dev/null; then fail "bin/tarvelin accepted a bad option"; fi
echo "installed command: runs from the moved prefix"

# 1. find_package(Tarvelin) -> Tarvelin::tarvelin
cmake -S tests/install -B "$work/consumer-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer-cmake"
"$work/consumer-cmake/consumer"
"$work/consumer-cmake/consumer_hpp"

# 2. pkg-config
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[[ $(pkg-config --modversion tarvelin) == $(sed -n 's/^project(Tarvelin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt) ]] ||
  fail "pkg-config version differs from the project version"
mkdir -p "$work/consumer-pc"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror tests/install/consumer.c $(pkg-config --cflags --libs tarvelin) \
  -Wl,-rpath,"$(pkg-config --variable=libdir tarvelin)" -o "$work/consumer-pc/consumer"
"$work/consumer-pc/consumer"
# The installed library against the independent model, on a fixed stream of calls.
# shellcheck disable=SC2046
c++ -std=c++20 -O2 -Iinclude -Itests tests/platform/digest.cc $(pkg-config --cflags --libs tarvelin) \
  -Wl,-rpath,"$(pkg-config --variable=libdir tarvelin)" -o "$work/consumer-pc/digest"
c++ -std=c++20 -O2 -DTARVELIN_DIGEST_MODEL -DTARVELIN_STATIC -Iinclude -Itests \
  tests/platform/digest.cc tests/model/model.cc -o "$work/consumer-pc/model_digest"
diff -u <("$work/consumer-pc/model_digest") <("$work/consumer-pc/digest") ||
  fail "the installed library's outputs differ from the model's"
echo "installed library: digest identical to the model's"

# 3. The version file refuses a major version the package does not have.
mkdir -p "$work/consumer-v2"
cat >"$work/consumer-v2/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(TarvelinVersionProbe LANGUAGES NONE)
find_package(Tarvelin 2.0 QUIET)
if(Tarvelin_FOUND)
  message(FATAL_ERROR "Tarvelin 2.0 was accepted")
endif()
CM
cmake -S "$work/consumer-v2" -B "$work/consumer-v2/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null ||
  fail "find_package(Tarvelin 2.0) was not refused"
# 4. The packages cpack makes hold the same tree: unpack the .deb (without
# installing it) and build the consumer against it.
(cd "$build" && rm -f tarvelin_*.deb tarvelin-*.tar.gz && cpack -G "TGZ;DEB" >/dev/null)
deb=$(ls "$build"/tarvelin_*.deb)
ls "$build"/tarvelin-*.tar.gz >/dev/null || fail "cpack made no .tar.gz"
rm -rf "$work/deb"
dpkg-deb -x "$deb" "$work/deb"
debprefix=$(dirname "$(dirname "$(find "$work/deb" -path '*/include/tarvelin.h')")")
cmake -S tests/install -B "$work/consumer-deb" -G Ninja -DCMAKE_PREFIX_PATH="$debprefix" >/dev/null
cmake --build "$work/consumer-deb"
"$work/consumer-deb/consumer"
[[ -x "$debprefix/bin/tarvelin" ]] || fail "the .deb holds no bin/tarvelin"

# 5. add_subdirectory: the consumer's tree holds Tarvelin's library targets
# only (tests/install/CMakeLists.txt refuses any other), no ctest test of
# Tarvelin's, and builds with -DTARVELIN_WERROR=ON while its own -Werror file
# does not see Tarvelin's warnings. With -DTARVELIN_BUILD_TOOLKIT=ON the host
# toolkit comes too, still without the readers or the command.
for variant in subdir subdir-toolkit; do
  dir=$work/consumer-$variant
  extra=()
  [[ $variant == subdir-toolkit ]] && extra=(-DTARVELIN_BUILD_TOOLKIT=ON)
  cmake -S tests/install -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELIN_SOURCE_DIR="$ROOT" \
    -DTARVELIN_WERROR=ON "${extra[@]}" >"$dir.log" || { cat "$dir.log"; fail "add_subdirectory consumer ($variant)"; }
  targets=$(cat "$dir/tarvelin-targets.txt")
  echo "add_subdirectory ($variant): Tarvelin targets $targets"
  [[ ";$targets;" == *";tarvelin;"* ]] || fail "no tarvelin target in the add_subdirectory build"
  if [[ $variant == subdir-toolkit ]]; then
    [[ ";$targets;" == *";tarvelin_toolkit;"* ]] || fail "-DTARVELIN_BUILD_TOOLKIT=ON gave no tarvelin_toolkit"
  else
    [[ ";$targets;" != *";tarvelin_toolkit;"* ]] || fail "the toolkit came without being asked for"
  fi
  cmake --build "$dir" -j "$JOBS"
  tests=$(ctest --test-dir "$dir" -N | sed -n 's/^Total Tests: //p')
  [[ $tests == 2 ]] || fail "the add_subdirectory consumer lists $tests ctest tests, expected its own 2"
  ctest --test-dir "$dir" --output-on-failure
  if find "$dir" -type f -perm -u+x \( -name tarvelin -o -name '*_tests' \) | grep -q .; then
    fail "the add_subdirectory build made Tarvelin's command or tests"
  fi
done
echo "40-install: passed"
