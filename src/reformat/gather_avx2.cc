// AVX2 form of the line gather (body in gather_tpl.h).
#include <immintrin.h>

#include <cstdint>

namespace tarvelin::gather {
namespace {

using Vec = __m256i;
constexpr int32_t kLanes = 16;

inline Vec Load(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store(int16_t* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

}  // namespace
}  // namespace tarvelin::gather

#define TARVELIN_FORM(name) name##_AVX2
#include "reformat/gather_tpl.h"
#undef TARVELIN_FORM
