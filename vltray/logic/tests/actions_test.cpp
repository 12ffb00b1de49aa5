#include "vltray/logic/actions.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/data_dir.h"
#include "vltray/logic/tests/fake_host.h"
#include "vltray/logic/texts.h"
#include "vltray/logic/tray.h"

using namespace vl::tray;
using vl::tray::testing::FakeChild;
using vl::tray::testing::FakeHost;

namespace {

std::string in(const char* folder, const char* name) { return vl::path_text(std::filesystem::path(folder) / name); }
std::string box(const char* icon, std::string_view text) {
  return "box Vellacort | " + std::string(icon) + " | " + std::string(text);
}
std::string ask(std::string_view text) { return "ask " + std::string(text); }
std::string elevated(const char* parameters) { return "elevated " + in("install", "vlsvc.exe") + " " + parameters; }

// The elevated stand-in: not run, or run with an exit code and a value stored by it.
struct Outcome {
  bool ran;
  std::uint32_t code;
  std::optional<bool> stores;  // the setting's value after the run (empty: left as it was)
};

// One choice of a switch item: the setting as stored before, the answers to questions, what the
// elevated run does; gives the host's log.
std::vector<std::string> switch_log(bool arm, std::optional<bool> before, std::deque<bool> answers, Outcome run) {
  FakeHost host;
  std::optional<bool>& setting = arm ? host.arm : host.report_home;
  setting = before;
  host.answers = std::move(answers);
  host.elevated = [&](std::string_view) {
    if (run.stores) setting = run.stores;
    return ElevatedRun{run.ran, run.code};
  };
  arm ? toggle_arm(host) : toggle_report_home(host);
  return host.log;
}

}  // namespace

TEST(TrayActions, ReportHomeSwitch) {
  struct Case {
    std::optional<bool> before;
    Outcome run;
    std::vector<std::string> log;
  } cases[] = {
      // No key reads as on, so the switch turns it off.
      {std::nullopt, {false, 0, {}}, {elevated("set-report-home off")}},  // elevation declined
      {std::nullopt, {true, 0, false}, {elevated("set-report-home off"), box("information", kReportsOff)}},
      {false, {true, 0, true}, {elevated("set-report-home on"), box("information", kReportsOn)}},
      // 0 while the stored value did not change: the box tells what is stored.
      {true, {true, 0, {}}, {elevated("set-report-home off"), box("information", kReportsOn)}},
      {true, {true, 1, {}}, {elevated("set-report-home off"), box("error", kSettingFailed)}},
      {true, {true, 2, {}}, {elevated("set-report-home off"), box("error", kSettingFailed)}},
      {false, {true, kStillActive, {}}, {elevated("set-report-home on"), box("error", kSettingFailed)}},
  };
  for (const auto& c : cases) EXPECT_EQ(switch_log(false, c.before, {}, c.run), c.log);
}

TEST(TrayActions, ArmSwitch) {
  struct Case {
    std::optional<bool> before;
    std::deque<bool> answers;
    Outcome run;
    std::vector<std::string> log;
  } cases[] = {
      // Turning it on asks first; no ends the action.
      {std::nullopt, {false}, {true, 0, true}, {ask(kArmQuestion)}},
      {false, {true}, {false, 0, {}}, {ask(kArmQuestion), elevated("set-arm on")}},
      {false, {true}, {true, 0, true}, {ask(kArmQuestion), elevated("set-arm on"), box("information", kArmOn)}},
      {false, {true}, {true, 0, {}}, {ask(kArmQuestion), elevated("set-arm on"), box("information", kArmOff)}},
      {false, {true}, {true, 1, {}}, {ask(kArmQuestion), elevated("set-arm on"), box("error", kSettingFailed)}},
      // Turning it off asks nothing.
      {true, {}, {true, 0, false}, {elevated("set-arm off"), box("information", kArmOff)}},
      {true, {}, {false, 0, {}}, {elevated("set-arm off")}},
      {true, {}, {true, kStillActive, {}}, {elevated("set-arm off"), box("error", kSettingFailed)}},
  };
  for (const auto& c : cases) EXPECT_EQ(switch_log(true, c.before, c.answers, c.run), c.log);
}

