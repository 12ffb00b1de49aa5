// Signed definitions: the check order of the verifier, payload normalisation, base64 and hex
// decoding, the curve point check, deterministic signatures, and the stored copy.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/definitions/definitions.h"
#include "engine/definitions/ed25519.h"
#include "engine/definitions/live_definitions.h"
#include "engine/definitions/tests/signing.h"
#include "common/data_dir.h"
#include "common/text.h"
#include "common/testing/test_temp_dir.h"

namespace vl::definitions {
namespace {

using testing::base64_encode;
using testing::envelope_for;
using testing::hash_text;
using testing::sign;
using testing::test_public_key_hex;

// Takes no arguments and returns a string, so the order table can also use `key` itself as the
// function for a row.
std::string key() { return test_public_key_hex(); }

// The signature of {"allow":[],"block":[],"version":1} with the test key (made once with the
// openssl command-line tool from the same seed).
constexpr const char* GOLDEN_SIG =
    "HprlXdOgJaqqt82thwdEWBGJjK6i2YLMzsWzs5kbOscRiosQP2jCrcAsZ5DFl5pnVVVepKqu/tp/5/iDHjEsBg==";

// An envelope whose fields are given separately (signature over `signed_payload`).
std::string envelope(const nlohmann::json& format, std::string_view payload_b64, std::string_view sig_b64) {
  // `format` comes in as JSON so that a row can pass 2, 1.0, "1" or -1 with its type kept. The two
  // base64 texts go in as they are, which lets a row plant an undecodable "!".
  nlohmann::json env = {{"format", format}, {"payload_b64", payload_b64}, {"sig_b64", sig_b64}};
  return env.dump();
}

// The default json type sorts its keys and dump() adds no blanks, so the same fields give the same
// bytes to sign in whatever order a test lists them.
std::string payload_with(const nlohmann::json& fields) { return fields.dump(); }

// Ties the built-in key to the seed behind sign(). The tests that go through
// verify_definitions_builtin with envelopes signed here rely on this match. 64 hex digits are the
// 32 bytes of a key.
TEST(DefinitionsKey, TestBuildCarriesTheKeyDerivedFromTheTestSeed) {
  EXPECT_EQ(builtin_definitions_key(), test_public_key_hex());
  EXPECT_EQ(builtin_definitions_key().size(), 64u);
}

// ---- the whole check order ----------------------------------------------------------------
struct OrderCase {
  const char* name;
  // Both inputs are functions, so they are built when the row runs, under its trace name, and not
  // while the table is put together.
  std::function<std::string()> key;
  std::function<std::string()> envelope;
  std::string expected;  // whole text, or a prefix when `prefix_only`
  bool prefix_only = false;
};

std::string good_hash() { return hash_text(1); }

// The rows follow the order of the checks, and many carry a second fault that a later check would
// report. "format 2" has "!" for payload and signature yet expects "unknown envelope format"; if
// base64 were decoded first, the text would name byte 0x21 instead. A row that moves or loses its
// second fault no longer proves the order.
std::vector<OrderCase> order_cases() {
  const std::string release_key = VL_RELEASE_DEFINITIONS_KEY;
  // A payload with nothing wrong in it, so a row that uses it can fail only through its key, its
  // signature or a byte changed on purpose.
  auto good_payload = [] {
    return payload_with({{"version", 3}, {"allow", {good_hash()}}, {"block", {hash_text(2)}}});
  };
  // Signs the payload correctly, so these rows get past the signature check and fail on what the
  // payload says. The returned function keeps its own copy of the text, because it runs after
  // order_cases() has returned.
  auto signed_env = [](std::string payload) { return [payload] { return envelope_for(payload); }; };
  return {
      {"key not hex", [] { return std::string(64, 'z'); }, [=] { return envelope_for(good_payload()); },
       "bad public key hex"},
      {"key odd length", [] { return key().substr(1); }, [=] { return envelope_for(good_payload()); },
       "bad public key hex"},
      {"key 31 bytes", [] { return key().substr(2); }, [=] { return envelope_for(good_payload()); },
       "bad public key length"},
      {"key 33 bytes", [] { return key() + "00"; }, [=] { return envelope_for(good_payload()); },
       "bad public key length"},
      {"key not a curve point", [=] { return release_key; }, [=] { return envelope_for(good_payload()); },
       "bad public key: signature error"},
      {"key y not below p", [] { return "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"; },
       [] { return std::string("not json"); }, "bad public key: signature error"},
      {"envelope not json", key, [] { return std::string("{\"format\":1,"); }, "envelope: ", true},
      {"envelope not utf-8", key, [] { return std::string("\"\xff\""); }, "envelope: ", true},
      {"envelope an array", key, [] { return std::string("[1,2]"); }, "unknown envelope format"},
      {"envelope a string", key, [] { return std::string("\"format\""); }, "unknown envelope format"},
      {"format 2", key, [] { return envelope(2, "!", "!"); }, "unknown envelope format"},
      {"format 1.0", key, [] { return envelope(1.0, "!", "!"); }, "unknown envelope format"},
      {"format \"1\"", key, [] { return envelope("1", "!", "!"); }, "unknown envelope format"},
      {"format -1", key, [] { return envelope(-1, "!", "!"); }, "unknown envelope format"},
      {"format missing", key, [] { return std::string(R"({"payload_b64":"!","sig_b64":"!"})"); },
       "unknown envelope format"},
      {"payload missing", key, [] { return std::string(R"({"format":1,"sig_b64":"!"})"); }, "missing payload"},
      {"payload a number", key, [] { return std::string(R"({"format":1,"payload_b64":5,"sig_b64":"!"})"); },
       "missing payload"},
      {"payload bad base64 (blank)", key, [] { return envelope(1, "eyJ2 ZXJ", "!"); },
       "invalid base64 byte 0x20"},
      {"signature missing", key, [] { return std::string(R"({"format":1,"payload_b64":"e30="})"); },
       "missing signature"},
      {"signature null", key, [] { return std::string(R"({"format":1,"payload_b64":"e30=","sig_b64":null})"); },
       "missing signature"},
      {"signature bad base64", key, [] { return envelope(1, "e30=", "AAAA*"); }, "invalid base64 byte 0x2a"},
      {"signature 63 bytes", key,
       [=] {
         // The first 63 bytes of a correct signature: its base64 is well formed, so only the
         // decoded length is wrong.
         std::string p = good_payload();
         return envelope(1, base64_encode(p), base64_encode(sign(p).substr(0, 63)));
       },
       "bad signature: signature error"},
      {"signature 65 bytes", key,
       [=] {
         // One byte too many gets the same text as one too few, which is a different text from a
         // 64-byte signature that does not match.
         std::string p = good_payload();
         return envelope(1, base64_encode(p), base64_encode(sign(p) + "x"));
       },
       "bad signature: signature error"},
      {"payload byte flipped after signing", key,
       [=] {
         // The signature is made before the flip and so belongs to the old bytes. The expected
         // text stays the signature failure even if the flip also breaks the JSON, so the payload
         // must not be parsed before it is verified.
         std::string p = good_payload();
         std::string sig = sign(p);
         p[p.size() / 2] ^= 0x01;
         return envelope(1, base64_encode(p), base64_encode(sig));
       },
       "SIGNATURE VERIFICATION FAILED"},
      {"signature byte flipped", key,
       [=] {
         // The signature keeps its 64 bytes and passes the length check, so the row reaches the
         // verification itself.
         std::string p = good_payload();
         std::string sig = sign(p);
         sig[5] ^= 0x40;
         return envelope(1, base64_encode(p), base64_encode(sig));
       },
       "SIGNATURE VERIFICATION FAILED"},
      {"signed by another key", [] { return std::string("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"); },
       [=] { return envelope_for(good_payload()); }, "SIGNATURE VERIFICATION FAILED"},
      {"payload not json", key, signed_env("version: 3"), "payload: ", true},
      {"payload an array", key, signed_env("[{\"version\":3}]"), "missing version"},
      {"version missing", key, signed_env(R"({"allow":[]})"), "missing version"},
      {"version a string", key, signed_env(R"({"version":"3"})"), "missing version"},
      {"version negative", key, signed_env(R"({"version":-1})"), "missing version"},
      {"version 1.5", key, signed_env(R"({"version":1.5})"), "missing version"},
      {"version 3.0", key, signed_env(R"({"version":3.0})"), "missing version"},
      {"version beyond 64 bits", key, signed_env(R"({"version":18446744073709551616})"), "missing version"},
      {"allow entry a number", key, signed_env(payload_with({{"version", 1}, {"allow", {good_hash(), 5}}})),
       "allow: non-string entry"},
      {"allow entry 63 digits", key,
       signed_env(payload_with({{"version", 1}, {"allow", {std::string(" ").append(63, 'A').append(" ")}}})),
       "allow: not a sha256: " + std::string(63, 'a')},
      {"bad block after a good allow", key,
       signed_env(payload_with({{"version", 1}, {"allow", {good_hash()}}, {"block", {"XYZ"}}})),
       "block: not a sha256: xyz"},
      {"block non-string", key, signed_env(payload_with({{"version", 1}, {"block", {nullptr}}})),
       "block: non-string entry"},
      {"allow checked before block", key,
       signed_env(payload_with({{"version", 1}, {"allow", {"1"}}, {"block", {"2"}}})), "allow: not a sha256: 1"},
  };
}

// Runs each row through verify_definitions and compares the error text, since the text is what
// tells one failed check from another.
TEST(VerifyDefinitions, EachCheckFailsWithItsTextInOrder) {
  for (const auto& c : order_cases()) {
    SCOPED_TRACE(c.name);
    auto r = verify_definitions(c.key(), c.envelope());
    ASSERT_FALSE(r.ok());
    // Prefix rows end in a message from the JSON parser, whose wording is not pinned. The size
    // check still demands that some text follows "envelope: " or "payload: ".
    if (c.prefix_only) {
      EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << r.error();
      EXPECT_GT(r.error().size(), c.expected.size());
    } else {
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

TEST(VerifyDefinitions, JsonErrorsCarryTheirPosition) {
  // The stray "]" stands on the third line, where another key was due. The test pins the line
  // number but leaves the column open.
  auto r = verify_definitions(key(), "{\n  \"format\": 1,\n  ]");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("at line 3 column"), std::string::npos) << r.error();
}

TEST(VerifyDefinitions, GoodEnvelopeVerifiesWithBothEntries) {
  // "created" is returned with the result, while "note" is a key the verifier does not know and
  // must ignore.
  std::string p = payload_with(
      {{"version", 7}, {"created", "2026-12-01T10:00:00Z"}, {"allow", {hash_text(1), hash_text(2)}},
       {"block", {hash_text(3)}}, {"note", "ignored"}});
  // The second envelope has the same payload and signature, with an extra field and an indented
  // layout. It must verify too, because the signature covers the decoded payload bytes and not the
  // envelope around them.
  for (const auto& env : {envelope_for(p), [&] {
         nlohmann::json e = nlohmann::json::parse(envelope_for(p));
         e["extra"] = {1, 2};
         return e.dump(2);
       }()}) {
    auto r = verify_definitions(key(), env);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->version, 7u);
    EXPECT_EQ(r->created, "2026-12-01T10:00:00Z");
    EXPECT_EQ(r->allow, (HashSet{hash_text(1), hash_text(2)}));
    EXPECT_EQ(r->block, (HashSet{hash_text(3)}));
    // The built-in key equals the test key in this build, so the same envelope has to pass without
    // a key being given.
    auto b = verify_definitions_builtin(env);
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(b->version, 7u);
  }
}

TEST(VerifyDefinitions, UpperCaseKeyHexIsAccepted) {
  // Hex digits of either case stand for the same key bytes, so changing the case must not change
  // the outcome.
  std::string upper = key();
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto r = verify_definitions(upper, envelope_for(R"({"version":1})"));
  ASSERT_TRUE(r.ok()) << r.error();
}

// ---- normalisation ------------------------------------------------------------------------
TEST(VerifyDefinitions, EntriesAreTrimmedLowerCasedAndDeduplicated) {
  // `h` is the normal form the sets should hold and `upper` is the same hash in capitals. The rows
  // feed in `upper` with blanks around it and expect `h`.
  std::string h = hash_text(9);
  std::string upper = h;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    nlohmann::json payload;
    HashSet allow, block;
    std::uint64_t version;
    std::string created;
  };
  // The "unicode blanks" row puts U+3000 in front and U+00A0 with a line feed behind, so trimming
  // only ASCII blanks would fail it. A list that is a string or an object counts as empty, whereas
  // a non-string entry inside an array is an error in the order table. The largest version is 2^64
  // - 1 = 18446744073709551615; the order table refuses the number one above it.
  const std::vector<Case> cases = {
      {"upper case with blanks", {{"version", 1}, {"allow", {"  " + upper + "\t"}}}, {h}, {}, 1, ""},
      {"unicode blanks", {{"version", 1}, {"block", {"\xe3\x80\x80" + upper + "\xc2\xa0\n"}}}, {}, {h}, 1, ""},
      {"duplicates collapse", {{"version", 2}, {"allow", {h, upper, " " + h}}, {"block", {h, h}}}, {h}, {h}, 2, ""},
      {"no lists", {{"version", 0}}, {}, {}, 0, ""},
      {"lists of other types", {{"version", 5}, {"allow", "x"}, {"block", {{"a", 1}}}}, {}, {}, 5, ""},
      {"created not a string", {{"version", 5}, {"created", 123}}, {}, {}, 5, ""},
      {"created kept unchanged", {{"version", 5}, {"created", " Mon 1 Dec "}}, {}, {}, 5, " Mon 1 Dec "},
      {"largest version", {{"version", std::uint64_t(-1)}}, {}, {}, std::uint64_t(-1), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_definitions(key(), envelope_for(c.payload.dump()));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->allow, c.allow);
    EXPECT_EQ(r->block, c.block);
    EXPECT_EQ(r->version, c.version);
    EXPECT_EQ(r->created, c.created);
  }
}

TEST(ParseHashArray, ErrorDiscardsEverythingAndNamesTheKey) {
  // The good hash comes before the bad entry, so a parser that returned what it had gathered so
  // far would fail here. The error begins with the name of the list that was asked for.
  auto bad = parse_hash_array(nlohmann::json{{"block", {hash_text(1), "zz"}}}, "block");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "block: not a sha256: zz");
  // An array has no "allow" key to look up; that counts as an absent list and gives an empty set,
  // not an error.
  auto none = parse_hash_array(nlohmann::json::array(), "allow");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// ---- base64 and hex -----------------------------------------------------------------------
TEST(Base64Decode, LineBreaksAndPaddingAreSkipped) {
  std::string bytes;
  // 37 is odd, so the values run through all 256 bytes before they repeat. 700 = 3 * 233 + 1
  // leaves one byte in the last group, so the encoded text ends in "==" and the variant without
  // padding really differs.
  for (int i = 0; i < 700; ++i) bytes.push_back(char(i * 37 + 11));
  const std::string plain = base64_encode(bytes);
  const std::string wrapped = base64_encode(bytes, 76);
  ASSERT_NE(wrapped.find("\r\n"), std::string::npos);
  // Four spellings of the same bytes: one line, lines of 76 characters, padding and line feeds in
  // odd places, and no padding at all.
  for (const std::string& text : {plain, wrapped, std::string("=") + plain + "\n\n==",
                                  [&] {
                                    std::string no_pad = plain;
                                    while (!no_pad.empty() && no_pad.back() == '=') no_pad.pop_back();
                                    return no_pad;
                                  }()}) {
    auto r = base64_decode(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, bytes);
  }
}

TEST(Base64Decode, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;  // bytes, or the error text
  };
  // Each character adds six bits and a byte comes out once eight are there. "TQ" is 010011 010000,
  // which gives 01001101 = "M" and drops four bits. "=" is skipped wherever it stands, so
  // "T=W=F=u" reads as "TWFu". Blanks and tabs are refused although line breaks are not, and so is
  // "-". The last row gives its length because the string would otherwise end at the zero byte.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"TWFu", true, "Man"},
      {"TWE=", true, "Ma"},
      {"TQ==", true, "M"},
      {"TQ", true, "M"},
      {"T", true, ""},  // fewer than eight bits are dropped
      {"T=W=F=u", true, "Man"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"TW Fu", false, "invalid base64 byte 0x20"},
      {"TWFu\t", false, "invalid base64 byte 0x09"},
      {"TWF-", false, "invalid base64 byte 0x2d"},
      {"TW\xff", false, "invalid base64 byte 0xff"},
      {std::string("TW\0u", 4), false, "invalid base64 byte 0x00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = base64_decode(c.in);
    ASSERT_EQ(r.ok(), c.ok);
    // One column serves both outcomes: the decoded bytes on success, the error text on failure.
    EXPECT_EQ(c.ok ? *r : r.error(), c.out);
  }
}

TEST(HexDecode, Table) {
  struct Case {
    const char* in;
    // nullopt means the text was refused. It differs from an empty vector, which is the correct
    // answer for empty input.
    std::optional<std::vector<std::uint8_t>> out;
  };
  // Upper and lower case may be mixed, and an odd number of digits is refused. The last two rows
  // matter because number parsers such as strtoul accept a leading blank or plus sign, which must
  // not pass for a hex digit.
  const std::vector<Case> cases = {
      {"", std::vector<std::uint8_t>{}},
      {"00ff", std::vector<std::uint8_t>{0x00, 0xff}},
      {"0aFb", std::vector<std::uint8_t>{0x0a, 0xfb}},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {" 0", std::nullopt},
      {"+1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(hex_decode(c.in), c.out);
  }
}

// ---- Ed25519 ------------------------------------------------------------------------------
std::vector<std::uint8_t> bytes32(std::string_view hex) {
  auto b = hex_decode(hex);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not compile in
  // a function that returns one.
  EXPECT_TRUE(b && b->size() == 32) << hex;
  return b.value_or(std::vector<std::uint8_t>(32));
}

TEST(Ed25519, PointCheck) {
  struct Case {
    const char* name;
    std::string hex;
    bool valid;
  };
  // The bytes are little-endian, so p - 1 starts with ec and ends with 7f, and setting the sign
  // bit turns that 7f into ff. For y = 1 and y = p - 1, x is 0 and the sign bit must be clear. y =
  // 0 gives x^2 = -1, which has a root because p leaves 1 when divided by 4. The last row expects
  // false for exactly the key spelled out there and true for any other configured key.
  const std::vector<Case> cases = {
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"identity with sign bit (x = 0, sign 1)", "0100000000000000000000000000000000000000000000000000000000000080",
       false},
      {"y = 0", "0000000000000000000000000000000000000000000000000000000000000000", true},
      {"y = p - 1 (x = 0)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y = p - 1 with sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"y = 2 (no x)", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"RFC 8032 test 1 key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
      {"RFC 8032 test 2 key", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", true},
      {"the test key", test_public_key_hex(), true},
      {"the default release key", VL_RELEASE_DEFINITIONS_KEY,
       std::string(VL_RELEASE_DEFINITIONS_KEY) != "7d2e9a41c06b53f8e1a4d79c3b2805fe6c1d94a7b3e0f25d8a6c4e1b9f703d52"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = bytes32(c.hex);
    // A span of fixed size does not check its length, so the vector behind it must really hold 32
    // bytes.
    EXPECT_EQ(ed25519_point_valid(std::span<const std::uint8_t, 32>(b.data(), 32)), c.valid);
  }
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* key;
    std::string message;
    const char* sig;
  };
  // An empty message and a message of one byte, so verification has to cope with a length of zero.
  const std::vector<Case> cases = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "\x72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    auto k = bytes32(c.key);
    // value() throws if the hex does not decode, which fails the test before the span below is
    // made.
    auto s = hex_decode(c.sig).value();
    std::span<const std::uint8_t, 32> key(k.data(), 32);
    std::span<const std::uint8_t, 64> sig(s.data(), 64);
    EXPECT_TRUE(ed25519_verify(key, sig, c.message));
    // The same key and signature with one more message byte must fail; without this line a
    // function that returned true for everything would pass.
    EXPECT_FALSE(ed25519_verify(key, sig, c.message + "x"));
  }
}

TEST(Ed25519, SignaturesFromTheFixedSeedAreGolden) {
  // Written out as text, so the signed bytes stay fixed whatever the json library does. The keys
  // stand in sorted order without blanks, as dump() would write them.
  const std::string payload = R"({"allow":[],"block":[],"version":1})";
  const std::string sig = sign(payload);
  EXPECT_EQ(sign(payload), sig);  // deterministic
  EXPECT_EQ(base64_encode(sig), GOLDEN_SIG);
  // Pins the envelope as a whole: the order of its fields, the absence of blanks and both encoded
  // texts. A change in envelope_for that still verifies would show up here.
  const std::string golden_envelope = std::string(R"({"format":1,"payload_b64":")") + base64_encode(payload) +
                                      R"(","sig_b64":")" + GOLDEN_SIG + R"("})";
  EXPECT_EQ(envelope_for(payload), golden_envelope);
  auto r = verify_definitions_builtin(golden_envelope);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->version, 1u);
}

