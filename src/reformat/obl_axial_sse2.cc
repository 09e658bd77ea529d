// SSE2 form of the oblique axial line sampler (body in obl_axial_tpl.h).
#include "core/lanes_sse2.h"

#define TARVELIN_FORM(name) name##_SSE2
#include "reformat/obl_axial_tpl.h"
#undef TARVELIN_FORM
