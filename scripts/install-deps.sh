#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine (as root).
# Packages already present are skipped; nothing is installed when all are.
#
#   scripts/install-deps.sh          # everything the test command needs (scripts/test.sh)
#   scripts/install-deps.sh --main   # only what building the tarvelin command needs (scripts/main.sh)
#   scripts/install-deps.sh --bench  # everything, plus the benchmark peers (scripts/bench.sh)
#
# A package the library, the toolkit, the readers or the command need to
# build goes in main_packages; one only tests, cross builds or stages need
# goes in test_packages.
set -euo pipefail

main_packages=(
  build-essential cmake ninja-build pkg-config ca-certificates
  libpng-dev zlib1g-dev libcli11-dev libgdcm-dev libcpp-httplib-dev
  # DICOMweb client in the readers: https through OpenSSL, QIDO-RS JSON
  libssl-dev nlohmann-json3-dev
)
test_packages=(
  git xz-utils libgtest-dev libgmock-dev libbenchmark-dev googletest
  clang libclang-rt-dev libnifti2-dev
  mingw-w64 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  wine wine64 wine32:i386
  qemu-user g++-aarch64-linux-gnu libc6-dev-arm64-cross llvm
  python3
  emscripten node-acorn binaryen node-typescript chromium
  # the Python module and its tests, for Debian's /usr/bin/python3
  python3-dev pybind11-dev python3-numpy python3-pytest python3-nibabel python3-pydicom
  python3-dask python3-distributed python3-setuptools python3-pip python3-wheel
  # the viewer's browser tests: Debian's Chromium driven from Node
  chromium fonts-dejavu-core nodejs
  # the DICOMweb tests: a real PACS on a loopback port
  orthanc orthanc-dicomweb
  # the real-data stage: the reference converter for vendor DICOM
  dcm2niix
)
bench_packages=(libopencv-dev libvtk9-dev linux-perf python3-scipy python3-vtk9)

case "${1:-}" in
  "") packages=("${main_packages[@]}" "${test_packages[@]}") ;;
  --main) packages=("${main_packages[@]}") ;;
  --bench) packages=("${main_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}") ;;
  *) echo "usage: $0 [--main | --bench]" >&2; exit 2 ;;
esac

# npm comes with some builds of nodejs and is a package of its own in Debian.
if [[ "${1:-}" != "--main" ]] && ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

need_i386=0
for p in "${packages[@]}"; do [[ "$p" == *:i386 ]] && need_i386=1; done
if (( need_i386 )) && ! dpkg --print-foreign-architectures | grep -qx i386; then
  # The i386 packages are then missing below, so the lists are updated first.
  dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if (( ${#missing[@]} )); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=900 "${missing[@]}"
fi
