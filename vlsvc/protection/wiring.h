#pragma once
// What both protection modes build, the console mode and the service body alike: the arm switch
// over the behaviour tracker and the verdict's flag, the tracker with the detection response and
// its links, the verdict handlers with one journal for the whole run, and the period report's
// settings.
#include <atomic>
#include <filesystem>
#include <memory>

#include "reports/period_report.h"
#include "reports/period_stats.h"
#include "response/tracker/detection_response.h"
#include "response/tracker/suspect_tracker.h"
#include "state/settings.h"
#include "vlsvc/options/options.h"
#include "vlsvc/serve/serve.h"
#include "vlsvc/verdict/verdict.h"

namespace vl::svc {

// The arm switch as one atomic flag, for the arm watcher; a second flag (the one the verdict
// reads, when the tracker holds the first) follows every change.
class AtomicArmTarget : public state::ArmTarget {
 public:
  explicit AtomicArmTarget(std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<std::atomic<bool>> mirror = nullptr)
      : flag_(std::move(flag)), mirror_(std::move(mirror)) {}
  bool armed() const override { return flag_->load(); }
  bool exchange_armed(bool value) override {
    if (mirror_) mirror_->store(value);
    return flag_->exchange(value);
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  std::shared_ptr<std::atomic<bool>> mirror_;
};

// start_suspect_tracker with `verbose`, raw output off and the detection response.
std::shared_ptr<response::tracker::SuspectTracker> start_protection_tracker(bool verbose,
                                                                            response::tracker::ResponseEnv env = {});

// What the arm watcher switches: the tracker's flag, with the verdict's flag following it.
std::shared_ptr<state::ArmTarget> tracker_arm_target(const std::shared_ptr<response::tracker::SuspectTracker>& tracker,
                                                     std::shared_ptr<std::atomic<bool>> verdict_armed);

// The once-set links to the options' respawn-deny set and to the incident statistics.
void link_tracker(response::tracker::SuspectTracker& tracker, const ScanOptions& options,
                  std::shared_ptr<reports::PeriodIncidentStats> incidents);

// The verdict handlers over `ctx` with a new journal, kept for the whole run (its numbering and
// journaled paths are never started again, whatever the driver does), and the platform's
// signature check.
ScanHandlers protection_handlers(VerdictContext ctx);

// The period report's settings: the report beside `log_path`, the options' model, interval,
// report home and shadow mode, and the two period accumulators.
reports::PeriodReportConfig protection_report_config(const ScanOptions& options, std::filesystem::path log_path,
                                                     std::shared_ptr<reports::PeriodScanStats> scan_stats,
                                                     std::shared_ptr<reports::PeriodIncidentStats> incident_stats);

}  // namespace vl::svc
