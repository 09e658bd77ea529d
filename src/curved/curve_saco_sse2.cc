// SSE2 form of the one-pass curved plane across slices and lines (body in
// curve_saco_tpl.h, ops in core/lanes_sse2.h).
#include "core/lanes_sse2.h"

#define TARVELIN_FORM(name) name##_SSE2
#include "curved/curve_saco_tpl.h"
#undef TARVELIN_FORM
