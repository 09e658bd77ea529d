// AVX-512 form of the one-pass oblique plane across slices (body in
// obl_sagicoro_tpl.h, ops in core/lanes_avx512.h): sixteen lanes, and the
// inside cells' pairs picked from row windows by word permutes.
//
// GCC 12's AVX-512 intrinsics start some operations from an undefined
// vector and warn about it where they are inlined (fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include "core/lanes_avx512.h"

#define TARVELIN_FORM(name) name##_AVX512
#include "reformat/obl_sagicoro_tpl.h"
#undef TARVELIN_FORM
