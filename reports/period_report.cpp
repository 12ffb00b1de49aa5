/*
 * Turns what the service collected in each report period into a JSON document, publishes it in the
 * reports folder and then runs the sender on that folder. A dedicated thread sleeps on the clock
 * and, after each full interval, drains both accumulators under their own mutexes. The clock is
 * shared between that thread and the ReportLoop handle, so stopping it is what lets the thread be
 * joined. The starter blocks until the on_started hook fires, so the hook has to fire however the
 * loop ends.
 */
#include "reports/period_report.h"

#include <fmt/core.h>

#include <future>

#include "common/stored_file.h"
#include "common/text.h"
#include "reports/report_files.h"
#include "reports/report_json.h"
#include "reports/sender.h"
#include "state/settings.h"

namespace vl::reports {
namespace fs = std::filesystem;

namespace {

vl::net::HttpsTransport& transport(ReportLoopDeps& deps) {
  return deps.https ? *deps.https : vl::net::system_https();
}

bool report_home(ReportLoopDeps& deps, bool fallback) {
  return deps.report_home ? deps.report_home(fallback) : state::report_home_enabled(fallback);
}

// Zero and negative durations give 0, since the cast to unsigned would turn -1 into a huge number;
// 90.7 s gives 90.
std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

nlohmann::json build_period_report(const PeriodScanTaken& scan, const PeriodIncidentTaken& incidents,
                                   std::string_view model, std::uint64_t period_seconds, bool shadow) {
  nlohmann::json behavioural = nlohmann::json::object();
  behavioural["detections"] = incidents.counts.detections;
  behavioural["entries"] = incident_items_to_json(incidents.items);
  // The counter runs on past the item cap, so 230 detections with 200 kept items give true.
  behavioural["entries_truncated"] = incidents.counts.detections > incidents.items.size();
  behavioural["held"] = incidents.counts.held;
  behavioural["killed_restored"] = incidents.counts.killed_restored;
  behavioural["would_kill"] = incidents.counts.would_kill;

  const ScanCounts& c = scan.counts;
  nlohmann::json counts = nlohmann::json::object();
  counts["examined"] = c.examined;
  counts["scored_by_model"] = c.scored_by_model;
  counts["too_large"] = c.too_large;
  counts["trusted_by_signature"] = c.trusted_by_signature;
  counts["would_arbitrate"] = c.would_arbitrate;
  counts["would_block"] = c.would_block;

  nlohmann::json doc = nlohmann::json::object();
  doc["behavioural"] = std::move(behavioural);
  doc["counts"] = std::move(counts);
  // In the flag set after the entries, the subtraction runs only when would_block is at most the
  // entry count, so it cannot wrap. With 500 entries, 300 would_block and 250 would_arbitrate, 250
  // > 200 gives true.
  doc["entries"] = report_entries_to_json(scan.entries);
  // Compared without overflow: two counts near the top of their range still compare right.
  doc["entries_truncated"] =
      c.would_block > scan.entries.size() || c.would_arbitrate > scan.entries.size() - c.would_block;
  doc["kind"] = "service-period";
  doc["machine"] = machine_name();
  doc["mode"] = shadow ? "shadow" : "armed";
  doc["model"] = std::string(model);
  doc["period_seconds"] = period_seconds;
  doc["tool"] = std::string(kToolText);
  return doc;
}

std::string interval_text(std::uint64_t seconds) {
  if (seconds >= 3600) return fmt::format("{} h", seconds / 3600);
  return fmt::format("{} min", seconds / 60);
}

// The predicate is tested before the first wait, so an earlier stop returns at once, and a
// spurious wake-up goes back to waiting for the remaining time.
bool SystemReportClock::sleep_for(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, d, [this] { return stop_; });
  return !stop_;
}

void SystemReportClock::stop() {
  {
    // Setting the flag under the mutex closes the gap between a sleeper's test and its wait, where
    // the notification would be lost. Nothing clears the flag, so a stopped clock cannot serve a
    // second loop.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

std::optional<fs::path> end_report_period(const PeriodReportConfig& config, ReportLoopDeps& deps,
                                          const fs::path& dir) {
  // Each mutex alone, scan side first; what a producer adds afterwards belongs to the next period.
  PeriodScanTaken scan = config.scan_stats ? take_period_scan_stats(*config.scan_stats) : PeriodScanTaken{};
  PeriodIncidentTaken incidents =
      config.incident_stats ? take_period_incident_stats(*config.incident_stats) : PeriodIncidentTaken{};
  // Asked only after both takes, so activity from a period with reporting off is dropped rather
  // than carried into a later report.
  if (!report_home(deps, config.report_home_default)) return std::nullopt;
  // The entries are tested as well because keeping one leaves the counters alone.
  if (scan.counts.examined == 0 && scan.entries.empty() && incidents.counts.detections == 0) return std::nullopt;

  const nlohmann::json doc =
      build_period_report(scan, incidents, config.model, whole_seconds(config.interval), config.shadow);
  auto text = serialise_pretty(doc);
  if (!text) {
    print_flushed(deps.out, fmt::format("report-home: could not serialise ({})\n", text.error()));
    return std::nullopt;
  }
  auto written = publish_file(dir, file_stamp(deps.clock->local_now()), kPendingSuffix, *text, sent_name_taken);
  if (!written) {
    print_flushed(deps.out, fmt::format("report-home: could not write {}\n", vl::path_text(written.error().path)));
    return std::nullopt;
  }
  print_flushed(deps.out,
        fmt::format("report written: {} ({} examined, {} would-block, {} would-arbitrate; behavioural: {} "
                    "detections, {} would-kill, {} held)\n",
                    vl::path_text(*written), scan.counts.examined, scan.counts.would_block,
                    scan.counts.would_arbitrate, incidents.counts.detections, incidents.counts.would_kill,
                    incidents.counts.held));
  send_pending_reports(dir, transport(deps), deps.out);
  return *written;
}

void report_loop(const PeriodReportConfig& config, ReportLoopDeps deps) {
  if (!deps.clock) deps.clock = std::make_shared<SystemReportClock>();
  const fs::path dir = reports_dir(config.log_path);
  if (vl::create_service_folder(dir, vl::FolderAccess::users_read)) {
    print_flushed(deps.out, fmt::format("report-home: cannot create {}; disabled\n", vl::path_text(dir)));
    if (deps.on_started) deps.on_started();
    return;
  }
  if (report_home(deps, config.report_home_default)) {
    print_flushed(deps.out, fmt::format("report-home: ON, every {} -> {} (reports are written here before they are sent, "
                                "and kept; turn off any time)\n",
                                interval_text(whole_seconds(config.interval)), vl::path_text(dir)));
    // Fires before the upload because the caller of start_report_loop is blocked until then, and a
    // slow network would hold it up.
    if (deps.on_started) deps.on_started();
    send_pending_reports(dir, transport(deps), deps.out);
  } else {
    print_flushed(deps.out, "report-home: OFF (nothing leaves this machine; turn on any time)\n");
    if (deps.on_started) deps.on_started();
  }
  // Sleeping comes first, so the first period ends one whole interval after start, and a stop
  // leaves the loop without reporting the unfinished period.
  while (deps.clock->sleep_for(config.interval)) {
    try {
      end_report_period(config, deps, dir);
    } catch (const std::exception& e) {
      // Out of memory while building one report: that report is lost, the loop goes on.
      print_flushed(deps.out, fmt::format("report-home: could not serialise ({})\n", e.what()));
    }
  }
}

std::unique_ptr<ReportLoop> start_report_loop(PeriodReportConfig config, ReportLoopDeps deps, std::FILE* err) {
  if (!deps.clock) deps.clock = std::make_shared<SystemReportClock>();
  // A second reference stays here, since deps moves into the thread and the handle needs the same
  // clock to stop it.
  auto clock = deps.clock;
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> banner = started->get_future();
  auto caller_hook = std::move(deps.on_started);
  // report_loop calls the hook and the thread calls it again at its end; the once flag keeps the
  // promise from being set twice, which would throw.
  deps.on_started = [started, caller_hook, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      if (caller_hook) caller_hook();
      started->set_value();
    });
  };
  try {
    std::thread t([config = std::move(config), deps = std::move(deps)]() mutable {
      // An exception leaving the thread's function would end the whole process.
      try {
        report_loop(config, deps);
      } catch (...) {
      }
      deps.on_started();  // ended early: the caller stops waiting
    });
    banner.wait();
    return std::make_unique<ReportLoop>(std::move(clock), std::move(t));
  } catch (const std::exception& e) {
    std::fprintf(err, "report-home: cannot start the report thread (%s); no field reports this run\n", e.what());
    std::fflush(err);
    return nullptr;
  }
}

}  // namespace vl::reports
