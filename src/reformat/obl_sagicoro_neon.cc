// NEON form of the one-pass oblique plane across slices (body in
// obl_sagicoro_tpl.h, ops in core/lanes_neon.h).
#include "core/lanes_neon.h"

#define TARVELIN_FORM(name) name##_NEON
#include "reformat/obl_sagicoro_tpl.h"
#undef TARVELIN_FORM
