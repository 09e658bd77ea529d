// Thick slabs rendered in bands on many threads: run by the thread-sanitizer
// stage; the pixels must equal the one-thread slab.
#include <gtest/gtest.h>

#include "tarvelin/phantom.h"
#include "tarvelin/view.h"

namespace tarvelin::toolkit {
namespace {

TEST(SlabThreads, EveryKindAndModeOnEightThreads) {
  PhantomOptions po;
  po.size = {48, 48, 40};
  po.spacing = {4.8, 4.8, 6};
  const Volume v = MakePhantom(po);
  for (const std::string& kind : ViewKindNames())
    for (SlabMode m : {SlabMode::kMip, SlabMode::kMean}) {
      ViewRequest r;
      r.kind = ParseViewKind(kind);
      if (IsCenterlineKind(r.kind)) continue;  // no slabs along a centreline
      r.phantom = true;
      r.slabThickness = 25;
      r.slabMode = m;
      const Image one = RenderView(v, r);
      r.threads = 8;
      EXPECT_EQ(RenderView(v, r).pixels, one.pixels) << kind;
    }
}

}  // namespace
}  // namespace tarvelin::toolkit
