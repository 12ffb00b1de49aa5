/*
 * Checks the parsers for the classifier's side files: thresholds, feature masks and hash lists.
 * Each test feeds literal text and compares the parsed value or the exact error, including line
 * and column, so a change in wording or position counts as a failure. Thresholds take two steps,
 * parsing and then the range check, while masks and lists take one.
 */
#include <gtest/gtest.h>

#include "engine/classify/engine_files.h"

using namespace vl;
using namespace vl::classify;

// Equal thresholds are accepted, and so is a t_block above 1. Unknown keys are ignored, but a
// number written as a string counts as missing.
TEST(Thresholds, ParseAndRangeRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted by both steps
  } cases[] = {
      {R"({"t_block": 0.9, "t_allow": 0.1})", ""},
      {R"({"t_block": 1, "t_allow": 0, "other": "x"})", ""},
      {R"({"t_block": 0.5, "t_allow": 0.5})", ""},
      {R"({"t_block": 1.5, "t_allow": 0.2})", ""},
      {R"([0.9, 0.1])", "thresholds: missing numeric 't_block'"},
      {R"({"t_block": "0.9", "t_allow": 0.1})", "thresholds: missing numeric 't_block'"},
      {R"({"t_block": 0.9})", "thresholds: missing numeric 't_allow'"},
      {R"({"t_block": 0.5, "t_allow": 0.6})", "thresholds: invalid t_allow 0.6 / t_block 0.5"},
      {R"({"t_block": 0.5, "t_allow": -0.1})", "thresholds: invalid t_allow -0.1 / t_block 0.5"},
      {R"({"t_block": 2, "t_allow": 1.5})", "thresholds: invalid t_allow 1.5 / t_block 2"},
  };
  for (const auto& c : cases) {
    auto t = parse_thresholds(c.text);
    // Takes the error of the first step that fails; the range check runs only on thresholds that
    // parsed.
    std::string got = !t ? t.error() : (check_thresholds(*t) ? "" : check_thresholds(*t).error());
    EXPECT_EQ(got, c.error) << c.text;
  }
  auto bad = parse_thresholds("{\"t_block\": }");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("thresholds: ")) << bad.error();
  // The parser stops at the closing brace, the 13th character, where a value should stand.
  EXPECT_TRUE(bad.error().ends_with("at line 1 column 13")) << bad.error();
}

TEST(Mask, OnlyAnArrayOfUnsignedIntegers) {
  // Order and duplicates are kept as written. The last entry is the largest 64-bit value; one
  // more, in the list below, is refused and not wrapped round.
  EXPECT_EQ(*parse_mask(" [3, 0, 3, 18446744073709551615]\n"),
            (std::vector<std::uint64_t>{3, 0, 3, 18446744073709551615ull}));
  EXPECT_TRUE(parse_mask("[]")->empty());
  for (const char* bad : {"{}", "[-1]", "[1.5]", "[\"1\"]", "[1] x", "[18446744073709551616]", "", "[1e2]"})
    EXPECT_FALSE(parse_mask(bad).ok()) << bad;
}

// Lines and columns start at 1, and columns count bytes: the three-byte mark before "x" puts the
// string at column 4. In "[1, -1]" the minus sign is the fifth byte. The bracket inside a quoted
// string must not end the inner array.
TEST(Mask, TypeErrorsNameTheOffendingValuesPosition) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {" \r\n\t{\"a\": [1]}\n", "invalid type: map, expected a sequence at line 2 column 2"},
      {"\xEF\xBB\xBF\"x\"", "invalid type: string \"x\", expected a sequence at line 1 column 4"},
      {"\n\n  7 ", "invalid type: integer `7`, expected a sequence at line 3 column 3"},
      {"null", "invalid type: null, expected a sequence at line 1 column 1"},
      {"[1, -1]", "invalid value: integer `-1`, expected u64 at line 1 column 5"},
      {"[0,1.5]", "invalid type: floating point `1.5`, expected u64 at line 1 column 4"},
      {"[0,\n  [2, 3], 4]", "invalid type: sequence, expected u64 at line 2 column 3"},
      {"[[\"]\"], 1]", "invalid type: sequence, expected u64 at line 1 column 2"},
      {"[1, 2, 3, true]", "invalid type: boolean `true`, expected u64 at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto m = parse_mask(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.error(), c.error) << c.text;
  }
}

TEST(HashLists, KnownGoodAndListFileRules) {
  std::string h(64, 'a');
  std::string H(64, 'A');
  // The bytes E3 80 80 are the ideographic space U+3000, so trimming has to know Unicode white
  // space and not only ASCII.
  std::string text = "# comment\n\n" + std::string(63, '1') + "\n" + H + "  # upper\r\n" +
                     std::string(64, 'z') + "\n \t" + h + "\xE3\x80\x80\r\n" + std::string(65, '2');
  // Known-good: no comment cut, so only the clean line with surrounding white space counts.
  EXPECT_EQ(load_hash_list(text), (std::set<std::string>{h}));
  // With true, the line of 64 'z' is dropped as not hexadecimal; with false, the length alone
  // decides and it stays. Both calls cut comments, lower-case the text, and keep order and
  // duplicates.
  auto block = list_file_entries(text, true);
  EXPECT_EQ(block, (std::vector<std::string>{h, h}));
  auto allow = list_file_entries(text, false);
  EXPECT_EQ(allow, (std::vector<std::string>{h, std::string(64, 'z'), h}));
  EXPECT_EQ(load_hash_list(H + "\r\n" + std::string(64, 'g')), (std::set<std::string>{h}));
}
