#include "engine/trust/authenticode_posix.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ctime>
#include <vector>

#include "common/text.h"

namespace vl::trust {

// ---- byte sources -------------------------------------------------------------------------

bool MemorySource::read(std::uint64_t offset, void* out, std::size_t len) const {
  if (offset > size_ || len > size_ - offset) return false;
  if (len) std::memcpy(out, data_ + offset, len);
  return true;
}

FdSource::FdSource(int fd) : fd_(fd) {
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
}

bool FdSource::read(std::uint64_t offset, void* out, std::size_t len) const {
  if (offset > size_ || len > size_ - offset) return false;
  auto* p = static_cast<std::uint8_t*>(out);
  while (len > 0) {
    ssize_t n = ::pread(fd_, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// ---- anchors ------------------------------------------------------------------------------

namespace {
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct CrlFree {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
}  // namespace

struct Anchors::Impl {
  std::unique_ptr<X509_STORE, StoreFree> store{X509_STORE_new()};
  std::vector<std::unique_ptr<X509_CRL, CrlFree>> crls;
  std::size_t certs = 0;
};

Anchors::Anchors() : impl_(std::make_shared<Impl>()) {}

namespace {
Anchors::Impl* load_pem_bio(BIO* bio, Anchors::Impl* impl) {
  if (!bio) return impl;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509) {
        // Fill the certificate's cached extensions now: OpenSSL fills them on first use, and
        // checks on several threads share these certificates.
        (void)X509_check_purpose(info->x509, -1, 0);
        if (impl->store && X509_STORE_add_cert(impl->store.get(), info->x509) == 1) ++impl->certs;
      }
      if (info->crl) {
        X509_CRL_up_ref(info->crl);
        impl->crls.emplace_back(info->crl);
      }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  ERR_clear_error();
  return impl;
}
}  // namespace

Anchors Anchors::from_pem_file(const std::filesystem::path& file) {
  auto impl = std::make_shared<Impl>();
  BIO* bio = BIO_new_file(file.c_str(), "rb");
  load_pem_bio(bio, impl.get());
  BIO_free(bio);
  ERR_clear_error();
  return Anchors(std::move(impl));
}

Anchors Anchors::from_pem_text(std::string_view pem) {
  auto impl = std::make_shared<Impl>();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<std::size_t>(pem.size(), 1u << 30)));
  load_pem_bio(bio, impl.get());
  BIO_free(bio);
  return Anchors(std::move(impl));
}

std::size_t Anchors::certificate_count() const { return impl_->certs; }
std::size_t Anchors::crl_count() const { return impl_->crls.size(); }

// ---- PE layout ----------------------------------------------------------------------------

namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint16_t kPe32 = 0x10b;
constexpr std::uint16_t kPe32Plus = 0x20b;
constexpr std::uint16_t kCertRevision2 = 0x0200;
constexpr std::uint16_t kCertTypePkcsSignedData = 0x0002;

}  // namespace

LayoutOutcome find_signature(const ByteSource& src) {
  LayoutOutcome out;
  const std::uint64_t size = src.size();
  std::array<std::uint8_t, 64> dos{};
  if (!src.read(0, dos.data(), dos.size()) || dos[0] != 'M' || dos[1] != 'Z') {
    out.hresult = hresult::subject_form_unknown;
    return out;
  }
  const std::uint64_t pe = le32(&dos[0x3C]);
  // Signature (4), file header (20), then the optional header's fixed part up to its data
  // directories: 96 bytes for PE32, 112 for PE32+.
  std::array<std::uint8_t, 24 + 112> head{};
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), size > pe ? size - pe : 0));
  if (want < 24 + 2 || !src.read(pe, head.data(), want) || std::memcmp(head.data(), "PE\0\0", 4) != 0) {
    out.hresult = hresult::subject_form_unknown;
    return out;
  }
  const std::uint16_t opt_size = le16(&head[20]);
  const std::uint64_t opt = pe + 24;
  const std::uint16_t magic = le16(&head[24]);
  std::uint64_t dirs_rel;
  std::uint64_t count_rel;
  if (magic == kPe32) {
    dirs_rel = 96;
    count_rel = 92;
  } else if (magic == kPe32Plus) {
    dirs_rel = 112;
    count_rel = 108;
  } else {
    out.hresult = hresult::subject_form_unknown;
    return out;
  }
  if (want < 24 + dirs_rel) {
    out.hresult = hresult::subject_form_unknown;
    return out;
  }
  const std::uint32_t dir_count = le32(&head[24 + count_rel]);
  const std::uint64_t entry = opt + dirs_rel + 4 * 8;
  if (dir_count <= 4 || dirs_rel + 5 * 8 > opt_size) {
    out.hresult = hresult::no_signature;
    return out;
  }
  std::array<std::uint8_t, 8> dir{};
  if (!src.read(entry, dir.data(), dir.size())) {
    out.hresult = hresult::file_error;
    return out;
  }
  out.layout.checksum_offset = opt + 64;
  out.layout.table_entry_offset = entry;
  out.layout.table_offset = le32(&dir[0]);
  out.layout.table_size = le32(&dir[4]);
  if (out.layout.table_offset == 0 || out.layout.table_size == 0) {
    out.hresult = hresult::no_signature;
    return out;
  }
  // The table must lie after the headers' excluded fields and inside the file.
  const std::uint64_t table = out.layout.table_offset;
  if (table < entry + 8 || table > size || out.layout.table_size > size - table || out.layout.table_size < 8 ||
      out.layout.table_size > max_table_bytes) {
    out.hresult = hresult::file_error;
    return out;
  }
  // The digest leaves the whole table out, so nothing the loader reads may lie in it: the
  // headers and every section's raw data end before it.
  const std::uint16_t sections = le16(&head[6]);
  const std::uint64_t section_table = opt + opt_size;
  const std::uint64_t headers_end = std::max<std::uint64_t>(le32(&head[24 + 60]), section_table + 40ull * sections);
  if (headers_end > table) {
    out.hresult = hresult::file_error;
    return out;
  }
  std::array<std::uint8_t, 40 * 64> rows{};
  for (std::uint32_t first = 0; first < sections; first += 64) {
    const std::uint32_t count = std::min<std::uint32_t>(64, sections - first);
    if (!src.read(section_table + 40ull * first, rows.data(), 40u * count)) {
      out.hresult = hresult::file_error;
      return out;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t raw_size = le32(&rows[40 * i + 16]);
      const std::uint64_t raw_at = le32(&rows[40 * i + 20]);
      if (raw_size != 0 && raw_at != 0 && raw_at + raw_size > table) {
        out.hresult = hresult::file_error;
        return out;
      }
    }
  }
  // The table is the last thing in the file: bytes after it are covered by nothing.
  if (table + out.layout.table_size != size) {
    out.hresult = hresult::bad_digest;
    return out;
  }
  return out;
}