TEST(StoredPath, FixedWindowsPathOnWindowsDataFolderElsewhere) {
  // A run-time test, so both branches compile on every platform and the expected paths stay next
  // to each other. In both, the temporary file lies in the same folder as the stored one.
  if (std::filesystem::path::preferred_separator == '\\') {
    EXPECT_EQ(vl::path_text(stored_definitions_path()), "C:\\ProgramData\\Vellacort\\definitions.json");
    EXPECT_EQ(vl::path_text(stored_definitions_temp_path()), "C:\\ProgramData\\Vellacort\\definitions.dat.tmp");
  } else {
    EXPECT_EQ(stored_definitions_path(), vl::vellacort_dir() / "definitions.json");
    EXPECT_EQ(stored_definitions_temp_path(), vl::vellacort_dir() / "definitions.dat.tmp");
  }
}

// ---- stored copy (explicit paths: the same on every platform) ------------------------------
class StoredCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name and the fixture's address make the folder name, so different tests do not
    // share files. An address can come up again in a later run, so leftovers are removed before
    // the folder is created.
    dir_ = std::filesystem::temp_directory_path() /
           ("vl-defs-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The parent folder of these two paths is not created here. Tests of store_definitions expect
    // it to make the folder; tests that write the file directly must create it first.
    file_ = dir_ / "Vellacort" / "definitions.json";
    temp_ = dir_ / "Vellacort" / "definitions.dat.tmp";
    err_ = vl::testing::temp_file();
    ASSERT_NE(err_, nullptr);
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp has failed, so `err_` can still be null here.
    if (err_) std::fclose(err_);
    std::error_code ec;
    // The overload with an error code does not throw, so a failed removal does not fail the test.
    std::filesystem::remove_all(dir_, ec);
  }
  // Returns everything written since the file was opened, not just what is new, because it goes
  // back to the start. The rewind is also needed because C asks for repositioning between writing
  // and reading the same stream.
  static std::string read_all(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
  // Binary mode keeps line ends unchanged, so comparisons are byte for byte. A file that cannot be
  // opened reads as an empty string.
  static std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces the whole content but does not create the folder. The stream closes on return, so the
  // bytes are written out before the code under test opens the file.
  static void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }

  std::filesystem::path dir_, file_, temp_;
  std::FILE* err_ = nullptr;
};

