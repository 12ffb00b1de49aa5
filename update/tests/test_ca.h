#pragma once
// A test CA for installer tests: its root as the only anchor of a real verifier, and images
// signed with osslsigncode under it.
#include <filesystem>
#include <memory>
#include <string>

#include "engine/trust/tests/pe_builder.h"
#include "engine/trust/tests/signing.h"
#include "engine/trust/trust.h"

namespace vl::update::testing {

struct TestCa {
  explicit TestCa(const std::filesystem::path& dir) : dir_(dir) {
    using namespace vl::trust::testing;
    root = std::make_unique<Cert>(make_cert({.common_name = "Vellacort Test Root", .ca = true,
                                             .not_before_days = -3650, .not_after_days = 3650}));
    write_text(dir_ / "roots.pem", root->pem());
    verifier = trust::make_system_trust_verifier({dir_ / "roots.pem"});
  }
  // A small image signed by `name`, written to "<serial>.exe" in the folder; its path.
  std::filesystem::path signed_by(const std::string& name, long serial) {
    using namespace vl::trust::testing;
    Cert signer = make_cert({.common_name = name, .eku = "codeSigning", .serial = serial}, root.get());
    auto in = dir_ / "in.exe";
    auto out = dir_ / (std::to_string(serial) + ".exe");
    write_file(in, build_pe());
    osslsign(in, out, {&signer});
    return out;
  }

  std::filesystem::path dir_;
  std::unique_ptr<vl::trust::testing::Cert> root;
  std::unique_ptr<trust::TrustVerifier> verifier;
};

}  // namespace vl::update::testing
