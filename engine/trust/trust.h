#pragma once
// Authenticode trust check: is this file validly signed, and by whom?
//
// The embedded signature decides when the file carries one; otherwise the system's catalogs
// are consulted, and a catalog signature counts only when its signer chains to a Microsoft
// root. Revocation is checked from cached data only; a status that cannot be obtained that
// way is flagged, not fatal. Nothing here fails or prints: every outcome is a TrustResult.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vl::trust {

enum class TrustStatus { Valid = 0, NotSigned = 1, Invalid = 2 };

// "Valid", "NotSigned" or "Invalid".
std::string_view trust_status_name(TrustStatus status);

struct TrustResult {
  std::optional<std::string> signer;  // simple display name of the signing certificate
  std::optional<std::string> source;  // "embedded" or "catalog"; absent for NotSigned
  bool revocation_unchecked = false;  // revocation status not obtainable from cached data
  TrustStatus status = TrustStatus::NotSigned;

  bool operator==(const TrustResult&) const = default;
};

// The outcome of one verification run.
struct RawTrust {
  std::optional<std::string> signer;
  std::int32_t hresult = 0;
  bool microsoft_root = false;  // the signer's chain satisfies the Microsoft-root policy
};

// The HRESULT values the verification runs produce (Windows' own numbers; the POSIX check maps
// its outcomes onto the same values).
namespace hresult {
inline constexpr std::int32_t to_hr(std::uint32_t v) { return static_cast<std::int32_t>(v); }
inline constexpr std::int32_t ok = 0;
inline constexpr std::int32_t revocation_offline = to_hr(0x80092013);    // CRYPT_E_REVOCATION_OFFLINE
inline constexpr std::int32_t revocation_failure = to_hr(0x800B010E);    // CERT_E_REVOCATION_FAILURE
inline constexpr std::int32_t revoked = to_hr(0x800B010C);               // CERT_E_REVOKED
inline constexpr std::int32_t no_signature = to_hr(0x800B0100);          // TRUST_E_NOSIGNATURE
inline constexpr std::int32_t subject_form_unknown = to_hr(0x800B0003);  // TRUST_E_SUBJECT_FORM_UNKNOWN
inline constexpr std::int32_t bad_digest = to_hr(0x80096010);            // TRUST_E_BAD_DIGEST
inline constexpr std::int32_t time_stamp = to_hr(0x80096005);            // TRUST_E_TIME_STAMP
inline constexpr std::int32_t cert_signature = to_hr(0x80096004);        // TRUST_E_CERT_SIGNATURE
inline constexpr std::int32_t basic_constraints = to_hr(0x80096019);     // TRUST_E_BASIC_CONSTRAINTS
inline constexpr std::int32_t expired = to_hr(0x800B0101);               // CERT_E_EXPIRED
inline constexpr std::int32_t untrusted_root = to_hr(0x800B0109);        // CERT_E_UNTRUSTEDROOT
inline constexpr std::int32_t chaining = to_hr(0x800B010A);              // CERT_E_CHAINING
inline constexpr std::int32_t wrong_usage = to_hr(0x800B0110);           // CERT_E_WRONG_USAGE
inline constexpr std::int32_t bad_signature = to_hr(0x80090006);         // NTE_BAD_SIGNATURE
inline constexpr std::int32_t bad_msg = to_hr(0x8009200D);               // CRYPT_E_BAD_MSG
inline constexpr std::int32_t file_error = to_hr(0x80092003);            // CRYPT_E_FILE_ERROR
inline constexpr std::int32_t no_memory = to_hr(0x8007000E);             // E_OUTOFMEMORY
}  // namespace hresult

// Turns one verification run into a result labelled with `source`:
//   S_OK -> Valid; CRYPT_E_REVOCATION_OFFLINE, CERT_E_REVOCATION_FAILURE -> Valid with
//   revocation_unchecked; TRUST_E_NOSIGNATURE, TRUST_E_SUBJECT_FORM_UNKNOWN -> nothing
//   (no signature of that kind); anything else (CERT_E_REVOKED included) -> Invalid.
std::optional<TrustResult> classify_trust(const RawTrust& raw, std::string_view source);

