/*
 * Makes signed test images and then bends their signatures into unusual shapes. Certificates and
 * revocation lists are built in memory with OpenSSL, while the signing itself is done by running
 * osslsigncode on files, with keys and chains written beside the output. The signed image is then
 * handled as bytes: its PKCS#7 blob is located through the certificate table, decoded, edited and
 * written back. In every chain passed as a vector, the first certificate is the one whose key
 * signs. Most failures throw, but osslsign reports them by returning false.
 */
#include "engine/trust/tests/signing.h"

#include "engine/trust/tests/pe_builder.h"

#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace vl::trust::testing {
namespace {

// Takes ownership of the BIO. The data pointer refers to memory inside it, so the text is copied
// before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Key identifier extensions are computed from these two certificates, so the subject's public
  // key must be set before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("extension " + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored its own copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

}  // namespace

std::string Pkey::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and can be read without a passphrase.
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

Pkey make_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("key generation");
  // Copies of a Pkey share one key object, which is freed with the last of them.
  return Pkey{std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free)};
}

std::string Cert::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x509.get());
  return bio_text(bio);
}

// Without an issuer the certificate is self-signed: it serves as its own issuer for the name, the
// extensions and the signing key.
Cert make_cert(const CertSpec& desc, const Cert* issuer) {
  Cert c;
  // Passing a key in allows several certificates to share it.
  c.key = desc.key ? *desc.key : make_key();
  X509* x = X509_new();
  // Versions are stored counting from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), desc.serial);
  // Both limits are day offsets from now, so negative values make certificates that have already
  // expired.
  X509_gmtime_adj(X509_getm_notBefore(x), desc.not_before_days * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(x), desc.not_after_days * 86400L);
  X509_set_pubkey(x, c.key.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  // The country is always present, so the subject is not empty even when the common name is left
  // out.
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("DE"), -1, -1, 0);
  if (!desc.common_name.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(desc.common_name.c_str()), -1, -1, 0);
  }
  X509* issuer_x = issuer ? issuer->x509.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_x));
  add_ext(x, issuer_x, NID_basic_constraints, desc.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(x, issuer_x, NID_key_usage, desc.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add_ext(x, issuer_x, NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier; "always" makes this fail if the issuer has none.
  if (issuer) add_ext(x, issuer_x, NID_authority_key_identifier, "keyid:always");
  if (desc.eku) add_ext(x, issuer_x, NID_ext_key_usage, *desc.eku);
  if (desc.crl_url) add_ext(x, issuer_x, NID_crl_distribution_points, "URI:" + *desc.crl_url);
  EVP_PKEY* signing_key = issuer ? issuer->key.key.get() : c.key.key.get();
  // The signature covers everything set above, so signing has to come last.
  if (X509_sign(x, signing_key, EVP_sha256()) <= 0) throw std::runtime_error("certificate signing");
  c.x509 = std::shared_ptr<X509>(x, X509_free);
  return c;
}

std::string make_crl_pem(const Cert& issuer, const std::vector<long>& revoked_serials, long next_update_days) {
  X509_CRL* crl = X509_CRL_new();
  // Again counted from zero: 1 means a version 2 list.
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.x509.get()));
  // Dated an hour back so the list is already in force. A negative next_update_days yields a list
  // that is out of date from the start.
  ASN1_TIME* now = X509_gmtime_adj(nullptr, -3600);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, next_update_days * 86400L);
  X509_CRL_set1_lastUpdate(crl, now);
  X509_CRL_set1_nextUpdate(crl, next);
  for (long serial : revoked_serials) {
    X509_REVOKED* r = X509_REVOKED_new();
    ASN1_INTEGER* s = ASN1_INTEGER_new();
    ASN1_INTEGER_set(s, serial);
    X509_REVOKED_set_serialNumber(r, s);
    X509_REVOKED_set_revocationDate(r, now);
    // The list takes ownership of r, whereas the serial was copied into it and is freed below.
    X509_CRL_add0_revoked(crl, r);
    ASN1_INTEGER_free(s);
  }
  // Sorting changes the order of the encoded entries, so it must happen before signing.
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, issuer.key.key.get(), EVP_sha256());
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_CRL(bio, crl);
  X509_CRL_free(crl);
  return bio_text(bio);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vl-trust-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real directory name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path = tmpl;
}
TempDir::~TempDir() {
  // A destructor must not throw, so removal errors go into ec and are dropped.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}
// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

bool have_osslsigncode() { return ::access("/usr/bin/osslsigncode", X_OK) == 0; }

// Signs in and writes out by running the tool in a child process. The two paths must differ,
// because out is deleted before the tool starts. The chain must not be empty.
bool osslsign(const std::filesystem::path& in, const std::filesystem::path& out, const std::vector<const Cert*>& chain,
              const std::string& digest, const TimestampSpec* stamp) {
  const std::filesystem::path dir = out.parent_path();
  const std::string stem = out.filename().string();
  // Helper files are named after the output: for "a.exe" they are "a.exe.certs.pem" and
  // "a.exe.key.pem", with ".tsa" inserted for the timestamp chain so the two sets do not collide.
  auto write_pem = [&](const std::string& suffix, const std::vector<const Cert*>& certs) {
    std::string text;
    for (const Cert* c : certs) text += c->pem();
    write_text(dir / (stem + suffix + ".certs.pem"), text);
    write_text(dir / (stem + suffix + ".key.pem"), certs.front()->key.pem());
    return std::pair{(dir / (stem + suffix + ".certs.pem")).string(), (dir / (stem + suffix + ".key.pem")).string()};
  };
  const auto [certs_file, key_file] = write_pem("", chain);
  std::vector<std::string> args = {"osslsigncode", "sign", "-certs", certs_file, "-key", key_file,
                                   "-h", digest, "-n", "vellacort test"};
  if (stamp) {
    const auto [tsa_certs, tsa_key] = write_pem(".tsa", stamp->chain);
    args.insert(args.end(), {"-TSA-certs", tsa_certs, "-TSA-key", tsa_key, "-TSA-time", std::to_string(stamp->unix_time)});
  }
  args.insert(args.end(), {"-in", in.string(), "-out", out.string()});
  std::vector<char*> argv;
  // These pointers refer into the strings of args, which must not change from here until the child
  // has started.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Removes any earlier output, so that finding the file afterwards proves this run wrote it.
  std::filesystem::remove(out);
  // Its messages go to a file beside the output, shown when it fails (an osslsigncode too old
  // for -TSA-certs says so there).
  const std::string messages = (dir / (stem + ".osslsigncode.txt")).string();
  pid_t pid = fork();
  if (pid == 0) {
    int log = ::open(messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    execv("/usr/bin/osslsigncode", argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers inherited
    // from the parent, and 127 reaches it as the exit status.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::filesystem::exists(out)) return true;
  std::ifstream said(messages);
  const std::string text{std::istreambuf_iterator<char>(said), {}};
  // A status of -1 here means the child did not exit normally, for example because a signal ended
  // it.
  std::cerr << "osslsigncode failed (" << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << "): " << text << "\n";
  return false;
}

namespace {

std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // at() throws on an offset outside the image. The top byte is widened to unsigned first, since
  // shifting it as an int could reach the sign bit.
  return b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16) | (static_cast<std::uint32_t>(b.at(at + 3)) << 24);
}
void set32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
// Data directory 4 of an image from build_pe, PE32 or PE32+.
std::size_t table_entry(const std::vector<std::uint8_t>& image) {
  // The checksum lies 64 bytes into the optional header, so this is the header's start. Its first
  // two bytes are 0B 02 for PE32+ and 0B 01 for PE32.
  const std::size_t opt = checksum_offset() - 64;
  return cert_entry_offset(image.at(opt) == 0x0B && image.at(opt + 1) == 0x02);
}

// The returned signer still belongs to p7 and must not outlive it.
PKCS7_SIGNER_INFO* first_signer(PKCS7* p7) {
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) < 1) throw std::runtime_error("no signer");
  return sk_PKCS7_SIGNER_INFO_value(infos, 0);
}

std::vector<std::uint8_t> encode(PKCS7* p7) {
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself, so it has to be released
  // with OPENSSL_free.
  int n = i2d_PKCS7(p7, &der);
  if (n <= 0) throw std::runtime_error("PKCS#7 encoding");
  std::vector<std::uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::vector<std::uint8_t> signature_der(const std::vector<std::uint8_t>& image) {
  const std::size_t entry = table_entry(image);
  // Unlike the other directories, this one holds a file offset and not an RVA, so it indexes the
  // image bytes directly.
  const std::size_t at = get32(image, entry);
  const std::size_t length = get32(image, at);
  // The declared length includes the entry's own 8-byte header, which is why 8 is taken off
  // further down.
  if (length < 12 || at + length > image.size()) throw std::runtime_error("certificate table");
  // The DER element alone, without any padding the entry declares after it.
  const std::uint8_t* der = image.data() + at + 8;
  std::size_t size = der[1];
  std::size_t head = 2;
  // In the long form the low bits count the length bytes that follow: 30 82 05 10 gives a head of
  // 4 and a size of 0x510 = 1296, so 1300 bytes in all.
  if (size & 0x80) {
    head += size & 0x7F;
    size = 0;
    for (std::size_t i = 2; i < head; ++i) size = (size << 8) | der[i];
  }
  if (head + size > length - 8) throw std::runtime_error("signature length");
  return std::vector<std::uint8_t>(der, der + head + size);
}

// Replaces the certificate table of an image that already has one; everything from the table's
// offset on is cut away. Slack bytes are counted in the entry's length but lie behind the DER,
// while extra bytes lie outside the entry and are counted only in the directory size.
std::vector<std::uint8_t> with_signature(const std::vector<std::uint8_t>& image, const std::vector<std::uint8_t>& der,
                                         std::size_t slack, std::size_t extra) {
  const std::size_t entry = table_entry(image);
  const std::size_t at = get32(image, entry);
  std::vector<std::uint8_t> out(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(at));
  const std::size_t length = 8 + der.size() + slack;
  out.resize(at + 8);
  set32(out, at, static_cast<std::uint32_t>(length));
  out[at + 4] = 0x00;
  out[at + 5] = 0x02;  // revision 2
  out[at + 6] = 0x02;
  out[at + 7] = 0x00;  // PKCS#7 SignedData
  out.insert(out.end(), der.begin(), der.end());
  // Entries are padded to 8 bytes: a 1300-byte DER without slack has length 1308 and occupies
  // 1312.
  out.resize(at + (length + 7) / 8 * 8 + extra, 0);
  set32(out, entry + 4, static_cast<std::uint32_t>(out.size() - at));
  return out;
}

std::shared_ptr<PKCS7> parse_signature(const std::vector<std::uint8_t>& image) {
  const std::vector<std::uint8_t> der = signature_der(image);
  // Decoding advances the pointer it is given, so a separate one is used.
  const unsigned char* q = der.data();
  PKCS7* p7 = d2i_PKCS7(nullptr, &q, static_cast<long>(der.size()));
  if (!p7) throw std::runtime_error("PKCS#7 decoding");
  return std::shared_ptr<PKCS7>(p7, PKCS7_free);
}

// The callback borrows the decoded structure and must not free it. Nothing is signed again, so a
// change to signed content leaves the old signature value in place.
std::vector<std::uint8_t> edit_signature(const std::vector<std::uint8_t>& image,
                                         const std::function<void(PKCS7*)>& edit) {
  std::shared_ptr<PKCS7> p7 = parse_signature(image);
  edit(p7.get());
  return with_signature(image, encode(p7.get()));
}

// Adds a PKCS#9 countersignature to the first signer. It goes into the unsigned attributes, so the
// signer's own signature is not disturbed.
void add_countersignature(PKCS7* p7, const std::vector<const Cert*>& chain, long long unix_time) {
  PKCS7_SIGNER_INFO* si = first_signer(p7);
  const Cert& tsa = *chain.front();
  std::unique_ptr<PKCS7_SIGNER_INFO, decltype(&PKCS7_SIGNER_INFO_free)> csi(PKCS7_SIGNER_INFO_new(),
                                                                            PKCS7_SIGNER_INFO_free);
  if (!csi || PKCS7_SIGNER_INFO_set(csi.get(), tsa.x509.get(), tsa.key.key.get(), EVP_sha256()) != 1) {
    throw std::runtime_error("countersigner");
  }
  unsigned char md[SHA256_DIGEST_LENGTH];
  // A countersignature covers the signer's signature value, not the file, so that value is what
  // gets hashed.
  SHA256(si->enc_digest->data, static_cast<std::size_t>(si->enc_digest->length), md);
  ASN1_OCTET_STRING* digest = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(digest, md, sizeof md);
  PKCS7_add_signed_attribute(csi.get(), NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data));
  PKCS7_add_signed_attribute(csi.get(), NID_pkcs9_signingTime, V_ASN1_UTCTIME,
                             ASN1_UTCTIME_set(nullptr, static_cast<time_t>(unix_time)));
  PKCS7_add_signed_attribute(csi.get(), NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest);
  // The signature covers the attributes added above, so it is made after them and before encoding.
  if (PKCS7_SIGNER_INFO_sign(csi.get()) != 1) throw std::runtime_error("countersigning");
  unsigned char* der = nullptr;
  int n = i2d_PKCS7_SIGNER_INFO(csi.get(), &der);
  ASN1_STRING* value = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
  ASN1_STRING_set(value, der, n);
  OPENSSL_free(der);
  PKCS7_add_attribute(si, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, value);
  // The countersigner's chain travels in the outer certificate set, where a verifier can find it.
  for (const Cert* c : chain) PKCS7_add_certificate(p7, c->x509.get());
}

// Swaps the certificates inside the first timestamp token found on the first signer. The token's
// signature does not cover its certificate set, so it is left untouched. An empty list yields a
// token that carries none.
void set_token_certificates(PKCS7* p7, const std::vector<const Cert*>& certs) {
  PKCS7_SIGNER_INFO* si = first_signer(p7);
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(si->unauth_attr); ++i) {
    X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
    char oid[64] = {0};
    OBJ_obj2txt(oid, sizeof oid, X509_ATTRIBUTE_get0_object(attr), 1);
    if (std::strcmp(oid, "1.3.6.1.4.1.311.3.3.1") != 0) continue;
    ASN1_STRING* value = X509_ATTRIBUTE_get0_type(attr, 0)->value.sequence;
    const unsigned char* q = ASN1_STRING_get0_data(value);
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> token(d2i_PKCS7(nullptr, &q, ASN1_STRING_length(value)), PKCS7_free);
    if (!token) throw std::runtime_error("timestamp token");
    sk_X509_pop_free(token->d.sign->cert, X509_free);
    // The pointer must be cleared after the old stack is freed; PKCS7_add_certificate then starts
    // a new one.
    token->d.sign->cert = nullptr;
    for (const Cert* c : certs) PKCS7_add_certificate(token.get(), c->x509.get());
    std::vector<std::uint8_t> der = encode(token.get());
    // The value is overwritten inside the existing attribute, so nothing has to be added back to
    // the signer.
    ASN1_STRING_set(value, der.data(), static_cast<int>(der.size()));
    return;
  }
  throw std::runtime_error("no timestamp token");
}

// Replaces the unsigned attributes of the target's first signer instead of merging them. The
// copied timestamps still cover the signature value in from, so they match the target only if both
// signature values are equal.
void copy_timestamps(PKCS7* to, PKCS7* from) {
  PKCS7_SIGNER_INFO* mine = first_signer(to);
  PKCS7_SIGNER_INFO* theirs = first_signer(from);
  sk_X509_ATTRIBUTE_pop_free(mine->unauth_attr, X509_ATTRIBUTE_free);
  // A deep copy, because both structures free their own attributes.
  mine->unauth_attr = sk_X509_ATTRIBUTE_deep_copy(theirs->unauth_attr, X509_ATTRIBUTE_dup, X509_ATTRIBUTE_free);
  for (int i = 0; i < sk_X509_num(from->d.sign->cert); ++i) PKCS7_add_certificate(to, sk_X509_value(from->d.sign->cert, i));
}

}  // namespace vl::trust::testing
