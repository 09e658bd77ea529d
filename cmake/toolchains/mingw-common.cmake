# Shared part of the MinGW-w64 toolchain files. The including file sets
# TARVELIN_MINGW_TRIPLE (i686-w64-mingw32 or x86_64-w64-mingw32) and
# CMAKE_SYSTEM_PROCESSOR before including this one.
set(CMAKE_SYSTEM_NAME Windows)

# The -posix flavour of Debian's mingw-w64 compilers: std::thread and friends
# work (winpthreads), which the concurrency tests need.
find_program(CMAKE_C_COMPILER NAMES ${TARVELIN_MINGW_TRIPLE}-gcc-posix ${TARVELIN_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${TARVELIN_MINGW_TRIPLE}-g++-posix ${TARVELIN_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TARVELIN_MINGW_TRIPLE}-windres windres)
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${TARVELIN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Executables link the gcc, C++ and pthread runtimes statically, so test
# programs run under wine without any MinGW DLL on the path. (The library
# itself gets the same flags from the project, whatever toolchain is used.)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest and gtest_discover_tests run target programs through wine. Set
# WINEPREFIX (and WINEDEBUG=-all) in the environment to keep wine's state
# out of $HOME.
find_program(TARVELIN_WINE NAMES wine)
if(TARVELIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVELIN_WINE})
endif()