TEST_F(StoredCopy, StoreCreatesTheFolderAndLoadsBack) {
  const std::string env = envelope_for(payload_with({{"version", 4}, {"allow", {hash_text(1)}}}));
  // Makes sure the folder is absent beforehand; otherwise the test would not show that storing
  // creates it.
  ASSERT_FALSE(std::filesystem::exists(file_.parent_path()));
  // store_definitions returns an error text or nothing, so a false value means success.
  auto e = store_definitions(file_, temp_, env);
  ASSERT_FALSE(e) << *e;
  EXPECT_EQ(file_bytes(file_), env);
  // The temporary file must be gone after a successful store.
  EXPECT_FALSE(std::filesystem::exists(temp_));
  auto d = load_stored_definitions(file_, err_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->version, 4u);
  EXPECT_EQ(d->allow, (HashSet{hash_text(1)}));
  // Loading a good copy prints nothing on the error stream.
  EXPECT_EQ(read_all(err_), "");

  // A second store replaces the first.
  const std::string env2 = envelope_for(payload_with({{"version", 5}}));
  ASSERT_FALSE(store_definitions(file_, temp_, env2));
  EXPECT_EQ(file_bytes(file_), env2);
  EXPECT_EQ(load_stored_definitions(file_, err_)->version, 5u);
}

