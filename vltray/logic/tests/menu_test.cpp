/*
 * Checks the tray menu's items and state line against a scripted FakeHost. Each test sets status
 * readings, running services or stored settings, then compares what build_menu or state_line gives
 * with literal text. Readings are served in order and the last one repeats, so a single entry
 * holds for a whole build. Ages count from kNow, which equals the host's default clock.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vltray/logic/actions.h"
#include "vltray/logic/tests/fake_host.h"

using namespace vl::tray;
using vl::tray::testing::FakeHost;
using vl::tray::testing::kNow;
using vl::tray::testing::status;

namespace {

using C = MenuCommand;

// The values are positional, so a change to MenuItem's field order must be followed in item, title
// and sep.
MenuItem item(C id, const char* text, bool checked = false) { return MenuItem{false, id, text, false, checked}; }
MenuItem title(const std::string& text) { return MenuItem{false, C::Title, text, true, false}; }
const MenuItem sep{true, C::None, {}, false, false};

}  // namespace

TEST(TrayMenu, ItemsInOrderWithFlags) {
  FakeHost host;
  host.readings = {status(TrayState::Protecting, kNow, "armed")};
  std::vector<MenuItem> want = {
      title("Vellacort 0.2.5: protecting (armed mode)"), sep,
      item(C::OpenDashboard, "Open Vellacort"), item(C::ScanFile, "Scan a file..."),
      item(C::OpenLog, "Open activity log"), item(C::OpenReports, "Open reports folder"), sep,
      item(C::ToggleReportHome, "Cloud-assisted protection", true),  // no key: on
      item(C::ToggleArm, "Automatic ransomware response", false),    // no key: off
      item(C::CheckUpdates, "Check for updates"), sep,
      item(C::Exit, "Exit"),
  };
  EXPECT_EQ(build_menu(host), want);
  EXPECT_EQ(host.reads, 3);  // state line twice (state, then mode), restart item once

  host.report_home = false;
  host.arm = true;
  // This build's readings start at the fourth, past the end of the list, so the host repeats the
  // protecting status and only the two settings differ.
  auto m = build_menu(host);
  EXPECT_FALSE(m[7].checked);
  EXPECT_TRUE(m[8].checked);
  // Indexes count separators too. The ids are pinned as numbers, so renumbering the enumerators
  // fails here.
  EXPECT_EQ(int(m[7].id), 104);
  EXPECT_EQ(int(m[8].id), 107);
}

TEST(TrayMenu, RestartItemOnlyWhileAFreshStatusSaysSo) {
  struct Case {
    std::optional<TrayStatus> reading;
    bool restart_item;
    const char* line;
  } cases[] = {
      {status(TrayState::RestartRequired, kNow), true, "Vellacort 0.2.5: restart to finish updating"},
      {status(TrayState::RestartRequired, kNow - 30), true, "Vellacort 0.2.5: restart to finish updating"},
      {status(TrayState::RestartRequired, kNow - 31), false,
       "\xE2\x9A\xA0 Vellacort 0.2.5: NOT protecting (service not connected)"},
      {status(TrayState::Protecting, kNow), false, "Vellacort 0.2.5: protecting (armed mode)"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.readings = {c.reading};
    // With both running, the stale case gets the "service not connected" wording and not one about
    // a stopped service or driver.
    host.running = {"vlsvc", "vlcflt"};
    auto m = build_menu(host);
    EXPECT_EQ(m[0], title(c.line));
    // The restart item brings its own separator: 12 + 2 = 14. Index 10 is a separator either way,
    // followed by Exit at 11 in the short menu, or by the restart item at 11, a separator and Exit
    // at 13 in the long one.
    ASSERT_EQ(m.size(), c.restart_item ? 14u : 12u) << c.line;
    if (c.restart_item) {
      EXPECT_EQ(m[10], sep);
      EXPECT_EQ(m[11], item(C::RestartNow, "Restart now to finish updating"));
    }
    EXPECT_EQ(m.back(), item(C::Exit, "Exit"));
    EXPECT_EQ(m[m.size() - 2], sep);
  }
}

// The service takes precedence over the driver: with only vlcflt running, the line still reports
// the service.
TEST(TrayMenu, StateLineWhenNotProtecting) {
  struct Case {
    std::set<std::string> running;
    const char* line;
  } cases[] = {
      {{}, "\xE2\x9A\xA0 Vellacort 0.2.5: service NOT running"},
      {{"vlcflt"}, "\xE2\x9A\xA0 Vellacort 0.2.5: service NOT running"},
      {{"vlsvc"}, "\xE2\x9A\xA0 Vellacort 0.2.5: driver not loaded"},
      {{"vlsvc", "vlcflt"}, "\xE2\x9A\xA0 Vellacort 0.2.5: NOT protecting (service not connected)"},
  };
  for (const auto& c : cases) {
    // No file, a protecting status one second too old and a fresh but starting one must all give
    // the same line, which then depends on the running services alone.
    for (auto reading : {std::optional<TrayStatus>(), std::optional(status(TrayState::Protecting, kNow - 31)),
                         std::optional(status(TrayState::Starting, kNow))}) {
      FakeHost host;
      host.readings = {reading};
      host.running = c.running;
      EXPECT_EQ(state_line(host), c.line);
    }
  }
}

// The first reading decides that the PC is protected; the second supplies only the mode. In the
// last case that second reading is Unknown with epoch 0, yet its "shadow" is shown, so neither its
// state nor its age is checked.
TEST(TrayMenu, ModeFromASecondReading) {
  struct Case {
    std::vector<std::optional<TrayStatus>> readings;
    const char* line;
  } cases[] = {
      {{status(TrayState::Protecting, kNow, "shadow")}, "Vellacort 0.2.5: protecting (shadow mode)"},
      {{status(TrayState::Protecting, kNow, "")}, "Vellacort 0.2.5: protecting ( mode)"},
      // The second reading fails: an empty mode.
      {{status(TrayState::Protecting, kNow, "armed"), std::nullopt}, "Vellacort 0.2.5: protecting ( mode)"},
      {{status(TrayState::Protecting, kNow, "armed"), status(TrayState::Unknown, 0, "shadow")},
       "Vellacort 0.2.5: protecting (shadow mode)"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.readings = c.readings;
    EXPECT_EQ(state_line(host), c.line);
  }
}
