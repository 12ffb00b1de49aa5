#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "vl/data_dir.h"
#include "vl/hex.h"
#include "vl/local_time.h"
#include "vl/os_error.h"
#include "vl/text.h"

using namespace vl;

TEST(OsError, TextEndsWithCode) {
  std::string t = os_error_text(2);  // file not found on both systems
  EXPECT_NE(t.find("(os error 2)"), std::string::npos) << t;
  EXPECT_EQ(t.find('\n'), std::string::npos);
  EXPECT_EQ(t.find('\r'), std::string::npos);
  EXPECT_GT(t.size(), std::string(" (os error 2)").size());
}

TEST(Hex, LowerUpperAndChecks) {
  const std::uint8_t b[] = {0x00, 0xAB, 0x7F, 0xFF};
  EXPECT_EQ(hex_lower(b), "00ab7fff");
  EXPECT_EQ(hex_upper(b), "00AB7FFF");
  EXPECT_TRUE(is_sha256_hex(std::string(64, 'A')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));
}

TEST(LocalTime, StampShape) {
  std::string s = local_timestamp();
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << s;
  LocalTime t{2026, 1, 2, 3, 4, 5, 0, 0};
  EXPECT_EQ(format_timestamp(t), "2026-01-02 03:04:05");
}

TEST(DataDir, FollowsProgramData) {
#ifdef _WIN32
  _wputenv_s(L"ProgramData", L"D:\\pd");
  EXPECT_EQ(path_text(vellacort_dir()), "D:\\pd\\Vellacort");
  EXPECT_EQ(path_text(default_log_path()), "C:\\ProgramData\\Vellacort\\vlsvc.log");
  _wputenv_s(L"ProgramData", L"");
  EXPECT_EQ(path_text(program_data_dir()), "C:\\ProgramData");
#else
  setenv("ProgramData", "/tmp/pd", 1);
  EXPECT_EQ(path_text(vellacort_dir()), "/tmp/pd/Vellacort");
  EXPECT_EQ(path_text(default_log_path()), "/tmp/pd/Vellacort/vlsvc.log");
  EXPECT_EQ(path_text(fixed_data_path("reports\\x.json")), "/tmp/pd/Vellacort/reports/x.json");
  unsetenv("ProgramData");
  EXPECT_EQ(path_text(program_data_dir()), "/var/lib");
#endif
}

#include "vl/sha256.h"

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex_lower(sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update(std::string_view("a"));
  h.update(std::string_view("bc"));
  EXPECT_EQ(hex_lower(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

#include <fstream>

#include "vl/file_io.h"
#include "vl/test_temp_dir.h"

TEST(FileIo, ReadsCapsAndReportsErrors) {
  vl::testing::TempDir dir("vl-fileio");
  auto p = dir.write("a.bin", std::string("ab\xFF", 3));
  auto r = read_file_bytes(p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::string("ab\xFF", 3));
  EXPECT_EQ(read_file_bytes(p, 2).error(), "file is larger than 2 bytes");
  EXPECT_EQ(read_file_text(p).error(), "stream did not contain valid UTF-8");
  auto missing = read_file_bytes(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().ends_with("(os error 2)")) << missing.error();
}