TEST_F(StoredCopy, FailedTemporaryWriteLeavesTheOldFileByteIdentical) {
  const std::string old_env = envelope_for(payload_with({{"version", 4}}));
  ASSERT_FALSE(store_definitions(file_, temp_, old_env));
  std::filesystem::create_directories(temp_);  // the temporary file cannot be opened for writing
  auto e = store_definitions(file_, temp_, envelope_for(payload_with({{"version", 9}})));
  ASSERT_TRUE(e);
  // The message must carry the system's error number; its wording differs between platforms, so
  // only this part is pinned.
  EXPECT_NE(e->find("(os error "), std::string::npos) << *e;
  // The load path reads only the final file, so the last good definitions survive a store that
  // fails.
  EXPECT_EQ(file_bytes(file_), old_env);
}

TEST_F(StoredCopy, FolderThatCannotBeCreatedIsReported) {
  // A regular file already has the folder's name, so the folder cannot be created.
  write_bytes(dir_ / "Vellacort", "a file where the folder belongs");
  auto e = store_definitions(file_, temp_, "{}");
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("(os error "), std::string::npos) << *e;
}

TEST_F(StoredCopy, MissingFileIsSilent) {
  EXPECT_FALSE(load_stored_definitions(file_, err_));
  std::filesystem::create_directories(file_);  // a folder in its place cannot be read either
  EXPECT_FALSE(load_stored_definitions(file_, err_));
  // One read covers both loads above, since read_all starts from the beginning.
  EXPECT_EQ(read_all(err_), "");
}

