// NEON form of the one-pass curved plane across slices and lines (body in
// curve_saco_tpl.h, ops in core/lanes_neon.h).
#include "core/lanes_neon.h"

#define TARVELIN_FORM(name) name##_NEON
#include "curved/curve_saco_tpl.h"
#undef TARVELIN_FORM
