// AVX2 form of the curved axial point sampler (body in curve_axial_tpl.h).
#include "core/lanes_avx2.h"

#define TARVELIN_FORM(name) name##_AVX2
#include "curved/curve_axial_tpl.h"
#undef TARVELIN_FORM
