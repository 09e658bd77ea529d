#!/usr/bin/env bash
# The installable package: cmake --install into a prefix, then a tiny consumer
# (tests/install) built against the installed tree both ways, through
# find_package(Tarvelin) and through pkg-config, and run. The tree is moved
# after installing, so both ways must find it where it now is. A version the
# package does not satisfy must be refused. The .deb that cpack makes must
# hold a tree the consumer builds against too.
set -euo pipefail
ROOT=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$ROOT"
JOBS=${JOBS:-$(nproc)}

fail() { echo "40-install: FAIL: $*" >&2; exit 1; }
command -v pkg-config >/dev/null || fail "missing tool pkg-config"

work=$ROOT/build/platform-install
build=$work/build
rm -rf "$work/staged" "$work/prefix" "$work/consumer-cmake" "$work/consumer-pc" "$work/consumer-v2" \
  "$work/consumer-deb"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELIN_WERROR=ON \
  -DTARVELIN_BUILD_TESTS=OFF -DTARVELIN_BUILD_TOOLS=OFF -DTARVELIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$JOBS"
cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
prefix=$work/prefix
libdir=$(cmake -L -N "$build" 2>/dev/null | sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p')
libdir=${libdir:-lib}

for f in include/tarvelin.h include/tarvelin.hpp "$libdir/libtarvelin.so" \
         "$libdir/cmake/Tarvelin/TarvelinConfig.cmake" "$libdir/cmake/Tarvelin/TarvelinConfigVersion.cmake" \
         "$libdir/cmake/Tarvelin/TarvelinTargets.cmake" "$libdir/pkgconfig/tarvelin.pc"; do
  [[ -e "$prefix/$f" ]] || fail "$f missing from the installed tree"
done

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
c++ -std=c++20 -O2 -Iinclude -Itests tests/windows/digest.cc $(pkg-config --cflags --libs tarvelin) \
  -Wl,-rpath,"$(pkg-config --variable=libdir tarvelin)" -o "$work/consumer-pc/digest"
c++ -std=c++20 -O2 -DTARVELIN_DIGEST_MODEL -DTARVELIN_STATIC -Iinclude -Itests \
  tests/windows/digest.cc tests/model/model.cc -o "$work/consumer-pc/model_digest"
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
echo "40-install: passed"
