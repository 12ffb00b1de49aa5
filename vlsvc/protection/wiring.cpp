/*
 * Assembles the shared parts of a protection run from the options and the caller's objects.
 * start_protection_tracker builds the tracker with its response, after which link_tracker attaches
 * the respawn set and incident statistics and tracker_arm_target ties its armed flag to the
 * verdict's. protection_handlers and protection_report_config fill the verdict context and the
 * report settings.
 */
#include "vlsvc/protection/wiring.h"

#include "engine/trust/trust.h"
#include "response/journal/journal.h"

namespace vl::svc {

std::shared_ptr<response::tracker::SuspectTracker> start_protection_tracker(bool verbose, response::tracker::ResponseEnv env) {
  response::tracker::TrackerConfig config;
  config.verbose = verbose;
  config.raw = false;
  // Must run before the next line, which moves `env` away. An environment without a container
  // source falls back to the system's.
  config.containers = env.containers ? env.containers() : response::system_containers();
  config.respond = response::tracker::make_detection_response(std::move(env));
  return response::tracker::start_suspect_tracker(std::move(config));
}

std::shared_ptr<state::ArmTarget> tracker_arm_target(const std::shared_ptr<response::tracker::SuspectTracker>& tracker,
                                                     std::shared_ptr<std::atomic<bool>> verdict_armed) {
  // The tracker's own flag, kept alive by the tracker.
  std::shared_ptr<std::atomic<bool>> flag(tracker, &tracker->armed);
  // Holding the returned target also keeps the tracker alive, since the flag shares its ownership.
  return std::make_shared<AtomicArmTarget>(std::move(flag), std::move(verdict_armed));
}

void link_tracker(response::tracker::SuspectTracker& tracker, const ScanOptions& options,
                  std::shared_ptr<reports::PeriodIncidentStats> incidents) {
  // Either link may be null and is then left unset.
  if (options.respawn_set) tracker.set_respawn_set(options.respawn_set);
  if (incidents) tracker.set_incident_stats(std::move(incidents));
}

ScanHandlers protection_handlers(VerdictContext ctx) {
  // Replaces whatever journal the caller's context held, so a second call would start a second
  // journal.
  ctx.journal = std::make_shared<response::JournalState>();
  ctx.verifier = std::shared_ptr<const vl::trust::TrustVerifier>(vl::trust::make_system_trust_verifier());
  return verdict_handlers(std::move(ctx));
}

reports::PeriodReportConfig protection_report_config(const ScanOptions& options, std::filesystem::path log_path,
                                                     std::shared_ptr<reports::PeriodScanStats> scan_stats,
                                                     std::shared_ptr<reports::PeriodIncidentStats> incident_stats) {
  reports::PeriodReportConfig reports;
  reports.log_path = std::move(log_path);
  reports.model = options.model_name;
  reports.interval = std::chrono::seconds(options.report_interval_seconds);
  reports.scan_stats = std::move(scan_stats);
  reports.incident_stats = std::move(incident_stats);
  reports.report_home_default = options.report_home;
  reports.shadow = options.shadow;
  return reports;
}

}  // namespace vl::svc
