// Time per verify_file on Linux: an unsigned image, and a signed 10 MiB image (chain to a test
// root in the anchors file).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

// The trust tests' image builder and signing helper.
#include "bench/paired.h"
#include "engine/trust/tests/pe_builder.h"
#include "engine/trust/tests/signing.h"
#include "engine/trust/trust.h"

namespace {

using namespace vl::trust::testing;

// Images and verifier shared by the two in-process benchmarks. dir is declared first, so it is
// destroyed last, after the verifier that was given a path inside it.
struct Files {
  TempDir dir;
  std::string unsigned_path, signed_path;
  std::unique_ptr<vl::trust::TrustVerifier> verifier;
  bool ok = false;

  Files() {
    Cert root = make_cert({.common_name = "Bench Root", .ca = true, .eku = std::nullopt, .crl_url = std::nullopt});
    CertSpec leaf_spec{.common_name = "Bench Signer", .eku = "codeSigning", .crl_url = std::nullopt};
    leaf_spec.serial = 2;
    Cert leaf = make_cert(leaf_spec, &root);
    // Written before its path goes to the verifier, so the file exists whenever it is read. It
    // holds the root only; the leaf has to chain to it.
    write_text(dir.path / "roots.pem", root.pem());
    unsigned_path = (dir.path / "unsigned.exe").string();
    write_file(unsigned_path, build_pe({.section_bytes = 10u << 20}));
    signed_path = (dir.path / "signed.exe").string();
    // Without the tool the && stops before signing and ok is false. Only the signed benchmark
    // checks ok; the unsigned one needs no signature and still runs.
    ok = have_osslsigncode() && osslsign(unsigned_path, signed_path, {&leaf});
    verifier = vl::trust::make_system_trust_verifier({dir.path / "roots.pem"});
  }
};

Files& files() {
  static Files f;
  return f;
}

void BM_VerifyUnsigned(benchmark::State& state) {
  Files& f = files();
  for (auto _ : state) {
    vl::trust::TrustResult r = f.verifier->verify_file(f.unsigned_path, vl::trust::no_file);
    if (r.status != vl::trust::TrustStatus::NotSigned) state.SkipWithError("unexpected status");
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
    vl::trust::TrustResult r = f.verifier->verify_file(f.signed_path, vl::trust::no_file);
    if (r.status != vl::trust::TrustStatus::Valid) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(r);
  }
  // 10 << 20 is the section size given to build_pe (10,485,760 bytes); headers and signature are
  // not counted. Change the two together.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (10 << 20));
}
BENCHMARK(BM_VerifySigned10MiB)->Unit(benchmark::kMicrosecond);

// `vlsvc check-signer` as a process on a signed image of 26.7 MB beside `osslsigncode verify` of
// the same image in the same run (speed_vs_ref = osslsigncode time / check-signer time). The
// program is copied beside the test root as its anchors file.
void BM_CheckSignerVsOsslsigncode(benchmark::State& state) {
  // dir comes before ok because the lambda that sets ok writes into it. Both are static, so the
  // image is built and signed once, outside the timed runs.
  static TempDir dir;
  static const bool ok = [] {
    Cert root = make_cert({.common_name = "Bench Root", .ca = true, .eku = std::nullopt, .crl_url = std::nullopt});
    CertSpec leaf_spec{.common_name = "Quorvane Bench Signer", .eku = "codeSigning", .crl_url = std::nullopt};
    leaf_spec.serial = 3;
    Cert leaf = make_cert(leaf_spec, &root);
    write_text(dir.path / "authenticode-roots.pem", root.pem());
    const auto plain = dir.path / "plain.exe";
    write_file(plain, build_pe({.section_bytes = 26'700'288}));
    std::error_code ec;
    std::filesystem::copy_file(VL_VLSVC, dir.path / "vlsvc", ec);
    return !ec && have_osslsigncode() && osslsign(plain, dir.path / "setup.exe", {&leaf});
  }();
  if (!ok) {
    state.SkipWithError("osslsigncode or vlsvc unavailable");
    return;
  }
  const std::string d = dir.path.string();
  // The quotes keep a path with spaces one shell argument, and both commands discard their output
  // so that printing does not weigh on either time.
  const std::string reference = "osslsigncode verify -in '" + d + "/setup.exe' -CAfile '" + d +
                                "/authenticode-roots.pem' > /dev/null 2>&1";
  const std::string ours = "'" + d + "/vlsvc' check-signer '" + d + "/setup.exe' > /dev/null 2>&1";
  // Reference first, ours second: paired divides the first time by the second, so swapping them
  // would invert speed_vs_ref. Both times include starting a shell and a process.
  vl::bench::paired(
      state, [&] { benchmark::DoNotOptimize(std::system(reference.c_str())); },
      [&] { benchmark::DoNotOptimize(std::system(ours.c_str())); });
}
// paired reports through SetIterationTime, which needs UseManualTime. Nine runs give a true middle
// value: median takes index 9 / 2 = 4 of 0 to 8.
BENCHMARK(BM_CheckSignerVsOsslsigncode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace
