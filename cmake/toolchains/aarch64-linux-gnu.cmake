# 64-bit Arm Linux, cross-built with Debian's aarch64-linux-gnu toolchain;
# ctest and gtest_discover_tests run the programs under qemu-user.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
find_program(CMAKE_C_COMPILER NAMES aarch64-linux-gnu-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES aarch64-linux-gnu-g++ REQUIRED)
list(APPEND CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(TARVELIN_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(TARVELIN_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVELIN_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()
