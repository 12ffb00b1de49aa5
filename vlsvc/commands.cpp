// The handlers of this build: each command word's implementation.
#include <cstdio>
#include <string>
#include <vector>

#include "common/data_dir.h"
#include "reports/period_report.h"
#include "vlsvc/console/console.h"
#include "vlsvc/cli/dispatch.h"
#include "vlsvc/drivercmd/drivercmd.h"
#include "response/events/watchers.h"
#include "vlsvc/responsecmd/responsecmd.h"
#include "response/tracker/detection_response.h"
#include "vlsvc/watchcmd/watchcmd.h"
#include "reports/scan/scan_command.h"
#include "reports/scan/schedule_scan.h"
#include "state/settings.h"
#include "vlsvc/install/install.h"
#include "vlsvc/service/protection.h"
#include "vlsvc/service/service_host.h"
#include "vlsvc/service/tracker_hooks.h"
#include "update/apply.h"
#include "update/launch.h"
#include "update/refresh.h"
#include "update/signer.h"
#include "update/update.h"

namespace vl::svc {
namespace {

// The service body's parts of this build.
ServiceDeps service_deps() {
  // Objects that must outlive their hook go into p.keep as shared owners. The start functions hand
  // back an owner, so dropping it instead would destroy the loop object at once.
  ServiceDeps d;
  // Kept in its own field rather than in p.keep, so that other parts can reach it by name.
  d.hooks.incident_stats = [](ServiceParts& p) { p.period_incidents = std::make_shared<reports::PeriodIncidentStats>(); };
  d.hooks.report_loop = [](ServiceParts& p) {
    p.keep.push_back(std::shared_ptr<reports::ReportLoop>(reports::start_report_loop(service_report_config(p))));
  };
  d.hooks.definitions_refresh = [](ServiceParts& p) {
    // Without definitions nothing is started and p.keep stays as it was.
    if (p.options->definitions)
      p.keep.push_back(std::shared_ptr<vl::update::DefinitionsRefresh>(
          vl::update::spawn_definitions_refresh(p.options->definitions)));
  };
  d.hooks.auto_update = [](ServiceParts& p) {
    // The automatic update is held through the same DefinitionsRefresh type as the refresh above,
    // but it runs whether or not definitions are configured.
    p.keep.push_back(std::shared_ptr<vl::update::DefinitionsRefresh>(
        vl::update::spawn_auto_update(kServiceVersion, vl::update::kUpdatePeriod)));
  };
  add_tracker_hooks(d.hooks);
  // The service passes false here, while the start-tray command passes true.
  d.start_tray = [] { start_tray(system_install_env(), false); };
  return d;
}

}  // namespace

// Builds the table that maps command words to code. The lambdas capture nothing, so install
// environments, update sources and verifiers are made when a command runs, not when the table is
// built.
Commands default_commands() {
  Commands c;
  c.scan = [](Args a) {
    const reports::ScanCommandDeps deps;
    return reports::cmd_scan(a, deps);
  };
  c.schedule_scan = [](Args a) { return reports::cmd_schedule_scan(a); };
  c.check_update_available = [] {
    return vl::update::cmd_check_update_available(vl::update::default_update_source(), stdout, stderr);
  };
  c.check_update = [] { return vl::update::cmd_check_update(vl::update::default_apply_env(), stdout); };
  c.apply_update = [](const std::string& p) { return vl::update::cmd_apply_update(p, stdout, stderr); };
  // The verifier is a temporary that lives until the call returns, so cmd_check_signer must not
  // keep a reference to it.
  c.check_signer = [](const std::string& p) {
    return vl::update::cmd_check_signer(*vl::trust::make_system_trust_verifier(), p, stdout);
  };
  c.check_defs = [] { return vl::update::cmd_check_defs(); };
  c.install = [](Args a) { return cmd_install(system_install_env(), a); };
  c.uninstall = [] { return cmd_uninstall(system_install_env()); };
  c.install_driver = [] { return run_driver_script(system_install_env(), "install-driver.ps1"); };
  c.remove_driver = [] { return run_driver_script(system_install_env(), "uninstall-driver.ps1"); };
  // start_tray's outcome is not reported: the command returns kExitOk once the call comes back.
  c.start_tray = [] {
    start_tray(system_install_env(), true);
    return kExitOk;
  };
  c.set_arm = [](bool on) { return state::cmd_set_arm(on, stdout, stderr); };
  c.set_report_home = [](bool on) { return state::cmd_set_report_home(on, stdout, stderr); };
  c.restore = [](const std::string& dir, bool apply) { return cmd_restore(dir, apply, stdout); };
  c.undo_restore = [](const std::string& dir, bool apply) { return cmd_undo_restore(dir, apply, stdout); };
  c.kill_tree = [](std::uint32_t pid, bool apply) { return cmd_kill_tree(pid, apply, stdout); };
  // The watch commands' trackers stay unarmed: a detection only records what it would do.
  c.detonate = [](Args a) {
    WatchCommandDeps deps;
    deps.respond = response::tracker::make_detection_response();
    // Needs at least one word, because a[0] is read and the rest starts at a.begin() + 1. The
    // words {"x.exe", "-q", "1"} give the target "x.exe" and the arguments {"-q", "1"}.
    return cmd_detonate(a[0], std::vector<std::string>(a.begin() + 1, a.end()), deps);
  };
  c.watch_file = [](std::uint32_t pid, bool raw) {
    WatchCommandDeps deps;
    deps.respond = response::tracker::make_detection_response();
    return cmd_watch_file(pid, raw, deps);
  };
  c.watch_procs = [] { return response::events::cmd_watch_procs(stdout, stderr); };
  c.port_cycle = [](Args a) { return cmd_port_cycle(a, stdout, stderr); };
  c.cache_stats = [] { return cmd_cache_stats(stdout, stderr); };
  c.purge_cache = [] { return cmd_purge_cache(stdout, stderr); };
  c.add_suspect = [](std::uint32_t pid) { return cmd_add_suspect(pid, stdout, stderr); };
  c.remove_suspect = [](std::uint32_t pid) { return cmd_remove_suspect(pid, stdout, stderr); };
  c.clear_suspects = [] { return cmd_clear_suspects(stdout, stderr); };
  c.service = [](const std::string& log, Args args) {
    // The words are copied into a vector that the service body captures by value, so the body does
    // not depend on the caller's argument storage when the dispatcher runs it.
    std::vector<std::string> all(args.begin(), args.end());
    // The body uses the log path the dispatcher hands it, not the outer log. service_deps() is
    // called inside the body, so the hooks are built only if the service really starts.
    return run_service_dispatcher(log, [all](const std::string& log_path) {
      run_protection(all, log_path, service_deps());
    });
  };
  // Console mode has its own setup and shares none of the hooks from service_deps().
  c.console = [](Args a) { return console_protection(a, default_console_deps()); };
  return c;
}

}  // namespace vl::svc
