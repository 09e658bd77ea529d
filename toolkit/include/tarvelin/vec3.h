// Arithmetic on Vec3 (positions and directions in mm): the operations the
// toolkit's geometry, the centreline frames and the DICOM reader and export
// share. In a namespace of their own, so that a file takes them on purpose
// (`using namespace tarvelin::toolkit::vec3;`).
#ifndef TARVELIN_TOOLKIT_VEC3_H_
#define TARVELIN_TOOLKIT_VEC3_H_

#include <cmath>

#include "tarvelin/volume.h"

namespace tarvelin::toolkit::vec3 {

inline Vec3 Add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 Sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 Scale(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline double Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 Cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double Norm(const Vec3& a) { return std::sqrt(Dot(a, a)); }

}  // namespace tarvelin::toolkit::vec3

#endif  // TARVELIN_TOOLKIT_VEC3_H_
