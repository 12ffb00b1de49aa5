#pragma once
// The service body: builds the whole protection in a fixed order, starts every background
// thread and runs the run loop.
//
// The steps owned by subsystems that plug in later (field reports, definitions refresh, the
// behaviour tracker, event tracing, auto-update) are hooks: each is called at its place in the
// order with the parts built so far and may add to them; an empty hook is skipped.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/trust/trust_cache.h"
#include "port/driver_command.h"
#include "reports/period_report.h"
#include "reports/period_stats.h"
#include "response/pending_verdict.h"
#include "state/settings.h"
#include "vlsvc/cli/args.h"
#include "vlsvc/options/options.h"
#include "vlsvc/serve/serve.h"
#include "vlsvc/service/run_loop.h"

namespace vl::svc {

// What the body has built, handed to every hook in turn.
struct ServiceParts {
  std::shared_ptr<const ScanOptions> options;
  std::string log_path;
  std::shared_ptr<reports::PeriodScanStats> period_scan;
  // The behavioural side of the period report, when the incident step made one.
  std::shared_ptr<reports::PeriodIncidentStats> period_incidents;
  // The behaviour response's arm switch as the verdict reads it.
  std::shared_ptr<std::atomic<bool>> armed;
  // The driver-command channel's sender. The tracker hook takes a copy; the body keeps this one
  // for the life of the process, so the pusher never runs out of senders.
  vl::port::DriverCommandSender driver_commands;
  std::shared_ptr<vl::trust::TrustCache> trust_cache;

  // Set by the hooks:
  std::shared_ptr<response::VerdictSink> verdict_sink;  // the tracker's verdict queue
  std::shared_ptr<state::ArmTarget> arm_target;      // what the arm watcher switches (default: `armed`)
  // The pre-write journal for kind-1 requests (default: none).
  std::function<std::string(const vl::port::ScanRequest&, const RequestFile&, WorkerEnv&)> journal;
  // Whatever the hooks start, kept as long as the body runs.
  std::vector<std::shared_ptr<void>> keep;
};

using ServiceStep = std::function<void(ServiceParts&)>;

// The steps that later subsystems fill, in the order the body calls them.
struct ServiceHooks {
  ServiceStep incident_stats;       // the second period accumulator (incidents)
  ServiceStep report_loop;          // the field-report thread
  ServiceStep definitions_refresh;  // the definitions refresh thread
  ServiceStep tracker;              // the behaviour tracker and its housekeeping thread
  ServiceStep tracker_links;        // the tracker's links to the respawn set and incident stats
  ServiceStep take_driver_commands; // the tracker takes the channel's sender
  ServiceStep event_sessions;       // the process table and the two event-tracing sessions
  ServiceStep auto_update;          // the auto-update thread
};

struct ServiceDeps {
  ServiceHooks hooks;
  // The options parser; empty: the protection options' parser over the arguments.
  std::function<std::shared_ptr<const ScanOptions>(Args)> parse;
  // The tray launch in the active console session; empty: none.
  std::function<void()> start_tray;
  // The run loop's parts; the empty ones get the service's own (the driver's service state,
  // the port with retries and handshake, the scan server with the verdict, the thread's sleep).
  RunLoopDeps loop;
  // Asked before each 5-second retry of the connection; true gives the wait up (tests).
  std::function<bool()> cancelled;
  std::chrono::milliseconds status_period = kStatusPeriod;
  std::chrono::milliseconds arm_period = state::kArmWatchPeriod;
  ServeIo io;
};

// The field-report thread's settings in the service: its reports go beside the service's own log
// (the --log value, else the default log).
reports::PeriodReportConfig service_report_config(const ServiceParts& parts);

// The service's own version, handed to the auto-update step.
inline constexpr const char* kServiceVersion = "0.2.5";

// Builds the protection and runs the loop; in the service it never returns.
void run_protection(Args args, const std::string& log_path, const ServiceDeps& deps = {});

}  // namespace vl::svc
