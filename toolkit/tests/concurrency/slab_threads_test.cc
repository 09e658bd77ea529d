// Thick slabs rendered in bands on many threads: run by the thread-sanitizer
// stage; the pixels must equal the one-thread slab.
#include <gtest/gtest.h>

#include "tarvelin/phantom.h"
#include "../slab_requests.h"
#include "tarvelin/view.h"

namespace tarvelin::toolkit {
namespace {

TEST(SlabThreads, EveryKindAndModeOnEightThreads) {
  const Volume v = MakePhantom({.size = {48, 48, 40}, .spacing = {4.8, 4.8, 6}});
  for (SlabMode m : {SlabMode::kMip, SlabMode::kMean})
    for (ViewRequest r : EverySlabView(25, m)) {
      const Image one = RenderView(v, r);
      r.threads = 8;
      EXPECT_EQ(RenderView(v, r).pixels, one.pixels) << ViewKindName(r.kind);
    }
}

}  // namespace
}  // namespace tarvelin::toolkit