std::optional<std::string> authenticode_digest(const ByteSource& src, const SignatureLayout& layout,
                                               std::string_view md_name, CheckStats* stats) {
  const EVP_MD* md = EVP_get_digestbyname(std::string(md_name).c_str());
  if (!md) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;

  const std::uint64_t size = src.size();
  struct Skip {
    std::uint64_t begin, end;
  };
  std::array<Skip, 3> skips{{{layout.checksum_offset, layout.checksum_offset + 4},
                             {layout.table_entry_offset, layout.table_entry_offset + 8},
                             {layout.table_offset, layout.table_offset + layout.table_size}}};
  // A buffer that stays in the processor's cache between the read and the hash, left
  // uninitialised (the reads fill it).
  const auto buf_size = static_cast<std::size_t>(std::min<std::uint64_t>(hash_chunk_bytes, std::max<std::uint64_t>(size, 1)));
  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(buf_size);
  if (stats) stats->largest_buffer = std::max<std::uint64_t>(stats->largest_buffer, buf_size);
  auto feed = [&](std::uint64_t begin, std::uint64_t end) {
    while (begin < end) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, buf_size));
      if (!src.read(begin, buf.get(), n)) return false;
      if (EVP_DigestUpdate(ctx.get(), buf.get(), n) != 1) return false;
      if (stats) stats->bytes_hashed += n;
      begin += n;
    }
    return true;
  };
  std::uint64_t pos = 0;
  for (const Skip& s : skips) {
    if (s.begin == s.end) continue;  // no table
    if (s.begin < pos || s.end > size) return std::nullopt;
    if (!feed(pos, s.begin)) return std::nullopt;
    pos = s.end;
  }
  if (!feed(pos, size)) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), len);
}

