// The frame protocol's input checks: frame parameters parsed strictly. The
// HTTP side runs in web/test in Chromium.
#include "frame_protocol.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace tarvelin::viewer {
namespace {

using Params = std::multimap<std::string, std::string>;

TEST(ViewParse, AcceptsWellFormedRequests) {
  const FrameRequest a = ParseFrameRequest(
      {{"kind", "axial"}, {"z", "12.5"}, {"x", "-3e1"}, {"zoom", "2"}, {"w", "640"}, {"h", "480"},
       {"panel", "3"}, {"client", "ab12"}, {"seq", "9007199254740992"}});
  EXPECT_EQ(a.kind, "axial");
  EXPECT_EQ(a.z, 12.5);
  EXPECT_EQ(a.x, -30);
  EXPECT_EQ(a.zoom, 2);
  EXPECT_EQ(a.width, 640);
  EXPECT_EQ(a.height, 480);
  EXPECT_EQ(a.panel, 3);
  EXPECT_EQ(a.seq, uint64_t(1) << 53);
  const FrameRequest t = ParseFrameRequest({{"kind", "tilted"}, {"n", "0.1,-0.2,0.97"}});
  ASSERT_TRUE(t.normal.has_value());
  EXPECT_EQ((*t.normal)[1], -0.2);
  const FrameRequest c = ParseFrameRequest({{"kind", "curved"}, {"curve", "1,2,3,4.5"}});
  ASSERT_EQ(c.curve.size(), 2u);
  EXPECT_EQ(c.curve[1][1], 4.5);
  const FrameRequest u = ParseFrameRequest({{"kind", "sagittal"}, {"fmt", "u8"}, {"win", "80,-40"}});
  EXPECT_EQ(u.format, "u8");
  EXPECT_EQ(u.window.level, -40);
  const FrameRequest m = ParseFrameRequest({{"kind", "sagittal"}, {"slab", "10"}, {"mode", "minip"}});
  EXPECT_EQ(m.slab, 10);
  EXPECT_EQ(m.slabMode, "minip");
}

TEST(ViewParse, RefusesMalformedRequests) {
  const Params bad[] = {
      {},
      {{"kind", "diagonal"}},
      {{"kind", "axial"}, {"bogus", "1"}},
      {{"kind", "axial"}, {"z", "1"}, {"z", "2"}},
      {{"kind", "axial"}, {"z", ""}},
      {{"kind", "axial"}, {"z", "nan"}},
      {{"kind", "axial"}, {"z", "NaN"}},
      {{"kind", "axial"}, {"z", "inf"}},
      {{"kind", "axial"}, {"z", "-infinity"}},
      {{"kind", "axial"}, {"z", "1e999"}},
      {{"kind", "axial"}, {"z", "12abc"}},
      {{"kind", "axial"}, {"z", " 4"}},
      {{"kind", "axial"}, {"z", "4 "}},
      {{"kind", "axial"}, {"z", "+4"}},
      {{"kind", "axial"}, {"z", "0x10"}},
      {{"kind", "axial"}, {"w", "8193"}, {"h", "1"}},
      {{"kind", "axial"}, {"w", "0"}, {"h", "1"}},
      {{"kind", "axial"}, {"w", "-1"}, {"h", "1"}},
      {{"kind", "axial"}, {"w", "1.5"}, {"h", "1"}},
      {{"kind", "axial"}, {"w", "99999999999999999999"}, {"h", "1"}},
      {{"kind", "axial"}, {"w", "64"}},
      {{"kind", "axial"}, {"zoom", "0"}},
      {{"kind", "axial"}, {"zoom", "65"}},
      {{"kind", "tilted"}, {"n", "1,2"}},
      {{"kind", "tilted"}, {"n", "1,2,3,4"}},
      {{"kind", "tilted"}, {"n", "1,,3"}},
      {{"kind", "curved"}, {"curve", "1,2,3"}},
      {{"kind", "axial"}, {"fmt", "png"}},
      {{"kind", "axial"}, {"win", "0,40"}},
      {{"kind", "axial"}, {"win", "80"}},
      {{"kind", "axial"}, {"panel", "16"}},
      {{"kind", "axial"}, {"client", "../x"}},
      {{"kind", "axial"}, {"client", std::string(33, 'a')}},
      {{"kind", "axial"}, {"seq", "-1"}},
      {{"kind", "axial"}, {"slab", "-1"}},
      {{"kind", "axial"}, {"slab", "nan"}},
      {{"kind", "axial"}, {"slab", "1001"}},
      {{"kind", "axial"}, {"mode", "max"}},
  };
  for (const Params& p : bad) {
    std::string text;
    for (const auto& [k, v] : p) text += k + "=" + v + "&";
    EXPECT_THROW(ParseFrameRequest(p), std::invalid_argument) << text;
  }
}

}  // namespace
}  // namespace tarvelin::viewer
