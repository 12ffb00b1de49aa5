// The installer's signer check through the real signature check, on images signed with
// osslsigncode under a test CA.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/testing/file_text.h"
#include "common/testing/test_env.h"
#include "engine/trust/tests/pe_builder.h"
#include "engine/trust/tests/signing.h"
#include "update/signer.h"
#include "update/tests/test_ca.h"

namespace vl::update {
namespace {

using namespace vl::trust::testing;

// Checks which signers verify_installer_signer accepts and what cmd_check_signer prints for the
// same file. The fixture signs images under a test CA and passes its verifier to both functions,
// so the yes or no answer and the printed verdict can be compared. The last test replaces the
// verifier with a fake that counts its calls.
class InstallerSigner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_osslsigncode()) GTEST_SKIP() << "osslsigncode is not installed";
    ca_ = std::make_unique<testing::TestCa>(dir_.path);
    verifier_ = ca_->verifier.get();
  }
  std::string signed_by(const std::string& name, long serial) { return ca_->signed_by(name, serial).string(); }
  std::string line(const std::string& path) {
    std::FILE* out = vl::testing::temp_file();
    // The command returns 0 for rejected and even missing files too; the verdict is in the text,
    // not in the code.
    EXPECT_EQ(cmd_check_signer(*verifier_, path, out), 0);
    std::string text = vl::testing::file_text(out);
    std::fclose(out);
    return text;
  }

  TempDir dir_;
  std::unique_ptr<testing::TestCa> ca_;
  const trust::TrustVerifier* verifier_ = nullptr;
};

TEST_F(InstallerSigner, AcceptsOnlyTheMakerInAnyCase) {
  // The second name differs in case and in the words after the maker's name, and still passes. The
  // third has a space inside the maker's name, so the name no longer occurs in it.
  struct Case {
    const char* signer;
    bool accepted;
  } cases[] = {
      {"Quorvane Test Signer", true},
      {"QUORVANE LTD", true},
      {"Not Quorvan e", false},
      {"Somebody Else", false},
  };
  // Each certificate gets its own serial number.
  long serial = 10;
  for (const auto& c : cases) {
    std::string path = signed_by(c.signer, serial++);
    EXPECT_EQ(verify_installer_signer(*verifier_, path), c.accepted) << c.signer;
    // The status is Valid for the refused names too: their signatures are good, and only the name
    // decides.
    EXPECT_EQ(line(path), std::string("status=Valid signer=Some(\"") + c.signer + "\") -> " +
                              (c.accepted ? "ACCEPT (would auto-update from this)" : "REJECT (would refuse)") +
                              "\n");
  }
}

TEST_F(InstallerSigner, UnsignedTamperedAndMissingAreRefused) {
  auto plain = dir_.path / "plain.exe";
  write_file(plain, build_pe());
  EXPECT_FALSE(verify_installer_signer(*verifier_, plain.string()));
  EXPECT_EQ(line(plain.string()), "status=NotSigned signer=None -> REJECT (would refuse)\n");

  // A signed maker's image changed after signing.
  std::string good = signed_by("Quorvane Test Signer", 30);
  auto bytes = read_file(good);
  // Changes one byte of section data, which the Authenticode hash covers. XOR with 0xFF always
  // gives a different byte.
  bytes[section_offset()] ^= 0xFF;
  write_file(good, bytes);
  EXPECT_FALSE(verify_installer_signer(*verifier_, good));
  EXPECT_EQ(line(good).rfind("status=Invalid ", 0), 0u) << line(good);

  auto missing = (dir_.path / "missing.exe").string();
  EXPECT_FALSE(verify_installer_signer(*verifier_, missing));
  std::string l = line(missing);
  EXPECT_EQ(l.rfind("cannot open: ", 0), 0u) << l;
  EXPECT_NE(l.find("(os error 2)"), std::string::npos) << l;
}

// The line and its verdict come from one check of the file.
TEST(InstallerSignerLine, ChecksTheFileOnce) {
  TempDir dir;
  const auto path = dir.path / "setup.exe";
  write_file(path, build_pe());
  for (const bool maker : {true, false}) {
    // The fake supplies the signature result, so the unsigned image written above can stand for a
    // signed one.
    trust::FakeTrustVerifier fake(trust::trust_valid("embedded", maker ? "Quorvane Ltd" : "Somebody Else"));
    std::FILE* out = vl::testing::temp_file();
    EXPECT_EQ(cmd_check_signer(fake, path.string(), out), 0);
    EXPECT_EQ(vl::testing::file_text(out),
              maker ? "status=Valid signer=Some(\"Quorvane Ltd\") -> ACCEPT (would auto-update from this)\n"
                    : "status=Valid signer=Some(\"Somebody Else\") -> REJECT (would refuse)\n");
    std::fclose(out);
    // With two checks, the file could change in between and the printed signer would not match the
    // verdict.
    EXPECT_EQ(fake.calls(), 1u);
  }
}

}  // namespace
}  // namespace vl::update
