// The slab of every view kind that takes one (all but the centreline
// views), each at the kind's defaults on the phantom: the requests the slab
// tests render on one thread and on many.
#ifndef TARVELIN_TOOLKIT_TESTS_SLAB_REQUESTS_H_
#define TARVELIN_TOOLKIT_TESTS_SLAB_REQUESTS_H_

#include <string>
#include <vector>

#include "tarvelin/view.h"

namespace tarvelin::toolkit {

inline std::vector<ViewRequest> EverySlabView(double thickness, SlabMode mode) {
  std::vector<ViewRequest> requests;
  for (const std::string& kind : ViewKindNames()) {
    ViewRequest r;
    r.kind = ParseViewKind(kind);
    if (IsCenterlineKind(r.kind)) continue;  // no slabs along a centreline
    r.phantom = true;
    r.slabThickness = thickness;
    r.slabMode = mode;
    requests.push_back(r);
  }
  return requests;
}

}  // namespace tarvelin::toolkit

#endif  // TARVELIN_TOOLKIT_TESTS_SLAB_REQUESTS_H_
