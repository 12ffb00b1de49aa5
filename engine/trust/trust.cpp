/*
 * Reduces raw verification outcomes to one verdict per file. decide_trust runs the backend's
 * embedded check, has classify_trust map its HRESULT, and asks for a catalog only when that
 * mapping comes back empty. SystemVerifier binds a backend to this decision, and the free
 * verify_file shares one such verifier across the process. FakeTrustVerifier skips the decision
 * and answers from a table guarded by its mutex.
 */
#include "engine/trust/trust.h"

#include <algorithm>

#include "common/text.h"

namespace vl::trust {

std::string_view trust_status_name(TrustStatus status) {
  switch (status) {
    case TrustStatus::Valid:
      return "Valid";
    case TrustStatus::NotSigned:
      return "NotSigned";
    case TrustStatus::Invalid:
      return "Invalid";
  }
  return "Invalid";
}

// An empty return and Invalid differ in effect: empty lets decide_trust move on to the catalogs,
// while Invalid ends the check there.
std::optional<TrustResult> classify_trust(const RawTrust& raw, std::string_view source) {
  TrustResult r;
  r.signer = raw.signer;
  r.source = std::string(source);
  switch (raw.hresult) {
    case hresult::ok:
      r.status = TrustStatus::Valid;
      return r;
    case hresult::revocation_offline:
    case hresult::revocation_failure:
      r.status = TrustStatus::Valid;
      r.revocation_unchecked = true;
      return r;
    case hresult::no_signature:
    case hresult::subject_form_unknown:
      return std::nullopt;
    default:  // CERT_E_REVOKED and every other failure
      r.status = TrustStatus::Invalid;
      return r;
  }
}

std::optional<std::string> signer_from_utf16(std::u16string_view buffer, std::uint32_t count) {
  // The empty test also keeps buffer.size() - 1 below from wrapping round to a huge value.
  if (count <= 1 || buffer.empty()) return std::nullopt;
  // Both limits leave out a terminator: a count of 5 in a 64-unit buffer keeps 4 units, while a
  // count of 10 in a 4-unit buffer keeps 3.
  std::size_t units = std::min<std::size_t>(count - 1, buffer.size() - 1);
  if (units == 0) return std::nullopt;
  return utf16_to_utf8(buffer.substr(0, units));
}

TrustResult decide_trust(const TrustBackend& backend, std::string_view path, NativeFile file) {
  if (auto embedded = classify_trust(backend.verify_embedded(path, file), "embedded")) {
    return *embedded;  // valid or invalid: the file's own signature decides
  }
  std::optional<RawTrust> raw = backend.verify_catalog(path, file);
  if (!raw) return trust_not_signed();
  std::optional<TrustResult> catalog = classify_trust(*raw, "catalog");
  if (!catalog) return trust_not_signed();
  // An invalid catalog signature is reported as Invalid whatever its root; the root test below
  // applies to valid ones only.
  if (catalog->status != TrustStatus::Valid) return *catalog;
  if (raw->microsoft_root) return *catalog;
  return trust_not_signed();  // a catalog signed outside the Microsoft roots does not count
}

namespace {

class SystemVerifier final : public TrustVerifier {
 public:
  explicit SystemVerifier(std::unique_ptr<TrustBackend> backend) : backend_(std::move(backend)) {}
  TrustResult verify_file(std::string_view path, NativeFile file) const override {
    return decide_trust(*backend_, path, file);
  }

 private:
  std::unique_ptr<TrustBackend> backend_;
};

}  // namespace

std::unique_ptr<TrustVerifier> make_system_trust_verifier(const TrustOptions& options) {
  return std::make_unique<SystemVerifier>(make_system_trust_backend(options));
}

TrustResult verify_file(std::string_view path, NativeFile file) {
  // Built on the first call, once even when threads race, and reused by later calls.
  static const std::unique_ptr<TrustVerifier> verifier = make_system_trust_verifier();
  return verifier->verify_file(path, file);
}

void FakeTrustVerifier::set(std::string path, TrustResult result) {
  std::lock_guard lock(mu_);
  by_path_.insert_or_assign(std::move(path), std::move(result));
}

void FakeTrustVerifier::set_fallback(TrustResult result) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(result);
}

void FakeTrustVerifier::set_hook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

TrustResult FakeTrustVerifier::verify_file(std::string_view path, NativeFile file) const {
  // Atomic and raised before the lock and the hook, so a hook that reads calls() already sees the
  // current check counted.
  ++calls_;
  // The hook is copied under the lock but run after its release. Run under the lock, a hook that
  // calls set or set_fallback would deadlock, as the mutex is not recursive; as it is, such
  // changes show in the answer looked up below.
  Hook hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) hook(path, file);
  std::lock_guard lock(mu_);
  auto it = by_path_.find(path);
  return it != by_path_.end() ? it->second : fallback_;
}

TrustResult trust_valid(std::string source, std::optional<std::string> signer, bool revocation_unchecked) {
  TrustResult r;
  r.signer = std::move(signer);
  r.source = std::move(source);
  r.revocation_unchecked = revocation_unchecked;
  r.status = TrustStatus::Valid;
  return r;
}

TrustResult trust_invalid(std::string source, std::optional<std::string> signer) {
  TrustResult r;
  r.signer = std::move(signer);
  r.source = std::move(source);
  r.status = TrustStatus::Invalid;
  return r;
}

TrustResult trust_not_signed() { return TrustResult{}; }

}  // namespace vl::trust
