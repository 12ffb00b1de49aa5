/*
 * Checks how a raw verification code becomes a trust verdict. classify_trust turns one RawTrust
 * into a result, or into nothing when the code means no usable signature was found, and
 * decide_trust builds on that distinction: a conclusive embedded result ends the decision, while
 * an empty one sends it on to the catalog. Scripted backends supply both steps, so these cases
 * need no real files. The remaining tests pin the conversions and the fake verifier that other
 * code can lean on, and end with one call into the system verifier.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/trust/trust.h"

namespace vl::trust {
namespace {

// Codes are kept unsigned so the table can spell them as 0x8... literals; they become signed only
// when stored in a RawTrust.
struct ClassifyCase {
  std::uint32_t hresult;
  std::optional<TrustStatus> status;  // nothing: no result
  bool revocation_unchecked;
};

// Each row runs under both source labels, so the mapping from code to status may not depend on
// where the signature came from. The label must only reappear in the result's source.
TEST(ClassifyTrust, FullTable) {
  const std::vector<ClassifyCase> cases = {
      {0x00000000, TrustStatus::Valid, false},    // S_OK
      {0x80092013, TrustStatus::Valid, true},     // CRYPT_E_REVOCATION_OFFLINE
      {0x800B010E, TrustStatus::Valid, true},     // CERT_E_REVOCATION_FAILURE
      {0x800B010C, TrustStatus::Invalid, false},  // CERT_E_REVOKED
      {0x800B0100, std::nullopt, false},          // TRUST_E_NOSIGNATURE
      {0x800B0003, std::nullopt, false},          // TRUST_E_SUBJECT_FORM_UNKNOWN
      {0x80096010, TrustStatus::Invalid, false},  // TRUST_E_BAD_DIGEST
      {0x800B0109, TrustStatus::Invalid, false},  // CERT_E_UNTRUSTEDROOT
      {0x800B0101, TrustStatus::Invalid, false},  // CERT_E_EXPIRED
      {0x800B0110, TrustStatus::Invalid, false},  // CERT_E_WRONG_USAGE
      {0x80092012, TrustStatus::Invalid, false},  // CRYPT_E_NO_REVOCATION_CHECK: not in the table
      {0x800B0004, TrustStatus::Invalid, false},  // TRUST_E_SUBJECT_NOT_TRUSTED
      {0x80070002, TrustStatus::Invalid, false},  // file not found
      {0x00000001, TrustStatus::Invalid, false},  // S_FALSE is not success here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.hresult);
    RawTrust raw;
    // Codes with the top bit set do not fit a signed 32-bit value as written: 0x80092013 becomes
    // -2146885613 with the same bits.
    raw.hresult = static_cast<std::int32_t>(c.hresult);
    raw.signer = "Contoso Ltd";
    for (const char* label : {"embedded", "catalog"}) {
      std::optional<TrustResult> r = classify_trust(raw, label);
      // This must be an ASSERT: a mismatch ends the test here, before the lines below dereference
      // an empty optional.
      ASSERT_EQ(r.has_value(), c.status.has_value());
      if (!r) continue;
      EXPECT_EQ(r->status, *c.status);
      EXPECT_EQ(r->revocation_unchecked, c.revocation_unchecked);
      EXPECT_EQ(r->source, std::optional<std::string>(label));
      EXPECT_EQ(r->signer, std::optional<std::string>("Contoso Ltd"));
    }
  }
}

// A signer that was never set must come back as an empty optional. An empty string would count as
// present and fail here.
TEST(ClassifyTrust, AbsentSignerStaysAbsent) {
  RawTrust raw;
  raw.hresult = 0;
  std::optional<TrustResult> r = classify_trust(raw, "embedded");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->signer);
  EXPECT_EQ(r->status, TrustStatus::Valid);
}

// The casts undo the signed representation, so each constant is compared in the same unsigned
// spelling as the table above.
TEST(ClassifyTrust, HresultConstantsMatchTheTable) {
  EXPECT_EQ(static_cast<std::uint32_t>(hresult::revocation_offline), 0x80092013u);
  EXPECT_EQ(static_cast<std::uint32_t>(hresult::revocation_failure), 0x800B010Eu);
  EXPECT_EQ(static_cast<std::uint32_t>(hresult::revoked), 0x800B010Cu);
  EXPECT_EQ(static_cast<std::uint32_t>(hresult::no_signature), 0x800B0100u);
  EXPECT_EQ(static_cast<std::uint32_t>(hresult::subject_form_unknown), 0x800B0003u);
}

// The numeric values are pinned along with the names, so reordering the enumerators fails this
// test even when the printed text stays right.
TEST(TrustStatusName, PrintedNames) {
  EXPECT_EQ(trust_status_name(TrustStatus::Valid), "Valid");
  EXPECT_EQ(trust_status_name(TrustStatus::NotSigned), "NotSigned");
  EXPECT_EQ(trust_status_name(TrustStatus::Invalid), "Invalid");
  EXPECT_EQ(static_cast<int>(TrustStatus::Valid), 0);
  EXPECT_EQ(static_cast<int>(TrustStatus::NotSigned), 1);
  EXPECT_EQ(static_cast<int>(TrustStatus::Invalid), 2);
}

// The count passed in includes the terminating NUL, so the text is one unit shorter than the
// count. Counts of 1 and 0 both leave no text and give no signer.
TEST(SignerName, FromTheSystemsBuffer) {
  std::u16string buf(256, u'\0');
  // An empty display name: the system returns 1 (just the terminating NUL).
  EXPECT_FALSE(signer_from_utf16(buf, 1));
  EXPECT_FALSE(signer_from_utf16(buf, 0));
  const std::u16string name = u"Quorvane GmbH";
  std::copy(name.begin(), name.end(), buf.begin());
  // The name has 13 units, so the count is 14.
  EXPECT_EQ(signer_from_utf16(buf, static_cast<std::uint32_t>(name.size() + 1)), "Quorvane GmbH");
  // Non-ASCII and an unpaired surrogate.
  const std::u16string odd = u"M\u00fcller \xD800x";
  // Only the first 9 units are overwritten, so the buffer still holds "GmbH" from the previous
  // name right behind them. With a count of 10 the last counted unit is that old "G", which must
  // be dropped: the count decides where the name ends, not a search for a NUL.
  std::copy(odd.begin(), odd.end(), buf.begin());
  // The u-umlaut becomes the two bytes C3 BC. The lone surrogate becomes U+FFFD, bytes EF BF BD,
  // and the "x" after it survives.
  EXPECT_EQ(signer_from_utf16(buf, static_cast<std::uint32_t>(odd.size() + 1)), "M\xC3\xBCller \xEF\xBF\xBDx");
  // A count beyond the buffer never reads past it.
  std::u16string full(256, u'A');
  // The count is cut to the 256 units present, and one is given up for the terminator, which
  // leaves 255.
  EXPECT_EQ(signer_from_utf16(full, 100000)->size(), 255u);
}

// A backend whose two steps are scripted, counting how often the catalog is asked.
class ScriptedBackend : public TrustBackend {
 public:
  RawTrust embedded;
  // Left empty, this plays the case where no catalog lists the file.
  std::optional<RawTrust> catalog;
  // Mutable because verify_catalog is const in the interface but still has to count.
  mutable int catalog_calls = 0;
  RawTrust verify_embedded(std::string_view, NativeFile) const override { return embedded; }
  std::optional<RawTrust> verify_catalog(std::string_view, NativeFile) const override {
    ++catalog_calls;
    return catalog;
  }
};

RawTrust raw_of(std::uint32_t hr, std::optional<std::string> signer = std::nullopt, bool ms_root = false) {
  RawTrust r;
  r.hresult = static_cast<std::int32_t>(hr);
  r.signer = std::move(signer);
  r.microsoft_root = ms_root;
  return r;
}

// An Invalid embedded verdict is as final as a Valid one: a revoked or altered file must not be
// rescued by a good catalog entry.
TEST(DecideTrust, EmbeddedDecisionNeverAsksTheCatalog) {
  struct Case {
    std::uint32_t hr;
    TrustResult want;
  };
  const std::vector<Case> cases = {
      {0, trust_valid("embedded", "Signer")},
      {0x80092013, trust_valid("embedded", "Signer", true)},
      {0x800B010E, trust_valid("embedded", "Signer", true)},
      {0x800B010C, trust_invalid("embedded", "Signer")},
      {0x80096010, trust_invalid("embedded", "Signer")},
  };
  for (const auto& c : cases) {
    ScriptedBackend b;
    b.embedded = raw_of(c.hr, "Signer");
    b.catalog = raw_of(0, "Microsoft Windows", true);  // would be valid, must not be reached
    EXPECT_EQ(decide_trust(b, "C:\\a.exe", no_file), c.want);
    // Comparing results alone would not notice a catalog lookup whose answer was thrown away; the
    // count does.
    EXPECT_EQ(b.catalog_calls, 0);
  }
}

TEST(DecideTrust, CatalogBranches) {
  struct Case {
    const char* what;
    std::optional<RawTrust> catalog;
    TrustResult want;
  };
  // The root matters only for a catalog result that is otherwise valid. The failing row has no
  // Microsoft root and is still Invalid, while valid rows under another root fall back to
  // NotSigned.
  const std::vector<Case> cases = {
      {"no catalog lists the file", std::nullopt, trust_not_signed()},
      {"catalog without a signature", raw_of(0x800B0100), trust_not_signed()},
      {"catalog of unknown form", raw_of(0x800B0003), trust_not_signed()},
      {"catalog verification fails", raw_of(0x800B010C, "Someone"), trust_invalid("catalog", "Someone")},
      {"valid under a Microsoft root", raw_of(0, "Microsoft Windows", true), trust_valid("catalog", "Microsoft Windows")},
      {"valid, revocation offline, Microsoft root", raw_of(0x80092013, "Microsoft Windows", true),
       trust_valid("catalog", "Microsoft Windows", true)},
      {"valid under another root", raw_of(0, "Other CA", false), trust_not_signed()},
      {"revocation offline under another root", raw_of(0x80092013, "Other CA", false), trust_not_signed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both codes that mean no embedded signature must lead to the catalog, so the 8 rows give 16
    // decisions.
    for (std::uint32_t none : {0x800B0100u, 0x800B0003u}) {
      // A fresh backend for each decision starts the call count at zero.
      ScriptedBackend b;
      b.embedded = raw_of(none);
      b.catalog = c.catalog;
      TrustResult got = decide_trust(b, "C:\\a.exe", no_file);
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(b.catalog_calls, 1);
      // Equality with trust_not_signed() would also pass if that helper filled these fields, so
      // they are checked directly. A rejected catalog's signer, such as "Other CA", must not leak
      // through.
      if (got.status == TrustStatus::NotSigned) {
        EXPECT_FALSE(got.signer);
        EXPECT_FALSE(got.source);
        EXPECT_FALSE(got.revocation_unchecked);
      }
    }
  }
}

// A missing signer name affects neither the status nor the source.
TEST(DecideTrust, EmptySignerLeavesStatusAlone) {
  ScriptedBackend b;
  b.embedded = raw_of(0, std::nullopt);
  TrustResult got = decide_trust(b, "x", no_file);
  EXPECT_EQ(got.status, TrustStatus::Valid);
  EXPECT_FALSE(got.signer);
  EXPECT_EQ(got.source, std::optional<std::string>("embedded"));
}

TEST(FakeVerifier, AnswersByPathAndCounts) {
  FakeTrustVerifier fake;
  fake.set("signed.exe", trust_valid("embedded", "Quorvane"));
  fake.set("revoked-offline.exe", trust_valid("catalog", "Microsoft Windows", true));
  fake.set("bad.exe", trust_invalid("embedded"));
  EXPECT_EQ(fake.verify_file("signed.exe", no_file), trust_valid("embedded", "Quorvane"));
  EXPECT_TRUE(fake.verify_file("revoked-offline.exe", no_file).revocation_unchecked);
  EXPECT_EQ(fake.verify_file("bad.exe", no_file).status, TrustStatus::Invalid);
  // A path that was never set answers NotSigned until set_fallback replaces that default.
  EXPECT_EQ(fake.verify_file("other.exe", no_file), trust_not_signed());
  fake.set_fallback(trust_invalid("embedded"));
  EXPECT_EQ(fake.verify_file("other.exe", no_file).status, TrustStatus::Invalid);
  // Five lookups so far, counting both for "other.exe"; the one through the interface below comes
  // after this check.
  EXPECT_EQ(fake.calls(), 5u);
  const TrustVerifier& as_interface = fake;
  EXPECT_EQ(as_interface.verify_file("signed.exe", no_file).signer, std::optional<std::string>("Quorvane"));
}

TEST(SystemVerifier, MissingFileIsNotValid) {
  // Whatever the platform, a file that does not exist never verifies.
  auto v = make_system_trust_verifier();
  // Only Valid is ruled out, which leaves the platform free to answer NotSigned or Invalid.
  TrustResult r = v->verify_file("no-such-file-here.exe", no_file);
  EXPECT_NE(r.status, TrustStatus::Valid);
}

}  // namespace
}  // namespace vl::trust