// ---- the signature ------------------------------------------------------------------------

namespace {

// A minimal DER walker: definite lengths only, every length checked against what is left.
struct Der {
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;

  // Reads one element; `whole` is its full encoding, `value` its contents.
  bool next(std::uint8_t& tag, Der& value, Der* whole = nullptr) {
    if (n < 2) return false;
    const std::uint8_t* start = p;
    tag = p[0];
    if ((tag & 0x1F) == 0x1F) return false;  // high tag numbers do not occur here
    std::size_t i = 1;
    std::size_t len = p[i++];
    if (len & 0x80) {
      std::size_t bytes = len & 0x7F;
      if (bytes == 0 || bytes > 4 || n - i < bytes) return false;
      len = 0;
      for (std::size_t k = 0; k < bytes; ++k) len = (len << 8) | p[i++];
    }
    if (len > n - i) return false;
    value.p = p + i;
    value.n = len;
    p += i + len;
    n -= i + len;
    if (whole) {
      whole->p = start;
      whole->n = static_cast<std::size_t>(p - start);
    }
    return true;
  }
  bool expect(std::uint8_t want, Der& value, Der* whole = nullptr) {
    std::uint8_t tag = 0;
    return next(tag, value, whole) && tag == want;
  }
};

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kOctetString = 0x04;
constexpr const char* kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
// 1.3.6.1.4.1.311.2.1.15, DER contents of the OID.
constexpr std::string_view kSpcPeImageDataOid{"\x2B\x06\x01\x04\x01\x82\x37\x02\x01\x0F", 10};

struct IndirectData {
  Der signed_content;  // the SEQUENCE's contents: what the signer's message digest covers
  int digest_nid = NID_undef;
  std::string digest;
};

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//                                       messageDigest DigestInfo }
// DigestInfo ::= SEQUENCE { digestAlgorithm AlgorithmIdentifier, digest OCTET STRING }
std::optional<IndirectData> parse_indirect_data(const std::uint8_t* der, std::size_t len) {
  Der all{der, len};
  IndirectData out;
  if (!all.expect(kSequence, out.signed_content) || all.n != 0) return std::nullopt;
  Der body = out.signed_content;
  Der data, digest_info;
  if (!body.expect(kSequence, data) || !body.expect(kSequence, digest_info)) return std::nullopt;
  // The signed subject must be a PE image (SpcPeImageData), not some other kind of file.
  Der data_type;
  if (!data.expect(kOid, data_type) ||
      std::string_view(reinterpret_cast<const char*>(data_type.p), data_type.n) != kSpcPeImageDataOid) {
    return std::nullopt;
  }
  Der alg, digest;
  if (!digest_info.expect(kSequence, alg) || !digest_info.expect(kOctetString, digest)) return std::nullopt;
  Der oid_value, oid_whole;
  if (!alg.expect(kOid, oid_value, &oid_whole)) return std::nullopt;
  const unsigned char* q = oid_whole.p;
  ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &q, static_cast<long>(oid_whole.n));
  if (!obj) return std::nullopt;
  out.digest_nid = OBJ_obj2nid(obj);
  ASN1_OBJECT_free(obj);
  out.digest.assign(reinterpret_cast<const char*>(digest.p), digest.n);
  return out;
}

const char* digest_name(int nid) {
  switch (nid) {
    case NID_sha1:
      return "SHA1";
    case NID_sha256:
      return "SHA256";
    case NID_sha384:
      return "SHA384";
    case NID_sha512:
      return "SHA512";
    default:
      return nullptr;
  }
}

// The certificate's simple display name: the subject's common name, else its organisational
// unit, organisation or e-mail address, else the first e-mail name of its alternative names;
// empty when it has none of them.
std::string simple_display_name(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    int idx = subject ? X509_NAME_get_index_by_NID(subject, nid, -1) : -1;
    if (idx < 0) continue;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    int n = data ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
    if (n < 0) continue;
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return text;
  }
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  std::string text;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_EMAIL) {
      const ASN1_STRING* s = g->d.rfc822Name;
      text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
      break;
    }
  }
  GENERAL_NAMES_free(names);
  return text;
}

// As the system reports it: at most 255 UTF-16 units, nothing when empty.
std::optional<std::string> signer_name(X509* cert) {
  std::u16string wide = utf8_to_utf16(simple_display_name(cert));
  std::u16string buffer(256, u'\0');
  std::size_t units = std::min<std::size_t>(wide.size(), buffer.size() - 1);
  std::copy_n(wide.begin(), units, buffer.begin());
  return signer_from_utf16(buffer, static_cast<std::uint32_t>(units + 1));
}

std::int32_t chain_error(int err) {
  switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return hresult::untrusted_root;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return hresult::expired;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return hresult::cert_signature;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return hresult::basic_constraints;
    default:
      return hresult::chaining;
  }
}

// What a chain is checked for: the extended usage every certificate that names its usages
// must allow (and whether the leaf must name it), and the key usages of which a leaf that names
// its key usages must allow one.
struct Usage {
  std::uint32_t extended;
  bool leaf_must_name;
  std::uint32_t key;
};
constexpr Usage kCodeSigning{XKU_CODE_SIGN, false, KU_DIGITAL_SIGNATURE};
constexpr Usage kTimeStamping{XKU_TIMESTAMP, true, KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION};

bool usage_allowed(STACK_OF(X509)* chain, const Usage& usage) {
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    std::uint32_t flags = X509_get_extension_flags(c);
    if (flags & EXFLAG_INVALID) return false;
    const bool names = (flags & EXFLAG_XKUSAGE) != 0;
    if (names && !(X509_get_extended_key_usage(c) & usage.extended)) return false;
    if (i == 0 && usage.leaf_must_name && !names) return false;
    if (i == 0 && (flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(c) & usage.key)) return false;
  }
  return true;
}

// Revocation from the revocation lists beside the anchors (the cached revocation data): a
// listed certificate is revoked; a certificate whose issuer's list is missing or stale, while
// it names a distribution point, cannot be checked offline.
std::int32_t revocation(STACK_OF(X509)* chain, const Anchors::Impl& anchors) {
  std::int32_t result = hresult::ok;
  for (int i = 0; i + 1 < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    X509* issuer = sk_X509_value(chain, i + 1);
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    X509_CRL* found = nullptr;
    for (const auto& crl : anchors.crls) {
      if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(issuer)) != 0) continue;
      if (!key || X509_CRL_verify(crl.get(), key) != 1) continue;
      found = crl.get();
      break;
    }
    if (found) {
      X509_REVOKED* entry = nullptr;
      if (X509_CRL_get0_by_cert(found, &entry, cert) == 1) return hresult::revoked;
      const ASN1_TIME* next = X509_CRL_get0_nextUpdate(found);
      if (next && X509_cmp_current_time(next) < 0) result = hresult::revocation_offline;
    } else if (X509_get_ext_by_NID(cert, NID_crl_distribution_points, -1) >= 0) {
      result = hresult::revocation_offline;
    }
  }
  return result;
}

struct P7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct StackPopFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct CtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct SignerInfoFree {
  void operator()(PKCS7_SIGNER_INFO* s) const { PKCS7_SIGNER_INFO_free(s); }
};
struct TstInfoFree {
  void operator()(TS_TST_INFO* t) const { TS_TST_INFO_free(t); }
};
struct TimeFree {
  void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};