TEST(TrayActions, UpdateCheckAndInstall) {
  const std::string check = "hidden " + in("install", "vlsvc.exe") + " check-update-available";
  struct Case {
    std::optional<std::uint32_t> check_code;
    std::deque<bool> answers;
    Outcome install;
    std::vector<std::string> log;
  } cases[] = {
      {std::nullopt, {}, {}, {check, box("error", kCheckFailed)}},  // could not start
      {10, {}, {}, {check, box("information", kUpToDate)}},
      {1, {}, {}, {check, box("error", kCheckFailed)}},
      {2, {}, {}, {check, box("error", kCheckFailed)}},
      {0, {false}, {}, {check, ask(kUpdateQuestion)}},
      {0, {true}, {false, 0, {}}, {check, ask(kUpdateQuestion), elevated("check-update")}},
      {0, {true}, {true, 0, {}}, {check, ask(kUpdateQuestion), elevated("check-update")}},
      {0, {true}, {true, 10, {}}, {check, ask(kUpdateQuestion), elevated("check-update"), box("information", kUpToDate)}},
      {0, {true}, {true, 1, {}}, {check, ask(kUpdateQuestion), elevated("check-update"), box("error", kInstallFailed)}},
      {0, {true}, {true, kStillActive, {}},
       {check, ask(kUpdateQuestion), elevated("check-update"), box("error", kInstallFailed)}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.hidden_code = c.check_code;
    host.answers = c.answers;
    host.elevated = [&](std::string_view) { return ElevatedRun{c.install.ran, c.install.code}; };
    check_updates(host);
    EXPECT_EQ(host.log, c.log);
  }
}

// The check runs while the UI goes on: every message meanwhile is handled (icon ticks, clicks,
// which the menu's guard refuses), and a check that does not end is a failure at its bound.
TEST(TrayController, TheUpdateCheckWaitsWhileTheUiRuns) {
  const std::string check = "hidden " + in("install", "vlsvc.exe") + " check-update-available";
  struct Case {
    const char* name;
    std::optional<std::uint64_t> ends_at;
    bool quit;  // a quit message arrives during the wait
    std::uint32_t code;
    std::vector<std::string> log;
    std::uint64_t elapsed_ms;
  } cases[] = {
      {"a check that never ends", std::nullopt, false, 0, {"menu", check, box("error", kCheckFailed)},
       kUpdateCheckWaitMs},
      {"a check that ends up to date", 90000, false, 10, {"menu", check, box("information", kUpToDate)}, 90000},
      {"the tray ending meanwhile", std::nullopt, true, 0, {"menu", check}, 61000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    FakeChild child;
    host.child = &child;
    host.hidden_code = c.code;
    host.choice = MenuCommand::CheckUpdates;
    child.ends_at = c.ends_at;
    child.queue = {{700}, {1400}, {60000}};
    if (c.quit) child.queue.push_back({61000, true});
    TrayController tray(host);
    std::vector<bool> clicks;
    child.on_message = [&] {
      tray.refresh();
      clicks.push_back(tray.open_menu());
    };
    EXPECT_TRUE(tray.open_menu());
    EXPECT_EQ(host.log, c.log);
    EXPECT_EQ(host.hidden_bound_ms, kUpdateCheckWaitMs);
    EXPECT_EQ(child.now, c.elapsed_ms);
    EXPECT_EQ(clicks, std::vector<bool>(3, false));  // each refused while the check ran
    EXPECT_FALSE(tray.busy());
  }
}

TEST(TrayActions, ServiceProgramOnlyFromTheInstallFolder) {
  // Never from the tray's own folder, with or without the install folder.
  FakeHost host;
  host.files = {std::filesystem::path("tray") / "vlsvc.exe"};
  host.install.reset();
  host.report_home = true;
  toggle_report_home(host);
  check_updates(host);
  EXPECT_EQ(host.log, (std::vector<std::string>{box("error", kCheckFailed)}));
}

TEST(TrayActions, RestartRunsShutdownFromTheSystemFolder) {
  EXPECT_EQ(shutdown_arguments(),
            (std::vector<std::string>{"/r", "/t", "5", "/c", "Vellacort: finishing an update"}));
  struct Case {
    bool yes;
    bool system_known;
    std::vector<std::string> log;
  } cases[] = {
      {false, true, {ask(kRestartQuestion)}},
      {true, true,
       {ask(kRestartQuestion), "start " + in("system32", "shutdown.exe") + " [/r] [/t] [5] [/c] [Vellacort: finishing an update]"}},
      {true, false, {ask(kRestartQuestion)}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.answers = {c.yes};
    if (!c.system_known) host.system.reset();
    restart_now(host);
    EXPECT_EQ(host.log, c.log);
  }
}

TEST(TrayActions, DashboardBesideTheProgram) {
  FakeHost host;
  open_dashboard(host);
  host.folder.reset();
  open_dashboard(host);
  host.folder = std::filesystem::path("tray");
  host.files = {std::filesystem::path("tray") / "vlui.exe"};
  open_dashboard(host);
  EXPECT_EQ(host.log, (std::vector<std::string>{
                          "box Vellacort | warning | The Vellacort dashboard (vlui.exe) is not installed.",
                          "box Vellacort | warning | The Vellacort dashboard (vlui.exe) is not installed.",
                          "open " + in("tray", "vlui.exe")}));
}

TEST(TrayActions, EachMenuCommand) {
  struct Case {
    MenuCommand command;
    std::vector<std::string> log;
  } cases[] = {
      {MenuCommand::None, {}},
      {MenuCommand::Title, {}},
      {MenuCommand::OpenLog, {"open " + vl::path_text(vl::default_log_path())}},
      {MenuCommand::OpenReports, {"open " + vl::path_text(vl::fixed_data_path("reports"))}},
      {MenuCommand::Exit, {"quit"}},
      {MenuCommand::ScanFile, {"pick"}},  // cancelled
      {MenuCommand::OpenDashboard, {box("warning", kNoDashboard)}},
      {MenuCommand::ToggleReportHome, {elevated("set-report-home off")}},
      {MenuCommand::ToggleArm, {ask(kArmQuestion)}},
      {MenuCommand::CheckUpdates, {"hidden " + in("install", "vlsvc.exe") + " check-update-available",
                                   box("error", kCheckFailed)}},
      {MenuCommand::RestartNow, {ask(kRestartQuestion)}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    EngineCell engine;
    run_command(host, engine, c.command);
    EXPECT_EQ(host.log, c.log) << int(c.command);
    EXPECT_FALSE(engine.loaded());
  }
}

TEST(TrayController, NoSecondMenuWhileAnActionRuns) {
  // A click that arrives inside the menu's, a box's, a question's or the dialog's own message
  // loop is refused; the next click after the action has ended opens the menu again.
  struct Case {
    MenuCommand choice;
    int inner_clicks;  // menu, then each box, question or dialog of the action
  } cases[] = {
      {MenuCommand::None, 1},
      {MenuCommand::OpenDashboard, 2},   // menu, warning box
      {MenuCommand::ToggleArm, 2},       // menu, question (answered no)
      {MenuCommand::ScanFile, 2},        // menu, file dialog (cancelled)
      {MenuCommand::CheckUpdates, 2},    // menu, failure box
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.choice = c.choice;
    TrayController tray(host);
    std::vector<bool> inner;
    host.during_ui = [&] {
      EXPECT_TRUE(tray.busy());
      inner.push_back(tray.open_menu());
    };
    EXPECT_FALSE(tray.busy());
    EXPECT_TRUE(tray.open_menu());
    EXPECT_EQ(inner, std::vector<bool>(c.inner_clicks, false)) << int(c.choice);
    EXPECT_FALSE(tray.busy());
    int menus = 0;
    for (const auto& line : host.log) menus += line == "menu";
    EXPECT_EQ(menus, 1);
    host.during_ui = nullptr;
    EXPECT_TRUE(tray.open_menu());
  }
}

TEST(TrayController, RefreshKeepsItsCellsBetweenTicks) {
  FakeHost host;  // no status file: blinking
  TrayController tray(host);
  EXPECT_EQ(tray.refresh().icon, IconImage::Error);
  EXPECT_EQ(tray.refresh().icon, IconImage::Shield);
  EXPECT_EQ(tray.refresh().icon, IconImage::Error);
}
