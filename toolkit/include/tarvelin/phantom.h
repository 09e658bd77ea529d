// A synthetic CT head in Hounsfield units, the same on every run.
//
// Air -1000 around an ellipsoidal head: skin (~40), a skull shell (~1200),
// brain (~35), two ventricles (~5), three spheres (80, 150 and -100 HU, round
// in every plane because they are spheres in millimetres), a contrast tube
// (300) bent along an arch in one axial plane (for the panoramic curved view)
// and a second one bent in the mid-sagittal plane (for the curved sagittal
// view), plus a small deterministic texture.
#ifndef TARVELIN_TOOLKIT_PHANTOM_H_
#define TARVELIN_TOOLKIT_PHANTOM_H_

#include <array>
#include <cstdint>
#include <vector>

#include "tarvelin/volume.h"

namespace tarvelin::toolkit {

struct PhantomOptions {
  std::array<int32_t, 3> size{256, 256, 160};
  Vec3 spacing{0.9, 0.9, 1.5};
};

Volume MakePhantom(const PhantomOptions& options = {});

// Curves that follow the phantom's tubes, in the planners' mm coordinates:
// (x, y) points of the arch tube in its axial plane, and (y, z) points of the
// mid-sagittal tube.
std::vector<std::array<double, 2>> PhantomArchCurve(const Volume& phantom);
double PhantomArchZ(const Volume& phantom);
std::vector<std::array<double, 2>> PhantomSpineCurve(const Volume& phantom);

}  // namespace tarvelin::toolkit

#endif  // TARVELIN_TOOLKIT_PHANTOM_H_