// The signer name from a UTF-16 name buffer and the count the system returned (terminating NUL
// included): absent when the count is 1 or less, else the first count - 1 units (at most the
// buffer's length - 1), unpaired surrogates replaced by U+FFFD.
std::optional<std::string> signer_from_utf16(std::u16string_view buffer, std::uint32_t count);

// An open read handle of the file being checked: a Win32 HANDLE on Windows, a file descriptor
// elsewhere. `no_file` lets the check open the path itself.
using NativeFile = std::intptr_t;
inline constexpr NativeFile no_file = -1;

// The two platform steps of a check.
class TrustBackend {
 public:
  virtual ~TrustBackend() = default;
  // Verifies the file's own signature.
  virtual RawTrust verify_embedded(std::string_view path, NativeFile file) const = 0;
  // Verifies the signature of the first catalog that lists the file; nothing when no catalog
  // lists it or a catalog step fails.
  virtual std::optional<RawTrust> verify_catalog(std::string_view path, NativeFile file) const = 0;
};

// The decision: embedded first; catalogs only when the file has no embedded signature; a valid
// catalog signature counts only with the Microsoft-root pin.
TrustResult decide_trust(const TrustBackend& backend, std::string_view path, NativeFile file);

// What callers hold: the classifier, the verdict, the updater and the tray take a verifier, so
// tests can hand them a FakeTrustVerifier.
class TrustVerifier {
 public:
  virtual ~TrustVerifier() = default;
  // `path` is UTF-8; `file` an open read handle of the same file (or no_file). Never fails.
  virtual TrustResult verify_file(std::string_view path, NativeFile file) const = 0;
};

struct TrustOptions {
  // PEM file of trust anchors (and optionally revocation lists) for the POSIX check; empty
  // means "authenticode-roots.pem" beside the running program. Unused on Windows, where the
  // system's stores decide.
  std::filesystem::path anchors_file;
};

// The name of the default anchors file beside the program (POSIX check).
inline constexpr std::string_view default_anchors_name = "authenticode-roots.pem";

// The platform's check: WinVerifyTrust and the catalogs on Windows; on other systems an
// OpenSSL check of the embedded signature against the configured anchors (no catalogs).
std::unique_ptr<TrustVerifier> make_system_trust_verifier(const TrustOptions& options = {});

// The platform backend behind make_system_trust_verifier.
std::unique_ptr<TrustBackend> make_system_trust_backend(const TrustOptions& options = {});

// verify_file with a process-wide verifier made with the default options.
TrustResult verify_file(std::string_view path, NativeFile file);

// A verifier for tests: answers from a table by path, else a default result; counts calls.
class FakeTrustVerifier : public TrustVerifier {
 public:
  // Runs inside a check, before it answers, with what the check was handed.
  using Hook = std::function<void(std::string_view path, NativeFile file)>;

  explicit FakeTrustVerifier(TrustResult fallback = {}) : fallback_(std::move(fallback)) {}
  void set(std::string path, TrustResult result);
  void set_fallback(TrustResult result);
  void set_hook(Hook hook);
  TrustResult verify_file(std::string_view path, NativeFile file) const override;
  std::uint64_t calls() const { return calls_.load(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, TrustResult, std::less<>> by_path_;
  TrustResult fallback_;
  Hook hook_;
  mutable std::atomic<std::uint64_t> calls_{0};
};

// Convenience results for fakes and tests.
TrustResult trust_valid(std::string source, std::optional<std::string> signer = std::nullopt,
                        bool revocation_unchecked = false);
TrustResult trust_invalid(std::string source, std::optional<std::string> signer = std::nullopt);
TrustResult trust_not_signed();

}  // namespace vl::trust