// The worse of two revocation outcomes: revoked, then unchecked, then fine.
std::int32_t worse_revocation(std::int32_t a, std::int32_t b) {
  if (a == hresult::revoked || b == hresult::revoked) return hresult::revoked;
  return a != hresult::ok ? a : b;
}

// ---- timestamps ---------------------------------------------------------------------------
//
// A timestamp countersigns the signer's signature value and states when that value existed.
// It comes in one of two forms among the signer's unsigned attributes: a PKCS#9
// countersignature (a SignerInfo whose message digest is that of the signature value and whose
// signing time is the time), or an RFC 3161 token (a SignedData over a TSTInfo whose message
// imprint is that of the signature value and whose generation time is the time).

// 1.3.6.1.4.1.311.3.3.1, DER contents of the OID.
constexpr std::string_view kRfc3161TimestampOid{"\x2B\x06\x01\x04\x01\x82\x37\x03\x03\x01", 10};

struct Timestamp {
  std::int32_t hresult = hresult::ok;  // time_stamp when it does not hold
  std::time_t time = 0;
  std::int32_t revocation = hresult::ok;  // of the countersigner's chain
};

Timestamp bad_timestamp() { return Timestamp{hresult::time_stamp}; }

// A digest the check accepts (those of digest_name), by its object identifier.
const EVP_MD* accepted_digest(const ASN1_OBJECT* obj) {
  const EVP_MD* md = obj ? EVP_get_digestbyobj(obj) : nullptr;
  return md && digest_name(EVP_MD_get_type(md)) ? md : nullptr;
}

std::optional<std::time_t> posix_time(const ASN1_TIME* t) {
  std::unique_ptr<ASN1_TIME, TimeFree> epoch(ASN1_TIME_set(nullptr, 0));
  int days = 0, secs = 0;
  if (!t || !epoch || ASN1_TIME_diff(&days, &secs, epoch.get(), t) != 1) return std::nullopt;
  return static_cast<std::time_t>(days) * 86400 + secs;
}

// `si`, a signer of `container` whose certificate is `cert`, signs `data`: the message digest
// among its signed attributes is that of `data` and its signature holds.
bool signs(PKCS7* container, PKCS7_SIGNER_INFO* si, X509* cert, const unsigned char* data, std::size_t n) {
  const EVP_MD* md = si->digest_alg ? accepted_digest(si->digest_alg->algorithm) : nullptr;
  if (!md || n > static_cast<std::size_t>(INT32_MAX)) return false;
  std::unique_ptr<BIO, BioFree> digest(BIO_new(BIO_f_md()));
  BIO* sink = digest ? BIO_new(BIO_s_null()) : nullptr;
  if (!sink) return false;
  BIO_push(digest.get(), sink);
  if (BIO_set_md(digest.get(), md) != 1) return false;
  if (n > 0 && BIO_write(digest.get(), data, static_cast<int>(n)) != static_cast<int>(n)) return false;
  return PKCS7_signatureVerify(digest.get(), container, si, cert) == 1;
}

// The countersigner's chain to the anchors as it stood at `time`, with the time-stamping usage.
Timestamp countersigner_trusted(X509* cert, STACK_OF(X509)* untrusted, std::time_t time,
                                const Anchors::Impl& anchors) {
  std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || !anchors.store || X509_STORE_CTX_init(ctx.get(), anchors.store.get(), cert, untrusted) != 1) {
    return bad_timestamp();
  }
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), time);
  if (X509_verify_cert(ctx.get()) != 1) return bad_timestamp();
  std::unique_ptr<STACK_OF(X509), StackPopFree> chain(X509_STORE_CTX_get1_chain(ctx.get()));
  if (!chain || !usage_allowed(chain.get(), kTimeStamping)) return bad_timestamp();
  return Timestamp{hresult::ok, time, revocation(chain.get(), anchors)};
}

