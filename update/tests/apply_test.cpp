// The whole update over a scripted transport, with installers signed under a test CA and
// checked by the real signature check; the launch is recorded.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/sha256.h"
#include "common/testing/file_text.h"
#include "common/testing/test_env.h"
#include "common/text.h"
#include "engine/trust/tests/pe_builder.h"
#include "engine/trust/tests/signing.h"
#include "update/apply.h"
#include "update/tests/apply_run.h"
#include "update/tests/test_ca.h"

namespace vl::update {
namespace {

using namespace vl::trust::testing;
using net::FakeHttps;
using net::UploadError;

class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test touches the unset `ca_`.
    if (!have_osslsigncode()) GTEST_SKIP() << "osslsigncode is not installed";
    ca_ = std::make_unique<testing::TestCa>(dir_.path);
    maker_ = signed_by("Quorvane Test Signer", 10);
    other_ = signed_by("Somebody Else", 11);
    env_.src = UpdateSource{&fake_, "updates.test", "/beta/latest.json"};
    env_.verifier = ca_->verifier.get();
    // This folder does not exist yet, so the tests also cover its creation by the update.
    env_.dir = dir_.path / "pd" / "updates";
    // The path is recorded before the result is chosen, so a launch that is made to fail still
    // counts as attempted.
    env_.launch = [this](const std::filesystem::path& p) -> Result<bool> {
      launched_.push_back(p);
      if (launch_error_.empty()) return true;
      return err(launch_error_);
    };
  }
  std::string signed_by(const std::string& name, long serial) {
    return vl::testing::read_text(ca_->signed_by(name, serial));
  }
  // An empty `sha` stands for the right hash. It is offered in upper case, so each accepted
  // installer also shows that the letter case of the manifest's hash does not matter.
  void offer(const std::string& version, const std::string& file, const std::string& bytes,
             std::string sha = "") {
    if (sha.empty()) sha = hex_upper(sha256(bytes));
    // The values are spliced in without JSON escaping, so a caller must escape them itself. That
    // is why the hostile version below doubles its backslashes twice, once for C++ and once for
    // JSON.
    fake_.answer("updates.test", "/beta/latest.json",
                 R"({"version":")" + version + R"(","file":")" + file + R"(","sha256":")" + sha + "\"}");
    fake_.answer("updates.test", "/beta/" + file, bytes);
  }
  std::pair<int, std::string> run() { return testing::run_check_update(env_); }
  std::vector<std::string> files() const { return testing::file_names(env_.dir); }

  // Declared first and so destroyed last: the test CA works inside this folder, and `env_` points
  // at the verifier that `ca_` owns.
  TempDir dir_;
  std::unique_ptr<testing::TestCa> ca_;
  std::string maker_, other_;
  FakeHttps fake_;
  ApplyEnv env_;
  std::vector<std::filesystem::path> launched_;
  std::string launch_error_;
};

TEST_F(Apply, AcceptedInstallerIsWrittenAndLaunched) {
  offer("1.0.0", "Setup", maker_);  // no extension: ".exe"
  auto [code, out] = run();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out,
            "update: 0.2.5 -> 1.0.0 available; downloading\n"
            "update: verified 1.0.0 (signed by Quorvane); launching silent install\n"
            "a newer verified build was launched\n");
  // The saved name carries the version and the default extension, though the manifest's file is
  // just "Setup".
  auto installer = env_.dir / "Vellacort-Setup-1.0.0.exe";
  ASSERT_EQ(launched_, std::vector<std::filesystem::path>{installer});
  EXPECT_EQ(vl::testing::read_text(installer), maker_);
  auto calls = fake_.calls();
  // Call 0 is the manifest and call 1 the installer, which must be requested under its manifest
  // name and with the installer's own size cap.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].path, "/beta/Setup");
  EXPECT_EQ(calls[1].limit, kInstallerCap);
}

TEST_F(Apply, FailuresAndWhatTheyLeave) {
  struct Case {
    const char* name;
    // An empty `sha` means the matching hash, and an empty `launch_error` a launch that succeeds.
    std::string version, file, bytes, sha, launch_error;
    int code;
    std::string last_line;
    // The files expected afterwards. Only the launch failure leaves one, because by then the
    // installer has passed both checks.
    std::vector<std::string> left;
  } cases[] = {
      {"up to date", "0.2.5", "a.exe", maker_, "", "", 10, "up to date (this build is 0.2.5)\n", {}},
      {"beta suffix", "0.2.6-beta", "a.exe", maker_, "", "", 10, "up to date (this build is 0.2.5)\n", {}},
      {"hostile version", "9.9.9\\\\..\\\\..\\\\x", "a.exe", maker_, "", "", 1,
       "no update applied: manifest: unparseable\n", {}},
      {"hash mismatch", "1.0.0", "a.exe", maker_, std::string(64, '0'), "", 1,
       "no update applied: installer sha256 mismatch (manifest " + std::string(64, '0') + ", got " +
           hex_lower(sha256(maker_)) + ") -- discarded\n",
       {}},
      {"other signer", "1.0.0", "a.exe", other_, "", "", 1,
       "no update applied: REFUSED: downloaded installer is not Authenticode-signed by Quorvane -- discarded\n",
       {}},
      {"launch failure", "1.0.0", "a.msi", maker_, "", "schtasks /Run failed: denied", 1,
       "no update applied: launch: schtasks /Run failed: denied\n", {"Vellacort-Setup-1.0.0.msi"}},
  };
  for (const auto& c : cases) {
    // Each case starts without the folder, so a file left by the one before cannot satisfy or
    // spoil the check of `left`.
    std::filesystem::remove_all(env_.dir);
    launched_.clear();
    launch_error_ = c.launch_error;
    offer(c.version, c.file, c.bytes, c.sha);
    auto [code, out] = run();
    EXPECT_EQ(code, c.code) << c.name;
    ASSERT_FALSE(out.empty()) << c.name;
    // Takes the last line with its line end. The search starts at size - 2 to step over the final
    // "\n": for "a\nb\n" it starts at 2, finds the break at 1 and yields "b\n". Output of a single
    // line has no earlier break and is taken from 0.
    std::string last = out.substr(out.rfind('\n', out.size() - 2) == std::string::npos
                                      ? 0
                                      : out.rfind('\n', out.size() - 2) + 1);
    EXPECT_EQ(last, c.last_line) << c.name;
    EXPECT_EQ(files(), c.left) << c.name;
  }
}

