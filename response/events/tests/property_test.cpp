// Decoding of event properties: texts (8-bit or UTF-16LE), integers, base names.
#include <gtest/gtest.h>

#include <string>

#include "response/events/event_record.h"

namespace vl::response::events {
namespace {

using namespace std::string_literals;

TEST(PropertyString, DecodesByTheSecondByte) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {""s, ""},                                  // empty
      {"a"s, "a"},                                // one byte: always 8-bit text
      {"\0"s, ""},                                // one NUL byte: 8-bit, trailing NUL removed
      {"A\0B\0\0\0"s, "AB"},                      // UTF-16LE A, B, NUL
      {"abc\0\0"s, "abc"},                        // second byte non-zero: 8-bit text
      {"A\0B\0C"s, "AB"},                         // odd length: the last byte is dropped
      {"A\0"s, "A"},                              // two bytes, zero second byte: UTF-16
      {"\xc3\xa9t\xc3\xa9"s, "\xc3\xa9t\xc3\xa9"},  // UTF-8 "été"
      {"a\xff"s, "a\xef\xbf\xbd"},                // invalid UTF-8 becomes U+FFFD
      {"A\0\x00\xd8\0\0"s, "A\xef\xbf\xbd"},      // unpaired high surrogate becomes U+FFFD
      {"=\0\x3c\xd8\x00\xdc"s, "=\xf0\x9f\x80\x80"},  // a surrogate pair decodes to one character
      {"C\0:\0\\\0\0\0\0\0"s, "C:\\"},            // several trailing NULs go
  };
  for (const Case& c : cases) EXPECT_EQ(property_string(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

TEST(PropertyString, Utf16UnitsAreLittleEndianPairs) {
  EXPECT_EQ(utf16_units("A\0\x01\x02\x03"s), std::u16string({u'A', char16_t(0x0201)}));
  EXPECT_EQ(utf16_units(""), std::u16string());
  EXPECT_EQ(utf16_units("x"), std::u16string());
}

TEST(PropertyString, TextPropertiesRoundTrip) {
  for (const char* text : {"", "C:\\Windows\\notepad.exe", "/tmp/\xc3\xa9t\xc3\xa9", "x"}) {
    std::string bytes = utf16le_property(text);
    EXPECT_EQ(bytes.size() % 2, 0u);
    EXPECT_EQ(property_string(bytes), text);
  }
}

TEST(PropertyIntegers, NeedTheirFullWidth) {
  EXPECT_EQ(le_u32("\x01\x02\x03\x04"s), 0x04030201u);
  EXPECT_EQ(le_u32("\x01\x02\x03\x04\x05"s), 0x04030201u);
  EXPECT_EQ(le_u32("\x01\x02\x03"s), std::nullopt);
  EXPECT_EQ(le_u64("\x01\0\0\0\0\0\0\x80"s), 0x8000000000000001ull);
  EXPECT_EQ(le_u64("\x01\0\0\0\0\0\0"s), std::nullopt);
}

TEST(BaseName, TextAfterTheLastSeparator) {
  EXPECT_EQ(base_name("C:\\Windows\\System32\\cmd.exe"), "cmd.exe");
  EXPECT_EQ(base_name("/usr/bin/cat"), "cat");
  EXPECT_EQ(base_name("C:\\a/b\\c"), "c");
  EXPECT_EQ(base_name("notepad.exe"), "notepad.exe");
  EXPECT_EQ(base_name("dir\\"), "");
  EXPECT_EQ(base_name(""), "");
}

}  // namespace
}  // namespace vl::response::events
