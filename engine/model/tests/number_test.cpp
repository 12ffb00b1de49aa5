// Number tokens and lists of the model text, and the shared exp.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <limits>
#include <random>
#include <string>

#include "common/detmath.h"
#include "engine/model/lgbm.h"
#include "engine/model/tests/model_text.h"

namespace {

// Tests the number parsers of the model text one token at a time, then as lists, then the
// exponential the score uses. The token tests are tables of input, expected value and expected
// error, where an empty error string means the token must parse. Integer rows pass through the
// list parsers by way of `one`, while float rows call `parse_f64` directly and compare bits. The
// messages below are compared whole, so any rewording in the parsers fails here.
constexpr const char* kEmptyInt = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";
constexpr const char* kEmptyFloat = "cannot parse float from empty string";
constexpr const char* kInvalidFloat = "invalid float literal";

using vl::model::testing::bits;

// One token through the one-element list parsers; "" error means success with `value`.
template <class F>
std::string one(F parse, const std::string& token, std::int64_t& value) {
  auto r = parse(token);
  if (!r) return r.error();
  EXPECT_EQ(r->size(), 1u) << token;
  // EXPECT_EQ does not stop the function when the size is wrong, so an empty list must not be
  // indexed. When the parse fails, `value` keeps what the caller put there.
  value = r->empty() ? 0 : std::int64_t((*r)[0]);
  return "";
}

// The value is 64 bits wide because one column holds both 4294967295 and -2147483648.
struct IntCase {
  char type;  // 'b' u8, 'u' u32, 'i' i32, 'q' u64
  const char* token;
  std::int64_t value;
  const char* error;
};

TEST(LgbmNumber, IntegerTokens) {
  // Digits are judged from left to right: in "99999999999x" the u32 range is already passed at the
  // tenth digit, before the x is seen, while "9x99999999999" stops at the x. The unsigned types
  // refuse a minus sign even before 0, but i32 takes "-0". Leading zeros do not mean octal: "+010"
  // is 10, not 8. A sign alone is a bad digit, not an empty token.
  const IntCase cases[] = {
      {'u', "0", 0, ""},
      {'u', "+7", 7, ""},
      {'u', "007", 7, ""},
      {'u', "4294967295", 4294967295, ""},
      {'u', "4294967296", 0, kTooLarge},
      {'u', "-1", 0, kInvalidDigit},
      {'u', "-", 0, kInvalidDigit},
      {'u', "+", 0, kInvalidDigit},
      {'u', "++1", 0, kInvalidDigit},
      {'u', "1.0", 0, kInvalidDigit},
      {'u', "1e3", 0, kInvalidDigit},
      {'u', "0x10", 0, kInvalidDigit},
      {'u', "\xef\xbc\x91", 0, kInvalidDigit},  // full-width digit one
      {'u', "99999999999x", 0, kTooLarge},       // the overflow comes before the bad character
      {'u', "9x99999999999", 0, kInvalidDigit},
      {'b', "255", 255, ""},
      {'b', "256", 0, kTooLarge},
      {'b', "+010", 10, ""},
      {'b', "-0", 0, kInvalidDigit},
      {'i', "-2147483648", -2147483648LL, ""},
      {'i', "2147483647", 2147483647, ""},
      {'i', "2147483648", 0, kTooLarge},
      {'i', "-2147483649", 0, kTooSmall},
      {'i', "-0", 0, ""},
      {'i', "+-1", 0, kInvalidDigit},
      {'i', "-", 0, kInvalidDigit},
      {'i', "-12a", 0, kInvalidDigit},
  };
  for (const auto& c : cases) {
    std::int64_t v = -99;
    std::string e;
    switch (c.type) {
      case 'b': e = one(vl::model::parse_u8_list, c.token, v); break;
      case 'u': e = one(vl::model::parse_u32_list, c.token, v); break;
      case 'i': e = one(vl::model::parse_i32_list, c.token, v); break;
    }
    EXPECT_EQ(e, c.error) << c.type << " " << c.token;
    // Error rows carry 0 only as filler, so the value is compared just where success is expected.
    if (*c.error == 0) {
      EXPECT_EQ(v, c.value) << c.token;
    }
  }
  // Single tokens, 64-bit.
  EXPECT_EQ(*vl::model::parse_u64("18446744073709551615"), 18446744073709551615ULL);
  EXPECT_EQ(vl::model::parse_u64("18446744073709551616").error(), kTooLarge);
  // The empty message is checked on the single-token parser, since the list parsers turn empty
  // text into an empty list. Likewise a leading blank is an error here but a separator in a list.
  EXPECT_EQ(vl::model::parse_u64("").error(), kEmptyInt);
  EXPECT_EQ(vl::model::parse_u64(" 1").error(), kInvalidDigit);
}

struct FloatCase {
  const char* token;
  double value;
  const char* error;
};

TEST(LgbmNumber, FloatTokens) {
  const double inf = std::numeric_limits<double>::infinity();
  // The long rows pin correct rounding. The final 1 in 9007199254740993.0...01 lifts the number
  // off the tie, so no digit may be dropped. 2.4703282292062328e-324 lies just above half the
  // smallest denormal and rounds up to it; with a last digit of 7 it becomes 0. The exponent alone
  // must not decide: a zero mantissa stays 0 under a huge exponent, and 47 zeros after the point
  // bring e348 back to 1e300.
  const FloatCase cases[] = {
      {"1.5", 1.5, ""},
      {"+1.5", 1.5, ""},
      {"-2.25", -2.25, ""},
      {"1.", 1.0, ""},
      {".5", 0.5, ""},
      {"+.5e-3", 0.5e-3, ""},
      {"1e5", 1e5, ""},
      {"1E+5", 1e5, ""},
      {"1e-5", 1e-5, ""},
      {"1.e2", 100.0, ""},
      {"007.50", 7.5, ""},
      {"0.1", 0.1, ""},
      {"1e-35", 1e-35, ""},
      {"1.1e-35", 1.1e-35, ""},
      {"0.30000000000000004", 0.30000000000000004, ""},
      {"-0.21358024537947651", -0.21358024537947651, ""},
      {"9007199254740993", 9007199254740992.0, ""},  // tie, to even
      {"9007199254740995", 9007199254740996.0, ""},  // tie, to even
      {"9007199254740993.0000000000000000000000001", 9007199254740994.0, ""},
      {"1.7976931348623157e308", 1.7976931348623157e308, ""},
      {"1.7976931348623158e308", 1.7976931348623157e308, ""},
      {"1.7976931348623159e308", inf, ""},
      {"2.2250738585072011e-308", 2.2250738585072011e-308, ""},
      {"4.9406564584124654e-324", 4.9406564584124654e-324, ""},
      {"2.4703282292062328e-324", 4.9406564584124654e-324, ""},
      {"2.4703282292062327e-324", 0.0, ""},
      {"1e400", inf, ""},
      {"-1e400", -inf, ""},
      {"1e-400", 0.0, ""},
      {"1e99999999999999999999", inf, ""},
      {"1e-99999999999999999999", 0.0, ""},
      {"0e99999999999999999999", 0.0, ""},
      {"0.000000000000000000000000000000000000000000000001e348", 1e300, ""},
      {"inf", inf, ""},
      {"INF", inf, ""},
      {"+Infinity", inf, ""},
      {"-iNfInItY", -inf, ""},
      {"", 0, kEmptyFloat},
      {"+", 0, kInvalidFloat},
      {"-", 0, kInvalidFloat},
      {".", 0, kInvalidFloat},
      {"e5", 0, kInvalidFloat},
      {".e5", 0, kInvalidFloat},
      {"1e", 0, kInvalidFloat},
      {"1e+", 0, kInvalidFloat},
      {"1e5.0", 0, kInvalidFloat},
      {"1.2.3", 0, kInvalidFloat},
      {"--1", 0, kInvalidFloat},
      {"+-1", 0, kInvalidFloat},
      {"0x10", 0, kInvalidFloat},
      {"0x1p3", 0, kInvalidFloat},
      {"1,5", 0, kInvalidFloat},
      {"1_000", 0, kInvalidFloat},
      {"nan(123)", 0, kInvalidFloat},
      {"infinit", 0, kInvalidFloat},
      {"infinityy", 0, kInvalidFloat},
      {"in", 0, kInvalidFloat},
      {"na", 0, kInvalidFloat},
      {"1 2", 0, kInvalidFloat},
      {" 1", 0, kInvalidFloat},
      {"1\xc2\xa0", 0, kInvalidFloat},
      {"1d", 0, kInvalidFloat},
      {"1f", 0, kInvalidFloat},
  };
  for (const auto& c : cases) {
    auto r = vl::model::parse_f64(c.token);
    if (*c.error != 0) {
      ASSERT_FALSE(r.ok()) << c.token;
      EXPECT_EQ(r.error(), c.error) << c.token;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.token << ": " << r.error();
    // Compared by bits because == would accept -0.0 for 0.0.
    EXPECT_EQ(bits(*r), bits(c.value)) << c.token;
  }
  // Signed zeros and NaN in any case.
  EXPECT_EQ(bits(*vl::model::parse_f64("-0")), bits(-0.0));
  // Underflow to zero must keep the sign.
  EXPECT_EQ(bits(*vl::model::parse_f64("-1e-400")), bits(-0.0));
  EXPECT_EQ(bits(*vl::model::parse_f64("+0.0")), bits(0.0));
  // NaN never equals itself, so these are checked with isnan, and the sign separately with
  // signbit.
  for (const char* t : {"nan", "NaN", "NAN", "+nan", "-nAn"}) {
    auto r = vl::model::parse_f64(t);
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_TRUE(std::isnan(*r)) << t;
  }
  EXPECT_TRUE(std::signbit(*vl::model::parse_f64("-nan")));
}

TEST(LgbmNumber, ShortestAndFullFormsReadBackExactly) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 100000; ++i) {
    // Random bit patterns reach the whole exponent range, denormals included, which a uniform
    // distribution would hardly do. The fixed seed repeats the same values on every run.
    double v = std::bit_cast<double>(rng());
    // Infinities have no digits to test, and the payload bits of a NaN are not in its text.
    if (!std::isfinite(v)) continue;
    // The shortest form and 17 significant digits both identify a double uniquely; the last format
    // writes 18.
    for (const std::string& s : {fmt::format("{}", v), fmt::format("{:.17g}", v), fmt::format("{:.17e}", v)}) {
      auto r = vl::model::parse_f64(s);
      ASSERT_TRUE(r.ok()) << s;
      ASSERT_EQ(bits(*r), bits(v)) << s;
    }
  }
}