TEST_F(StoredCopy, RejectedCopyPrintsExactlyOneLine) {
  std::string p = payload_with({{"version", 4}});
  std::string sig = sign(p);
  // p is {"version":4}, so byte 3 is "e" and the flip makes it "E". The payload is still valid
  // JSON and only the signature can catch the change.
  p[3] ^= 0x20;
  std::filesystem::create_directories(file_.parent_path());
  write_bytes(file_, envelope(1, base64_encode(p), base64_encode(sig)));
  EXPECT_FALSE(load_stored_definitions(file_, err_));
  // The whole text is compared, so a second line or a missing line end would fail.
  EXPECT_EQ(read_all(err_), "definitions: stored copy rejected (SIGNATURE VERIFICATION FAILED); ignoring it\n");
}

TEST_F(StoredCopy, CopyLargerThanFourMebibytesIsRejectedWithoutVerifying) {
  std::filesystem::create_directories(file_.parent_path());
  // Exactly 4 MiB is read (and fails as an envelope); one byte more is refused as too large.
  std::string big(kMaxDefinitionsBytes, ' ');
  // An opening brace followed by blanks is unfinished JSON, so a file of exactly the allowed size
  // gets as far as the parser and is refused there.
  big.front() = '{';
  write_bytes(file_, big);
  EXPECT_FALSE(load_stored_definitions(file_, err_));
  std::string first = read_all(err_);
  EXPECT_EQ(first.rfind("definitions: stored copy rejected (envelope: ", 0), 0u) << first.substr(0, 200);

  // A second file, because read_all on `err_` would return the first message as well and the exact
  // comparison would fail.
  std::FILE* err2 = vl::testing::temp_file();
  write_bytes(file_, big + " ");
  EXPECT_FALSE(load_stored_definitions(file_, err2));
  EXPECT_EQ(read_all(err2),
            "definitions: stored copy rejected (stored file is larger than 4194304 bytes); ignoring it\n");
  std::fclose(err2);
}

