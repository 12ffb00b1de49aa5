#include "vlsvc/console/tracker_wiring.h"

#include "vlsvc/console/console.h"

namespace vlsvc {

std::shared_ptr<tracker::SuspectTracker> start_protection_tracker(bool verbose, tracker::ResponseEnv env) {
  tracker::TrackerConfig config;
  config.verbose = verbose;
  config.raw = false;
  config.respond = tracker::make_detection_response(std::move(env));
  return tracker::start_suspect_tracker(std::move(config));
}

std::shared_ptr<ArmTarget> tracker_arm_target(const std::shared_ptr<tracker::SuspectTracker>& tracker,
                                              std::shared_ptr<std::atomic<bool>> verdict_armed) {
  // The tracker's own flag, kept alive by the tracker.
  std::shared_ptr<std::atomic<bool>> flag(tracker, &tracker->armed);
  return std::make_shared<AtomicArmTarget>(std::move(flag), std::move(verdict_armed));
}

void link_tracker(tracker::SuspectTracker& tracker, const ScanOptions& options,
                  std::shared_ptr<PeriodIncidentStats> incidents) {
  if (options.respawn_set) tracker.set_respawn_set(options.respawn_set);
  if (incidents) tracker.set_incident_stats(std::move(incidents));
}

}  // namespace vlsvc
