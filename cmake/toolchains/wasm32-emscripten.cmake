# WebAssembly with Debian's Emscripten (package emscripten, 3.1.x).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/wasm32-emscripten.cmake \
#         -DTARVELIN_WASM_SIMD128=ON|OFF [-DTARVELIN_WASM_THREADS=ON]
# ON compiles the SSE2 kernel forms to WebAssembly SIMD128 (-msimd128 -msse2;
# Emscripten lowers the intrinsics, and the lane-op samplers take the native
# SIMD128 ops of core/lanes_wasm.h); OFF gives the scalar build for engines
# without SIMD128. ctest runs the programs under node (the toolchain's
# emulator). TARVELIN_WASM_THREADS=ON compiles everything with -pthread
# (atomics and shared memory): the module then renders in bands on the
# toolkit's band pool, over Web Workers.
find_program(TARVELIN_EMCC NAMES emcc REQUIRED)
get_filename_component(_tarvelin_emcc_real "${TARVELIN_EMCC}" REALPATH)
get_filename_component(_tarvelin_em_root "${_tarvelin_emcc_real}" DIRECTORY)
if(NOT EXISTS "${_tarvelin_em_root}/cmake/Modules/Platform/Emscripten.cmake")
  set(_tarvelin_em_root /usr/share/emscripten)
endif()
include("${_tarvelin_em_root}/cmake/Modules/Platform/Emscripten.cmake")

# emcc runs node's acorn when it links; Debian installs it (node-acorn) where
# node finds it only through NODE_PATH.
set(TARVELIN_NODE_PATH /usr/share/nodejs CACHE PATH "Where node finds the acorn module emcc needs")
foreach(lang C CXX)
  set(CMAKE_${lang}_COMPILER_LAUNCHER env NODE_PATH=${TARVELIN_NODE_PATH})
  set(CMAKE_${lang}_LINKER_LAUNCHER env NODE_PATH=${TARVELIN_NODE_PATH})
endforeach()

# Programs carry their .wasm inside the .js: node 18 and later have fetch(),
# which Emscripten 3.1's loader then uses on a file path and fails. The heap
# grows on demand (volumes are large).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-sSINGLE_FILE=1 -sALLOW_MEMORY_GROWTH=1")

if(TARVELIN_WASM_THREADS)
  set(CMAKE_C_FLAGS_INIT "-pthread")
  set(CMAKE_CXX_FLAGS_INIT "-pthread")
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -pthread")
endif()