// A verifier that, before the real check runs, swaps a maker-signed file in under the name of
// the file it is asked about: a check that reopened the name would pass.
class SwappingVerifier final : public trust::TrustVerifier {
 public:
  // The real verifier is held by reference and must outlive this object; here the fixture's CA
  // owns it.
  SwappingVerifier(const trust::TrustVerifier& real, std::string swap_in) : real_(real), swap_in_(std::move(swap_in)) {}
  trust::TrustResult verify_file(std::string_view path, trust::NativeFile file) const override {
    const auto p = path_from_utf8(path);
    std::filesystem::remove(p);
    write_text(p, swap_in_);
    // The handle is passed on untouched, so it still refers to the file the update wrote, while
    // `path` now names the maker-signed one.
    return real_.verify_file(path, file);
  }

 private:
  const trust::TrustVerifier& real_;
  std::string swap_in_;
};

TEST_F(Apply, SignatureIsCheckedThroughTheHeldFileNotItsName) {
  SwappingVerifier swapping(*ca_->verifier, maker_);
  env_.verifier = &swapping;
  // The download is signed by somebody else and only the swapped-in file by the maker, so an
  // acceptance could come only from reading by name.
  offer("1.0.0", "Setup.exe", other_);
  auto [code, out] = run();
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(out.ends_with("REFUSED: downloaded installer is not Authenticode-signed by Quorvane -- discarded\n"))
      << out;
  EXPECT_TRUE(launched_.empty());
  // The refused file is deleted by name, which takes away the swapped-in file as well.
  EXPECT_TRUE(files().empty());
}

TEST_F(Apply, InstallerFetchFailure) {
  // The hash "00" is never compared, because the fetch of the installer fails first.
  fake_.answer("updates.test", "/beta/latest.json", std::string(R"({"version":"1.0","file":"x.exe","sha256":"00"})"));
  fake_.answer("updates.test", "/beta/x.exe", Err{UploadError(UploadError::Status{0})});
  auto [code, out] = run();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out,
            "update: 0.2.5 -> 1.0 available; downloading\n"
            "no update applied: installer fetch: the server answered 0\n");
  // The updates folder is created after the download, so here it does not even exist.
  EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace vl::update

namespace vl::update {
namespace {

TEST_F(Apply, AutoUpdateLoopSkipsWhenOffReportsErrorsAndEndsAfterALaunch) {
  std::FILE* out = vl::testing::temp_file();
  env_.out = out;
  std::vector<std::chrono::seconds> waits;
  // Counts the environments built, which is the number of rounds that ran a check.
  int checks = 0;
  bool on = false;
  fake_.answer("updates.test", "/beta/latest.json", Err{UploadError(UploadError::Status{503})});
  auto_update_loop(
      [&] {
        // The first check meets the 503 answer; from the second on, a good update is on offer.
        if (++checks == 2) offer("1.0.0", "Setup.exe", maker_);
        return env_;
      },
      [&] { return on; }, "0.2.5", std::chrono::seconds(7),
      [&](std::chrono::seconds d) {
        waits.push_back(d);
        // The first wait leaves `on` false, so round one is skipped. The second wait turns it on
        // for the failing check, and the third leads to the launch: three waits, two checks.
        on = waits.size() >= 2;  // off for the first round
        // A limit of ten waits keeps the test from running forever if the loop fails to end after
        // the launch.
        return waits.size() < 10;
      });
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{kFirstUpdateCheck, std::chrono::seconds(7),
                                                      std::chrono::seconds(7)}));
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(launched_.size(), 1u);
  std::string text = vl::testing::file_text(out);
  std::fclose(out);
  // Only the first line is compared; the later ones are the progress lines of the successful
  // second check.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "update check failed: manifest fetch: the server answered 503\n");
}

TEST(AutoUpdateThread, StopEndsTheFirstWait) {
  // The first wait is 120 seconds, so the test ends quickly only if stop() cuts it short. The
  // sleep then answers false and the loop returns before it builds an environment or sends a
  // request.
  auto t = spawn_auto_update("0.2.5", kUpdatePeriod);
  t->stop();
}

}  // namespace
}  // namespace vl::update
