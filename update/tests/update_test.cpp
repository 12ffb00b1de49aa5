// The updater's check: version and manifest parsing, installer names, the check command.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/testing/file_text.h"
#include "common/testing/test_env.h"
#include "update/update.h"

namespace vl::update {
namespace {

using net::FakeHttps;
using net::UploadError;

// A bad part costs only itself: "v1.2.3" reads as 0.2.3, because "v1" becomes 0 while the parts
// after it still parse. In the "9.9.9\..\..\x" row the third part is "9\", so it counts as 0 and
// nothing behind it is read.
TEST(ParseVersion, Table) {
  struct Case {
    const char* text;
    Version want;
  } cases[] = {
      {"0.2.5", {0, 2, 5}},
      {"1.0", {1, 0, 0}},
      {"0.10.0", {0, 10, 0}},
      {"  1 . 2 . 3  ", {1, 2, 3}},
      {"+1.+2.+3", {1, 2, 3}},
      {"1.2.3.4.5", {1, 2, 3}},
      {"v1.2.3", {0, 2, 3}},
      {"0.2.6-beta", {0, 2, 0}},
      {"-1.2.3", {0, 2, 3}},
      {"4294967295.0.0", {4294967295u, 0, 0}},
      {"4294967296.1.1", {0, 1, 1}},
      {"99999999999999999999.1", {0, 1, 0}},
      {"", {0, 0, 0}},
      {"..", {0, 0, 0}},
      {"++1.0.0", {0, 0, 0}},
      {"9.9.9\\..\\..\\x", {9, 9, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.text), c.want) << c.text;
  }
}

// Parts compare as numbers, so 0.10.0 is above 0.9.9 although plain text order says the opposite.
// "0.2.6-beta" reads as 0.2.0 and therefore ranks below 0.2.5.
TEST(ParseVersion, Ordering) {
  EXPECT_GT(parse_version("0.10.0"), parse_version("0.9.9"));
  EXPECT_EQ(parse_version("1.0"), parse_version("1.0.0"));
  EXPECT_FALSE(parse_version("0.2.5") > parse_version("0.2.5"));
  EXPECT_FALSE(parse_version("0.2.6-beta") > parse_version("0.2.5"));
}

// The good document carries an extra key "x", so unknown members are ignored. The refused rows
// cover a missing key, a value that is no string, a top level that is no object, a byte-order mark
// and trailing text.
TEST(ParseManifest, Table) {
  const std::string good = R"({"version":"1.2.3","file":"Setup.MSI","sha256":"ABCdef01","x":[1]})";
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {
      {good, true},
      {R"({"file":"a.exe","sha256":"00"})", false},
      {R"({"version":"1.0.0","sha256":"00"})", false},
      {R"({"version":"1.0.0","file":"a.exe"})", false},
      {R"({"version":1,"file":"a.exe","sha256":"00"})", false},
      {R"({"version":"1","file":null,"sha256":"00"})", false},
      {R"(["version","file","sha256"])", false},
      {"\"1.0.0\"", false},
      {"not json", false},
      {"", false},
      {"\xEF\xBB\xBF" + good, false},
      {good + " x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_update_manifest(c.bytes).has_value(), c.ok) << c.bytes;
  }
  auto m = parse_update_manifest(good);
  ASSERT_TRUE(m);
  // Lower-casing touches the hash alone: "ABCdef01" changes, while "Setup.MSI" keeps its capitals.
  EXPECT_EQ(*m, (UpdateManifest{"1.2.3", "Setup.MSI", "abcdef01"}));
  // Kept exactly: no trimming of the version.
  auto spaced = parse_update_manifest(R"({"version":" 1.0 ","file":"f","sha256":""})");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->version, " 1.0 ");
}

// Both documents are well formed and differ by a single "p" of padding, so size is what decides
// between them.
TEST(ParseManifest, SizeCap) {
  const std::string head = R"({"version":"1.0.0","file":"a.exe","sha256":"00","pad":")";
  const std::string tail = "\"}";
  std::string at_cap = head + std::string(kManifestCap - head.size() - tail.size(), 'p') + tail;
  // Confirms the padding sum first; a shorter document would be accepted without touching the
  // limit.
  ASSERT_EQ(at_cap.size(), kManifestCap);
  EXPECT_TRUE(parse_update_manifest(at_cap));
  std::string over = head + std::string(kManifestCap + 1 - head.size() - tail.size(), 'p') + tail;
  EXPECT_FALSE(parse_update_manifest(over));
}

// The version is judged as written, not as parse_version reads it: " 1.0.0" and "1.0.0-beta" would
// both parse, yet are refused because the text itself goes into the file name. For "a.b\setup" the
// last component is "setup", which has no dot, so the extension falls back to "exe".
TEST(InstallerName, Table) {
  struct Case {
    const char* version;
    const char* file;
    const char* want;  // null: refused
  } cases[] = {
      {"1.2.3", "Setup.exe", "Vellacort-Setup-1.2.3.exe"},
      {"1.2.3", "dl/Setup.MSI", "Vellacort-Setup-1.2.3.MSI"},
      {"1.2.3", "Setup", "Vellacort-Setup-1.2.3.exe"},
      {"1.2.3", ".hidden", "Vellacort-Setup-1.2.3.exe"},
      {"1.2.3", "a.b\\setup", "Vellacort-Setup-1.2.3.exe"},
      {"1.2.3", "x.12345678", "Vellacort-Setup-1.2.3.12345678"},
      {"1.2.3", "x.123456789", nullptr},
      {"1.2.3", "x.", nullptr},
      {"1.2.3", "x.e-e", nullptr},
      {"1.2.3", "x.exe ", nullptr},
      {"1.2.3", "x.%TEMP%", nullptr},
      {"9.9.9\\..\\..\\x", "a.exe", nullptr},
      {"9.9.9/../x", "a.exe", nullptr},
      {"1.0.0%PATH%", "a.exe", nullptr},
      {" 1.0.0", "a.exe", nullptr},
      {"1.0.0-beta", "a.exe", nullptr},
      {"", "a.exe", nullptr},
      {"1.0.0.4", "a.exe", "Vellacort-Setup-1.0.0.4.exe"},
  };
  for (const auto& c : cases) {
    // The hash can stay empty because the name is built from the version and the file alone.
    auto r = installer_file_name(UpdateManifest{c.version, c.file, ""});
    if (c.want) {
      ASSERT_TRUE(r) << c.version << " " << c.file;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.version << " " << c.file;
      EXPECT_EQ(r.error(), "manifest: unparseable");
    }
  }
  // The file "a" has no dot and gives "exe", so a refusal here can come from the version's length
  // only: 65 digits fail and 64 pass.
  EXPECT_FALSE(installer_file_name(UpdateManifest{std::string(kMaxFileVersion + 1, '1'), "a", ""}));
  EXPECT_TRUE(installer_file_name(UpdateManifest{std::string(kMaxFileVersion, '1'), "a", ""}));
}

// The version is pasted into the JSON without escaping, so callers escape it themselves. Four
// backslashes in the C++ literal are two in the document and one in the parsed value.
std::string manifest(const std::string& version) {
  return R"({"version":")" + version + R"(","file":"Setup.exe","sha256":"00"})";
}

// Also written as a braced expected value in the table below, so the order of the fields matters.
struct CmdRun {
  int code;
  std::string out;
  std::string err;
};

// Runs the real fetch, parse and compare steps over the fake transport. Both streams are read into
// the result before they are closed.
CmdRun run_check(FakeHttps& fake) {
  UpdateSource src{&fake, "updates.test", "/beta/latest.json"};
  std::FILE* out = testing::temp_file();
  std::FILE* err = testing::temp_file();
  int code = cmd_check_update_available(src, out, err);
  CmdRun r{code, testing::file_text(out), testing::file_text(err)};
  std::fclose(out);
  std::fclose(err);
  return r;
}

// The hostile version reads as 9.9.0, which is newer than 0.2.5, so it passes the comparison and
// is stopped by installer_file_name. "0.2.6-beta" reads as 0.2.0, is not newer, and ends with 10
// before its name is looked at. The rows are written around a kCurrentVersion of 0.2.5 and have to
// move with it.
TEST(CheckUpdateAvailable, CommandTable) {
  struct Case {
    const char* name;
    Result<std::string, UploadError> reply;
    CmdRun want;
  } cases[] = {
      {"newer", manifest("0.10.0"), {0, "0.10.0\n", ""}},
      {"equal", manifest("0.2.5"), {10, "up to date (this build is 0.2.5)\n", ""}},
      {"older", manifest("0.2.4"), {10, "up to date (this build is 0.2.5)\n", ""}},
      {"suffix", manifest("0.2.6-beta"), {10, "up to date (this build is 0.2.5)\n", ""}},
      {"hostile", manifest("9.9.9\\\\..\\\\..\\\\x"),
       {1, "", "update check failed: manifest: unparseable\n"}},
      {"unparseable", std::string("{}"), {1, "", "update check failed: manifest: unparseable\n"}},
      {"404", Err{UploadError(UploadError::Status{404})},
       {1, "", "update check failed: manifest fetch: the server answered 404\n"}},
      {"timeout", Err{UploadError(UploadError::Win{"WinHttpSendRequest", 12002})},
       {1, "", "update check failed: manifest fetch: WinHttpSendRequest failed (12002)\n"}},
  };
  for (const auto& c : cases) {
    // A fresh fake for each row, so the call count below covers that row alone.
    FakeHttps fake;
    fake.answer("updates.test", "/beta/latest.json", c.reply);
    CmdRun r = run_check(fake);
    EXPECT_EQ(r.code, c.want.code) << c.name;
    EXPECT_EQ(r.out, c.want.out) << c.name;
    EXPECT_EQ(r.err, c.want.err) << c.name;
    auto calls = fake.calls();
    // Exactly one request: a failed fetch is not retried, and a newer version does not start a
    // download.
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].method, "GET");
    EXPECT_EQ(calls[0].limit, kManifestCap);
  }
}

