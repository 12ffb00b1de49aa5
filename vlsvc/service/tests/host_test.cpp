// The service host's logic (controls, stop watchdog, service main) over a recording platform,
// and the log's roll-over boundary.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/file_text.h"
#include "common/testing/test_env.h"
#include "common/testing/test_temp_dir.h"
#include "common/data_dir.h"
#include "vlsvc/service/protection.h"
#include "vlsvc/service/service_host.h"
#include "vlsvc/service/service_log.h"

using namespace vl::svc;
using namespace vl::reports;

namespace {

using vl::testing::file_text;

// Records what the host asks of the platform. The process "ends" by being written down.
struct Recorder {
  // Guards the vectors below: the host's stop thread adds to them while the test thread reads
  // them.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reports;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<int> ends;
  std::vector<std::filesystem::path> redirected;
  std::FILE* out = vl::testing::temp_file();

  ~Recorder() { std::fclose(out); }

  // The callbacks capture this, so the recorder has to outlive their use by the host and its stop
  // thread.
  HostPlatform platform() {
    HostPlatform p;
    p.report = [this](std::uint32_t state, std::uint32_t code) {
      std::lock_guard<std::mutex> lock(mutex);
      reports.emplace_back(state, code);
    };
    // Returns to the host instead of ending anything, so one test can record more than one end.
    p.end_process = [this](int code) {
      std::lock_guard<std::mutex> lock(mutex);
      ends.push_back(code);
      cv.notify_all();
    };
    // Only notes the duration and returns at once, so no test waits out the grace.
    p.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lock(mutex);
      sleeps.push_back(d);
    };
    p.redirect_log = [this](const std::filesystem::path& path) -> std::optional<std::string> {
      std::lock_guard<std::mutex> lock(mutex);
      redirected.push_back(path);
      return std::string("no such folder");  // a failed redirect is ignored
    };
    p.timestamp = [] { return std::string("2024-01-02 03:04:05"); };
    p.out = out;
    return p;
  }
  // Waits up to 10 s for at least n ends and returns false on timeout. It takes the mutex itself,
  // so a caller must not hold it.
  bool wait_ends(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return ends.size() >= n; });
  }
};

using Reports = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

}  // namespace

TEST(ServiceHost, StopAndShutdownReportStopPendingThenStoppedAfterTheGrace) {
  for (std::uint32_t control : {kControlStop, kControlShutdown}) {
    // A fresh host for each control, because the stop flag is never cleared once set.
    Recorder rec;
    ServiceHost host(rec.platform());
    EXPECT_FALSE(host.stop_requested());
    EXPECT_EQ(host.control(control), 0u);
    EXPECT_TRUE(host.stop_requested());
    // The end is the stop thread's last callback, so once it is recorded the reports and the sleep
    // are complete too.
    ASSERT_TRUE(rec.wait_ends(1));
    std::lock_guard<std::mutex> lock(rec.mutex);
    // The order is fixed: control() reports stop-pending on this thread before it starts the one
    // that reports stopped.
    EXPECT_EQ(rec.reports, (Reports{{kServiceStopPending, 0}, {kServiceStopped, 0}}));
    // Written as a number rather than as kStopGrace, so a change of the constant fails here.
    EXPECT_EQ(rec.sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(200)});
    EXPECT_EQ(rec.ends, std::vector<int>{0});
    EXPECT_EQ(file_text(rec.out), "service stop requested\n");
  }
}

TEST(ServiceHost, OtherControlsChangeNothing) {
  Recorder rec;
  ServiceHost host(rec.platform());
  // Interrogate and four codes the host has no constant for. All take the early return in
  // control(), before any report or thread, so the checks below need no wait.
  for (std::uint32_t control : {kControlInterrogate, 2u, 3u, 0x10u, 0x20u})
    EXPECT_EQ(host.control(control), 0u) << control;
  EXPECT_FALSE(host.stop_requested());
  std::lock_guard<std::mutex> lock(rec.mutex);
  EXPECT_TRUE(rec.reports.empty());
  EXPECT_TRUE(rec.ends.empty());
  EXPECT_EQ(file_text(rec.out), "");
}

TEST(ServiceHost, MainPrintsTheBannerReportsRunningAndEndsWithOneWhenTheBodyReturns) {
  Recorder rec;
  ServiceHost host(rec.platform());
  std::string seen;
  // The body is called on this thread, after the running report and before the stopped one, so
  // exactly one report is there to see.
  host.service_main("C:\\ProgramData\\Vellacort\\vlsvc.log", [&](const std::string& log) {
    seen = log;
    // Released when the body returns; the stopped report that follows takes the same mutex.
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_EQ(rec.reports, (Reports{{kServiceRunning, 0}}));
  });
  EXPECT_EQ(seen, "C:\\ProgramData\\Vellacort\\vlsvc.log");
  std::lock_guard<std::mutex> lock(rec.mutex);
  // The recorder's redirect returns an error, yet the banner, the reports and the body all went
  // ahead.
  EXPECT_EQ(rec.redirected.size(), 1u);
  // No stop was requested, so the return of the body counts as a failure and carries code 1.
  EXPECT_EQ(rec.reports, (Reports{{kServiceRunning, 0}, {kServiceStopped, 1}}));
  EXPECT_EQ(rec.ends, std::vector<int>{1});
  EXPECT_EQ(file_text(rec.out), "=== vlsvc service start 2024-01-02 03:04:05 ===\n");
}

