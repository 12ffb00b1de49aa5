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
