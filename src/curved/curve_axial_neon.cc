// NEON form of the curved axial point sampler (body in curve_axial_tpl.h).
#include "core/lanes_neon.h"

#define TARVELIN_FORM(name) name##_NEON
#include "curved/curve_axial_tpl.h"
#undef TARVELIN_FORM
