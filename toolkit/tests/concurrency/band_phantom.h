// The volume the band tests render: the phantom at 64 x 56 x 40 voxels (its
// full extent at a quarter of the resolution), small enough for the
// thread-sanitizer stage.
#ifndef TARVELIN_TOOLKIT_TESTS_BAND_PHANTOM_H_
#define TARVELIN_TOOLKIT_TESTS_BAND_PHANTOM_H_

#include "tarvelin/phantom.h"

namespace tarvelin::toolkit {

inline const Volume& BandPhantom() {
  static const Volume v =
      MakePhantom({.size = {64, 56, 40}, .spacing = {0.9 * 4, 0.9 * 256 / 56, 1.5 * 4}});
  return v;
}

}  // namespace tarvelin::toolkit

#endif  // TARVELIN_TOOLKIT_TESTS_BAND_PHANTOM_H_
