/*
 * Checks that the constant weight table links and starts with 32767.
 */
#include <gtest/gtest.h>

#include "core/weight_table.h"
#include "tarvelin.h"

TEST(Smoke, Builds) { EXPECT_EQ(tarvelin::kBilinearWeightTable[0], 32767); }
