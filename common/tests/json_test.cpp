/*
 * Checks the JSON helpers from three sides: parsing into a value that dumps back as text, error
 * texts that end in a line and column, and the byte offset of a value inside its text. Each result
 * is tested with ok() before its value or error is read, and the offset cases first make sure that
 * their text parses.
 */
#include <gtest/gtest.h>

#include "common/json.h"

using vl::parse_json;

TEST(Json, ParsesDocuments) {
  auto r = parse_json(R"({"b": [1, 2.5, "x"], "a": null})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), R"({"a":null,"b":[1,2.5,"x"]})");
}

TEST(Json, ErrorsEndWithLineAndColumn) {
  struct Case {
    std::string text, suffix;
  } cases[] = {
      {"", " at line 1 column 0"},
      {"{\n  \"a\": x}", " at line 2 column 8"},
      {"[1,\n2,\n", " at line 3 column 0"},
      {"{} x", " at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.error().ends_with(c.suffix)) << r.error();
    EXPECT_EQ(r.error().find("json.exception"), std::string::npos) << r.error();
  }
}

TEST(Json, DeepNestingIsRefused) {
  std::string deep(100000, '[');
  auto r = parse_json(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("recursion limit exceeded")) << r.error();
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(parse_json(ok).ok());
}

TEST(Json, InvalidUtf8InStringsIsRefused) {
  EXPECT_FALSE(parse_json("\"a\xFF\"").ok());
}

// Offsets count bytes from 0, with whitespace and a byte order mark stepped over. Brackets and
// escaped quotes inside strings must not count as structure: the long text has its element 1 at
// byte 12.
TEST(Json, ValueOffsetsStepOverWholeValues) {
  constexpr std::size_t kTop = std::string_view::npos;
  struct Case {
    std::string text;
    std::size_t element, offset;
  } cases[] = {
      {" \r\n[1]", kTop, 3},
      {"\xEF\xBB\xBF 7", kTop, 4},
      {"[1, 2 ,3]", 2, 7},
      {"[\"],[\\\"\\\\\", {\"}\": [{}, \"]\"]}, -1.5e3 , null]", 1, 12},
      {"[\"],[\\\"\\\\\", {\"}\": [{}, \"]\"]}, -1.5e3 , null]", 2, 30},
      {"[\"],[\\\"\\\\\", {\"}\": [{}, \"]\"]}, -1.5e3 , null]", 3, 39},
      {"[1, 2]", 2, 6},  // no such element: the end of the text
      {"{}", 0, 2},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(parse_json(c.text).ok()) << c.text;
    EXPECT_EQ(vl::json_value_offset(c.text, c.element), c.offset) << c.text << " " << c.element;
  }
  EXPECT_EQ(vl::json_position("[1,\n  x]", 6), " at line 2 column 3");
  // An offset past the end is held to the text's length, so 9 in a text of two bytes gives column
  // 2.
  EXPECT_EQ(vl::json_position("[1", 9), " at line 1 column 2");
}
