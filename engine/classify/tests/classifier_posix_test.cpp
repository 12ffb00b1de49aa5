// The signature check of classify_file with the real POSIX check, while the file's name is
// replaced under it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/sha256.h"
#include "common/testing/test_model_text.h"
#include "common/text.h"
#include "engine/classify/classifier.h"
#include "engine/trust/tests/pe_builder.h"
#include "engine/trust/tests/signing.h"

using namespace vl;
using namespace vl::classify;
using namespace vl::trust;
using namespace vl::trust::testing;

namespace {

// Renames `replacement` over `path` when the check starts (after the file was hashed), then lets
// the real check run.
class ReplacedDuringCheck final : public TrustVerifier {
 public:
  ReplacedDuringCheck(std::unique_ptr<TrustVerifier> real, std::filesystem::path replacement,
                      std::filesystem::path path)
      : real_(std::move(real)), replacement_(std::move(replacement)), path_(std::move(path)) {}
  TrustResult verify_file(std::string_view path, NativeFile file) const override {
    replaced_ = std::rename(replacement_.c_str(), path_.c_str()) == 0;
    return real_->verify_file(path, file);
  }
  mutable bool replaced_ = false;

 private:
  std::unique_ptr<TrustVerifier> real_;
  std::filesystem::path replacement_, path_;
};

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// An unsigned program is hashed; a signed one is renamed over its name before the check. The
// check reads the open file, so the signature does not vouch for the unsigned bytes; and a
// signed program hashed before an unsigned one takes its name is still judged by its own bytes.
TEST(ClassifierPosix, CheckReadsTheHashedBytesWhenTheNameIsReplaced) {
  if (!have_osslsigncode()) GTEST_SKIP() << "osslsigncode is not installed";
  TempDir dir;
  Cert root = make_cert({.common_name = "Vellacort Test Root", .ca = true, .serial = 1});
  Cert signer = make_cert({.common_name = "Quorvane Test Signer", .eku = "codeSigning", .serial = 100}, &root);
  write_file(dir.path / "plain.exe", build_pe());
  ASSERT_TRUE(osslsign(dir.path / "plain.exe", dir.path / "signed.exe", {&signer}));
  write_text(dir.path / "roots.pem", root.pem());
  const std::string plain = text_of(read_file(dir.path / "plain.exe"));
  const std::string signed_ = text_of(read_file(dir.path / "signed.exe"));
  auto engine = load_static_classifier(vl::testing::model_text(), R"({"t_block": 0.85, "t_allow": 0.15})",
                                       std::nullopt, std::nullopt);
  ASSERT_TRUE(engine.ok()) << engine.error();

  struct Case {
    const char* name;
    const std::string& hashed;
    const std::string& swapped_in;
    const char* source;
  };
  const Case cases[] = {
      {"signed bytes swapped in for the check", plain, signed_, "model"},
      {"unsigned bytes swapped in for the check", signed_, plain, "reputation-signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path / "target.exe";
    const auto swap = dir.path / "swap.exe";
    write_text(path, c.hashed);
    write_text(swap, c.swapped_in);
    ReplacedDuringCheck verifier(make_system_trust_verifier({dir.path / "roots.pem"}), swap, path);
    auto v = classify_file(*engine, path, ClassifyOptions{&verifier});
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_TRUE(verifier.replaced_);
    EXPECT_EQ(text_of(read_file(path)), c.swapped_in);  // the name now holds the other bytes
    EXPECT_EQ(v->sha256, hex_lower(sha256(c.hashed)));
    EXPECT_EQ(v->source, c.source) << v->reason;
  }
}
