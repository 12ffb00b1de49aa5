#pragma once
// Embedded Authenticode verification with OpenSSL (the check behind the POSIX build's trust
// verifier): the PE certificate table, the PKCS#7 SignedData with its SpcIndirectDataContent,
// the file's Authenticode digest, the signature, a timestamp countersignature when there is one,
// the chain to configured anchors (at the timestamp's time when there is one), the code-signing
// usage and revocation from revocation lists shipped with the anchors. Outcomes are the HRESULTs
// of vl/trust.h, so the decision code is shared with Windows.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/trust/trust.h"

namespace vl::trust {

// Random access to the bytes being checked.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads exactly `len` bytes at `offset`; false on a short read or an error.
  virtual bool read(std::uint64_t offset, void* out, std::size_t len) const = 0;
};

class MemorySource final : public ByteSource {
 public:
  MemorySource(const void* data, std::size_t size) : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, void* out, std::size_t len) const override;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// An open file descriptor read with pread (the descriptor's offset is left alone).
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd);
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, void* out, std::size_t len) const override;

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

// Trust anchors (self-signed roots) and the revocation lists that stand for cached revocation
// data. Shared read-only between threads.
class Anchors {
 public:
  Anchors();  // none: every chain ends untrusted
  // Certificates and CRLs from a PEM file; a missing or unreadable file gives no anchors.
  static Anchors from_pem_file(const std::filesystem::path& file);
  static Anchors from_pem_text(std::string_view pem);
  std::size_t certificate_count() const;
  std::size_t crl_count() const;
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit Anchors(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Where the signature sits in a PE file.
struct SignatureLayout {
  std::uint64_t checksum_offset = 0;     // OptionalHeader.CheckSum
  std::uint64_t table_entry_offset = 0;  // data directory 4 (certificate table)
  std::uint64_t table_offset = 0;        // a file offset, not an RVA
  std::uint64_t table_size = 0;
};

// Caps on what one check reads into memory.
inline constexpr std::uint64_t max_table_bytes = 8ull << 20;
inline constexpr std::size_t hash_chunk_bytes = 1u << 18;

// What one check did, for bounds in tests.
struct CheckStats {
  std::uint64_t bytes_hashed = 0;        // bytes fed to the Authenticode digest
  std::uint64_t table_bytes_read = 0;    // certificate-table bytes held in memory
  std::uint64_t largest_buffer = 0;      // largest single read buffer
};

// Finds the certificate table: TRUST_E_SUBJECT_FORM_UNKNOWN for a file that is not a PE image,
// TRUST_E_NOSIGNATURE when the table is absent, CRYPT_E_FILE_ERROR when the entry points
// outside the file or past the cap, or when the headers or any section's raw data reach into or
// past the table (the digest leaves the table out, so nothing the image uses may lie in it),
// TRUST_E_BAD_DIGEST when bytes follow the table (the table must be the last thing in the file).
struct LayoutOutcome {
  std::int32_t hresult = hresult::ok;
  SignatureLayout layout;
};
LayoutOutcome find_signature(const ByteSource& src);

// The Authenticode digest of the file with `md_name` ("SHA256", "SHA1", ...): every byte except
// the checksum, the certificate-table entry and the table itself.
std::optional<std::string> authenticode_digest(const ByteSource& src, const SignatureLayout& layout,
                                               std::string_view md_name, CheckStats* stats = nullptr);

// The whole embedded check. `microsoft_root` is always false (there is no Microsoft-root policy
// to satisfy here). Besides the layout above, the table must hold one entry and at most its
// padding to a multiple of eight (more is TRUST_E_BAD_DIGEST). The signer's first timestamp
// (a PKCS#9 countersignature or an RFC 3161 token among its unsigned attributes) must sign the
// signer's signature value and chain to the anchors, with the time-stamping usage, at the time
// it states, else TRUST_E_TIME_STAMP; the signer's chain is then checked at that time, so an
// expired signer stays valid, and revocation covers both chains.
RawTrust check_embedded(const ByteSource& src, const Anchors& anchors, CheckStats* stats = nullptr);

}  // namespace vl::trust
