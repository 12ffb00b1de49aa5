/*
 * Checks two ways to write a floating-point number: plain_number spells out all digits without an
 * exponent, while json_number keeps a fraction or an exponent so that the value still reads as
 * floating point. Doubles and floats have tables of their own because the overloads switch to an
 * exponent at different sizes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/numfmt.h"

using namespace vl;

// In JSON form 1e15 is still written out and 1e16 is not; at the small end 0.00001 is written out
// and 1e-6 is not. NaN and the infinities become null, as JSON has no numbers for them.
TEST(NumberForms, Doubles) {
  struct Case {
    double v;
    const char* plain;
    const char* json;
  } cases[] = {
      {1.0, "1", "1.0"},
      {0.5, "0.5", "0.5"},
      {0.95, "0.95", "0.95"},
      {1e-7, "0.0000001", "1e-7"},
      {1e16, "10000000000000000", "1e16"},
      {1e15, "1000000000000000", "1000000000000000.0"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {-2.5, "-2.5", "-2.5"},
      {1e-5, "0.00001", "0.00001"},
      {1e-6, "0.000001", "1e-6"},
      {1.5e-7, "0.00000015", "1.5e-7"},
      {123456.789, "123456.789", "123456.789"},
      {1.25e20, "125000000000000000000", "1.25e20"},
      {5e-324, nullptr, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "null"},
      {std::numeric_limits<double>::infinity(), "inf", "null"},
      {-std::numeric_limits<double>::infinity(), "-inf", "null"},
  };
  for (const auto& c : cases) {
    // A null plain text leaves that check out, as for 5e-324, whose plain form would run to
    // hundreds of digits.
    if (c.plain) {
      EXPECT_EQ(plain_number(c.v), c.plain) << c.json;
    }
    EXPECT_EQ(json_number(c.v), c.json);
  }
}

// The digits must be the shortest for a float: 0.1f widened to double would print as
// 0.10000000149011612. Here 1e13 already takes an exponent, while 1e-6 does not.
TEST(NumberForms, Floats) {
  struct Case {
    float v;
    const char* plain;
    const char* json;
  } cases[] = {
      {1.0f, "1", "1.0"},
      {0.1f, "0.1", "0.1"},
      {1e13f, "10000000000000", "1e13"},
      {1e12f, "1000000000000", "1000000000000.0"},
      {1e-6f, "0.000001", "0.000001"},
      {1e-7f, "0.0000001", "1e-7"},
      {16777216.0f, "16777216", "16777216.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_number(c.v), c.plain);
    EXPECT_EQ(json_number(c.v), c.json);
  }
}
