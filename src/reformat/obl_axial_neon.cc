// NEON form of the oblique axial line sampler (body in obl_axial_tpl.h).
#include "core/lanes_neon.h"

#define TARVELIN_FORM(name) name##_NEON
#include "reformat/obl_axial_tpl.h"
#undef TARVELIN_FORM