// PKCS#9 countersignature: the countersigner's certificate travels with the signer's.
Timestamp pkcs9_timestamp(PKCS7* p7, const ASN1_OCTET_STRING* signature, const unsigned char* der, std::size_t n,
                          const Anchors::Impl& anchors) {
  const unsigned char* q = der;
  std::unique_ptr<PKCS7_SIGNER_INFO, SignerInfoFree> csi(d2i_PKCS7_SIGNER_INFO(nullptr, &q, static_cast<long>(n)));
  if (!csi || !csi->issuer_and_serial) return bad_timestamp();
  X509* tsa = X509_find_by_issuer_and_serial(p7->d.sign->cert, csi->issuer_and_serial->issuer,
                                             csi->issuer_and_serial->serial);
  ASN1_TYPE* when = PKCS7_get_signed_attribute(csi.get(), NID_pkcs9_signingTime);
  if (!tsa || !when || (when->type != V_ASN1_UTCTIME && when->type != V_ASN1_GENERALIZEDTIME)) return bad_timestamp();
  std::optional<std::time_t> time = posix_time(when->value.utctime);
  if (!time || !signs(p7, csi.get(), tsa, signature->data, static_cast<std::size_t>(signature->length))) {
    return bad_timestamp();
  }
  return countersigner_trusted(tsa, p7->d.sign->cert, *time, anchors);
}

// RFC 3161 token: its certificates, and the signer's, may complete the countersigner's chain.
Timestamp rfc3161_timestamp(PKCS7* p7, const ASN1_OCTET_STRING* signature, const unsigned char* der,
                            std::size_t n, const Anchors::Impl& anchors) {
  const unsigned char* q = der;
  std::unique_ptr<PKCS7, P7Free> token(d2i_PKCS7(nullptr, &q, static_cast<long>(n)));
  if (!token || !PKCS7_type_is_signed(token.get()) || !token->d.sign) return bad_timestamp();
  // Checks the content type, that the content is present, and decodes it.
  std::unique_ptr<TS_TST_INFO, TstInfoFree> info(PKCS7_to_TS_TST_INFO(token.get()));
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(token.get());
  if (!info || !infos || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return bad_timestamp();
  const ASN1_OCTET_STRING* content = token->d.sign->contents->d.other->value.octet_string;
  std::unique_ptr<STACK_OF(X509), StackFree> signers(PKCS7_get0_signers(token.get(), p7->d.sign->cert, 0));
  if (!signers || sk_X509_num(signers.get()) != 1) return bad_timestamp();
  X509* tsa = sk_X509_value(signers.get(), 0);
  if (!signs(token.get(), sk_PKCS7_SIGNER_INFO_value(infos, 0), tsa, content->data,
             static_cast<std::size_t>(content->length))) {
    return bad_timestamp();
  }
  // The imprint is that of the signer's signature value.
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
  const ASN1_OBJECT* alg = nullptr;
  X509_ALGOR_get0(&alg, nullptr, nullptr, imprint ? TS_MSG_IMPRINT_get_algo(imprint) : nullptr);
  const EVP_MD* md = accepted_digest(alg);
  const ASN1_OCTET_STRING* stated = imprint ? TS_MSG_IMPRINT_get_msg(imprint) : nullptr;
  unsigned char want[EVP_MAX_MD_SIZE];
  unsigned int want_len = 0;
  if (!md || !stated ||
      EVP_Digest(signature->data, static_cast<std::size_t>(signature->length), want, &want_len, md, nullptr) != 1 ||
      static_cast<unsigned int>(stated->length) != want_len || std::memcmp(stated->data, want, want_len) != 0) {
    return bad_timestamp();
  }
  std::optional<std::time_t> time = posix_time(TS_TST_INFO_get_time(info.get()));
  if (!time) return bad_timestamp();
  // The pool of untrusted certificates: the token's, then the signer's.
  std::unique_ptr<STACK_OF(X509), StackFree> pool(sk_X509_new_null());
  if (!pool) return bad_timestamp();
  for (STACK_OF(X509)* certs : {token->d.sign->cert, p7->d.sign->cert}) {
    for (int i = 0; i < sk_X509_num(certs); ++i) {
      if (!sk_X509_push(pool.get(), sk_X509_value(certs, i))) return bad_timestamp();
    }
  }
  return countersigner_trusted(tsa, pool.get(), *time, anchors);
}

bool oid_is(const ASN1_OBJECT* obj, std::string_view der) {
  return obj && OBJ_length(obj) == der.size() && std::memcmp(OBJ_get0_data(obj), der.data(), der.size()) == 0;
}

// The signer's first timestamp, checked; nothing when it carries none.
std::optional<Timestamp> check_timestamp(PKCS7* p7, PKCS7_SIGNER_INFO* si, const Anchors::Impl& anchors) {
  const ASN1_OCTET_STRING* signature = si->enc_digest;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(si->unauth_attr); ++i) {
    X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
    const ASN1_OBJECT* type = X509_ATTRIBUTE_get0_object(attr);
    const bool pkcs9 = OBJ_obj2nid(type) == NID_pkcs9_countersignature;
    if (!pkcs9 && !oid_is(type, kRfc3161TimestampOid)) continue;
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
    if (!signature || !value || value->type != V_ASN1_SEQUENCE || !value->value.sequence) return bad_timestamp();
    const unsigned char* der = ASN1_STRING_get0_data(value->value.sequence);
    const auto n = static_cast<std::size_t>(ASN1_STRING_length(value->value.sequence));
    return pkcs9 ? pkcs9_timestamp(p7, signature, der, n, anchors) : rfc3161_timestamp(p7, signature, der, n, anchors);
  }
  return std::nullopt;
}

