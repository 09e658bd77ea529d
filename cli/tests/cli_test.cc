#include "commands.h"

#include <gtest/gtest.h>

TEST(Cli, Placeholder) {}
