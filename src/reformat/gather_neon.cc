// NEON form of the line gather (body in gather_tpl.h).
#include <arm_neon.h>

#include <cstdint>

namespace tarvelin::gather {
namespace {

using Vec = int16x8_t;
constexpr int32_t kLanes = 8;

inline Vec Load(const int16_t* p) { return vld1q_s16(p); }
inline void Store(int16_t* p, Vec v) { vst1q_s16(p, v); }

}  // namespace
}  // namespace tarvelin::gather

#define TARVELIN_FORM(name) name##_NEON
#include "reformat/gather_tpl.h"
#undef TARVELIN_FORM
