// The embedded Authenticode check on real files: tiny PE images signed by osslsigncode under test
// certificate authorities made here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "engine/trust/tests/pe_builder.h"
#include "engine/trust/tests/signing.h"
#include "engine/trust/authenticode_posix.h"
#include "engine/trust/trust.h"

namespace vl::trust {
namespace {

using namespace testing;
namespace ac = vl::trust;

// Reads little-endian with no bounds check, so `at + 3` must lie inside `b`. The top byte is cast
// to unsigned before its shift, because a byte of 0x80 or more moved up 24 bits would not fit the
// signed int it is promoted to.
std::uint32_t rd32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// Stores the low byte first, matching rd32: 0xFFFFFF00 becomes 00 FF FF FF. The four bytes at `at`
// must already exist, since the buffer is overwritten and not grown.
void wr32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// MemorySource holds a pointer into `bytes` and makes no copy. That works here because the
// caller's vector outlives the call and the temporary source lasts until the return expression has
// been evaluated.
RawTrust check_bytes(const std::vector<std::uint8_t>& bytes, const ac::Anchors& anchors, ac::CheckStats* stats = nullptr) {
  return ac::check_embedded(ac::MemorySource(bytes.data(), bytes.size()), anchors, stats);
}

// One image and the outcome its check must give.
struct ImageCase {
  const char* what;
  std::vector<std::uint8_t> bytes;
  // Also decides the status that expect_outcomes() demands: `ok` must classify as Valid, anything
  // else as Invalid.
  std::int32_t want;
};

// Signs tiny images under authorities made once for the suite, while each test gets its own
// directory and makes its own leaf certificates. The usual path is leaf() or tsa_cert() for
// certificates, sign(), stamped() or countersigned() for the image bytes, then check_bytes() or
// expect_outcomes() against root_anchors(). Tests may alter the bytes in between, but must not
// change the shared authorities.
class SignedPe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Long-lived authorities: the times that timestamps state fall inside their validity.
    root_ = new Cert(make_cert({.common_name = "Vellacort Test Root", .ca = true, .not_before_days = -3650,
                                .not_after_days = 3650, .serial = 1}));
    // Shares serial 1 with the test root but has its own name and key, so it stands for an
    // authority that the test anchors do not vouch for.
    other_root_ = new Cert(make_cert({.common_name = "Somebody Else's Root", .ca = true, .not_before_days = -3650,
                                      .not_after_days = 3650, .serial = 1}));
    // Issued by root_, which therefore has to be created first.
    inter_ = new Cert(make_cert({.common_name = "Vellacort Test Intermediate", .ca = true, .not_before_days = -3650,
                                 .not_after_days = 3650, .serial = 2},
                                root_));
  }
  static void TearDownTestSuite() {
    delete root_;
    delete other_root_;
    delete inter_;
  }
  // Runs before each test body, so without the signing tool these tests are reported as skipped
  // and not as failed.
  void SetUp() override {
    if (!have_osslsigncode()) GTEST_SKIP() << "osslsigncode is not installed";
  }

  // Builds an image, signs it with `signer` (plus intermediates), returns the signed bytes.
  std::vector<std::uint8_t> sign(const std::vector<const Cert*>& chain, const PeSpec& desc = {},
                                 const std::string& digest = "sha256", const TimestampSpec* stamp = nullptr) {
    // Both paths are reused by later calls in the same test, so the signed bytes are returned in
    // memory and not as a path that the next call would overwrite.
    auto in = dir_.path / "in.exe";
    auto out = dir_.path / "out.exe";
    write_file(in, build_pe(desc));
    // A non-fatal check, because the fatal ASSERT form can only be used in functions returning
    // void. After a failure the read below still runs.
    EXPECT_TRUE(osslsign(in, out, chain, digest, stamp));
    return read_file(out);
  }
  // Signed and stamped by osslsigncode's own time-stamping authority (an RFC 3161 token).
  std::vector<std::uint8_t> stamped(const Cert& signer, const Cert& tsa, long long when, const PeSpec& desc = {}) {
    const TimestampSpec stamp{{&tsa}, when};
    return sign({&signer}, desc, "sha256", &stamp);
  }
  // Signed, then countersigned in the PKCS#9 form.
  std::vector<std::uint8_t> countersigned(const Cert& signer, const Cert& tsa, long long when) {
    // The countersignature is added after signing. It belongs to the signer's unsigned attributes,
    // so adding it leaves the signer's own signature value intact.
    return edit_signature(sign({&signer}), [&](PKCS7* p7) { add_countersignature(p7, {&tsa}, when); });
  }
  // A time-stamping certificate under `issuer`.
  Cert tsa_cert(const Cert* issuer, CertSpec desc = {}) {
    // Fills in only what the caller left alone. For the two validity fields "left alone" is
    // recognised by the values 365 and -1, so a caller who passes exactly those gets the ten-year
    // span instead; -100 and -5 are kept as given.
    if (desc.common_name.empty()) desc.common_name = "Vellacort Test Time Stamps";
    if (!desc.eku) desc.eku = "critical,timeStamping";
    if (desc.not_after_days == 365) desc.not_after_days = 3650;
    if (desc.not_before_days == -1) desc.not_before_days = -3650;
    // Fixed, so that a certificate made elsewhere with serial 200, the same issuer and the same
    // name can stand in for this one.
    desc.serial = 200;
    return make_cert(desc, issuer);
  }
  // Without an issuer the certificate hangs directly under root_. The default name is given only
  // while the name is empty and the serial is still 1; the serial is then forced to 100, the
  // number the revocation test puts in its lists.
  Cert leaf(CertSpec desc = {}, const Cert* issuer = nullptr) {
    if (desc.common_name.empty() && desc.serial == 1) desc.common_name = "Quorvane Test Signer";
    if (!desc.eku) desc.eku = "codeSigning";
    desc.serial = 100;
    return make_cert(desc, issuer ? issuer : root_);
  }
  // Checks each image against the test root: the outcome, and the status it gives.
  void expect_outcomes(const std::vector<ImageCase>& cases) const {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      RawTrust raw = check_bytes(c.bytes, root_anchors());
      EXPECT_EQ(raw.hresult, c.want) << std::hex << raw.hresult;
      EXPECT_EQ(classify_trust(raw, "embedded")->status,
                c.want == hresult::ok ? TrustStatus::Valid : TrustStatus::Invalid);
    }
  }
  static ac::Anchors anchors(const std::string& pem) { return ac::Anchors::from_pem_text(pem); }
  // Holds the root alone. An intermediate has to arrive inside the signature or token being
  // checked.
  ac::Anchors root_anchors() const { return anchors(root_->pem()); }

  static Cert* root_;
  static Cert* other_root_;
  static Cert* inter_;
  TempDir dir_;
};
// Null until SetUpTestSuite() runs, so certificates must not be built from these at static
// initialisation.
Cert* SignedPe::root_ = nullptr;
Cert* SignedPe::other_root_ = nullptr;
Cert* SignedPe::inter_ = nullptr;

