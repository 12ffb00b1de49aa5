#pragma once
// The period field report: the report loop that takes the two accumulators over at the end of
// every report period, writes the period report into the reports folder beside the log when
// field reporting is on and the period saw activity, and runs the sender.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/local_time.h"
#include "net/https.h"
#include "reports/period_stats.h"

namespace vl::reports {

// What the report loop owns for its whole life.
struct PeriodReportConfig {
  std::filesystem::path log_path;  // the reports folder is derived from it
  std::string model;               // the model's file name; empty without a model
  std::chrono::nanoseconds interval = std::chrono::hours(24);
  std::shared_ptr<PeriodScanStats> scan_stats;
  std::shared_ptr<PeriodIncidentStats> incident_stats;
  bool report_home_default = false;  // report_home when the settings file does not say
  bool shadow = false;
};

// The period report document (a value tree; the library keeps the keys in order).
nlohmann::json build_period_report(const PeriodScanTaken& scan, const PeriodIncidentTaken& incidents,
                                   std::string_view model, std::uint64_t period_seconds, bool shadow);

// "{} h" for 3600 seconds or more, else "{} min" (whole units, remainder dropped).
std::string interval_text(std::uint64_t seconds);

// The loop's clock: the local time for file names, and the sleep between two period ends that a
// stop cuts short.
class ReportClock {
 public:
  virtual ~ReportClock() = default;
  virtual vl::LocalTime local_now() = 0;
  // Sleeps for `d`; false when a stop was asked for (before or during the sleep).
  virtual bool sleep_for(std::chrono::nanoseconds d) = 0;
  // Asks the loop to end: the current and every later sleep returns false.
  virtual void stop() = 0;
};

// The system's local time and a sleep on a condition variable.
class SystemReportClock final : public ReportClock {
 public:
  vl::LocalTime local_now() override { return vl::local_now(); }
  bool sleep_for(std::chrono::nanoseconds d) override;
  void stop() override;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
};

struct ReportLoopDeps {
  std::shared_ptr<ReportClock> clock = std::make_shared<SystemReportClock>();
  // The transport of the sender; the system's when null.
  std::shared_ptr<vl::net::HttpsTransport> https;
  // Reads the report_home setting with the given default.
  std::function<bool(bool)> report_home;
  std::FILE* out = stdout;
  // Called once the banner is printed (or the loop has given up on its folder), before the
  // start-up upload.
  std::function<void()> on_started;
};

// One period end: takes both accumulators over, and when reporting is on and the period saw
// activity, writes the report and runs the sender. Gives the report's path when one was written.
std::optional<std::filesystem::path> end_report_period(const PeriodReportConfig& config, ReportLoopDeps& deps,
                                                       const std::filesystem::path& dir);

// The loop body: the reports folder, the banner and start-up upload, then one period end after
// every interval. Returns when the folder cannot be created or the clock is stopped.
void report_loop(const PeriodReportConfig& config, ReportLoopDeps deps);

// The running report loop. Destroying it (or stop()) stops the clock and joins the thread.
class ReportLoop {
 public:
  ReportLoop(std::shared_ptr<ReportClock> clock, std::thread thread)
      : clock_(std::move(clock)), thread_(std::move(thread)) {}
  ~ReportLoop() { stop(); }
  ReportLoop(const ReportLoop&) = delete;
  ReportLoop& operator=(const ReportLoop&) = delete;
  void stop() {
    clock_->stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<ReportClock> clock_;
  std::thread thread_;
};

// Starts report_loop on its own thread and returns once its banner is printed, so that the
// banner comes before whatever the caller prints next; the start-up upload runs on the thread.
// Empty (with a line on `err`) when the thread cannot be
// created; the service then runs on without field reports.
std::unique_ptr<ReportLoop> start_report_loop(PeriodReportConfig config, ReportLoopDeps deps = {},
                                              std::FILE* err = stderr);

}  // namespace vl::reports
