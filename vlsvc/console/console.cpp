#include "vlsvc/console/console.h"

#include "vlsvc/cli/dispatch.h"
#include "vlsvc/options/options.h"
#include "state/settings.h"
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
    // Off until the arm watcher, started once connected, applies the setting.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    ctx.armed = armed;
    ctx.verifier = std::shared_ptr<const vl::TrustVerifier>(vl::make_system_trust_verifier());
    auto start = [options, armed]() -> std::shared_ptr<void> {
      (void)ensure_settings_file(options->report_home);  // an error here is not fatal
      return start_arm_watcher(options->arm, std::make_shared<AtomicArmTarget>(armed));
    };
    ConsoleSetup setup{ServeOptions{options->workers, options->verbose},
                       verdict_handlers(std::move(ctx)), std::move(start), std::nullopt};
    // The process and file watchers are not built yet.
    if (options->watch_procs) setup.unavailable = "--watch-procs";
    return setup;
  };
  return d;
}

int console_protection(std::span<const std::string> args, const ConsoleDeps& deps) {
  ConsoleSetup setup = deps.setup ? deps.setup(args)
                                  : ConsoleSetup{ServeOptions{}, allow_handlers(), nullptr, std::nullopt};
  if (setup.unavailable) return not_available(deps.io.err, *setup.unavailable);
  ConnectDeps connect;
  connect.io = deps.io;
  auto first = connect_filter_port(false, connect);
  if (!first) return 1;
  std::shared_ptr<void> running = setup.start ? setup.start() : nullptr;
  serve_filter_port(setup.serve, setup.handlers, std::move(*first), deps.io);
  return 0;
}

}  // namespace vlsvc
