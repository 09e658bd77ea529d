// SSE2 form of the curved axial point sampler (body in curve_axial_tpl.h).
#include "core/lanes_sse2.h"

#define TARVELIN_FORM(name) name##_SSE2
#include "curved/curve_axial_tpl.h"
#undef TARVELIN_FORM