// The literals are cut after some escapes because a hex escape swallows every hex digit that
// follows: "\xa02" would be read as one escape, not as a byte and the digit 2.
TEST(LgbmNumber, ListsSplitAtUnicodeWhiteSpace) {
  // Tab, NBSP, ideographic space, line separator, thin space, repeated and at both ends.
  auto r = vl::model::parse_f64_list(" \t1\xc2\xa0" "2\xe3\x80\x80\xe3\x80\x80-3\xe2\x80\xa8" "4\xe2\x80\x89" "5 \x0b");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (std::vector<double>{1, 2, -3, 4, 5}));
  // Empty and blank values give empty lists.
  EXPECT_TRUE(vl::model::parse_i32_list("")->empty());
  EXPECT_TRUE(vl::model::parse_u8_list(" \t \xe1\x9a\x80 ")->empty());
  // A non-breaking character that is not white space is part of the token.
  EXPECT_EQ(vl::model::parse_u32_list("1\xc2\xa1" "2").error(), kInvalidDigit);
  // The first bad token decides; nothing partial survives.
  EXPECT_EQ(vl::model::parse_i32_list("1 2 x 99999999999").error(), kInvalidDigit);
  // The same kinds of bad token as above in the other order, so now the overflow is reported.
  EXPECT_EQ(vl::model::parse_i32_list("1 99999999999 x").error(), kTooLarge);
  EXPECT_EQ(vl::model::parse_f64_list("1 2 nan(1)").error(), kInvalidFloat);
  EXPECT_EQ(*vl::model::parse_i32_list("-1 +2 3"), (std::vector<std::int32_t>{-1, 2, 3}));
  EXPECT_EQ(*vl::model::parse_u8_list("0 2 10 255"), (std::vector<std::uint8_t>{0, 2, 10, 255}));
  // Invalid UTF-8 inside a value is never white space and never crashes.
  EXPECT_EQ(vl::model::parse_u32_list("1 \xe2\x80 2").error(), kInvalidDigit);
  // A lead byte at the very end has no continuation byte to look at; it must become a token of its
  // own.
  EXPECT_EQ(vl::model::parse_u32_list("\xc2").error(), kInvalidDigit);
}

// The score's exponential: reference bits computed once; the same test runs on both targets,
// so a score cannot change between them or with a change of the shared implementation.
TEST(LgbmExp, SameBitsOnEveryTarget) {
  // The included file is pasted into this initializer, so it may hold only pairs of an input and
  // the bits of its exponential.
  const std::pair<double, std::uint64_t> golden[] = {
#include "engine/model/tests/exp_golden.inc"
  };
  // score_test.cpp works out many expected probabilities with this same function, so a changed
  // result would move both sides there; these fixed bits catch it. The hex form prints the failing
  // input exactly.
  for (const auto& [x, b] : golden) EXPECT_EQ(bits(vl::detmath::exp(x)), b) << fmt::format("{:a}", x);
}

}  // namespace
