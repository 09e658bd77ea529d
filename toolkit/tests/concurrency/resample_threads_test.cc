// Resampling to patient axes in bands on many threads: run by the
// thread-sanitizer stage; the voxels must equal the one-thread result.
#include <gtest/gtest.h>

#include <cmath>

#include "tarvelin/phantom.h"
#include "tarvelin/resample.h"

namespace tarvelin::toolkit {
namespace {

TEST(ResampleThreads, ObliquePhantomOnEightThreads) {
  Volume v = MakePhantom({.size = {48, 48, 30}, .spacing = {4.8, 4.8, 8}});
  const double a = 13 * 3.14159265358979323846 / 180;
  v.setDirection({{{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}}});
  ResampleOptions o;
  const Volume one = ResampleToPatient(v, o);
  o.threads = 8;
  const Volume many = ResampleToPatient(v, o);
  ASSERT_EQ(many.size(), one.size());
  EXPECT_TRUE(std::equal(many.voxels().begin(), many.voxels().end(), one.voxels().begin()));
}

}  // namespace
}  // namespace tarvelin::toolkit
