/*
 * Builds the tray menu from fresh host readings and carries out the chosen item. run_command sends
 * each id to its action, which reaches settings, boxes and child programs through the ActionHost;
 * a scan also uses the EngineCell passed in. Changing a setting or installing an update runs the
 * service program elevated and judges the result by its exit code, while an empty result ends the
 * action without a box.
 */
#include "vltray/logic/actions.h"

#include <fmt/format.h>

#include "common/data_dir.h"
#include "common/text.h"
#include "vltray/logic/texts.h"

namespace vl::tray {
namespace {

// The template is a runtime value, so fmt checks it only when called and throws if it does not fit
// the one argument.
std::string with_version(std::string_view templ) { return fmt::format(fmt::runtime(templ), kTrayVersion); }

// Built from install_folder(), not program_folder(), because the result is also run elevated.
std::optional<std::filesystem::path> service_program(ActionHost& host) {
  auto folder = host.install_folder();
  if (!folder) return std::nullopt;
  return *folder / vl::path_from_utf8(kServiceProgram);
}

// Runs the service program elevated with `parameters`; empty when it did not run (elevation
// declined, program missing or folder unknown).
std::optional<std::uint32_t> run_service_elevated(ActionHost& host, std::string_view parameters) {
  auto program = service_program(host);
  if (!program) return std::nullopt;
  // A program still running after the wait gives 259, not an empty result, so the toggles report
  // it as a failed setting.
  ElevatedRun r = host.run_elevated(*program, parameters);
  if (!r.ran) return std::nullopt;
  return r.exit_code;
}

void info(ActionHost& host, std::string_view text) { host.message_box(kCaption, text, BoxIcon::Information); }
void error(ActionHost& host, std::string_view text) { host.message_box(kCaption, text, BoxIcon::Error); }

}  // namespace

// The first match wins. With service and driver both stopped the line names the service, as that
// test comes first; kLineNotConnected remains for both running without a fresh status.
std::string state_line(ActionHost& host) {
  std::uint64_t now = host.now_epoch_secs();
  if (fresh_protecting(host.read_status(), now)) {
    // This new reading can be empty although the one before was not; the mode is then empty text.
    auto again = host.read_status();
    return fmt::format(fmt::runtime(kLineProtecting), kTrayVersion, again ? again->mode : std::string());
  }
  if (fresh_restart_required(host.read_status(), now)) return with_version(kLineRestart);
  bool driver = host.is_service_running(kDriverService);
  bool service = host.is_service_running(kService);
  if (!service) return with_version(kLineServiceDown);
  if (!driver) return with_version(kLineNoDriver);
  return with_version(kLineNotConnected);
}

std::vector<MenuItem> build_menu(ActionHost& host) {
  auto item = [](MenuCommand id, std::string_view text, bool checked = false) {
    return MenuItem{false, id, std::string(text), false, checked};
  };
  const MenuItem separator{true, MenuCommand::None, {}, false, false};
  std::vector<MenuItem> m;
  m.push_back(MenuItem{false, MenuCommand::Title, state_line(host), true, false});
  m.push_back(separator);
  m.push_back(item(MenuCommand::OpenDashboard, kItemDashboard));
  m.push_back(item(MenuCommand::ScanFile, kItemScanFile));
  m.push_back(item(MenuCommand::OpenLog, kItemOpenLog));
  m.push_back(item(MenuCommand::OpenReports, kItemOpenReports));
  m.push_back(separator);
  // The fallbacks, true here and false for arming, must equal those in the toggles, or the tick
  // and the direction of the switch could disagree.
  m.push_back(item(MenuCommand::ToggleReportHome, kItemReportHome, host.report_home_enabled(true)));
  m.push_back(item(MenuCommand::ToggleArm, kItemArm, host.behavioural_arm_enabled(false)));
  m.push_back(item(MenuCommand::CheckUpdates, kItemCheckUpdates));
  // Separator and restart item are added together, so no doubled separator appears when no restart
  // is due.
  if (fresh_restart_required(host.read_status(), host.now_epoch_secs())) {
    m.push_back(separator);
    m.push_back(item(MenuCommand::RestartNow, kItemRestart));
  }
  m.push_back(separator);
  m.push_back(item(MenuCommand::Exit, kItemExit));
  return m;
}

void toggle_report_home(ActionHost& host) {
  bool on = host.report_home_enabled(true);
  auto code = run_service_elevated(host, on ? "set-report-home off" : "set-report-home on");
  if (!code) return;
  if (*code != kExitOk) return error(host, kSettingFailed);
  // The box tells what is stored now, not what was asked for.
  info(host, host.report_home_enabled(true) ? kReportsOn : kReportsOff);
}

// Only arming asks first: a stored false leads through the question to "set-arm on", a stored true
// goes straight to "set-arm off".
void toggle_arm(ActionHost& host) {
  bool on = host.behavioural_arm_enabled(false);
  if (!on && !host.confirm_yes_no(kArmQuestion)) return;
  auto code = run_service_elevated(host, on ? "set-arm off" : "set-arm on");
  if (!code) return;
  if (*code != kExitOk) return error(host, kSettingFailed);
  info(host, host.behavioural_arm_enabled(false) ? kArmOn : kArmOff);
}

void check_updates(ActionHost& host) {
  auto program = service_program(host);
  // Stays not started when the install folder is unknown, which ends in the kCheckFailed box
  // below.
  HiddenRun run;
  if (program) run = host.run_hidden(*program, {"check-update-available"}, kUpdateCheckWaitMs);
  if (run.started && run.end == WaitEnd::Quit) return;  // the tray is ending
  // Not started, or still running at the bound: a failure.
  if (!run.started || run.end != WaitEnd::ChildEnded) return error(host, kCheckFailed);
  // Exit code 10 ends here, 0 goes on to the question, and another code such as 1 is a failure.
  if (run.exit_code == kExitUpToDate) return info(host, kUpToDate);
  if (run.exit_code != kExitOk) return error(host, kCheckFailed);
  if (!host.confirm_yes_no(kUpdateQuestion)) return;
  auto installed = run_service_elevated(host, "check-update");
  if (!installed || *installed == kExitOk) return;  // declined, or going on in its task
  // The elevated run can still answer 10 after the first check answered 0.
  if (*installed == kExitUpToDate) return info(host, kUpToDate);
  error(host, kInstallFailed);  // failures, and still running after the wait
}

// The comment is one list element although it contains spaces; "/t" "5" delays the restart by five
// seconds.
std::vector<std::string> shutdown_arguments() { return {"/r", "/t", "5", "/c", std::string(kRestartComment)}; }

void restart_now(ActionHost& host) {
  if (!host.confirm_yes_no(kRestartQuestion)) return;
  auto system = host.system_folder();
  if (!system) return;  // never searched for elsewhere
  host.start_detached(*system / vl::path_from_utf8(kShutdownProgram), shutdown_arguments());
}

// The dashboard is looked for beside the running tray and opened through the shell, not elevated.
// An unknown folder skips the file test and gives the same warning as a missing file.
void open_dashboard(ActionHost& host) {
  auto folder = host.program_folder();
  std::filesystem::path dashboard;
  if (folder) dashboard = *folder / vl::path_from_utf8(kDashboardProgram);
  if (!folder || !host.file_exists(dashboard)) {
    host.message_box(kCaption, kNoDashboard, BoxIcon::Warning);
    return;
  }
  host.shell_open(dashboard);
}

// The engine is loaded only after a file is chosen, so cancelling the dialog costs no load.
void scan_file(ActionHost& host, EngineCell& engine) {
  auto chosen = host.pick_file();
  if (!chosen) return;
  auto folder = host.install_folder();
  // Holds the reason for a failure; empty means the engine is ready to scan.
  std::optional<std::string> failed =
      folder ? engine.ensure_loaded(*folder) : std::optional<std::string>("the install folder is unknown");
  if (failed) return host.message_box(kCaption, fmt::format(fmt::runtime(kEngineLoadFailed), *failed), BoxIcon::Error);
  auto verdict = engine.scan(vl::path_from_utf8(*chosen));
  if (!verdict) return error(host, fmt::format(fmt::runtime(kScanFailed), verdict.error()));
  host.message_box(kScanCaption, scan_result_body(*verdict, *chosen), decision_icon(verdict->decision));
}

std::filesystem::path activity_log_path() { return vl::default_log_path(); }
std::filesystem::path reports_folder_path() { return vl::fixed_data_path("reports"); }

// Title shares the empty case with None because it is only the grayed status line.
void run_command(ActionHost& host, EngineCell& engine, MenuCommand command) {
  switch (command) {
    case MenuCommand::None:
    case MenuCommand::Title: return;
    case MenuCommand::ScanFile: return scan_file(host, engine);
    case MenuCommand::OpenLog: return host.shell_open(activity_log_path());
    case MenuCommand::OpenReports: return host.shell_open(reports_folder_path());
    case MenuCommand::ToggleReportHome: return toggle_report_home(host);
    case MenuCommand::Exit: return host.quit();
    case MenuCommand::OpenDashboard: return open_dashboard(host);
    case MenuCommand::ToggleArm: return toggle_arm(host);
    case MenuCommand::CheckUpdates: return check_updates(host);
    case MenuCommand::RestartNow: return restart_now(host);
  }
}


}  // namespace vl::tray