TEST_F(StoredCopy, LoadAtStartPrintsItsLine) {
  struct Case {
    const char* name;
    // nullopt means no file is put in place, which is different from a stored file with unusable
    // content.
    std::optional<std::string> stored;
    std::string out, err;
    std::uint64_t version;
    std::size_t allow, block;
  };
  // The "rejected" row stores "[]", which works because store_definitions does not check what it
  // writes; the load refuses it. The error stream then gets the reason, and standard output still
  // gets the "none stored yet" line.
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, "definitions: none stored yet (shipped lists only)\n", "", 0, 0, 0},
      {"rejected", std::string("[]"), "definitions: none stored yet (shipped lists only)\n",
       "definitions: stored copy rejected (unknown envelope format); ignoring it\n", 0, 0, 0},
      {"v7", envelope_for(payload_with({{"version", 7},
                                        {"allow", {hash_text(1), hash_text(2), hash_text(3)}},
                                        {"block", {hash_text(4), hash_text(5)}}})),
       "definitions: v7 loaded (3 allow, 2 block)\n", "", 7, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // A row must not find the file of the row before it. The error code covers the first row,
    // where there is nothing to remove.
    std::filesystem::remove(file_, ec);
    if (c.stored) {
      ASSERT_FALSE(store_definitions(file_, temp_, *c.stored));
    }
    // New files for each row, so the exact comparisons see only that row's output.
    std::FILE* out = vl::testing::temp_file();
    std::FILE* err = vl::testing::temp_file();
    auto live = load_definitions_at_start(file_, key(), out, err);
    // The record exists even when nothing was loaded; the counts below are then all 0.
    ASSERT_TRUE(live);
    EXPECT_EQ(read_all(out), c.out);
    EXPECT_EQ(read_all(err), c.err);
    // One snapshot taken under a single lock, so the three numbers describe the same definitions.
    auto n = live->counts();
    EXPECT_EQ(n.version, c.version);
    EXPECT_EQ(n.allow, c.allow);
    EXPECT_EQ(n.block, c.block);
    std::fclose(out);
    std::fclose(err);
  }
}

}  // namespace
}  // namespace vl::definitions