// The body is one byte above the limit given to get(), so the failure comes from the transport.
// The message therefore says "manifest fetch", and the parser does not see the bytes.
TEST(CheckUpdateAvailable, ManifestOverCapIsAFetchFailure) {
  FakeHttps fake;
  fake.answer("updates.test", "/beta/latest.json", std::string(kManifestCap + 1, ' '));
  CmdRun r = run_check(fake);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "update check failed: manifest fetch: the server answered 0\n");
}

TEST(UpdateSourceEnv, HostAndManifestPath) {
  // Cleared first, so that values from the surrounding shell cannot decide the default case.
  testing::set_env("VL_UPDATE_HOST", nullptr);
  testing::set_env("VL_UPDATE_MANIFEST", nullptr);
  EXPECT_EQ(update_host(), kDefaultUpdateHost);
  EXPECT_EQ(update_manifest_path(), "/beta/latest.json");
  // An empty value counts as set and does not bring the default back; the leading space of the
  // path is kept as well.
  testing::set_env("VL_UPDATE_HOST", "");
  testing::set_env("VL_UPDATE_MANIFEST", " /alt.json");
  EXPECT_EQ(update_host(), "");
  EXPECT_EQ(update_manifest_path(), " /alt.json");
  testing::set_invalid_env("VL_UPDATE_HOST");
  EXPECT_EQ(update_host(), kDefaultUpdateHost);
  // The environment belongs to the whole process, so both names are cleared again for the tests
  // that follow.
  testing::set_env("VL_UPDATE_HOST", nullptr);
  testing::set_env("VL_UPDATE_MANIFEST", nullptr);
}

}  // namespace
}  // namespace vl::update
