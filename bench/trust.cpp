// Time per verify_file on Linux: an unsigned image, and a signed 10 MiB image (chain to a test
// root in the anchors file).
#include <benchmark/benchmark.h>

#include <memory>

// The trust tests' image builder and signing helper.
#include "engine/trust/tests/pe_builder.h"
#include "engine/trust/tests/signing.h"
#include "engine/trust/trust.h"

namespace {

using namespace vl::testing_pe;

struct Files {
  TempDir dir;
  std::string unsigned_path, signed_path;
  std::unique_ptr<vl::TrustVerifier> verifier;
  bool ok = false;

  Files() {
    Cert root = make_cert({.common_name = "Bench Root", .ca = true, .eku = std::nullopt, .crl_url = std::nullopt});
    CertSpec leaf_spec{.common_name = "Bench Signer", .eku = "codeSigning", .crl_url = std::nullopt};
    leaf_spec.serial = 2;
    Cert leaf = make_cert(leaf_spec, &root);
    write_text(dir.path / "roots.pem", root.pem());
    unsigned_path = (dir.path / "unsigned.exe").string();
    write_file(unsigned_path, build_pe({.section_bytes = 10u << 20}));
    signed_path = (dir.path / "signed.exe").string();
    ok = have_osslsigncode() && osslsign(unsigned_path, signed_path, {&leaf});
    verifier = vl::make_system_trust_verifier({dir.path / "roots.pem"});
  }
};

Files& files() {
  static Files f;
  return f;
}

void BM_VerifyUnsigned(benchmark::State& state) {
  Files& f = files();
  for (auto _ : state) {
    vl::TrustResult r = f.verifier->verify_file(f.unsigned_path, vl::no_file);
    if (r.status != vl::TrustStatus::NotSigned) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VerifyUnsigned)->Unit(benchmark::kMicrosecond);

void BM_VerifySigned10MiB(benchmark::State& state) {
  Files& f = files();
  if (!f.ok) {
    state.SkipWithError("osslsigncode unavailable");
    return;
  }
  for (auto _ : state) {
    vl::TrustResult r = f.verifier->verify_file(f.signed_path, vl::no_file);
    if (r.status != vl::TrustStatus::Valid) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (10 << 20));
}
BENCHMARK(BM_VerifySigned10MiB)->Unit(benchmark::kMicrosecond);

}  // namespace