// PE32 and PE32+ keep the certificate-table entry at different offsets, so both formats are run
// with each digest to show that the entry is located and left out correctly in either one.
TEST_F(SignedPe, ValidSignatureAcrossFormatsAndDigests) {
  Cert signer = leaf();
  for (bool plus : {true, false}) {
    for (const char* md : {"sha256", "sha1", "sha512"}) {
      SCOPED_TRACE(std::string(plus ? "PE32+ " : "PE32 ") + md);
      auto bytes = sign({&signer}, PeSpec{.pe32_plus = plus}, md);
      ac::CheckStats stats;
      RawTrust raw = check_bytes(bytes, root_anchors(), &stats);
      EXPECT_EQ(raw.hresult, hresult::ok);
      EXPECT_EQ(raw.signer, std::optional<std::string>("Quorvane Test Signer"));
      EXPECT_FALSE(raw.microsoft_root);
      // Every byte but the checksum, the table entry and the table went into the digest.
      const std::uint32_t table = rd32(bytes, cert_entry_offset(plus) + 4);
      // The 4 is the checksum field and the 8 is the directory entry, a 32-bit offset followed by
      // a 32-bit size. `table` was read from that size, hence the `+ 4` above.
      EXPECT_EQ(stats.bytes_hashed, bytes.size() - 4 - 8 - table);
      EXPECT_EQ(stats.table_bytes_read, table);
    }
  }
}

TEST_F(SignedPe, VerifierReadsTheOpenFileAndThePath) {
  Cert signer = leaf();
  auto bytes = sign({&signer});
  auto file = dir_.path / "signed.exe";
  auto roots = dir_.path / "roots.pem";
  write_file(file, bytes);
  write_text(roots, root_->pem());
  auto verifier = make_system_trust_verifier({roots});
  const TrustResult want = trust_valid("embedded", "Quorvane Test Signer");
  // `no_file` makes the verifier work from the path; the second call below hands it an open
  // descriptor and must give the same result.
  EXPECT_EQ(verifier->verify_file(file.string(), no_file), want);
  int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::lseek(fd, 17, SEEK_SET);
  EXPECT_EQ(verifier->verify_file(file.string(), fd), want);
  // Starting from 17 and not 0 lets this tell an untouched position from one that was moved and
  // then rewound to the start.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 17);  // the caller's file position is left alone
  ::close(fd);
}

// The anchors hold only the root, so the link between signer and root can come from nowhere but
// the certificates carried in the signature.
TEST_F(SignedPe, IntermediateCarriedInTheSignature) {
  Cert signer = leaf({}, inter_);
  auto bytes = sign({&signer, inter_});
  EXPECT_EQ(check_bytes(bytes, root_anchors()).hresult, hresult::ok);
  // Without the intermediate the chain cannot be built.
  auto alone = sign({&signer});
  EXPECT_EQ(check_bytes(alone, root_anchors()).hresult, hresult::untrusted_root);
}

