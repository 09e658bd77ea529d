// AVX2 form of the oblique axial line sampler (body in obl_axial_tpl.h).
#include "core/lanes_avx2.h"

#define TARVELIN_FORM(name) name##_AVX2
#include "reformat/obl_axial_tpl.h"
#undef TARVELIN_FORM
