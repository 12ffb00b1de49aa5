// The product's one lower-casing: fixed cases, and the generated table against the Unicode
// Character Database for every code point when Debian's unicode-data package is installed.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "common/case_fold.h"

namespace {

TEST(CaseFold, FixedCases) {
  struct Case {
    char32_t in, want;
  } cases[] = {
      {U'A', U'a'},   {U'z', U'z'},         {0x00C4, 0x00E4}, {0x00D7, 0x00D7}, {0x0130, 0x0069},
      {0x0131, 0x0131}, {0x0178, 0x00FF},   {0x03AA, 0x03CA}, {0x03AB, 0x03CB}, {0x03A3, 0x03C3},
      {0x0401, 0x0451}, {0x1E9E, 0x00DF},   {0x2C2F, 0x2C5F}, {0x10400, 0x10428}, {0x1E921, 0x1E943},
      {0xFFFD, 0xFFFD}, {0x10FFFF, 0x10FFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::simple_lower(c.in), c.want) << std::hex << unsigned(c.in);
  EXPECT_EQ(vl::unicode_lower("C:\\USERS\\ÄNN\\DOCUMENTS\\İΪ𐐀.TXT"), "c:\\users\\änn\\documents\\iϊ𐐨.txt");
  EXPECT_EQ(vl::unicode_lower("A\xff" "B"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(vl::unicode_lower(""), "");
}

// Field 13 of UnicodeData.txt is the simple lower-case mapping.
TEST(CaseFold, TableMatchesTheUnicodeDataForEveryCodePoint) {
  const char* path = "/usr/share/unicode/UnicodeData.txt";
  std::ifstream in(path);
  if (!in) GTEST_SKIP() << path << " is not installed (Debian package unicode-data)";
  std::map<char32_t, char32_t> lower;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string field; std::getline(ss, field, ';');) f.push_back(field);
    if (f.size() > 13 && !f[13].empty()) lower[char32_t(std::stoul(f[0], nullptr, 16))] = char32_t(std::stoul(f[13], nullptr, 16));
  }
  ASSERT_GT(lower.size(), 1000u);
  std::size_t wrong = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    auto it = lower.find(c);
    char32_t want = it == lower.end() ? c : it->second;
    if (vl::simple_lower(c) != want && ++wrong <= 10) ADD_FAILURE() << std::hex << unsigned(c);
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace

// Paths that stand for files are told apart as the platform's file system tells them apart.
TEST(CaseFold, FileNameKeyFollowsThePlatformsFileSystem) {
  const std::string path = "C:\\Users\\ÄNN\\Report.TXT";
  if (vl::file_names_fold_case()) {
    EXPECT_EQ(vl::file_name_key(path), vl::unicode_lower(path));
    EXPECT_EQ(vl::file_name_key(path), vl::file_name_key("c:\\users\\änn\\report.txt"));
  } else {
    EXPECT_EQ(vl::file_name_key(path), path);
    EXPECT_NE(vl::file_name_key(path), vl::file_name_key("c:\\users\\änn\\report.txt"));
  }
}
