/*
 * Pins the UTF-8, UTF-16, trimming and ASCII helpers to exact results, largely through tables of
 * literal strings. The validity cases fix both the position and the length that an error reports,
 * and the lossy cases fix how many replacement characters such input turns into. Bytes above 7F
 * are spelled as hex escapes, so the input does not depend on the source encoding.
 */
#include <gtest/gtest.h>

#include "common/text.h"

using namespace vl;

TEST(Utf8, CheckReportsPositionAndLength) {
  struct Case {
    std::string in;
    bool ok;
    std::string text;
  } cases[] = {
      {"plain", true, ""},
      {"h\xC3\xA9llo", true, ""},
      {"abcde\xFF", false, "invalid utf-8 sequence of 1 bytes from index 5"},
      {"ab\xE2\x82", false, "incomplete utf-8 byte sequence from index 2"},
      {"ab\xE2\x82x", false, "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xED\xA0\x80", false, "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xF0\x9F\x98", false, "incomplete utf-8 byte sequence from index 0"},
      {"\xF0\x9F\x98x", false, "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xC0\x80", false, "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
  };
  for (const auto& c : cases) {
    auto e = utf8_check(c.in);
    EXPECT_EQ(!e.has_value(), c.ok) << c.in;
    if (e) {
      EXPECT_EQ(utf8_error_text(*e), c.text);
    }
  }
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  // The literal is split because a hex escape swallows every hex digit after it, and "b" is one.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");  // one replacement for the two bytes
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  // ED does not accept A0 as second byte, so it fails alone; A0 and 80 cannot start a sequence and
  // fail one by one, which makes three replacements.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf16, RoundTripAndUnpairedSurrogates) {
  EXPECT_EQ(utf8_to_utf16("A\xC3\xA9\xF0\x9F\x98\x80"), (std::u16string{u'A', 0xE9, 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'A', 0xE9, 0xD83D, 0xDE00}), "A\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_to_utf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'x', 0xDC00}), "x\xEF\xBF\xBD");
  // A low surrogate before a high one is no pair, so each is replaced separately.
  EXPECT_EQ(utf16_to_utf8(std::u16string{0xDC00, 0xD800}), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_to_utf16("a\xFF"), (std::u16string{u'a', 0xFFFD}));
}

TEST(Trim, UnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  abc\t\r\n", "abc"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},             // no-break space, ideographic space
      {"\xE2\x80\x83 a b \xE2\x80\xA8", "a b"},  // em space, line separator
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},         // zero-width space is not white space
      {"", ""},
      {" \x0B\x0C ", ""},
      {"x\xFF ", "x\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, AsciiHelpers) {
  EXPECT_EQ(ascii_lower("AbC\xC3\x89"), "abc\xC3\x89");
  EXPECT_TRUE(starts_with_ci("C:\\Users\\X", "c:\\users"));
  // A text shorter than the prefix cannot match, even when all of it agrees.
  EXPECT_FALSE(starts_with_ci("C:", "c:\\"));
}
