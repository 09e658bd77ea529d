// SSE2 form of the one-pass curved plane across slices and lines (body in
// curve_saco_tpl.h, ops in core/lanes_sse2.h; core/lanes_wasm.h in the
// WebAssembly SIMD128 build).
#if defined(__wasm_simd128__)
// The WebAssembly SIMD128 build: the same body over native SIMD128 ops.
#include "core/lanes_wasm.h"
#else
#include "core/lanes_sse2.h"
#endif

#define TARVELIN_FORM(name) name##_SSE2
#include "curved/curve_saco_tpl.h"
#undef TARVELIN_FORM
