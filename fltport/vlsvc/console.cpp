/*
 * Sets up and runs one foreground session: the arguments become serve options and verdict
 * handlers, a single connection is opened, and the serving loop runs on it until it returns.
 */
#include "console.h"

#include "options.h"
#include "verdict.h"

namespace vlsvc {

ConsoleDeps default_console_deps() {
  ConsoleDeps d;
  d.setup = [](std::span<const std::string> args) {
    std::shared_ptr<const ScanOptions> options = parse_scan_options(args);
    VerdictContext ctx;
    ctx.options = options;
    ctx.trust_cache = std::make_shared<vl::TrustCache>();
    ctx.period = std::make_shared<PeriodScanStats>();
    // Stays off until the arm watcher is started with this mode.
    ctx.armed = std::make_shared<const std::atomic<bool>>(false);
    ctx.verifier = std::shared_ptr<const vl::TrustVerifier>(vl::make_system_trust_verifier());
    // Moving ctx leaves options usable, as ctx holds its own shared reference.
    return ConsoleSetup{ServeOptions{options->workers, options->verbose}, verdict_handlers(std::move(ctx))};
  };
  return d;
}

int console_protection(std::span<const std::string> args, const ConsoleDeps& deps) {
  // Without a setup function, default serve options and allow_handlers are used.
  ConsoleSetup setup = deps.setup ? deps.setup(args) : ConsoleSetup{ServeOptions{}, allow_handlers()};
  ConnectDeps connect;
  connect.io = deps.io;
  auto first = connect_filter_port(false, connect);
  if (!first) return 1;
  serve_filter_port(setup.serve, setup.handlers, std::move(*first), deps.io);
  return 0;
}

}  // namespace vlsvc