TEST_F(SignedPe, TamperedByteIsInvalid) {
  Cert signer = leaf();
  auto bytes = sign({&signer});
  // Two bytes of section data, the byte just past the 64-byte DOS header, and one inside that
  // header after its "MZ" mark. The file still parses as PE with each of these changed, so the
  // failure must come from the digest and not from the layout.
  for (std::size_t at : {std::size_t(section_offset()), std::size_t(section_offset() + 0x3FF), std::size_t(0x40),
                         std::size_t(2)}) {
    SCOPED_TRACE(at);
    // A fresh copy each round keeps the damage to one bit; otherwise a later offset could fail
    // because of an earlier change.
    auto copy = bytes;
    copy[at] ^= 0x01;
    EXPECT_EQ(check_bytes(copy, root_anchors()).hresult, hresult::bad_digest);
  }
  // The checksum is outside the digest.
  auto copy = bytes;
  copy[checksum_offset()] ^= 0xFF;
  EXPECT_EQ(check_bytes(copy, root_anchors()).hresult, hresult::ok);
  // Data appended after the signature is not covered by it: refused.
  copy = bytes;
  copy.insert(copy.end(), 8, 0);
  EXPECT_EQ(check_bytes(copy, root_anchors()).hresult, hresult::bad_digest);

  auto file = dir_.path / "tampered.exe";
  auto roots = dir_.path / "roots.pem";
  // Alters `bytes` itself, so this has to come after the cases above that copy it as the good
  // image.
  bytes[section_offset() + 5] ^= 0x80;
  write_file(file, bytes);
  write_text(roots, root_->pem());
  // The signer's name is still reported for a file that fails its digest, so callers can show who
  // the broken signature claims to be from.
  EXPECT_EQ(make_system_trust_verifier({roots})->verify_file(file.string(), no_file),
            trust_invalid("embedded", "Quorvane Test Signer"));
}

TEST_F(SignedPe, UntrustedRootIsInvalid) {
  Cert signer = leaf();
  auto bytes = sign({&signer});
  // Finding no path to an anchor gives the same outcome whether the anchors are wrong, as here, or
  // empty, as in the next check.
  EXPECT_EQ(check_bytes(bytes, anchors(other_root_->pem())).hresult, hresult::untrusted_root);
  EXPECT_EQ(check_bytes(bytes, ac::Anchors()).hresult, hresult::untrusted_root);
  // The right root comes second in the text, so this also shows that reading does not stop at the
  // first certificate.
  EXPECT_EQ(check_bytes(bytes, anchors(other_root_->pem() + root_->pem())).hresult, hresult::ok);
  // A self-signed signer that is not an anchor.
  Cert self = make_cert({.common_name = "Self Signed", .eku = "codeSigning", .serial = 7});
  EXPECT_EQ(check_bytes(sign({&self}), root_anchors()).hresult, hresult::untrusted_root);
  // A missing anchors file gives no anchors.
  auto verifier = make_system_trust_verifier({dir_.path / "missing.pem"});
  auto file = dir_.path / "signed.exe";
  write_file(file, bytes);
  EXPECT_EQ(verifier->verify_file(file.string(), no_file).status, TrustStatus::Invalid);
}

