// A ViewRequest from the flat numbers tarvelin.js writes into module memory
// (one slot per field, NaN for unset). Shared by the module and by the native
// reference program of its tests, so both render the same request.
#ifndef TARVELIN_WASM_REQUEST_SLOTS_H_
#define TARVELIN_WASM_REQUEST_SLOTS_H_

#include <cmath>
#include <cstdint>
#include <string>

#include "tarvelin/view.h"

namespace tarvelin::wasm {

// Slots, in the order of SLOTS in tarvelin.js.
enum Slot {
  kPosition, kCenterX, kCenterY, kAngle, kTilt, kHasNormal, kNormalX, kNormalY, kNormalZ,
  kZoom, kWidth, kHeight, kMirrorX, kMirrorY, kFill, kUnbounded, kSlabThickness, kSlabMode,
  kPhantom, kChecked, kFrame, kHasAt, kAtX, kAtY, kAtZ, kSlotCount
};

inline bool WholeInRange(double v, double lo, double hi) {
  return std::isfinite(v) && v == std::floor(v) && v >= lo && v <= hi;
}

// Throws PlanError for a kind or value the request cannot hold.
inline toolkit::ViewRequest RequestFromSlots(const std::string& kind, const double* slots,
                                             const double* curve, int32_t pointCount) {
  using namespace tarvelin::toolkit;
  ViewRequest r;
  r.kind = ParseViewKind(kind);
  r.position = slots[kPosition];
  r.centerX = slots[kCenterX];
  r.centerY = slots[kCenterY];
  r.angle = slots[kAngle];
  if (!std::isnan(slots[kTilt])) r.tilt = slots[kTilt];
  if (slots[kHasNormal] != 0) r.normal = Vec3{slots[kNormalX], slots[kNormalY], slots[kNormalZ]};
  if (!std::isnan(slots[kZoom])) r.zoom = slots[kZoom];
  for (Slot s : {kWidth, kHeight})
    if (!std::isnan(slots[s]) && !WholeInRange(slots[s], 0, 65536))
      throw PlanError(std::string(s == kWidth ? "width" : "height") +
                      " must be a whole number from 0 to 65536");
  if (!std::isnan(slots[kWidth])) r.width = int32_t(slots[kWidth]);
  if (!std::isnan(slots[kHeight])) r.height = int32_t(slots[kHeight]);
  r.mirrorX = slots[kMirrorX] != 0;
  r.mirrorY = slots[kMirrorY] != 0;
  if (!std::isnan(slots[kFill])) {
    if (!WholeInRange(slots[kFill], -32768, 32767))
      throw PlanError("fill must be a whole number from -32768 to 32767");
    r.fill = int16_t(slots[kFill]);
  }
  r.unbounded = slots[kUnbounded] != 0;
  if (!std::isnan(slots[kSlabThickness])) r.slabThickness = slots[kSlabThickness];
  if (!WholeInRange(slots[kSlabMode], 0, 2)) throw PlanError("unknown slab mode");
  r.slabMode = SlabMode(int(slots[kSlabMode]));
  r.phantom = slots[kPhantom] != 0;
  r.checked = slots[kChecked] != 0;
  if (!WholeInRange(slots[kFrame], 0, 2)) throw PlanError("unknown coordinate frame");
  r.frame = Frame(int(slots[kFrame]));  // the order of Frame: lps, ras, voxel mm
  if (slots[kHasAt] != 0) r.at = Vec3{slots[kAtX], slots[kAtY], slots[kAtZ]};
  r.curve.resize(size_t(pointCount));
  for (int32_t i = 0; i < pointCount; ++i) r.curve[size_t(i)] = {curve[2 * i], curve[2 * i + 1]};
  return r;
}

}  // namespace tarvelin::wasm

#endif  // TARVELIN_WASM_REQUEST_SLOTS_H_
