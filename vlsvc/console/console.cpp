#include "vlsvc/console/console.h"

#include "common/data_dir.h"
#include "reports/period_report.h"
#include "state/settings.h"
#include "vlsvc/options/options.h"
#include "vlsvc/verdict/verdict.h"

namespace vlsvc {
namespace {

// The arm switch of this process: the flag the verdict reads (respawn denial while armed).
class AtomicArmTarget : public ArmTarget {
 public:
  explicit AtomicArmTarget(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  bool armed() const override { return flag_->load(); }
  bool exchange_armed(bool value) override { return flag_->exchange(value); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace

ConsoleDeps default_console_deps() {
  ConsoleDeps d;
  d.setup = [](std::span<const std::string> args) {
    std::shared_ptr<const ScanOptions> options = parse_scan_options(args);
    VerdictContext ctx;
    ctx.options = options;
    ctx.trust_cache = std::make_shared<vl::TrustCache>();
    ctx.period = std::make_shared<PeriodScanStats>();
    // The behavioural side of the period report; the incident record fills it.
    auto incidents = std::make_shared<PeriodIncidentStats>();
    // Off until the arm watcher, started once connected, applies the setting.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    ctx.armed = armed;
    ctx.verifier = std::shared_ptr<const vl::TrustVerifier>(vl::make_system_trust_verifier());
    auto start = [options, armed, period = ctx.period, incidents]() -> std::shared_ptr<void> {
      struct Running {
        std::unique_ptr<ReportLoop> reports;
        std::unique_ptr<ArmWatcher> arm;
      };
      auto running = std::make_shared<Running>();
      (void)ensure_settings_file(options->report_home);  // an error here is not fatal
      // Reports go beside the default log, whatever --log says.
      PeriodReportConfig reports;
      reports.log_path = vl::default_log_path();
      reports.model = options->model_name;
      reports.interval = std::chrono::seconds(options->report_interval_seconds);
      reports.scan_stats = period;
      reports.incident_stats = incidents;
      reports.report_home_default = options->report_home;
      reports.shadow = options->shadow;
      running->reports = start_report_loop(std::move(reports));
      running->arm = start_arm_watcher(options->arm, std::make_shared<AtomicArmTarget>(armed));
      return running;
    };
    return ConsoleSetup{ServeOptions{options->workers, options->verbose}, verdict_handlers(std::move(ctx)),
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

}  // namespace vlsvc
