// The handlers of this build: each command word's implementation.
#include <cstdio>

#include "vlsvc/console/console.h"
#include "vlsvc/cli/dispatch.h"
#include "vlsvc/drivercmd/drivercmd.h"
#include "reports/scan/scan_command.h"
#include "reports/scan/schedule_scan.h"
#include "state/settings.h"

namespace vlsvc {
namespace {

int not_available(const char* what) {
  std::fprintf(stderr, "vlsvc: %s is not available in this build\n", what);
  std::fflush(stderr);
  return kExitFailure;
}

}  // namespace

Commands default_commands() {
  Commands c;
  c.scan = [](Args a) { return cmd_scan(a); };
  c.schedule_scan = [](Args a) { return cmd_schedule_scan(a); };
  c.check_update_available = [] { return not_available("check-update-available"); };
  c.check_update = [] { return not_available("check-update"); };
  c.apply_update = [](const std::string&) { return not_available("apply-update"); };
  c.check_signer = [](const std::string&) { return not_available("check-signer"); };
  c.check_defs = [] { return not_available("check-defs"); };
  c.install = [](Args) { return not_available("install"); };
  c.uninstall = [] { return not_available("uninstall"); };
  c.install_driver = [] { return not_available("install-driver"); };
  c.remove_driver = [] { return not_available("remove-driver"); };
  c.start_tray = [] { return not_available("start-tray"); };
  c.set_arm = [](bool on) { return cmd_set_arm(on, stdout, stderr); };
  c.set_report_home = [](bool on) { return cmd_set_report_home(on, stdout, stderr); };
  c.restore = [](const std::string&, bool) { return not_available("restore"); };
  c.undo_restore = [](const std::string&, bool) { return not_available("undo-restore"); };
  c.kill_tree = [](std::uint32_t, bool) { return not_available("kill-tree"); };
  c.detonate = [](Args) { return not_available("detonate"); };
  c.watch_file = [](std::uint32_t, bool) { return not_available("watch-file"); };
  c.watch_procs = [] { return not_available("watch-procs"); };
  c.port_cycle = [](Args a) { return cmd_port_cycle(a, stdout, stderr); };
  c.cache_stats = [] { return cmd_cache_stats(stdout, stderr); };
  c.purge_cache = [] { return cmd_purge_cache(stdout, stderr); };
  c.add_suspect = [](std::uint32_t pid) { return cmd_add_suspect(pid, stdout, stderr); };
  c.remove_suspect = [](std::uint32_t pid) { return cmd_remove_suspect(pid, stdout, stderr); };
  c.clear_suspects = [] { return cmd_clear_suspects(stdout, stderr); };
  c.service = [](const std::string&, Args) -> std::optional<std::uint32_t> {
    not_available("the service host (--service)");
    return std::nullopt;
  };
  c.console = [](Args a) { return console_protection(a, default_console_deps()); };
  return c;
}

}  // namespace vlsvc
