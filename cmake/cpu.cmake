# Maps a kernel file's suffix to the compiler flag that file alone gets:
# *_sse2.cc -> -msse2, *_avx2.cc -> -mavx2, *_avx512.cc -> AVX-512 F/BW/DQ/VL,
# *_neon.cc -> nothing (aarch64 base).
# WebAssembly: *_sse2.cc -> -msimd128 -msse2 (Emscripten lowers the SSE2
# intrinsics to SIMD128; the lane-op samplers include core/lanes_wasm.h
# there instead) when TARVELIN_WASM_SIMD128 is on, else none.
# Files for another architecture are dropped from the list.
include_guard(GLOBAL)

option(TARVELIN_WASM_SIMD128 "WebAssembly: compile the SSE2 forms to SIMD128" ON)

if(EMSCRIPTEN)
  set(TARVELIN_ARCH_WASM ON)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
  set(TARVELIN_ARCH_X86 ON)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(TARVELIN_ARCH_ARM64 ON)
endif()

# Levels this build compiles in; the dispatcher still checks the CPU at run time.
set(TARVELIN_SIMD_DEFINITIONS "")
if(TARVELIN_ARCH_X86)
  list(APPEND TARVELIN_SIMD_DEFINITIONS TARVELIN_HAVE_SSE2 TARVELIN_HAVE_AVX2 TARVELIN_HAVE_AVX512)
elseif(TARVELIN_ARCH_ARM64)
  list(APPEND TARVELIN_SIMD_DEFINITIONS TARVELIN_HAVE_NEON)
elseif(TARVELIN_ARCH_WASM AND TARVELIN_WASM_SIMD128)
  list(APPEND TARVELIN_SIMD_DEFINITIONS TARVELIN_HAVE_SSE2)
endif()

function(tarvelin_add_simd_sources listvar)
  set(sources ${${listvar}})
  file(GLOB_RECURSE simd_files CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/src/*_sse2.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/src/*_avx2.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/src/*_avx512.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/src/*_neon.cc)
  foreach(f ${simd_files})
    if(f MATCHES "_sse2\\.cc$" AND TARVELIN_ARCH_X86)
      set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "-msse2")
      list(APPEND sources ${f})
    elseif(f MATCHES "_sse2\\.cc$" AND TARVELIN_ARCH_WASM AND TARVELIN_WASM_SIMD128)
      set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "-msimd128;-msse2")
      list(APPEND sources ${f})
    elseif(f MATCHES "_avx2\\.cc$" AND TARVELIN_ARCH_X86)
      if(MINGW)
        # gcc cannot realign the stack for spilled 32-byte vectors on Windows
        # targets (gcc bug 54412): aligned vmovaps to a 16-byte aligned slot
        # faults. Have the assembler emit unaligned moves instead.
        set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS
          "-mavx2;-Wa,-muse-unaligned-vector-move")
      else()
        set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "-mavx2")
      endif()
      list(APPEND sources ${f})
    elseif(f MATCHES "_avx512\\.cc$" AND TARVELIN_ARCH_X86)
      set(avx512 -mavx2 -mavx512f -mavx512bw -mavx512dq -mavx512vl)
      if(MINGW)
        list(APPEND avx512 -Wa,-muse-unaligned-vector-move)  # as for AVX2 above
      endif()
      set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "${avx512}")
      list(APPEND sources ${f})
    elseif(f MATCHES "_neon\\.cc$" AND TARVELIN_ARCH_ARM64)
      list(APPEND sources ${f})
    endif()
  endforeach()
  set(${listvar} ${sources} PARENT_SCOPE)
endfunction()
