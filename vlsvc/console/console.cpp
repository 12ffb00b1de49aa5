#include "vlsvc/console/console.h"

#include "common/data_dir.h"
#include "reports/period_report.h"
#include "port/suspect_pusher.h"
#include "response/events/watchers.h"
#include "state/settings.h"
#include "vlsvc/options/options.h"
#include "vlsvc/protection/wiring.h"
#include "vlsvc/verdict/verdict.h"

namespace vl::svc {

ConsoleDeps default_console_deps() {
  ConsoleDeps d;
  d.setup = [](std::span<const std::string> args) {
    std::shared_ptr<const ScanOptions> options = parse_scan_options(args);
    VerdictContext ctx;
    ctx.options = options;
    ctx.trust_cache = std::make_shared<vl::trust::TrustCache>();
    ctx.period = std::make_shared<reports::PeriodScanStats>();
    // The behavioural side of the period report; the incident record fills it.
    auto incidents = std::make_shared<reports::PeriodIncidentStats>();
    // Off until the arm watcher, started once connected, applies the setting.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    ctx.armed = armed;
    // The behaviour tracker is made once connected; the workers' verdicts reach it through this.
    auto sink = std::make_shared<response::LateVerdictSink>();
    ctx.sink = sink;
    auto start = [options, armed, period = ctx.period, incidents, sink]() -> std::shared_ptr<void> {
      struct Running {
        std::unique_ptr<reports::ReportLoop> reports;
        std::shared_ptr<response::tracker::SuspectTracker> tracker;
        std::unique_ptr<state::ArmWatcher> arm;
        response::events::EventSessions sessions;
        ~Running() { sessions.stop(); }
      };
      auto running = std::make_shared<Running>();
      (void)state::ensure_settings_file(options->report_home);  // an error here is not fatal
      // Reports go beside the default log, whatever --log says.
      running->reports =
          reports::start_report_loop(protection_report_config(*options, vl::default_log_path(), period, incidents));
      // The behaviour tracker, the arm watcher that switches it (and the verdict's flag with it),
      // and its links.
      running->tracker = start_protection_tracker(options->verbose);
      running->arm = state::start_arm_watcher(options->arm, tracker_arm_target(running->tracker, armed));
      link_tracker(*running->tracker, *options, incidents);
      if (options->watch_procs) {
        // The driver's suspect set follows the watched processes; the file session feeds the
        // tracker the watched processes' file activity.
        auto channel = vl::port::driver_commands();
        running->tracker->set_driver_commands(channel.sender);
        vl::port::start_suspect_pusher(std::move(channel.receiver)).detach();
        running->sessions =
            response::events::start_event_sessions(response::events::console_watch_settings(options->verbose), running->tracker);
      }
      sink->set(running->tracker);
      return running;
    };
    return ConsoleSetup{ServeOptions{options->workers, options->verbose}, protection_handlers(std::move(ctx)),
                        std::move(start)};
  };
  return d;
}

int console_protection(std::span<const std::string> args, const ConsoleDeps& deps) {
  ConsoleSetup setup = deps.setup ? deps.setup(args) : ConsoleSetup{ServeOptions{}, allow_handlers(), nullptr};
  ConnectDeps connect;
  connect.io = deps.io;
  auto first = connect_filter_port(false, connect);
  if (!first) return 1;
  std::shared_ptr<void> running = setup.start ? setup.start() : nullptr;
  serve_filter_port(setup.serve, setup.handlers, std::move(*first), deps.io);
  return 0;
}

}  // namespace vl::svc