// Each case changes one property of the leaf. The `expired` outcome covers both ends of the
// validity period, so a certificate that starts in two days gives it as well.
TEST_F(SignedPe, UsageAndValidity) {
  struct Case {
    const char* what;
    CertSpec desc;
    std::int32_t want;
  };
  const std::vector<Case> cases = {
      {"server usage only", {.eku = "serverAuth"}, hresult::wrong_usage},
      {"code signing among others", {.eku = "serverAuth,codeSigning"}, hresult::ok},
      {"expired", {.not_before_days = -30, .not_after_days = -1}, hresult::expired},
      {"not yet valid", {.not_before_days = 2, .not_after_days = 30}, hresult::expired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cert signer = leaf(c.desc);
    EXPECT_EQ(check_bytes(sign({&signer}), root_anchors()).hresult, c.want);
  }
  // A certificate without any extended usage may sign code.
  Cert no_eku = make_cert({.common_name = "No EKU", .serial = 9}, root_);
  EXPECT_EQ(check_bytes(sign({&no_eku}), root_anchors()).hresult, hresult::ok);
  // An intermediate restricted to server usage does not pass code signing down.
  Cert narrow = make_cert({.common_name = "Narrow CA", .ca = true, .eku = "serverAuth", .serial = 3}, root_);
  // The leaf itself does carry code signing; the refusal comes from the usage set on the authority
  // above it.
  Cert under = leaf({}, &narrow);
  EXPECT_EQ(check_bytes(sign({&under, &narrow}), root_anchors()).hresult, hresult::wrong_usage);
}

// The signer names a distribution point, which makes the check ask for a list. Leaves in the other
// tests set no `crl_url` and pass with no list at all. Lists come only from the anchors' PEM text,
// and leaf() has given this signer serial 100.
TEST_F(SignedPe, RevocationFromListsBesideTheAnchors) {
  Cert signer = leaf({.crl_url = "http://crl.example.invalid/test.crl"});
  auto bytes = sign({&signer});
  // A distribution point and no list: the status cannot be checked offline.
  EXPECT_EQ(check_bytes(bytes, root_anchors()).hresult, hresult::revocation_offline);
  // An unknown revocation status does not turn the file invalid: the result is valid, with the
  // extra flag telling the caller that revocation could not be checked.
  EXPECT_EQ(classify_trust(check_bytes(bytes, root_anchors()), "embedded"),
            trust_valid("embedded", "Quorvane Test Signer", true));
  // A list that does not name it.
  EXPECT_EQ(check_bytes(bytes, anchors(root_->pem() + make_crl_pem(*root_, {5, 6}))).hresult, hresult::ok);
  // A list that names it.
  EXPECT_EQ(check_bytes(bytes, anchors(root_->pem() + make_crl_pem(*root_, {5, 100}))).hresult, hresult::revoked);
  // A stale list.
  EXPECT_EQ(check_bytes(bytes, anchors(root_->pem() + make_crl_pem(*root_, {}, -1))).hresult,
            hresult::revocation_offline);
  // A list signed by someone else does not count.
  std::string forged = make_crl_pem(*other_root_, {100});
  EXPECT_EQ(check_bytes(bytes, anchors(root_->pem() + forged)).hresult, hresult::revocation_offline);
}

// A signer without a usable name is not a failure: the name is left absent and the signature is
// judged as usual.
TEST_F(SignedPe, EmptyDisplayNameLeavesSignerAbsent) {
  CertSpec desc;
  desc.common_name = "";
  desc.serial = 5;  // keeps leaf() from naming it
  desc.eku = "codeSigning";
  Cert nameless = make_cert(desc, root_);
  RawTrust raw = check_bytes(sign({&nameless}), root_anchors());
  EXPECT_EQ(raw.hresult, hresult::ok);
  // The subject holds only a country: no common name, unit, organisation or e-mail.
  EXPECT_FALSE(raw.signer);
  EXPECT_EQ(classify_trust(raw, "embedded")->status, TrustStatus::Valid);
}

// A proper PE without a table and input that is no PE at all give different codes. The empty
// vector matters because its data pointer may be null, so the size has to be tested before
// anything is read.
TEST_F(SignedPe, UnsignedAndNonPeFilesAreNotSigned) {
  auto unsigned_pe = build_pe();
  EXPECT_EQ(check_bytes(unsigned_pe, root_anchors()).hresult, hresult::no_signature);
  std::vector<std::uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(check_bytes(text, root_anchors()).hresult, hresult::subject_form_unknown);
  EXPECT_EQ(check_bytes({}, root_anchors()).hresult, hresult::subject_form_unknown);
  auto file = dir_.path / "plain.exe";
  write_file(file, unsigned_pe);
  // With no anchor files configured, an unsigned image is still reported as not signed and not as
  // invalid, since the missing table is found before any chain is considered.
  EXPECT_EQ(make_system_trust_verifier({})->verify_file(file.string(), no_file), trust_not_signed());
  EXPECT_EQ(verify_file(file.string(), no_file), trust_not_signed());
}

// Each case damages one thing in a copy of a good image. The expected codes show how far the check
// got: `file_error` for a table that does not fit the file, `bad_msg` for contents that cannot be
// read as a signature, `bad_signature` for content the signature no longer covers.
TEST_F(SignedPe, BrokenCertificateTableIsInvalidWithoutCrashing) {
  Cert signer = leaf();
  const auto good = sign({&signer});
  const std::size_t entry = cert_entry_offset(true);
  const std::uint32_t table_at = rd32(good, entry);
  const std::uint32_t table_size = rd32(good, entry + 4);
  // The cases below cut, overwrite or search from `table_at` to the end of the file, which only
  // works while the table is the last thing in it.
  ASSERT_EQ(table_at + table_size, good.size());

  std::vector<ImageCase> cases;
  {
    auto b = good;
    b.resize(b.size() - 100);
    cases.push_back({"truncated table", b, hresult::file_error});
  }
  {
    auto b = good;
    // Leaves half of the entry's 8-byte header. The directory still claims the full size, so this
    // is caught as a table running past the file, before the header is interpreted.
    b.resize(table_at + 4);
    cases.push_back({"table cut inside its header", b, hresult::file_error});
  }
  {
    auto b = good;
    // A fixed seed makes the same garbage on each run, so a failure can be repeated. Filling
    // starts 8 bytes in, which keeps the entry header valid and lets the check get as far as
    // parsing the structure.
    std::uint32_t x = 0x12345678;
    for (std::size_t i = table_at + 8; i < b.size(); ++i) {
      x = x * 1103515245u + 12345u;
      b[i] = static_cast<std::uint8_t>(x >> 16);
    }
    cases.push_back({"garbage signature", b, hresult::bad_msg});
  }
  {
    auto b = good;
    // The value is near the 32-bit limit on purpose: added to a table offset of 0x600 in 32 bits
    // it would wrap to 0x5F0 and look small.
    wr32(b, table_at, 0xFFFFFFF0u);
    cases.push_back({"entry length beyond the table", b, hresult::bad_msg});
  }
  {
    auto b = good;
    // Bytes 0 to 3 of the header are the length, 4 and 5 the revision, 6 and 7 the type, so this
    // changes the type's low byte from 2 to 1.
    b[table_at + 6] = 0x01;  // an X.509 entry, not PKCS#7
    cases.push_back({"wrong certificate type", b, hresult::bad_msg});
  }
  {
    auto b = good;
    // Another wraparound case: offset plus size has to be summed in more than 32 bits, or the end
    // could appear to fall back inside the file.
    wr32(b, entry, 0xFFFFFF00u);
    cases.push_back({"table offset beyond the file", b, hresult::file_error});
  }
  {
    auto b = good;
    // Moving the table down also leaves bytes after its end, which alone would be `bad_digest`.
    // Expecting `file_error` fixes the order: overlap is reported first.
    wr32(b, entry, 0x10);
    cases.push_back({"table overlapping the headers", b, hresult::file_error});
  }
  {
    auto b = good;
    wr32(b, entry + 4, 0x7FFFFFFFu);
    cases.push_back({"table size beyond the file", b, hresult::file_error});
  }
  {
    // The file digest inside the signed content, altered: the signature no longer covers it.
    ac::SignatureLayout layout{checksum_offset(), entry, table_at, table_size};
    auto digest = ac::authenticode_digest(ac::MemorySource(good.data(), good.size()), layout, "SHA256");
    ASSERT_TRUE(digest);
    std::string table(good.begin() + table_at, good.end());
    std::size_t at = table.find(*digest);
    ASSERT_NE(at, std::string::npos);
    auto b = good;
    b[table_at + at] ^= 0xFF;
    // The altered value no longer matches the file either, so this also settles that a failed
    // signature is reported ahead of a digest mismatch.
    cases.push_back({"signed digest altered", b, hresult::bad_signature});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ac::CheckStats stats;
    RawTrust raw = check_bytes(c.bytes, root_anchors(), &stats);
    EXPECT_EQ(raw.hresult, c.want) << std::hex << raw.hresult;
    EXPECT_EQ(classify_trust(raw, "embedded")->status, TrustStatus::Invalid);
    EXPECT_LE(stats.table_bytes_read, ac::max_table_bytes);
    // The table may be held in one buffer, while file data is read in chunks of at most 256 KiB,
    // so the larger of the two is the ceiling even for damaged input. The template argument is
    // needed because the operands have different types.
    EXPECT_LE(stats.largest_buffer, std::max<std::uint64_t>(ac::hash_chunk_bytes, table_size));
  }
}

// Seconds in a day, to match the seconds returned by std::time().
constexpr long long kDay = 86400;

TEST_F(SignedPe, TimestampJudgesTheSignerAtTheTimeItStates) {
  // Every stated time keeps hours from each validity edge: the certificates are made after `now` is
  // read, so an edge is later than `now` by however long that takes.
  const long long now = std::time(nullptr);
  const long long hours_ago = now - kDay / 2;  // the current signer became valid a day ago
  // Valid from 30 days ago until yesterday. A stamp from 10 days ago falls inside that span, one
  // from 40 days ago comes before it, and one from `now` comes after it.
  Cert expired = leaf({.not_before_days = -30, .not_after_days = -1});
  Cert current = leaf();
  Cert tsa = tsa_cert(root_);
  Cert foreign_tsa = tsa_cert(other_root_);
  // Valid from 100 to 5 days ago: it could stamp 10 days ago but not 200 days ago, and being
  // expired today must not count against it.
  Cert retired_tsa = tsa_cert(root_, {.not_before_days = -100, .not_after_days = -5});
  // The timestamp is judged before the signer's dates, so a stamp from 200 days ago gives
  // `time_stamp` although the signer was not valid then either. A good timestamp can also hurt: a
  // signer valid today gives `expired` when its stamp predates it. A bad one is not ignored, so
  // the untrusted stamp fails even the current signer.
  expect_outcomes({
      {"expired signer, no timestamp", sign({&expired}), hresult::expired},
      {"expired signer, RFC 3161 token from while it was valid", stamped(expired, tsa, now - 10 * kDay), hresult::ok},
      {"expired signer, countersignature from while it was valid", countersigned(expired, tsa, now - 10 * kDay),
       hresult::ok},
      {"current signer, RFC 3161 token", stamped(current, tsa, hours_ago), hresult::ok},
      {"current signer, countersignature", countersigned(current, tsa, hours_ago), hresult::ok},
      {"authority expired since, valid when it stamped", stamped(expired, retired_tsa, now - 10 * kDay), hresult::ok},
      {"authority not yet valid when it stamped", stamped(expired, retired_tsa, now - 200 * kDay),
       hresult::time_stamp},
      {"RFC 3161 token stated after the signer expired", stamped(expired, tsa, now), hresult::expired},
      {"RFC 3161 token stated before the signer was valid", stamped(expired, tsa, now - 40 * kDay), hresult::expired},
      {"countersignature stated after the signer expired", countersigned(expired, tsa, now), hresult::expired},
      {"current signer, token stated before it was valid", stamped(current, tsa, now - 10 * kDay), hresult::expired},
      {"RFC 3161 token from an untrusted authority", stamped(expired, foreign_tsa, now - 10 * kDay),
       hresult::time_stamp},
      {"countersignature from an untrusted authority", countersigned(expired, foreign_tsa, now - 10 * kDay),
       hresult::time_stamp},
      {"current signer, token from an untrusted authority", stamped(current, foreign_tsa, hours_ago),
       hresult::time_stamp},
  });
  // Through the system verifier: an expired signer vouched for by a timestamp is valid.
  auto file = dir_.path / "stamped.exe";
  write_file(file, stamped(expired, tsa, now - 10 * kDay));
  write_text(dir_.path / "roots.pem", root_->pem());
  EXPECT_EQ(make_system_trust_verifier({dir_.path / "roots.pem"})->verify_file(file.string(), no_file),
            trust_valid("embedded", "Quorvane Test Signer"));
}

TEST_F(SignedPe, TimestampAuthorityNeedsTheTimeStampingUsage) {
  const long long when = std::time(nullptr) - 10 * kDay;
  Cert expired = leaf({.not_before_days = -30, .not_after_days = -1});
  Cert tsa = tsa_cert(root_);
  // The same key, name and serial as `tsa`, certified for something else.
  Cert server_twin = tsa_cert(root_, {.eku = "serverAuth", .key = tsa.key});
  // Uses make_cert() because tsa_cert() would add the time-stamping usage that has to be missing
  // here. Unlike code signing, where a certificate without usages is accepted, time stamping must
  // be named.
  Cert plain_twin = make_cert({.common_name = "Vellacort Test Time Stamps", .not_before_days = -3650,
                               .not_after_days = 3650, .serial = 200, .key = tsa.key},
                              root_);
  Cert code_ca = make_cert({.common_name = "Code Signing CA", .ca = true, .eku = "codeSigning", .not_before_days = -3650,
                            .not_after_days = 3650, .serial = 4},
                           root_);
  Cert under_code_ca = tsa_cert(&code_ca);
  Cert under_inter = tsa_cert(inter_);
  // Like stamped(), but takes a whole chain, so a case can include the authority's issuer in the
  // token or leave it out.
  auto stamped_by = [&](std::vector<const Cert*> chain) {
    const TimestampSpec stamp{std::move(chain), when};
    return sign({&expired}, {}, "sha256", &stamp);
  };
  const auto token = stamped(expired, tsa, when);
  // Replaces the certificates carried in a finished token without stamping again. The case that
  // puts `tsa` itself back is the control: it shows the re-encoding alone does no harm, so the
  // twins fail because of their usages.
  auto swap = [&](std::vector<const Cert*> certs) {
    return edit_signature(token, [&](PKCS7* p7) { set_token_certificates(p7, certs); });
  };
  expect_outcomes({
      {"token re-encoded with its own authority", swap({&tsa}), hresult::ok},
      {"token whose authority may only serve TLS", swap({&server_twin}), hresult::time_stamp},
      {"token whose authority names no usage", swap({&plain_twin}), hresult::time_stamp},
      {"countersignature by a TLS server certificate", countersigned(expired, server_twin, when), hresult::time_stamp},
      {"countersignature by a certificate naming no usage", countersigned(expired, plain_twin, when),
       hresult::time_stamp},
      {"countersignature by a non-critical time-stamping usage",
       countersigned(expired, tsa_cert(root_, {.eku = "timeStamping"}), when), hresult::ok},
      {"authority under an intermediate carried in the token", stamped_by({&under_inter, inter_}), hresult::ok},
      {"authority under an intermediate missing from the token", stamped_by({&under_inter}), hresult::time_stamp},
      {"authority under a CA limited to code signing", stamped_by({&under_code_ca, &code_ca}), hresult::time_stamp},
  });
}

TEST_F(SignedPe, AlteredOrBorrowedTimestampRescuesNothing) {
  const long long when = std::time(nullptr) - 10 * kDay;
  Cert expired = leaf({.not_before_days = -30, .not_after_days = -1});
  Cert tsa = tsa_cert(root_);
  const auto token = stamped(expired, tsa, when);
  const auto counter = countersigned(expired, tsa, when);
  // Both unaltered forms must pass first; otherwise the failures expected below would prove
  // nothing about the alterations.
  ASSERT_EQ(check_bytes(token, root_anchors()).hresult, hresult::ok);
  ASSERT_EQ(check_bytes(counter, root_anchors()).hresult, hresult::ok);

  // Flips the low bit of a byte string's last byte where it occurs once in the table.
  auto alter = [&](std::vector<std::uint8_t> bytes, const std::string& what) {
    const std::size_t table_at = rd32(bytes, cert_entry_offset(true));
    std::string table(bytes.begin() + table_at, bytes.end());
    const std::size_t at = table.find(what);
    EXPECT_NE(at, std::string::npos);
    // With a second occurrence, the flip could land on a copy that has nothing to do with the
    // field under test.
    EXPECT_EQ(table.find(what, at + 1), std::string::npos);
    if (at != std::string::npos) bytes[table_at + at + what.size() - 1] ^= 0x01;
    return bytes;
  };
  // Rebuilds the time as it is encoded, in UTC: the token uses a four-digit year and the
  // countersignature a two-digit one. The longer form is 15 characters, well within the buffer.
  auto stated = [&](const char* format) {
    std::time_t t = static_cast<std::time_t>(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, format, &tm);
    return std::string(text);
  };
  // Hashes the first signer's signature value, which is what a timestamp vouches for, so the same
  // bytes turn up in the token's imprint and in the countersignature's digest. `si` points into
  // `p7`, which must stay alive until the hash is done.
  auto imprint = [&](const std::vector<std::uint8_t>& bytes) {
    auto p7 = parse_signature(bytes);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(si->enc_digest->data, static_cast<std::size_t>(si->enc_digest->length), md);
    return std::string(reinterpret_cast<char*>(md), sizeof md);
  };
  // The same signer and authority, stamping another image.
  const auto other_token = stamped(expired, tsa, when, PeSpec{.fill = 0x90});
  const auto other_counter =
      edit_signature(sign({&expired}, PeSpec{.fill = 0x90}), [&](PKCS7* p7) { add_countersignature(p7, {&tsa}, when); });
  // The donor is kept in a local so that it outlives the edit that copies from it. Nothing inside
  // the timestamp is changed, so only its binding to the signature value can make the check fail.
  auto borrow = [&](const std::vector<std::uint8_t>& from, const std::vector<std::uint8_t>& to) {
    auto donor = parse_signature(from);
    return edit_signature(to, [&](PKCS7* p7) { copy_timestamps(p7, donor.get()); });
  };
  expect_outcomes({
      {"token's time altered", alter(token, stated("%Y%m%d%H%M%SZ")), hresult::time_stamp},
      {"token's imprint altered", alter(token, imprint(token)), hresult::time_stamp},
      {"countersignature's time altered", alter(counter, stated("%y%m%d%H%M%SZ")), hresult::time_stamp},
      {"countersignature's digest altered", alter(counter, imprint(counter)), hresult::time_stamp},
      {"token of another signature", borrow(other_token, sign({&expired})), hresult::time_stamp},
      {"countersignature of another signature", borrow(other_counter, sign({&expired})), hresult::time_stamp},
  });
}

TEST_F(SignedPe, CertificateTableHoldsNothingTheImageUses) {
  Cert signer = leaf();
  const auto good = sign({&signer});
  const std::size_t entry = cert_entry_offset(true);
  const std::uint32_t table_at = rd32(good, entry);
  // The extra section below is placed at 0x600 by a literal, so it overlaps the table only if the
  // table really starts there.
  ASSERT_EQ(table_at, 0x600u);
  const auto der = signature_der(good);

  // The entry's length may stop short of the table's end by its padding to eight bytes.
  for (std::size_t slack = 0; slack < 8; ++slack) {
    SCOPED_TRACE(slack);
    auto b = with_signature(good, der, slack);
    ASSERT_EQ(rd32(b, table_at), 8 + der.size() + slack);
    // What the directory size adds to round the entry up to eight. An entry of 1003 bytes needs (8
    // - 3) % 8 = 5; one of 1000 gives (8 - 0) % 8 = 0, where the outer remainder prevents a
    // needless 8.
    EXPECT_EQ(rd32(b, entry + 4) - rd32(b, table_at), (8 - (8 + der.size() + slack) % 8) % 8);
    EXPECT_EQ(check_bytes(b, root_anchors()).hresult, hresult::ok);
  }

  // A second section declared over the place the signature is appended: its bytes are the
  // table's, which the digest leaves out; two of its contents, both signed the same.
  const auto over = sign({&signer}, PeSpec{.extra_raw_pointer = 0x600, .extra_raw_size = 0x200});
  ASSERT_EQ(rd32(over, entry), 0x600u);
  // Its slack of 8 would be refused as `bad_digest` on its own, so expecting `file_error` below
  // shows that the layout is judged before the entry's contents.
  const auto over_changed = with_signature(over, signature_der(over), 8);
  ASSERT_FALSE(std::equal(over.begin() + 0x600, over.begin() + 0x800, over_changed.begin() + 0x600));

  std::vector<ImageCase> cases = {
      {"section raw data in the table", over, hresult::file_error},
      {"section raw data in the table, other contents", over_changed, hresult::file_error},
      {"section raw data after the table", sign({&signer}, PeSpec{.extra_raw_pointer = 0x10000, .extra_raw_size = 0x200}),
       hresult::file_error},
      {"headers declared over the table", sign({&signer}, PeSpec{.headers_size = 0x1000}), hresult::file_error},
      {"16 zero bytes in the table after the entry", with_signature(good, der, 0, 16), hresult::bad_digest},
      {"8 zero bytes in the table after the entry", with_signature(good, der, 0, 8), hresult::bad_digest},
      {"16 zero bytes after the table", {}, hresult::bad_digest},
  };
  // The last case was listed with no bytes and is completed here, so it must stay last in the list
  // above. Its zeros lie outside the size the directory declares, unlike those in the two cases
  // before it.
  cases.back().bytes = good;
  cases.back().bytes.insert(cases.back().bytes.end(), 16, 0);

  // Inside the entry's declared length, after the structure: only zero padding below eight bytes.
  const std::size_t der_end = table_at + 8 + der.size();
  // `at` counts from the end of the structure and must be below `slack`; a larger value would
  // write outside the entry's declared length.
  const auto hidden = [&](std::size_t slack, std::size_t at, std::uint8_t value) {
    auto b = with_signature(good, der, slack);
    b[der_end + at] = value;
    return b;
  };
  {
    auto b = with_signature(good, der, 16);
    for (std::size_t i = 0; i < 16; ++i) b[der_end + i] = static_cast<std::uint8_t>(0xA0 + i);
    cases.push_back({"16 non-zero bytes inside the entry", b, hresult::bad_digest});
  }
  // Index 6 is the last of seven padding bytes and the next case uses the first of one, so both
  // ends of the padding are shown to be examined.
  cases.push_back({"one non-zero byte in the padding", hidden(7, 6, 0x01), hresult::bad_digest});
  cases.push_back({"first padding byte non-zero", hidden(1, 0, 0x80), hresult::bad_digest});
  cases.push_back({"8 zero bytes inside the entry", with_signature(good, der, 8), hresult::bad_digest});
  cases.push_back({"16 zero bytes inside the entry", with_signature(good, der, 16), hresult::bad_digest});
  expect_outcomes(cases);
}

// Four threads run 20 rounds over a good, an altered and an unsigned file, 240 checks on one
// verifier. Mixing the outcomes would expose state leaking from one check into another.
TEST_F(SignedPe, ConcurrentChecksShareOneVerifier) {
  Cert signer = leaf();
  auto good = sign({&signer});
  auto bad = good;
  bad[section_offset() + 1] ^= 0x10;
  const auto good_file = dir_.path / "good.exe";
  const auto bad_file = dir_.path / "bad.exe";
  const auto plain_file = dir_.path / "plain.exe";
  write_file(good_file, good);
  write_file(bad_file, bad);
  write_file(plain_file, build_pe());
  write_text(dir_.path / "roots.pem", root_->pem());
  auto verifier = make_system_trust_verifier({dir_.path / "roots.pem"});
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element and no lock is needed. The
  // counters are read only after the joins.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop variable goes on changing while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (verifier->verify_file(good_file.string(), no_file).status != TrustStatus::Valid) ++mismatches[t];
        if (verifier->verify_file(bad_file.string(), no_file).status != TrustStatus::Invalid) ++mismatches[t];
        if (verifier->verify_file(plain_file.string(), no_file).status != TrustStatus::NotSigned) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Nothing is signed here, so this runs without the signing tool and needs no anchors.
TEST(AuthenticodeBounds, OversizedTableIsRefusedBeforeReading) {
  // A file larger than the cap whose table claims all of it.
  auto b = testing::build_pe({.section_bytes = static_cast<std::uint32_t>(ac::max_table_bytes + 0x400)});
  const std::size_t entry = testing::cert_entry_offset(true);
  wr32(b, entry, 0x400);
  // The section alone is the 8 MiB cap plus 0x400 bytes, so taking 0x400 off the whole file still
  // leaves a table larger than the cap.
  wr32(b, entry + 4, static_cast<std::uint32_t>(b.size() - 0x400));
  ac::CheckStats stats;
  RawTrust raw = ac::check_embedded(ac::MemorySource(b.data(), b.size()), ac::Anchors(), &stats);
  EXPECT_EQ(raw.hresult, hresult::file_error);
  // The zero counters are the point of the test: the refusal has to come from the declared
  // numbers, before any table bytes are loaded or file bytes hashed.
  EXPECT_EQ(stats.table_bytes_read, 0u);
  EXPECT_EQ(stats.bytes_hashed, 0u);
}

TEST(AuthenticodeBounds, DigestReadsInBoundedChunks) {
  auto b = testing::build_pe({.section_bytes = 3u << 20});
  ac::CheckStats stats;
  // The table offset and size stay zero, as for an unsigned image, so only the checksum and the
  // directory entry are left out: 4 + 8 = 12 bytes.
  ac::SignatureLayout layout;
  layout.checksum_offset = testing::checksum_offset();
  layout.table_entry_offset = testing::cert_entry_offset(true);
  auto d = ac::authenticode_digest(ac::MemorySource(b.data(), b.size()), layout, "SHA256", &stats);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 32u);
  EXPECT_EQ(stats.bytes_hashed, b.size() - 12);
  // The 3 MiB section spans twelve chunks of 256 KiB, so a full chunk must occur and the maximum
  // is exact and not just an upper bound.
  EXPECT_EQ(stats.largest_buffer, ac::hash_chunk_bytes);
}

}  // namespace
}  // namespace vl::trust
