// The handlers of this build: each command word's implementation.
#include <cstdio>

#include "vlsvc/console/console.h"
#include "vlsvc/cli/dispatch.h"
#include "vlsvc/drivercmd/drivercmd.h"
#include "state/settings.h"

namespace vlsvc {
namespace {

int missing(const char* what) { return not_available(stderr, what); }

}  // namespace

Commands default_commands() {
  Commands c;
  c.scan = [](Args) { return missing("scan"); };
  c.schedule_scan = [](Args) { return missing("schedule-scan"); };
  c.check_update_available = [] { return missing("check-update-available"); };
  c.check_update = [] { return missing("check-update"); };
  c.apply_update = [](const std::string&) { return missing("apply-update"); };
  c.check_signer = [](const std::string&) { return missing("check-signer"); };
  c.check_defs = [] { return missing("check-defs"); };
  c.install = [](Args) { return missing("install"); };
  c.uninstall = [] { return missing("uninstall"); };
  c.install_driver = [] { return missing("install-driver"); };
  c.remove_driver = [] { return missing("remove-driver"); };
  c.start_tray = [] { return missing("start-tray"); };
  c.set_arm = [](bool on) { return cmd_set_arm(on, stdout, stderr); };
  c.set_report_home = [](bool on) { return cmd_set_report_home(on, stdout, stderr); };
  c.restore = [](const std::string&, bool) { return missing("restore"); };
  c.undo_restore = [](const std::string&, bool) { return missing("undo-restore"); };
  c.kill_tree = [](std::uint32_t, bool) { return missing("kill-tree"); };
  c.detonate = [](Args) { return missing("detonate"); };
  c.watch_file = [](std::uint32_t, bool) { return missing("watch-file"); };
  c.watch_procs = [] { return missing("watch-procs"); };
  c.port_cycle = [](Args a) { return cmd_port_cycle(a, stdout, stderr); };
  c.cache_stats = [] { return cmd_cache_stats(stdout, stderr); };
  c.purge_cache = [] { return cmd_purge_cache(stdout, stderr); };
  c.add_suspect = [](std::uint32_t pid) { return cmd_add_suspect(pid, stdout, stderr); };
  c.remove_suspect = [](std::uint32_t pid) { return cmd_remove_suspect(pid, stdout, stderr); };
  c.clear_suspects = [] { return cmd_clear_suspects(stdout, stderr); };
  // c.service stays unset: this build has no service host.
  c.console = [](Args a) { return console_protection(a, default_console_deps()); };
  return c;
}

}  // namespace vlsvc
