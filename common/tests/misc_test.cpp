/*
 * Covers the small common helpers one by one: system error texts, hex and SHA-256, local time
 * stamps, capped file reads, Windows command lines, the handler of last resort and the boot id.
 * The tests share no state of their own, but the file test works in a temporary folder, and the
 * last-resort test captures stderr and resets the process-wide terminate handler at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "common/data_dir.h"
#include "common/hex.h"
#include "common/last_resort.h"
#include "common/local_time.h"
#include "common/os_error.h"
#include "common/process.h"
#include "common/text.h"

using namespace vl;

TEST(OsError, TextEndsWithCode) {
  std::string t = os_error_text(2);  // file not found on both systems
  EXPECT_NE(t.find("(os error 2)"), std::string::npos) << t;
  // Windows ends its own message texts with a line break, which would split a log line, so neither
  // of its characters may remain.
  EXPECT_EQ(t.find('\n'), std::string::npos);
  EXPECT_EQ(t.find('\r'), std::string::npos);
  // Longer than the bare suffix means that some words of the system stand before the code.
  EXPECT_GT(t.size(), std::string(" (os error 2)").size());
}

TEST(Hex, LowerUpperAndChecks) {
  const std::uint8_t b[] = {0x00, 0xAB, 0x7F, 0xFF};
  EXPECT_EQ(hex_lower(b), "00ab7fff");
  EXPECT_EQ(hex_upper(b), "00AB7FFF");
  // Both letter cases pass, but the length must be exactly 64 and each character a hex digit.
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

#include "common/sha256.h"

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex_lower(sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The digest of "abc" fed in two pieces must equal that of the whole, so the split between
  // updates does not matter.
  Sha256 h;
  h.update(std::string_view("a"));
  h.update(std::string_view("bc"));
  EXPECT_EQ(hex_lower(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

#include <fstream>

#include "common/file_io.h"
#include "common/testing/test_temp_dir.h"

TEST(FileIo, ReadsCapsAndReportsErrors) {
  vl::testing::TempDir dir("vl-fileio");
  auto p = dir.write("a.bin", std::string("ab\xFF", 3));
  auto r = read_file_bytes(p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::string("ab\xFF", 3));
  // The file holds three bytes: a cap of 2 gives an error, not the first two bytes.
  EXPECT_EQ(read_file_bytes(p, 2).error(), "file is larger than 2 bytes");
  // The same bytes that read well as raw data fail as text, because 0xFF cannot occur in UTF-8.
  EXPECT_EQ(read_file_text(p).error(), "stream did not contain valid UTF-8");
  auto missing = read_file_bytes(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().ends_with("(os error 2)")) << missing.error();
}

// Arguments get quotes when they are empty or hold a space or a quote. Backslashes are doubled
// just where a quote follows them: two before an inner quote become five with the one that escapes
// it, and one at the end of a quoted argument becomes two, or it would escape the closing quote.
// In x\y it stays single.
TEST(WindowsCommandLine, ProgramQuotedArgumentsAsNeeded) {
  struct Case {
    std::vector<std::string> args;
    std::u16string tail;
  } cases[] = {
      {{"/r", "/t", "5", "/c", "Vellacort: finishing an update"}, u" /r /t 5 /c \"Vellacort: finishing an update\""},
      {{"check-update-available"}, u" check-update-available"},
      {{""}, u" \"\""},
      {{"a\"b"}, u" \"a\\\"b\""},
      {{"a b\\"}, u" \"a b\\\\\""},
      {{"a\\\\\"b c"}, u" \"a\\\\\\\\\\\"b c\""},
      {{"x\\y"}, u" x\\y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windows_command_line(std::filesystem::path("C:") / "Windows" / "shutdown.exe", c.args),
              u"\"" + utf8_to_utf16(path_text(std::filesystem::path("C:") / "Windows" / "shutdown.exe")) +
                  u"\"" + c.tail);
}

// The last resort: an exception that leaves a program's body is one line and exit code 1.
TEST(LastResort, AnExceptionIsOneLineAndExitCodeOne) {
  ::testing::internal::CaptureStderr();
  int code = vl::run_last_resort("prog", []() -> int { throw std::runtime_error("temp folder missing"); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "prog: unexpected error: temp folder missing\n");
  EXPECT_EQ(code, 1);
  ::testing::internal::CaptureStderr();
  // A thrown int carries no what() text, so the line falls back to fixed words.
  code = vl::run_last_resort("prog", []() -> int { throw 7; });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "prog: unexpected error: unknown exception\n");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(vl::run_last_resort("prog", [] { return 3; }), 3);
  // Puts the default terminate handler back, so that later tests in this process do not run with
  // another one.
  std::set_terminate(nullptr);
}

// The boot is known, and the same on every read within one boot.
TEST(Process, BootIdIsKnownAndStable) {
  auto id = vl::boot_id();
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->empty());
  EXPECT_EQ(vl::boot_id(), id);
}
