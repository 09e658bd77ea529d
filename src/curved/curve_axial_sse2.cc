// SSE2 form of the curved axial point sampler (body in curve_axial_tpl.h).
#if defined(__wasm_simd128__)
// The WebAssembly SIMD128 build: the same body over native SIMD128 ops.
#include "core/lanes_wasm.h"
#else
#include "core/lanes_sse2.h"
#endif

#define TARVELIN_FORM(name) name##_SSE2
#include "curved/curve_axial_tpl.h"
#undef TARVELIN_FORM