TEST(ServiceHost, BodyEndingAfterAStopEndsWithZero) {
  Recorder rec;
  ServiceHost host(rec.platform());
  // The stop is requested from inside the body, so the flag is set before service_main works out
  // its exit code.
  host.service_main("x.log", [&](const std::string&) { host.control(kControlStop); });
  ASSERT_TRUE(rec.wait_ends(2));  // the body's end and the watchdog's
  std::lock_guard<std::mutex> lock(rec.mutex);
  EXPECT_EQ(rec.ends, (std::vector<int>{0, 0}));
  EXPECT_EQ(rec.reports.front(), (std::pair<std::uint32_t, std::uint32_t>{kServiceRunning, 0}));
  // Four reports are made: running, stop-pending and two of stopped. Whether the body's or the
  // watchdog's stopped comes last is open, but both carry 0, so the check holds either way.
  EXPECT_EQ(rec.reports.back(), (std::pair<std::uint32_t, std::uint32_t>{kServiceStopped, 0}));
}

// 20971520 bytes stay; one byte more and the log moves to ".1", replacing an older copy.
TEST(ServiceLog, RollsOverOnlyAboveTwentyMebibytes) {
  vl::testing::TempDir dir;
  struct Case {
    std::uintmax_t size;
    bool moved;
  };
  for (Case c : {Case{kLogRotateBytes, false}, Case{kLogRotateBytes + 1, true}, Case{0, false}}) {
    auto log = dir.path() / "logs" / "vlsvc.log";
    auto old = dir.path() / "logs" / "vlsvc.log.1";
    // Each case starts from an empty folder, since an earlier one may have moved its log.
    std::filesystem::remove_all(dir.path() / "logs");
    std::filesystem::create_directories(log.parent_path());
    // Five bytes long: a size of 5 at the end shows that the older copy was left alone.
    dir.write("logs/vlsvc.log.1", "older");
    dir.write("logs/vlsvc.log", "");
    // Sets the length directly, without writing 20 MiB of text.
    std::filesystem::resize_file(log, c.size);
    EXPECT_FALSE(prepare_log(log).has_value());
    EXPECT_EQ(std::filesystem::exists(log), !c.moved) << c.size;
    // After a move the old path has the log's size, 20971521, and no longer 5, so the rename
    // replaced the older copy.
    EXPECT_EQ(std::filesystem::file_size(old), c.moved ? c.size : 5u) << c.size;
  }
}

TEST(ServiceLog, CreatesTheMissingFolders) {
  vl::testing::TempDir dir;
  auto log = dir.path() / "a" / "b" / "vlsvc.log";
  EXPECT_FALSE(prepare_log(log).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(log.parent_path()));
  // prepare_log makes only the folder; the file itself is created when redirect_log opens it.
  EXPECT_FALSE(std::filesystem::exists(log));
}

// The service's period reports go beside its own log: the --log value, else the default log.
TEST(ServiceBody, ReportsGoBesideTheServicesOwnLog) {
  auto options = std::make_shared<ScanOptions>();
  options->model_name = "model-v4.txt";
  options->report_interval_seconds = 600;
  options->report_home = true;
  options->shadow = true;
  ServiceParts parts;
  parts.options = options;
  parts.period_scan = std::make_shared<PeriodScanStats>();
  parts.period_incidents = std::make_shared<PeriodIncidentStats>();

  struct Case {
    std::string log_path;
    std::filesystem::path want;
  };
  const Case cases[] = {
      {"D:/logs/svc.log", std::filesystem::path("D:/logs/svc.log")},
      {"", vl::default_log_path()},
  };
  for (const auto& c : cases) {
    parts.log_path = c.log_path;
    // The configuration is built anew from parts on each pass, so changing log_path is enough to
    // switch cases.
    const PeriodReportConfig config = service_report_config(parts);
    EXPECT_EQ(config.log_path, c.want) << c.log_path;
    EXPECT_EQ(config.model, "model-v4.txt");
    EXPECT_EQ(config.interval, std::chrono::seconds(600));
    // Compares pointers: the reports have to read the same counters the service updates, not
    // copies of them.
    EXPECT_EQ(config.scan_stats, parts.period_scan);
    EXPECT_EQ(config.incident_stats, parts.period_incidents);
    EXPECT_TRUE(config.report_home_default);
    EXPECT_TRUE(config.shadow);
  }
}
