/*
 * Builds the parts of the service one after another in a single ServiceParts, which each hook
 * receives by reference, and then blocks in the run loop. The order matters: a hook sees only what
 * earlier steps have stored, and its own additions count only if they are made before the step
 * that reads them. Functions left empty in the run loop's dependencies are filled with the real
 * ones. Those lambdas refer to locals of run_protection, so they are valid only while that call
 * lasts.
 */
#include "vlsvc/service/protection.h"

#include <thread>

#include "common/data_dir.h"
#include "common/local_time.h"
#include "common/text.h"
#include "port/driver_service.h"
#include "port/suspect_pusher.h"
#include "vlsvc/protection/wiring.h"
#include "vlsvc/verdict/verdict.h"

namespace vl::svc {
namespace fp = vl::port;

namespace {

void call(const ServiceStep& step, ServiceParts& parts) {
  if (step) step(parts);
}

}  // namespace

// Reads through parts.options, so it can be called only once the options are set; the report hook
// comes late enough. period_incidents stays null when no hook made one.
reports::PeriodReportConfig service_report_config(const ServiceParts& parts) {
  return protection_report_config(
      *parts.options, parts.log_path.empty() ? vl::default_log_path() : vl::path_from_utf8(parts.log_path),
      parts.period_scan, parts.period_incidents);
}

void run_protection(Args args, const std::string& log_path, const ServiceDeps& deps) {
  const ServiceHooks& hooks = deps.hooks;
  ServiceParts parts;
  parts.log_path = log_path;
  // 1. The options, shared read-only from here on.
  parts.options = deps.parse ? deps.parse(args) : parse_scan_options(args);
  const ScanOptions& options = *parts.options;
  // 2. The period accumulators.
  parts.period_scan = std::make_shared<reports::PeriodScanStats>();
  call(hooks.incident_stats, parts);
  // 3. The settings file; an error is not fatal.
  (void)state::ensure_settings_file(options.report_home);
  // 4, 5. The report and definitions refresh threads.
  call(hooks.report_loop, parts);
  call(hooks.definitions_refresh, parts);
  // 6. The behaviour tracker.
  parts.armed = std::make_shared<std::atomic<bool>>(false);
  // The switch exists before the tracker hook runs, so the tracker can keep a copy. It starts as
  // false, and nothing counts as armed until the watcher or a hook sets it.
  call(hooks.tracker, parts);
  // 7. The arm watcher.
  if (!parts.arm_target) parts.arm_target = std::make_shared<AtomicArmTarget>(parts.armed);
  // Started after the tracker hook because that hook may supply its own arm_target.
  auto arm_watcher = state::start_arm_watcher(options.arm, parts.arm_target, deps.arm_period, deps.io.out,
                                       deps.io.err);
  // 8. The tracker's links.
  call(hooks.tracker_links, parts);
  // 9. The driver-command channel and its pusher.
  auto channel = fp::driver_commands();
  parts.driver_commands = channel.sender;
  call(hooks.take_driver_commands, parts);
  fp::PusherOps pusher_ops;
  pusher_ops.out = deps.io.out;
  // Detached, so nobody waits for this thread; it takes over the receiving end of the channel.
  fp::start_suspect_pusher(std::move(channel.receiver), pusher_ops).detach();
  // 10. The per-hash trust cache.
  parts.trust_cache = std::make_shared<vl::trust::TrustCache>();
  // 11, 12. Event tracing and auto-update.
  call(hooks.event_sessions, parts);
  call(hooks.auto_update, parts);
  // 13. The tray in the active console session.
  if (deps.start_tray) deps.start_tray();
  // 14. The service state and the status writer.
  auto state = std::make_shared<ServiceStateCell>(std::uint8_t(ServiceState::Starting));
  // Shares the state cell with the run loop below, so it reports what the loop sets there.
  auto status_writer = start_status_writer(state, options.shadow, deps.status_period);

  // 15. The run loop.
  VerdictContext ctx;
  // The context copies the pointers as they stand now. A sink or cache that a hook replaced after
  // this point would not reach the verdict.
  ctx.options = parts.options;
  ctx.trust_cache = parts.trust_cache;
  ctx.period = parts.period_scan;
  ctx.armed = parts.armed;
  ctx.sink = parts.verdict_sink;
  ScanHandlers handlers = protection_handlers(std::move(ctx));
  // Replaces the journal from protection_handlers only when a hook supplied one.
  if (parts.journal) handlers.journal = parts.journal;
  ServeOptions serve_options{options.workers, options.verbose};

  // A copy, so filling in the empty functions leaves the caller's deps as they were.
  RunLoopDeps loop = deps.loop;
  if (!loop.sleep)
    loop.sleep = [](std::chrono::seconds d) {
      std::this_thread::sleep_for(d);
      return true;
    };
  if (!loop.timestamp) loop.timestamp = [] { return vl::local_timestamp(); };
  if (!loop.filter_service_running) loop.filter_service_running = [] { return fp::filter_service_running(); };
  if (!loop.connect)
    loop.connect = [&]() {
      ConnectDeps c;
      c.io = deps.io;
      c.cancelled = deps.cancelled;
      // Retries wait through the loop's own sleep, so a replacement given by the caller covers
      // them as well. Its result is dropped here; only cancelled ends the retries early.
      c.sleep = [&](std::chrono::seconds d) { (void)loop.sleep(d); };
      return connect_filter_port(true, c);
    };
  if (!loop.handshake) loop.handshake = [&] { return driver_handshake(deps.io); };
  // The same handlers serve every connection in turn, so what they hold carries over when the
  // driver is connected again.
  if (!loop.serve)
    loop.serve = [&](fp::Port port) { serve_filter_port(serve_options, handlers, std::move(port), deps.io); };
  loop.out = deps.io.out;
  run_loop(*state, loop);
}

}  // namespace vl::svc
