#include "tarvelin/plan.h"

#include <gtest/gtest.h>

using namespace tarvelin::toolkit;

TEST(Plan, Placeholder) { EXPECT_EQ(ToFixed12(1.5, "x"), 6144); }
