// Path redaction, the ingest endpoint, base64 of feature vectors, the client's error texts and
// the bounded body buffer: the portable parts of the HTTPS client.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "net/https.h"
#include "common/text.h"

#include "common/testing/test_env.h"

using namespace vl;
using namespace vl::net;

namespace {

using vl::testing::set_env;
using vl::testing::set_invalid_env;

// Both variables are cleared before and after each test, so neither a value from the surrounding
// environment nor one left by an earlier test can change what ingest_endpoint() returns.
struct IngestEnv : ::testing::Test {
  void SetUp() override {
    set_env("VLCHECK_INGEST_HOST", nullptr);
    set_env("VLCHECK_INGEST_PATH", nullptr);
  }
  void TearDown() override { SetUp(); }
};

}  // namespace

TEST(RedactUserPath, ReplacesTheFirstUserFolderOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(C:\Users\alice\Documents\a.txt)", R"(C:\Users\<user>\Documents\a.txt)"},
      {R"(c:\USERS\Bob)", R"(c:\USERS\<user>)"},
      {R"(C:\Users\)", R"(C:\Users\<user>)"},
      {R"(C:\uSeRs\carol\)", R"(C:\uSeRs\<user>\)"},
      {R"(D:\data\a.txt)", R"(D:\data\a.txt)"},
      {R"(\Device\HarddiskVolume3\Users\x\y\Users\z)", R"(\Device\HarddiskVolume3\Users\<user>\y\Users\z)"},
      {R"(C:\Users\a\Users\b\Users\c)", R"(C:\Users\<user>\Users\b\Users\c)"},
      {R"(C:\Users)", R"(C:\Users)"},
      {R"(C:/Users/alice/a.txt)", R"(C:/Users/alice/a.txt)"},
      {R"(C:\MyUsers\alice\a)", R"(C:\MyUsers\alice\a)"},
      {R"(\users\\x)", R"(\users\<user>\x)"},
      {"", ""},
      // Letters beyond ASCII are left as they are, before and after the user folder.
      {"C:\\Users\\J\xc3\xb6rg\\\xc3\x84pfel", "C:\\Users\\<user>\\\xc3\x84pfel"},
      {"\xc3\x84\\USERS\\x", "\xc3\x84\\USERS\\<user>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_user_path(c.in), c.out) << c.in;
}

TEST_F(IngestEnv, DefaultsWhenUnset) {
  auto [host, path] = ingest_endpoint();
  EXPECT_EQ(host, kDefaultIngestHost);
  EXPECT_EQ(host, "ingest.vellacort.com");
  EXPECT_EQ(path, "/");
}

// An empty value counts as set and is returned as it is; only an unset variable brings the default
// back. Host and path are decided separately, so either can be overridden alone.
TEST_F(IngestEnv, VariablesOverrideEvenWhenEmpty) {
  set_env("VLCHECK_INGEST_HOST", "reports.example.test");
  set_env("VLCHECK_INGEST_PATH", "/v1/ingest");
  EXPECT_EQ(ingest_endpoint(), std::make_pair(std::string("reports.example.test"), std::string("/v1/ingest")));

  set_env("VLCHECK_INGEST_HOST", "");
  set_env("VLCHECK_INGEST_PATH", nullptr);
  EXPECT_EQ(ingest_endpoint(), std::make_pair(std::string(), std::string("/")));

  set_env("VLCHECK_INGEST_HOST", nullptr);
  set_env("VLCHECK_INGEST_PATH", "");
  EXPECT_EQ(ingest_endpoint(), std::make_pair(std::string(kDefaultIngestHost), std::string()));

  // Text beyond ASCII must come back as the same UTF-8 bytes.
  set_env("VLCHECK_INGEST_HOST", "h\xc3\xa9te");
  EXPECT_EQ(ingest_endpoint().first, "h\xc3\xa9te");
}

// A value that cannot be decoded is treated like an unset one, unlike an empty value, which is
// kept.
TEST_F(IngestEnv, TextThatIsNotUnicodeFallsBackToTheDefault) {
  set_invalid_env("VLCHECK_INGEST_HOST");
  set_invalid_env("VLCHECK_INGEST_PATH");
  EXPECT_EQ(ingest_endpoint(), std::make_pair(std::string(kDefaultIngestHost), std::string("/")));
}

TEST(Base64F32, KnownValues) {
  EXPECT_EQ(base64_encode_f32({}), "");
  // 1.0f has the bits 3F800000, stored low byte first. Its four bytes fill one group of three and
  // leave one byte over, hence the two padding signs.
  const float one[] = {1.0f};
  EXPECT_EQ(base64_encode_f32(one), "AACAPw==");  // 00 00 80 3F
  const float two[] = {1.0f, -2.0f};
  EXPECT_EQ(base64_encode_f32(two), "AACAPwAAAMA=");  // ... 00 00 00 C0
  // The two zeros compare equal as floats but differ in the sign bit, so the encoder must work
  // from the bits. Twelve bytes make four full groups and need no padding.
  const float three[] = {0.0f, -0.0f, 1.0f};
  EXPECT_EQ(base64_encode_f32(three), "AAAAAAAAAIAAAIA/");
  // 2381 floats are 9524 bytes, which need 3175 groups of three, the last one padded: 3175 * 4 =
  // 12700 characters.
  std::vector<float> vec(2381, 0.5f);
  const std::string text = base64_encode_f32(vec);
  EXPECT_EQ(text.size(), 12700u);
  // The text must be one unbroken line, without the line breaks that some base64 encoders insert.
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
}

TEST(Base64F32, MatchesOpenSslForEveryLengthAndBitPattern) {
  // The fixed seed gives the same values on every run. Lengths 0 to 39 reach all three padding
  // cases, since 4n and n leave the same remainder when divided by 3.
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<float> values(n);
    std::vector<unsigned char> bytes;
    for (auto& v : values) {
      const std::uint32_t bits = rng();  // any bit pattern, NaNs included
      // Copying the bits avoids a numeric conversion, which would lose the pattern. The expected
      // bytes are pushed lowest first by shifting, so they are little-endian whatever the host's
      // byte order.
      std::memcpy(&v, &bits, 4);
      for (int i = 0; i < 4; ++i) bytes.push_back((bits >> (8 * i)) & 0xFF);
    }
    // EVP_EncodeBlock writes a closing NUL that its result does not count, so the buffer has one
    // byte more. For one float that is (4 + 2) / 3 * 4 + 1 = 9 bytes, cut to 8 afterwards.
    std::string expected((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), bytes.data(),
                                    int(bytes.size()));
    expected.resize(std::size_t(len));
    EXPECT_EQ(base64_encode_f32(values), expected) << n;
  }
}

