#include "tarvelin/render.h"

#include <gtest/gtest.h>

using namespace tarvelin::toolkit;

TEST(Bands, Placeholder) { ForEachBand(4, 2, [](int, int32_t, int32_t) {}); }
