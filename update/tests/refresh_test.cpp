// The definitions refresh over a scripted transport, the command `check-defs` and the loop.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/file_text.h"
#include "common/testing/test_env.h"
#include "common/testing/test_temp_dir.h"
#include "engine/definitions/definitions.h"
#include "engine/definitions/tests/signing.h"
#include "update/refresh.h"

namespace vl::update {
namespace {

using net::FakeHttps;
using definitions::LiveDefinitions;
using net::UploadError;
using definitions::testing::envelope_for;
using definitions::testing::hash_text;

// Feeds scripted replies to refresh_definitions, to cmd_check_defs and to the refresh loop, and
// checks the stored file, the live set and the printed lines. This helper builds a signed envelope
// whose allow hashes are numbered from 0 and block hashes from 100, so the two lists stay apart
// for up to 100 allow entries. A test scripts such a body for the definitions path, runs the
// refresh with the test public key in its environment, and compares the result with the version
// and counts it put in. The tests built on Refresh share one environment, and those that need a
// fresh transport per case copy it and replace the pointer.
std::string defs(std::uint64_t version, unsigned allow = 2, unsigned block = 1) {
  nlohmann::json a = nlohmann::json::array(), b = nlohmann::json::array();
  for (unsigned i = 0; i < allow; ++i) a.push_back(hash_text(i));
  for (unsigned i = 0; i < block; ++i) b.push_back(hash_text(100 + i));
  return envelope_for(nlohmann::json{{"version", version}, {"allow", a}, {"block", b}}.dump());
}

class Refresh : public ::testing::Test {
 protected:
  // env_ keeps plain pointers to fake_ and out_, so a copy of it still uses the same transport and
  // stream until these are replaced.
  void SetUp() override {
    out_ = vl::testing::temp_file();
    env_.https = &fake_;
    env_.host = "updates.test";
    env_.key_hex = definitions::testing::test_public_key_hex();
    env_.stored = dir_.path() / "definitions.dat";
    env_.stored_tmp = dir_.path() / "definitions.dat.tmp";
    env_.out = out_;
  }
  void TearDown() override { std::fclose(out_); }
  // The host and path must match what the refresh asks for; a request with no scripted answer
  // comes back as status 404, which the loop test relies on.
  void serve(Result<std::string, UploadError> reply) {
    fake_.answer("updates.test", "/beta/definitions.json", std::move(reply));
  }
  std::string stored() { return vl::testing::read_text(env_.stored); }

