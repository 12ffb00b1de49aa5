#pragma once
// Test certificates made with OpenSSL and PE files signed by osslsigncode.
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vl::trust::testing {

struct Pkey {
  std::shared_ptr<EVP_PKEY> key;
  std::string pem() const;  // unencrypted private key
};
Pkey make_key();

struct CertSpec {
  std::string common_name{};  // empty: no CN (the subject then holds only the country)
  bool ca = false;
  std::optional<std::string> eku{};  // e.g. "codeSigning", "serverAuth"; none: no EKU extension
  std::optional<std::string> crl_url{};
  long not_before_days = -1;
  long not_after_days = 365;
  long serial = 1;
  std::optional<Pkey> key{};  // the key certified; none: a fresh one
};

struct Cert {
  std::shared_ptr<X509> x509;
  Pkey key;
  std::string pem() const;
};

// Signed by `issuer`, or self-signed when there is none.
Cert make_cert(const CertSpec& desc, const Cert* issuer = nullptr);

// A revocation list of `issuer` listing the given serials.
std::string make_crl_pem(const Cert& issuer, const std::vector<long>& revoked_serials, long next_update_days = 30);

// A fresh temporary folder, removed with the object.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes);
void write_text(const std::filesystem::path& p, const std::string& text);
std::vector<std::uint8_t> read_file(const std::filesystem::path& p);

// A time-stamping authority for osslsigncode's own responder (an RFC 3161 token): its
// certificate, any intermediates after it, and the time it states in seconds since 1970.
struct TimestampSpec {
  std::vector<const Cert*> chain;
  long long unix_time = 0;
};

bool have_osslsigncode();
// Signs `in` into `out` with the signer (and any intermediates after it in `chain`), with a
// timestamp when `stamp` is given.
bool osslsign(const std::filesystem::path& in, const std::filesystem::path& out, const std::vector<const Cert*>& chain,
              const std::string& digest = "sha256", const TimestampSpec* stamp = nullptr);

// The signature of a signed image from build_pe: the PKCS#7 DER in its certificate table,
// without the padding after it.
std::vector<std::uint8_t> signature_der(const std::vector<std::uint8_t>& image);
// The image with `der` as its signature: the entry declares the DER and `slack` zero bytes
// after it; the table is that entry, zero padding to a multiple of eight and then `extra`
// zero bytes; the certificate-table entry is set to match.
std::vector<std::uint8_t> with_signature(const std::vector<std::uint8_t>& image, const std::vector<std::uint8_t>& der,
                                         std::size_t slack = 0, std::size_t extra = 0);
// The image's signature decoded, changed by `edit`, encoded and put back.
std::shared_ptr<PKCS7> parse_signature(const std::vector<std::uint8_t>& image);
std::vector<std::uint8_t> edit_signature(const std::vector<std::uint8_t>& image,
                                         const std::function<void(PKCS7*)>& edit);

// Adds to the signer's unsigned attributes a PKCS#9 countersignature by `chain.front()`
// stating `unix_time` over the signer's signature value, and the chain's certificates to the
// message.
void add_countersignature(PKCS7* p7, const std::vector<const Cert*>& chain, long long unix_time);
// Puts `certs` in place of the certificates carried inside the signer's RFC 3161 token.
void set_token_certificates(PKCS7* p7, const std::vector<const Cert*>& certs);
// Gives the signer of `to` the unsigned attributes (its timestamps) of the signer of `from`,
// and adds the certificates of `from` to `to`.
void copy_timestamps(PKCS7* to, PKCS7* from);

}  // namespace vl::trust::testing
