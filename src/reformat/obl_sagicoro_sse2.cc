// SSE2 form of the one-pass oblique plane across slices (body in
// obl_sagicoro_tpl.h, ops in core/lanes_sse2.h).
#include "core/lanes_sse2.h"

#define TARVELIN_FORM(name) name##_SSE2
#include "reformat/obl_sagicoro_tpl.h"
#undef TARVELIN_FORM
