// Checks on what the deployment program printed, naming the text on failure.
#pragma once

#include <gtest/gtest.h>

#include "support/text_match.h"

#define EXPECT_HAS(text, part) \
  EXPECT_TRUE(::rigkit::testing::Has(text, part)) << "missing: " << (part) << "\nin:\n" << (text)
#define EXPECT_LACKS(text, part) \
  EXPECT_FALSE(::rigkit::testing::Has(text, part)) << "unexpected: " << (part) << "\nin:\n" << (text)
// Each part found after the one before.
#define EXPECT_IN_ORDER(text, ...) \
  EXPECT_EQ(::rigkit::testing::MissingInOrder(text, __VA_ARGS__), "") << "missing (in order), in:\n" << (text)
