/*
 * Checks how the tray turns the service's status file into a reading and how long that reading
 * counts. Text goes through parse_status, which gives a TrayStatus or nothing; the freshness
 * functions then weigh its epoch and state against a given time. The last test joins the two ends:
 * the service's own write_status produces the file and read_status reads it back from a temporary
 * program data folder.
 */
#include "vltray/logic/status.h"

#include <gtest/gtest.h>

#include <string>

#include "common/testing/test_env.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "state/status.h"

using namespace vl::tray;

// Each document here gives a reading, even if its state is only Unknown. A field of the wrong type
// falls back to its default and does not spoil the others: a negative epoch becomes 0 while the
// state stays Protecting.
TEST(TrayStatusParse, Table) {
  constexpr auto U = TrayState::Unknown;
  constexpr auto P = TrayState::Protecting;
  constexpr auto R = TrayState::RestartRequired;
  constexpr auto S = TrayState::Starting;
  struct Case {
    const char* json;
    TrayState state;
    std::uint64_t epoch;
    const char* mode;
  } cases[] = {
      // State words, matched exactly; a string state wins over "protecting".
      {R"({"state":"ok","updated_epoch":5,"mode":"armed","protecting":false})", P, 5, "armed"},
      {R"({"state":"restart-required","updated_epoch":5})", R, 5, ""},
      {R"({"state":"starting","protecting":true})", S, 0, ""},
      {R"({"state":"no-driver","mode":"shadow"})", U, 0, "shadow"},
      {R"({"state":"OK"})", U, 0, ""},
      {R"({"state":"Restart-Required"})", U, 0, ""},
      {R"({"state":""})", U, 0, ""},
      // Without a string state, "protecting" decides: only JSON true protects.
      {R"({"protecting":true})", P, 0, ""},
      {R"({"state":1,"protecting":true})", P, 0, ""},
      {R"({"protecting":false})", U, 0, ""},
      {R"({"protecting":"true"})", U, 0, ""},
      {R"({"protecting":1})", U, 0, ""},
      {R"({})", U, 0, ""},
      // updated_epoch: a non-negative integer that fits 64 bits, else 0.
      {R"({"state":"ok","updated_epoch":-1})", P, 0, ""},
      {R"({"state":"ok","updated_epoch":1.5})", P, 0, ""},
      {R"({"state":"ok","updated_epoch":5.0})", P, 0, ""},
      {R"({"state":"ok","updated_epoch":"5"})", P, 0, ""},
      {R"({"state":"ok","updated_epoch":18446744073709551615})", P, 18446744073709551615ull, ""},
      {R"({"state":"ok","updated_epoch":18446744073709551616})", P, 0, ""},
      {R"({"state":"ok","updated_epoch":null})", P, 0, ""},
      // mode: a string or empty.
      {R"({"state":"ok","mode":7})", P, 0, ""},
      {"{\"state\":\"ok\",\"mode\":\"\xC3\xA9\"}", P, 0, "\xC3\xA9"},
      // Any JSON document is a reading, one that says nothing.
      {"[1,2]", U, 0, ""},
      {"\"ok\"", U, 0, ""},
      {"null", U, 0, ""},
      // The JSON reader skips a byte-order mark.
      {"\xEF\xBB\xBF{\"state\":\"ok\"}", P, 0, ""},
  };
  for (const auto& c : cases) {
    auto s = parse_status(c.json);
    ASSERT_TRUE(s) << c.json;
    EXPECT_EQ(s->state, c.state) << c.json;
    // The protecting field follows the resulting state, not the JSON key: the first row says
    // "protecting":false beside "ok" and still expects true.
    EXPECT_EQ(s->protecting, c.state == P) << c.json;
    EXPECT_EQ(s->updated_epoch, c.epoch) << c.json;
    EXPECT_EQ(s->mode, c.mode) << c.json;
  }
}

// Text that is not exactly one well-formed JSON document gives no reading at all, unlike "null" or
// "[1,2]" above, which give Unknown. Trailing text and a trailing comma are refused too.
TEST(TrayStatusParse, NoReading) {
  // std::string and not const char*, because the case holding a single zero byte would otherwise
  // be read as empty text.
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "{\"state\":\"ok\"} x",
      "{\"state\":\"ok\",}",
      "{\"state\":\"\xFF\"}",          // not UTF-8
      "\xC3{\"state\":\"ok\"}",         // not UTF-8 outside a string
      std::string(1, '\0'),
      std::string(200, '[') + std::string(200, ']'),  // deeper than the reader allows
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_status(c)) << c;
}

// The limit is inclusive: 1030 - 1000 = 30 is fresh, 31 is not. The times are unsigned, so a plain
// 1000 - 2000 would wrap to a huge age; the row with epoch 2000 fails if a future epoch stops
// counting as age 0.
TEST(TrayStatusFreshness, AgesAroundThirtySeconds) {
  struct Case {
    std::uint64_t epoch, now;
    bool fresh;
  } cases[] = {
      {1000, 1030, true},   // 30 s old
      {1000, 1031, false},  // 31 s old
      {1000, 1000, true},
      {2000, 1000, true},   // written "in the future": age 0
      {std::uint64_t(-1), 5, true},
      {0, 31, false},
      {0, 30, true},
  };
  for (const auto& c : cases) {
    TrayStatus s{"armed", c.epoch, true, TrayState::Protecting};
    EXPECT_EQ(is_fresh(s, c.now), c.fresh) << c.epoch << " " << c.now;
    EXPECT_EQ(fresh_protecting(s, c.now), c.fresh);
    // False at any age, since freshness alone is not enough: the state has to match as well.
    EXPECT_FALSE(fresh_restart_required(s, c.now));
  }
  EXPECT_FALSE(fresh_protecting(std::nullopt, 0));
  TrayStatus restart{"", 1000, false, TrayState::RestartRequired};
  EXPECT_TRUE(fresh_restart_required(restart, 1030));
  EXPECT_FALSE(fresh_restart_required(restart, 1031));
  EXPECT_FALSE(fresh_protecting(restart, 1000));
}

TEST(TrayStatusFile, ReadsWhatTheServiceWrites) {
  vl::testing::TempDir dir("vl-tray-status");
  vl::testing::set_program_data(vl::path_text(dir.path()));
  EXPECT_FALSE(read_status()) << "no file";

  // write_status returns an error or nothing, so false means the file was written.
  ASSERT_FALSE(vl::state::write_status(vl::state::ServiceState::Ok, "shadow"));
  auto s = read_status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, TrayState::Protecting);
  EXPECT_EQ(s->mode, "shadow");
  EXPECT_TRUE(is_fresh(*s, now_epoch_secs()));
  // 0 is what an unusable epoch parses to; this bound shows that a real time in seconds came
  // through.
  EXPECT_GT(s->updated_epoch, 1'600'000'000u);

  ASSERT_FALSE(vl::state::write_status(vl::state::ServiceState::NoDriver, "armed"));
  // The tray has no state of its own for a driver that is not loaded, so even a reading just
  // written counts as Unknown.
  EXPECT_EQ(read_status()->state, TrayState::Unknown);

  // A file past the cap is not read at all.
  std::string big = "{\"state\":\"ok\",\"pad\":\"" + std::string(kMaxStatusBytes, 'x') + "\"}";
  // The padding alone is as long as the cap, so the whole text exceeds it. The JSON is otherwise
  // valid and says "ok", which leaves its size as the reason for no reading.
  dir.write("Vellacort/status.json", big);
  EXPECT_FALSE(read_status());
  vl::testing::set_program_data("");
}
