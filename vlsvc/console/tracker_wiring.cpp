/*
 * Starts the suspect tracker and connects it to the rest of the program. The tracker must be
 * started first, since the other two functions work on it: one exposes its armed flag for
 * switching, the other hands it shared objects.
 */
#include "vlsvc/console/tracker_wiring.h"

#include "vlsvc/console/console.h"

namespace vl::svc {

std::shared_ptr<response::tracker::SuspectTracker> start_protection_tracker(bool verbose, response::tracker::ResponseEnv env) {
  response::tracker::TrackerConfig config;
  config.verbose = verbose;
  config.raw = false;
  config.respond = response::tracker::make_detection_response(std::move(env));
  return response::tracker::start_suspect_tracker(std::move(config));
}

std::shared_ptr<state::ArmTarget> tracker_arm_target(const std::shared_ptr<response::tracker::SuspectTracker>& tracker,
                                              std::shared_ptr<std::atomic<bool>> verdict_armed) {
  // The tracker's own flag, kept alive by the tracker.
  std::shared_ptr<std::atomic<bool>> flag(tracker, &tracker->armed);
  // The flag shares ownership with the whole tracker, so the tracker lives at least as long as
  // this target.
  return std::make_shared<AtomicArmTarget>(std::move(flag), std::move(verdict_armed));
}

void link_tracker(response::tracker::SuspectTracker& tracker, const ScanOptions& options,
                  std::shared_ptr<reports::PeriodIncidentStats> incidents) {
  // A null link is skipped, leaving the tracker without it.
  if (options.respawn_set) tracker.set_respawn_set(options.respawn_set);
  if (incidents) tracker.set_incident_stats(std::move(incidents));
}

}  // namespace vl::svc