// The display form prints the call name raw, while the debug form quotes it and escapes quotes and
// backslashes. Codes print as unsigned, so 4294967295 must not turn into -1.
TEST(UploadErrorText, DisplayAndDebugForms) {
  struct Case {
    UploadError error;
    const char* text;
    const char* debug;
  } cases[] = {
      {UploadError::Unsupported{}, "uploading is Windows-only", "Unsupported"},
      {UploadError::Win{"WinHttpSendRequest", 12029}, "WinHttpSendRequest failed (12029)",
       "Win(\"WinHttpSendRequest\", 12029)"},
      {UploadError::Win{"WinHttpOpen", 4294967295u}, "WinHttpOpen failed (4294967295)",
       "Win(\"WinHttpOpen\", 4294967295)"},
      {UploadError::Win{"Odd\"\\Call", 1}, "Odd\"\\Call failed (1)", "Win(\"Odd\\\"\\\\Call\", 1)"},
      {UploadError::Status{404}, "the server answered 404", "Status(404)"},
      {UploadError::Status{0}, "the server answered 0", "Status(0)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug_text(), c.debug);
  }
  EXPECT_EQ(UploadError(UploadError::Status{500}), UploadError(UploadError::Status{500}));
  // Equality covers the kind of error as well as its number: a status of 0 is not a Win error with
  // code 0.
  EXPECT_NE(UploadError(UploadError::Status{0}), UploadError(UploadError::Win{"WinHttpOpen", 0}));
  // get_if gives null for a kind the error does not hold, so this must stop the test before the
  // next line dereferences the result.
  ASSERT_NE(cases[1].error.get_if<UploadError::Win>(), nullptr);
  EXPECT_EQ(cases[1].error.get_if<UploadError::Win>()->code, 12029u);
  EXPECT_EQ(cases[1].error.get_if<UploadError::Status>(), nullptr);
}

TEST(BoundedBody, KeepsAtMostTheLimitAndNeverAllocatesBeyondIt) {
  struct Case {
    std::uint64_t limit;
    std::size_t total;
    std::size_t piece;
  } cases[] = {
      {40000, 40000, kReadPiece},      // exactly the limit: accepted
      {40000, 40001, kReadPiece},      // one byte over
      {40000, 39999, 1000},
      {100, 0, 1},                     // empty body
      {0, 0, 1},
      {0, 1, 1},
      {1 << 20, 3 * kReadPiece + 5, kReadPiece},
      {5000, 100000, kReadPiece},      // the first piece already passes the limit
  };
  // Each case feeds its total in pieces, the last one possibly shorter. With a total of 0 append
  // is never called, and the body must still count as fitting and give back an empty text.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limit << " " << c.total << " " << c.piece);
    BoundedBody body(c.limit);
    std::string sent;
    bool ok = true;
    for (std::size_t done = 0; done < c.total;) {
      const std::size_t n = std::min(c.piece, c.total - done);
      // The letter follows the offset, so the final comparison can notice pieces put together in
      // the wrong order.
      const std::string piece(n, char('a' + done % 26));
      sent += piece;
      // append stands on the left of the &&, so it is still called after a refusal; later pieces
      // must not make the body grow again.
      ok = body.append(piece.data(), piece.size()) && ok;
      // The floor of 15 matters for limit 0, where the bound would otherwise be 0: an empty
      // std::string can report that much capacity without any allocation.
      EXPECT_LE(body.capacity(), std::max<std::size_t>(std::size_t(c.limit), 15));
      done += n;
    }
    // The limit is inclusive: 40000 bytes fit a limit of 40000 and 40001 do not.
    const bool fits = c.total <= c.limit;
    EXPECT_EQ(ok, fits);
    EXPECT_EQ(body.exceeded(), !fits);
    if (fits) {
      EXPECT_EQ(body.take(), sent);
    } else {
      EXPECT_EQ(body.size(), 0u);  // the gathered bytes are discarded
    }
  }
}

