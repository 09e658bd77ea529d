// SSE2 form of the line gather (body in gather_tpl.h).
#include <emmintrin.h>

#include <cstdint>

namespace tarvelin::gather {
namespace {

using Vec = __m128i;
constexpr int32_t kLanes = 8;

inline Vec Load(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(int16_t* p, Vec v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

}  // namespace
}  // namespace tarvelin::gather

#define TARVELIN_FORM(name) name##_SSE2
#include "reformat/gather_tpl.h"
#undef TARVELIN_FORM
