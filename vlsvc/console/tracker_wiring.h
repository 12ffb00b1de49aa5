#pragma once
// The behaviour tracker as both protection modes build it: created with the detection response,
// switched by the arm watcher together with the verdict's flag, and linked to the respawn-deny
// set of the options and the period report's incident statistics.
#include <atomic>
#include <memory>

#include "reports/period_stats.h"
#include "response/tracker/detection_response.h"
#include "response/tracker/suspect_tracker.h"
#include "state/settings.h"
#include "vlsvc/options/options.h"

namespace vl::svc {

// start_suspect_tracker with `verbose`, raw output off and the detection response.
std::shared_ptr<response::tracker::SuspectTracker> start_protection_tracker(bool verbose, response::tracker::ResponseEnv env = {});

// What the arm watcher switches: the tracker's flag, with the verdict's flag following it.
std::shared_ptr<state::ArmTarget> tracker_arm_target(const std::shared_ptr<response::tracker::SuspectTracker>& tracker,
                                              std::shared_ptr<std::atomic<bool>> verdict_armed);

// The once-set links to the options' respawn-deny set and to the incident statistics.
void link_tracker(response::tracker::SuspectTracker& tracker, const ScanOptions& options,
                  std::shared_ptr<reports::PeriodIncidentStats> incidents);

}  // namespace vl::svc