// The platform's own client (WinHTTP on Windows, run under Wine as well): a refused connection
// is reported by the call that connects, with WinHTTP's code.
TEST(SystemHttps, RefusedConnectionIsASendRequestFailure) {
  // The port has no listener, so the failure comes while connecting, before any certificate
  // matters; the CA path can stay empty.
  auto transport = make_system_https(HttpsOptions{vl::testing::closed_loopback_port(), ""});
  auto got = transport->get("127.0.0.1", "/beta/latest.json", 64 * 1024);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), UploadError(UploadError::Win{"WinHttpSendRequest", kErrorWinHttpCannotConnect}));
  EXPECT_EQ(got.error().text(), "WinHttpSendRequest failed (12029)");
  auto posted = transport->post_json("127.0.0.1", "/", "{}");
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(posted.error().text(), "WinHttpSendRequest failed (12029)");
}

// The fake applies the same limit rule as the real clients: 11 bytes pass with limit 11 and give
// status 0 with limit 10. A path without a scripted answer gives 404.
TEST(FakeHttps, AnswersAsScriptedAndRecordsCalls) {
  FakeHttps fake;
  fake.answer("updates.example", "/beta/latest.json", std::string("{}"));
  fake.answer("updates.example", "/big", std::string(11, 'b'));
  fake.answer("ingest.example", "/", std::string());
  fake.answer("down.example", "/", vl::Err{UploadError(UploadError::Win{"WinHttpSendRequest", 12007})});
  HttpsTransport& t = fake;
  EXPECT_EQ(*t.get("updates.example", "/beta/latest.json", 100), "{}");
  EXPECT_EQ(*t.get("updates.example", "/big", 11), std::string(11, 'b'));
  EXPECT_EQ(t.get("updates.example", "/big", 10).error().text(), "the server answered 0");
  EXPECT_EQ(t.get("updates.example", "/other", 10).error().text(), "the server answered 404");
  EXPECT_TRUE(t.post_json("ingest.example", "/", "{\"a\":1}").ok());
  EXPECT_EQ(t.post_json("down.example", "/", "{}").error().text(), "WinHttpSendRequest failed (12007)");
  const auto calls = fake.calls();
  // Failed calls are recorded too: four GETs, then two POSTs, so index 4 is the first POST.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].limit, 100u);
  EXPECT_EQ(calls[4].method, "POST");
  EXPECT_EQ(calls[4].host, "ingest.example");
  EXPECT_EQ(calls[4].body, "{\"a\":1}");
}