RawTrust check(const ByteSource& src, const Anchors& anchors, CheckStats* stats) {
  RawTrust raw;
  LayoutOutcome where = find_signature(src);
  if (where.hresult != hresult::ok) {
    raw.hresult = where.hresult;
    return raw;
  }
  const SignatureLayout& layout = where.layout;

  // WIN_CERTIFICATE { dwLength, wRevision, wCertificateType, bCertificate[] }: the first entry.
  std::vector<std::uint8_t> table(static_cast<std::size_t>(layout.table_size));
  if (stats) {
    stats->table_bytes_read += table.size();
    stats->largest_buffer = std::max<std::uint64_t>(stats->largest_buffer, table.size());
  }
  if (!src.read(layout.table_offset, table.data(), table.size())) {
    raw.hresult = hresult::file_error;
    return raw;
  }
  const std::uint32_t length = le32(&table[0]);
  if (length < 8 || length > table.size() || le16(&table[4]) != kCertRevision2 ||
      le16(&table[6]) != kCertTypePkcsSignedData) {
    raw.hresult = hresult::bad_msg;
    return raw;
  }
  // The table holds this one entry and at most its padding to a multiple of eight.
  if (table.size() > (static_cast<std::uint64_t>(length) + 7) / 8 * 8) {
    raw.hresult = hresult::bad_digest;
    return raw;
  }
  const unsigned char* q = table.data() + 8;
  std::unique_ptr<PKCS7, P7Free> p7(d2i_PKCS7(nullptr, &q, static_cast<long>(length - 8)));
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || !p7->d.sign || !p7->d.sign->contents ||
      !p7->d.sign->contents->type) {
    raw.hresult = hresult::bad_msg;
    return raw;
  }
  // After the structure the entry may hold only zero padding, less than eight bytes of it:
  // anything else would be content the signature does not cover.
  const unsigned char* const entry_end = table.data() + length;
  if (entry_end - q >= 8 || std::any_of(q, entry_end, [](unsigned char c) { return c != 0; })) {
    raw.hresult = hresult::bad_digest;
    return raw;
  }
  PKCS7* content = p7->d.sign->contents;
  char oid[64] = {0};
  OBJ_obj2txt(oid, sizeof oid, content->type, 1);
  if (std::strcmp(oid, kSpcIndirectDataOid) != 0 || !content->d.other ||
      content->d.other->type != V_ASN1_SEQUENCE || !content->d.other->value.sequence) {
    raw.hresult = hresult::bad_msg;
    return raw;
  }
  const ASN1_STRING* seq = content->d.other->value.sequence;
  std::optional<IndirectData> indirect =
      parse_indirect_data(ASN1_STRING_get0_data(seq), static_cast<std::size_t>(ASN1_STRING_length(seq)));
  if (!indirect) {
    raw.hresult = hresult::bad_msg;
    return raw;
  }

  // Exactly one signer, whose certificate travels in the message.
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) != 1) {
    raw.hresult = hresult::bad_msg;
    return raw;
  }
  std::unique_ptr<STACK_OF(X509), StackFree> signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) != 1) {
    raw.hresult = hresult::bad_msg;  // the signing certificate is not in the message
    return raw;
  }
  X509* signer = sk_X509_value(signers.get(), 0);
  raw.signer = signer_name(signer);

  // The signer's signature over the indirect data (and its authenticated attributes).
  // The content is read through a pass-through filter, not handed over as a memory BIO:
  // PKCS7_verify copies a memory BIO into one of its own, which it leaks when the message's
  // digest algorithms cannot be set up.
  BIO* mem = BIO_new_mem_buf(indirect->signed_content.p, static_cast<int>(indirect->signed_content.n));
  BIO* filter = mem ? BIO_new(BIO_f_null()) : nullptr;
  std::unique_ptr<BIO, BioFree> in(filter ? BIO_push(filter, mem) : nullptr);
  if (!in) {
    BIO_free(mem);
    raw.hresult = hresult::no_memory;
    return raw;
  }
  if (PKCS7_verify(p7.get(), nullptr, nullptr, in.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1) {
    raw.hresult = hresult::bad_signature;
    return raw;
  }

  // The file's own digest against the signed one.
  const char* md = digest_name(indirect->digest_nid);
  if (!md) {
    raw.hresult = hresult::bad_digest;
    return raw;
  }
  std::optional<std::string> digest = authenticode_digest(src, layout, md, stats);
  if (!digest) {
    raw.hresult = hresult::file_error;
    return raw;
  }
  if (*digest != indirect->digest) {
    raw.hresult = hresult::bad_digest;
    return raw;
  }

  // A timestamp, when there is one, must hold; the signer's chain is then judged at the time
  // it states rather than now.
  const Anchors::Impl& a = anchors.impl();
  const std::optional<Timestamp> stamp = check_timestamp(p7.get(), sk_PKCS7_SIGNER_INFO_value(infos, 0), a);
  if (stamp && stamp->hresult != hresult::ok) {
    raw.hresult = stamp->hresult;
    return raw;
  }

  // The chain to an anchor, the code-signing usage, then revocation.
  std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || !a.store || X509_STORE_CTX_init(ctx.get(), a.store.get(), signer, p7->d.sign->cert) != 1) {
    raw.hresult = hresult::no_memory;
    return raw;
  }
  if (stamp) X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), stamp->time);
  if (X509_verify_cert(ctx.get()) != 1) {
    raw.hresult = chain_error(X509_STORE_CTX_get_error(ctx.get()));
    return raw;
  }
  std::unique_ptr<STACK_OF(X509), StackPopFree> chain(X509_STORE_CTX_get1_chain(ctx.get()));
  if (!chain) {
    raw.hresult = hresult::no_memory;
    return raw;
  }
  if (!usage_allowed(chain.get(), kCodeSigning)) {
    raw.hresult = hresult::wrong_usage;
    return raw;
  }
  raw.hresult = worse_revocation(revocation(chain.get(), a), stamp ? stamp->revocation : hresult::ok);
  return raw;
}

}  // namespace

RawTrust check_embedded(const ByteSource& src, const Anchors& anchors, CheckStats* stats) {
  RawTrust raw = check(src, anchors, stats);
  raw.microsoft_root = false;
  ERR_clear_error();  // the failures above are values; leave no queued errors behind
  return raw;
}

}  // namespace vl::trust