  vl::testing::TempDir dir_;
  FakeHttps fake_;
  RefreshEnv env_;
  std::FILE* out_ = nullptr;
};

TEST_F(Refresh, SameVersionIsNotNewer) {
  // Covers both an empty start at version 0 and a loaded version 3: an equal version is not newer
  // in either case.
  for (std::uint64_t v : {0u, 3u}) {
    LiveDefinitions live(v, {}, {});
    serve(defs(v));
    auto r = refresh_definitions(live, env_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_FALSE(std::filesystem::exists(env_.stored));
    // The served set has two allow entries, so a count of 0 shows that it was not swapped in.
    EXPECT_EQ(live.counts().allow, 0u);
  }
  EXPECT_EQ(vl::testing::file_text(out_), "");
  auto calls = fake_.calls();
  ASSERT_FALSE(calls.empty());
  // The cap is handed to the transport with the request, so the limit applies to the download
  // itself.
  EXPECT_EQ(calls[0].limit, kDefinitionsCap);
}

TEST_F(Refresh, NewerIsStoredByteForByteAndSwappedLive) {
  LiveDefinitions live;
  // Three and two differ on purpose, so that mixed-up allow and block counts would be noticed.
  const std::string body = defs(1, 3, 2);
  serve(body);
  auto r = refresh_definitions(live, env_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(stored(), body);
  auto c = live.counts();
  EXPECT_EQ(c.version, 1u);
  EXPECT_EQ(c.allow, 3u);
  EXPECT_EQ(c.block, 2u);
  EXPECT_TRUE(live.allows(hash_text(0)));
  // Block hashes start at 100, so 101 is the second of the two.
  EXPECT_TRUE(live.blocks(hash_text(101)));
  EXPECT_EQ(vl::testing::file_text(out_),
            "definitions: UPDATED to v1 (3 allow, 2 block) -- applied live, no restart\n");
}

TEST_F(Refresh, FailuresLeaveStoreAndLiveUntouched) {
  const std::string older = defs(1);
  std::string bad_sig = defs(5);
  // In compact JSON the key, its closing quote, the colon and the opening quote take ten
  // characters, so offset 12 is the third character of the signature. Flipping its low bit may
  // leave the base64 alphabet ('z' becomes '{'), so the exact error can vary.
  bad_sig[bad_sig.find("sig_b64") + 12] ^= 1;
  struct Case {
    const char* name;
    Result<std::string, UploadError> reply;
    bool blocked_store;
    const char* error;  // null: only check that it failed
  } cases[] = {
      {"404", Err{UploadError(UploadError::Status{404})}, false, "fetch: Status(404)"},
      {"over cap", std::string(kDefinitionsCap + 1, '{'), false, "fetch: Status(0)"},
      {"refused", Err{UploadError(UploadError::Win{"WinHttpSendRequest", 12029})}, false,
       "fetch: Win(\"WinHttpSendRequest\", 12029)"},
      {"timeout", Err{UploadError(UploadError::Win{"WinHttpSendRequest", 12002})}, false,
       "fetch: Win(\"WinHttpSendRequest\", 12002)"},
      {"bad signature", bad_sig, false, nullptr},
      {"not json", std::string("nope"), false, nullptr},
      {"store failure", defs(5), true, nullptr},
  };
  for (const auto& c : cases) {
    // The blocked case leaves a folder at the temporary path. It has to go before the next line,
    // which stores through that same path.
    std::filesystem::remove_all(env_.stored_tmp);
    // A false result means the store succeeded. This puts the version 1 file back before each
    // case.
    ASSERT_FALSE(definitions::store_definitions(env_.stored, env_.stored_tmp, older));
    // A folder in place of the temporary file makes the store fail. It is created only after the
    // old copy has been stored through that path.
    if (c.blocked_store) std::filesystem::create_directory(env_.stored_tmp);
    // One allow entry, while the rejected version 5 bodies carry two, so both the version and the
    // count would give away a swap.
    LiveDefinitions live(1, {hash_text(0)}, {});
    FakeHttps fake;
    fake.answer("updates.test", "/beta/definitions.json", c.reply);
    RefreshEnv env = env_;
    env.https = &fake;
    auto r = refresh_definitions(live, env);
    ASSERT_FALSE(r) << c.name;
    if (c.error) {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    if (c.blocked_store) {
      // Only the prefix is compared, which is enough to show that the failure came from storing
      // and not from the fetch.
      EXPECT_EQ(r.error().rfind("store: ", 0), 0u) << r.error();
    }
    EXPECT_EQ(stored(), older) << c.name;
    EXPECT_EQ(live.version(), 1u) << c.name;
    EXPECT_EQ(live.counts().allow, 1u) << c.name;
  }
  // A failed refresh prints nothing itself; it returns the error, and the command or the loop
  // writes the line.
  EXPECT_EQ(vl::testing::file_text(out_), "");
}

// The offer is compared with the live version and with the stored one separately. Version 5 beats
// the live 2 and is swapped in, but does not beat the stored 7, so the file stays.
TEST_F(Refresh, RollbackNeverOverwritesNewerStoredCopy) {
  // `check-defs` stored v7 while the service runs v2; the server then rolls back to v5.
  const std::string v7 = defs(7);
  ASSERT_FALSE(definitions::store_definitions(env_.stored, env_.stored_tmp, v7));
  LiveDefinitions live(2, {}, {});
  serve(defs(5));
  auto r = refresh_definitions(live, env_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(live.version(), 5u);
  EXPECT_EQ(stored(), v7);
  // The next refresh offering v7 swaps it live; the stored copy stays as it is.
  serve(v7);
  // This checks only that the refresh did not fail; the version on the next line shows that the
  // swap took place.
  ASSERT_TRUE(refresh_definitions(live, env_));
  EXPECT_EQ(live.version(), 7u);
  EXPECT_EQ(stored(), v7);
}

TEST_F(Refresh, CheckDefsLinesAndCodes) {
  struct Case {
    const char* name;
    Result<std::string, UploadError> reply;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"current", defs(4), 0,
       "definitions already current (v4)\n", ""},
      {"updated", defs(9, 1, 1), 0,
       "definitions: UPDATED to v9 (1 allow, 1 block) -- applied live, no restart\n"
       "definitions updated and stored\n", ""},
      {"failed", Err{UploadError(UploadError::Status{404})}, 1, "",
       "definitions check failed: fetch: Status(404)\n"},
  };
  for (const auto& c : cases) {
    // Live starts at 4, so the offer of 4 is current and the offer of 9 is newer.
    LiveDefinitions live(4, {}, {});
    FakeHttps fake;
    fake.answer("updates.test", "/beta/definitions.json", c.reply);
    std::FILE* out = vl::testing::temp_file();
    std::FILE* err = vl::testing::temp_file();
    RefreshEnv env = env_;
    env.https = &fake;
    // The refresh and the command write to the same stream, which is why the "UPDATED" line comes
    // before "definitions updated and stored".
    env.out = out;
    EXPECT_EQ(cmd_check_defs(live, env, out, err), c.code) << c.name;
    EXPECT_EQ(vl::testing::file_text(out), c.out) << c.name;
    EXPECT_EQ(vl::testing::file_text(err), c.err) << c.name;
    std::fclose(out);
    std::fclose(err);
  }
}

// The loop waits before each refresh and stops as soon as the wait returns false. The fourth wait
// does so, giving four waits but three refreshes.
TEST_F(Refresh, LoopWaitsThenRefreshesEveryPeriodAndKeepsGoingAfterErrors) {
  auto live = std::make_shared<LiveDefinitions>();
  std::vector<std::chrono::seconds> waits;
  int refreshes = 0;
  definitions_refresh_loop(
      live,
      [&] {
        ++refreshes;
        RefreshEnv env = env_;
        // The first refresh finds no scripted answer and fails; from the second on, version 3 is
        // served. The environment is asked for anew each round.
        if (refreshes == 2) {
          fake_.answer("updates.test", "/beta/definitions.json", defs(3));
        }
        return env;
      },
      [&](std::chrono::seconds d) {
        waits.push_back(d);
        return waits.size() < 4;
      });
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{kFirstRefresh, kRefreshPeriod, kRefreshPeriod,
                                                      kRefreshPeriod}));
  EXPECT_EQ(refreshes, 3);
  EXPECT_EQ(live->version(), 3u);
  // The third refresh is offered version 3 again, which is no longer newer, so it adds no line.
  EXPECT_EQ(vl::testing::file_text(out_),
            "definitions: check failed (fetch: Status(404)); will retry\n"
            "definitions: UPDATED to v3 (2 allow, 1 block) -- applied live, no restart\n");
}

TEST(RefreshThread, StopEndsTheWait) {
  auto live = std::make_shared<LiveDefinitions>();
  auto t = spawn_definitions_refresh(live);
  // Called right after the start, while the thread should still be in its first wait. The version
  // staying 0 shows that no definitions were applied.
  t->stop();
  EXPECT_EQ(live->version(), 0u);
}

TEST(UpdateHost, EmptyValueIsKept) {
  vl::testing::set_env("VL_UPDATE_HOST", "");
  EXPECT_EQ(default_refresh_env().host, "");
  // The environment outlives this test, so the variable is cleared for those that follow.
  vl::testing::set_env("VL_UPDATE_HOST", nullptr);
}

}  // namespace
}  // namespace vl::update
