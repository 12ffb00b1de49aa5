// The period report: the document's bytes, the caps, and the report loop's period ends.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "common/testing/test_env.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "reports/period_report.h"
#include "reports/report_files.h"
#include "reports/report_json.h"
#include "reports/sender.h"
#include "reports/tests/manual_clock.h"

using namespace vl::reports;
namespace fs = std::filesystem;

namespace {

// Each is 64 characters, the length of a SHA-256 digest in hex; the three differ so that a swapped
// hash shows in the output.
const std::string kHashA(64, 'a'), kHashB(64, 'b'), kHashC(64, 'c');

std::string read_all(const fs::path& p) {
  // Binary mode keeps line ends as they are on disk, which the byte comparisons below depend on.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using vl::testing::names_in;

// Reads what was printed to a scratch FILE*.
std::string printed(std::FILE* f) {
  // A stdio stream that was just written needs a flush or a reposition before it may be read; the
  // rewind also moves to the start, so the whole output is returned and not just the newest part.
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::rewind(f);
  return s;
}

// Owns a scratch file that the code under test prints to. It can be read at any point of a test,
// because text() puts the write position back afterwards.
struct Printed {
  std::FILE* f = vl::testing::temp_file();
  ~Printed() { std::fclose(f); }
  std::string text() {
    std::fflush(f);
    // Without saving and restoring this position, the next line printed would land at the start of
    // the file and overwrite the earlier output.
    const long end = std::ftell(f);
    std::string s = printed(f);
    std::fseek(f, end, SEEK_SET);
    return s;
  }
};

// The report carries the machine name taken from COMPUTERNAME, so the tests that compare whole
// documents pin it to "PC-1" and unset it afterwards.
class MachineName : public ::testing::Test {
 protected:
  void SetUp() override { vl::testing::set_env("COMPUTERNAME", "PC-1"); }
  void TearDown() override { vl::testing::set_env("COMPUTERNAME", nullptr); }
};

}  // namespace

// Pins the document byte for byte: keys in alphabetical order, two-space indentation and no
// newline at the end. The inputs are picked for their edge cases: a user folder that must come out
// as "<user>", a quote, a tab and a control character to escape, an accented letter that stays as
// it is, and a missing signer that becomes null.
TEST_F(MachineName, PeriodReportGoldenBytes) {
  PeriodScanTaken scan;
  scan.entries.push_back({"C:\\Users\\alice\\Downloads\\evil \"x\"\t.exe", kHashA, std::nullopt, "block", 1024, 0.9});
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and the 'b' of "b.exe" is one. The score is not a number, which JSON cannot express, so null
  // is expected.
  scan.entries.push_back({"D:\\tools\\a\x01" "b.exe", kHashB, "Contoso \xc3\xa9", "arbitrate", 7,
                          std::numeric_limits<double>::quiet_NaN()});
  // The first three are examined, trusted by signature and scored by model, as the expected text
  // shows. They are set by hand here and need not agree with the number of entries.
  scan.counts = {12, 3, 8, 1, 1, 1};
  PeriodIncidentTaken inc;
  inc.items.push_back({"evil.exe", kHashC, "ransom-note", "killed-and-restored", 42, 3.25});
  inc.items.push_back({"", "", "none (held: mass-write only)", "detected-held-no-amplifier", 20,
                       std::numeric_limits<double>::infinity()});
  // The order is detections, would-kill, killed-and-restored, held.
  inc.counts = {2, 0, 1, 1};
  auto text = serialise_pretty(build_period_report(scan, inc, "model-v4.txt", 86400, false));
  ASSERT_TRUE(text.ok());
  const std::string expected = R"G({
  "behavioural": {
    "detections": 2,
    "entries": [
      {
        "confidence": "ransom-note",
        "files_touched": 42,
        "outcome": "killed-and-restored",
        "sha256": ")G" + kHashC + R"G(",
        "span_seconds": 3.25,
        "trigger": "evil.exe"
      },
      {
        "confidence": "none (held: mass-write only)",
        "files_touched": 20,
        "outcome": "detected-held-no-amplifier",
        "sha256": "",
        "span_seconds": null,
        "trigger": ""
      }
    ],
    "entries_truncated": false,
    "held": 1,
    "killed_restored": 1,
    "would_kill": 0
  },
  "counts": {
    "examined": 12,
    "scored_by_model": 8,
    "too_large": 1,
    "trusted_by_signature": 3,
    "would_arbitrate": 1,
    "would_block": 1
  },
  "entries": [
    {
      "path": "C:\\Users\\<user>\\Downloads\\evil \"x\"\t.exe",
      "score": 0.9,
      "sha256": ")G" + kHashA + R"G(",
      "signer": null,
      "size": 1024,
      "verdict": "block"
    },
    {
      "path": "D:\\tools\\a\u0001b.exe",
      "score": null,
      "sha256": ")G" + kHashB + R"G(",
      "signer": "Contoso )G" "\xc3\xa9" R"G(",
      "size": 7,
      "verdict": "arbitrate"
    }
  ],
  "entries_truncated": false,
  "kind": "service-period",
  "machine": "PC-1",
  "mode": "armed",
  "model": "model-v4.txt",
  "period_seconds": 86400,
  "tool": "vlsvc 0.2.5"
})G";
  EXPECT_EQ(*text, expected);
}

// Nothing is left out of an empty report: lists print as [] on one line, each count is written as
// 0 and a missing model is an empty string. The last argument of build_period_report selects
// "shadow" over "armed".
TEST_F(MachineName, EmptyListsShadowModeAndNoModel) {
  PeriodScanTaken scan;
  scan.counts.examined = 5;
  auto text = serialise_pretty(build_period_report(scan, {}, "", 3600, true));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({
  "behavioural": {
    "detections": 0,
    "entries": [],
    "entries_truncated": false,
    "held": 0,
    "killed_restored": 0,
    "would_kill": 0
  },
  "counts": {
    "examined": 5,
    "scored_by_model": 0,
    "too_large": 0,
    "trusted_by_signature": 0,
    "would_arbitrate": 0,
    "would_block": 0
  },
  "entries": [],
  "entries_truncated": false,
  "kind": "service-period",
  "machine": "PC-1",
  "mode": "shadow",
  "model": "",
  "period_seconds": 3600,
  "tool": "vlsvc 0.2.5"
})");
}

// The byte 0xff occurs in no valid UTF-8 text. Building the document still works; the failure
// comes from serialise_pretty, as an error result that names the encoding.
TEST(PeriodReport, TextThatIsNotUtf8CannotBeSerialised) {
  PeriodScanTaken scan;
  scan.entries.push_back({"C:\\bad\xff.exe", kHashA, std::nullopt, "block", 1, 1.0});
  auto text = serialise_pretty(build_period_report(scan, {}, "", 60, false));
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().find("UTF-8"), std::string::npos) << text.error();
}

// Entries stop at 500 while the counts go on, so a report with 600 blocks still says 600. Block
// and arbitrate entries share the one cap: 499 + 1 just fits, 300 + 300 is truncated. Exactly 500
// is not marked as truncated.
TEST(PeriodReport, SixHundredBlocksKeepFiveHundredEntries) {
  struct Case {
    int blocks, arbitrates;
    std::size_t kept;
    bool truncated;
  } cases[] = {{600, 0, 500, true}, {500, 0, 500, false}, {499, 1, 500, false}, {300, 300, 500, true},
               {0, 0, 0, false}};
  for (const auto& c : cases) {
    PeriodScanStats stats;
    for (int i = 0; i < c.blocks + c.arbitrates; ++i) {
      // One lock covers the counters and the entry, so that whoever takes the stats under the same
      // mutex sees both or neither. It is released at the end of each round, before the stats are
      // taken below.
      std::lock_guard<std::mutex> lock(stats.mutex);
      ++stats.counts.examined;
      ++(i < c.blocks ? stats.counts.would_block : stats.counts.would_arbitrate);
      note_scan_entry(stats, {"p" + std::to_string(i), kHashA, std::nullopt, i < c.blocks ? "block" : "arbitrate",
                              1, 0.9});
    }
    PeriodScanTaken taken = take_period_scan_stats(stats);
    // Taking the stats moves the period's data out and leaves the accumulator at zero for the next
    // one.
    EXPECT_TRUE(stats.entries.empty());
    EXPECT_EQ(stats.counts, ScanCounts{});
    const auto doc = build_period_report(taken, {}, "", 60, false);
    EXPECT_EQ(doc["entries"].size(), c.kept) << c.blocks;
    EXPECT_EQ(doc["entries_truncated"], c.truncated) << c.blocks;
    EXPECT_EQ(doc["counts"]["would_block"], std::uint64_t(c.blocks));
    if (c.kept == 500) {
      // The first 500 in order of arrival are kept, so the last one is number 499 and later ones
      // are dropped.
      EXPECT_EQ(doc["entries"][499]["path"], "p499");
    }
  }
}

// Each item raises detections, and at most one further counter chosen by its outcome text. The
// match is exact: "Killed-And-Restored" with capitals counts as a detection and nothing more, just
// like "shadow-observed".
TEST(PeriodReport, IncidentOutcomesAndTheItemCap) {
  struct Case {
    const char* outcome;
    IncidentCounts counts;
  } cases[] = {{"killed-and-restored", {1, 0, 1, 0}},
               {"would-kill-and-restore", {1, 1, 0, 0}},
               {"detected-held-no-amplifier", {1, 0, 0, 1}},
               {"shadow-observed", {1, 0, 0, 0}},
               {"Killed-And-Restored", {1, 0, 0, 0}}};
  for (const auto& c : cases) {
    PeriodIncidentStats stats;
    note_incident_item(stats, {"t.exe", kHashA, "vss-delete", c.outcome, 20, 1.5});
    EXPECT_EQ(stats.counts, c.counts) << c.outcome;
    EXPECT_EQ(stats.items.size(), 1u);
  }
  PeriodIncidentStats stats;
  // The list stops at 200 items, numbers 0 to 199, but the 201st is still counted; the report then
  // shows 201 detections beside 200 entries and marks the list as truncated.
  for (int i = 0; i < 201; ++i) note_incident_item(stats, {std::to_string(i), "", "ransom-note", "shadow-observed", 1, 0});
  EXPECT_EQ(stats.items.size(), 200u);
  EXPECT_EQ(stats.items.back().trigger, "199");
  PeriodIncidentTaken taken = take_period_incident_stats(stats);
  const auto doc = build_period_report({}, taken, "", 60, false);
  EXPECT_EQ(doc["behavioural"]["detections"], 201u);
  EXPECT_EQ(doc["behavioural"]["entries"].size(), 200u);
  EXPECT_EQ(doc["behavioural"]["entries_truncated"], true);
  EXPECT_EQ(doc["behavioural"]["would_kill"], 0u);
}

TEST(PeriodReport, IntervalTextReportsDirAndMachineName) {
  // From 3600 seconds on the text is in whole hours, below that in whole minutes, both rounded
  // down: 5400 gives "1 h" and 3599 gives "59 min".
  const std::pair<std::uint64_t, const char*> intervals[] = {
      {3600, "1 h"}, {5400, "1 h"}, {3599, "59 min"}, {1800, "30 min"}, {60, "1 min"}, {604800, "168 h"}};
  for (auto [s, text] : intervals) EXPECT_EQ(interval_text(s), text) << s;
  // The reports folder lies beside the log file; a log name without a folder means the current
  // one.
  EXPECT_EQ(reports_dir("vlsvc.log"), fs::path(".") / "reports");
  EXPECT_EQ(reports_dir(fs::path("logs") / "x.log"), fs::path("logs") / "reports");
  // A variable that is unset or cannot be decoded gives "unknown", while one that is set but empty
  // is passed on as an empty name.
  vl::testing::set_env("COMPUTERNAME", nullptr);
  EXPECT_EQ(machine_name(), "unknown");
  vl::testing::set_invalid_env("COMPUTERNAME");
  EXPECT_EQ(machine_name(), "unknown");
  vl::testing::set_env("COMPUTERNAME", "");
  EXPECT_EQ(machine_name(), "");
  vl::testing::set_env("COMPUTERNAME", nullptr);
  // The part of the time below a second is not in the stamp, so two reports of one second share a
  // stem and rely on numbering to stay apart.
  EXPECT_EQ(file_stamp({2026, 3, 1, 14, 5, 9, 123, 0}), "2026-03-01-14-05-09");
}

// Publishing the same stem again adds _002, _003 and so on instead of replacing a file.
// create_numbered_file continues the same sequence, so after three published files it opens _004.
TEST(ReportFiles, PublishedFilesNeverReplaceOneAnother) {
  vl::testing::TempDir dir;
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto p = publish_file(dir.path(), "2026-03-01-14-05-09", ".pending.json", "report " + std::to_string(i));
    ASSERT_TRUE(p.ok()) << p.error().text;
    got.push_back(vl::path_text(p->filename()));
    EXPECT_EQ(read_all(*p), "report " + std::to_string(i));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"2026-03-01-14-05-09.pending.json", "2026-03-01-14-05-09_002.pending.json",
                                           "2026-03-01-14-05-09_003.pending.json"}));
  // No temporary file is left, and the numbered names sort after the first, oldest first.
  EXPECT_EQ(names_in(dir.path()), got);
  auto f = create_numbered_file(dir.path(), "2026-03-01-14-05-09", ".pending.json");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(vl::path_text(f->path.filename()), "2026-03-01-14-05-09_004.pending.json");
  auto missing = publish_file(dir / "no-such-folder", "s", ".pending.json", "x");
  ASSERT_FALSE(missing.ok());
  // The error names the first file that was tried, which tells the user which folder is at fault.
  EXPECT_EQ(missing.error().path, dir / "no-such-folder" / "s.pending.json");
}

// ---- the loop ----

namespace {

// Answers every POST with the next status of its script (200 after the script ends).
class ScriptedHttps final : public vl::net::HttpsTransport {
 public:
  explicit ScriptedHttps(std::vector<int> statuses = {}) : statuses_(std::move(statuses)) {}
  vl::Result<std::string, vl::net::UploadError> get(std::string_view, std::string_view, std::uint64_t) override {
    return vl::Err<vl::net::UploadError>{vl::net::UploadError::Status{404}};
  }
  vl::Result<vl::net::Posted, vl::net::UploadError> post_json(std::string_view, std::string_view,
                                                                     std::string_view body) override {
    // The loop posts from its own thread while the test reads bodies(), so both go through the
    // mutex.
    std::lock_guard<std::mutex> lock(mu_);
    // The body is stored before the answer is chosen, so refused posts are in the list as well.
    bodies_.push_back(std::string(body));
    const int status = next_ < statuses_.size() ? statuses_[next_++] : 200;
    if (status == 200) return vl::net::Posted{};
    return vl::Err<vl::net::UploadError>{vl::net::UploadError::Status{std::uint32_t(status)}};
  }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }

 private:
  std::mutex mu_;
  std::vector<int> statuses_;
  std::size_t next_ = 0;
  std::vector<std::string> bodies_;
};

// Runs a real report loop on its own thread against a hand-turned clock, a scripted server and a
// scratch output. Tests change config_, https_ or home_ first, call start(), feed the shared stats
// and then end periods one by one; end_period() returns once the loop sleeps again, so the files
// and output can be checked without waiting or polling.
class ReportLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vl::testing::set_env("COMPUTERNAME", "PC-1");
    vl::testing::set_env("VLCHECK_INGEST_HOST", "ingest.test");
    vl::testing::set_env("VLCHECK_INGEST_PATH", "/in");
    config_.log_path = dir_ / "vlsvc.log";
    config_.model = "model-v4.txt";
    config_.interval = std::chrono::seconds(3600);
    config_.scan_stats = scan_;
    config_.incident_stats = incidents_;
  }
  void TearDown() override {
    // The loop goes first, so that it is gone before the variables it may read are unset.
    loop_.reset();
    vl::testing::set_env("COMPUTERNAME", nullptr);
    vl::testing::set_env("VLCHECK_INGEST_HOST", nullptr);
    vl::testing::set_env("VLCHECK_INGEST_PATH", nullptr);
  }
  void start() {
    ReportLoopDeps deps;
    deps.clock = clock_;
    deps.https = https_;
    deps.out = out_.f;
    // The answer is fetched from home_ at each call, so a test can turn reporting on or off while
    // the loop runs; home_ is atomic because the two threads share it.
    deps.report_home = [this](bool) { return home_.load(); };
    loop_ = start_report_loop(config_, std::move(deps));
    ASSERT_NE(loop_, nullptr);
    // By its first sleep the loop has printed its banner and sent what was already waiting, so a
    // test may look at both right after start().
    clock_->wait_sleeping(1);
  }
  void examine(std::uint64_t n) {
    std::lock_guard<std::mutex> lock(scan_->mutex);
    scan_->counts.examined += n;
  }
  fs::path reports() const { return dir_ / "reports"; }

  vl::testing::TempDir dir_;
  std::shared_ptr<PeriodScanStats> scan_ = std::make_shared<PeriodScanStats>();
  std::shared_ptr<PeriodIncidentStats> incidents_ = std::make_shared<PeriodIncidentStats>();
  std::shared_ptr<vl::reports::testing::ManualReportClock> clock_ = std::make_shared<vl::reports::testing::ManualReportClock>();
  std::shared_ptr<ScriptedHttps> https_ = std::make_shared<ScriptedHttps>();
  std::atomic<bool> home_{true};
  PeriodReportConfig config_;
  Printed out_;
  // Members are destroyed in reverse order, so the loop, declared last, goes before out_, whose
  // bare FILE* it was given.
  std::unique_ptr<ReportLoop> loop_;
};

}  // namespace

TEST_F(ReportLoopTest, BannerStartUploadAndOnePeriodReport) {
  fs::create_directories(reports());
  // A report left over from an earlier run has to be sent at the start, before the first period
  // ends.
  std::ofstream(reports() / "2026-02-01-00-00-00.pending.json") << "{\"old\": true}";
  start();
  const std::string dir = vl::path_text(reports());
  EXPECT_EQ(out_.text(), "report-home: ON, every 1 h -> " + dir +
                             " (reports are written here before they are sent, and kept; turn off any time)\n"
                             "report sent: " + vl::path_text(reports() / "2026-02-01-00-00-00.sent.json") + "\n");
  examine(7);
  {
    std::lock_guard<std::mutex> lock(scan_->mutex);
    ++scan_->counts.would_block;
    note_scan_entry(*scan_, {"C:\\x.exe", kHashA, std::nullopt, "block", 10, 0.99});
  }
  {
    std::lock_guard<std::mutex> lock(incidents_->mutex);
    note_incident_item(*incidents_, {"r.exe", kHashB, "ransom-note", "would-kill-and-restore", 25, 2.0});
  }
  clock_->end_period();
  const fs::path file = reports() / "2026-03-01-14-05-09.pending.json";
  const fs::path sent = reports() / "2026-03-01-14-05-09.sent.json";
  // The comparison runs from "report written" to the end of the output, so an extra line after the
  // upload would fail it too.
  EXPECT_EQ(out_.text().substr(out_.text().find("report written")),
            "report written: " + vl::path_text(file) +
                " (7 examined, 1 would-block, 0 would-arbitrate; behavioural: 1 detections, 1 would-kill, 0 held)\n"
                "report sent: " + vl::path_text(sent) + "\n");
  // One body is the old report sent at the start, the other the new one; what is posted equals the
  // file's bytes exactly.
  ASSERT_EQ(https_->bodies().size(), 2u);
  EXPECT_EQ(https_->bodies()[1], read_all(sent));
  auto doc = nlohmann::json::parse(read_all(sent));
  EXPECT_EQ(doc["counts"]["examined"], 7u);
  EXPECT_EQ(doc["period_seconds"], 3600u);
  EXPECT_EQ(doc["behavioural"]["would_kill"], 1u);
  // One sleep after the start and one after the period was handled, each of the full interval.
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(3600),
                                                                      std::chrono::seconds(3600)}));
  // The accumulators were left empty for the next period.
  EXPECT_EQ(scan_->counts, ScanCounts{});
  EXPECT_TRUE(incidents_->items.empty());
}

// The switch is asked again at each period end, not just at the start. Stats gathered while it is
// off are taken and thrown away, so turning it on later does not report on the time before.
TEST_F(ReportLoopTest, QuietPeriodsAndReportingOffWriteNothing) {
  home_ = false;
  start();
  EXPECT_EQ(out_.text(), "report-home: OFF (nothing leaves this machine; turn on any time)\n");
  examine(3);
  clock_->end_period();  // off: the counts are dropped
  home_ = true;
  clock_->end_period();  // on, but nothing happened since
  EXPECT_FALSE(fs::exists(reports() / "2026-03-01-14-05-09.pending.json"));
  EXPECT_EQ(names_in(reports()), std::vector<std::string>{});
  EXPECT_TRUE(https_->bodies().empty());
  examine(2);
  clock_->end_period();
  auto doc = nlohmann::json::parse(read_all(reports() / "2026-03-01-14-05-09.sent.json"));
  EXPECT_EQ(doc["counts"]["examined"], 2u);  // the dropped 3 never come back
}

TEST_F(ReportLoopTest, SameSecondTwiceAndAFailedUpload) {
  // This must happen before start(), which hands the pointer to the loop. Each failing round makes
  // a single post, because sending stops at the first failure: the two 500s answer periods one and
  // two, and in period three all three files are posted and get 200.
  https_ = std::make_shared<ScriptedHttps>(std::vector<int>{500, 500});
  start();
  examine(1);
  clock_->end_period();
  examine(1);
  clock_->end_period();  // the clock did not move: a second file of the same second
  EXPECT_EQ(names_in(reports()), (std::vector<std::string>{"2026-03-01-14-05-09.pending.json",
                                                           "2026-03-01-14-05-09_002.pending.json"}));
  // Both files are counted as waiting although only the older one was tried.
  EXPECT_NE(out_.text().find("upload failed (the server answered 500); 2 report(s) waiting in " +
                             vl::path_text(reports()) + ", will retry\n"),
            std::string::npos);
  examine(1);
  clock_->set_time({2026, 3, 1, 15, 5, 9, 0, 0});
  clock_->end_period();  // now every upload succeeds, oldest first
  EXPECT_EQ(names_in(reports()),
            (std::vector<std::string>{"2026-03-01-14-05-09.sent.json", "2026-03-01-14-05-09_002.sent.json",
                                      "2026-03-01-15-05-09.sent.json"}));
}

TEST_F(ReportLoopTest, AFolderThatCannotBeCreatedEndsTheLoop) {
  // A regular file stands where a folder is needed, so nothing can be created below it.
  std::ofstream(dir_ / "blocker") << "a file where the log folder should be";
  config_.log_path = dir_ / "blocker" / "vlsvc.log";
  ReportLoopDeps deps;
  deps.clock = clock_;
  deps.out = out_.f;
  deps.report_home = [](bool) { return true; };
  // This runs on the test's own thread, without start(); https is left unset, since the loop ends
  // before anything is sent.
  report_loop(config_, std::move(deps));  // returns at once
  EXPECT_EQ(out_.text(), "report-home: cannot create " + vl::path_text(dir_ / "blocker" / "reports") + "; disabled\n");
  EXPECT_TRUE(clock_->sleeps().empty());
}

// Four threads add 5000 scans and 5000 incidents each while twenty periods are ended under them.
// Each addition must land in exactly one report, so the sums over all reports have to come to
// 20000, however the threads interleave.
TEST_F(ReportLoopTest, ProducersRacingTheHandOverLoseNoCount) {
  start();
  constexpr int kThreads = 4, kEach = 5000, kPeriods = 20;
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // examine() has released the scan mutex before the incident mutex is taken, so a producer
        // never holds both and cannot deadlock with the hand-over.
        examine(1);
        std::lock_guard<std::mutex> lock(incidents_->mutex);
        note_incident_item(*incidents_, {"x", "", "", "held", 0, 0});
      }
      ++done;
    });
  }
  for (int p = 0; p < kPeriods; ++p) {
    // The period number serves as the seconds, which gives each report a name of its own.
    clock_->set_time({2026, 3, 1, 14, 5, p, 0, 0});
    clock_->end_period();
  }
  for (auto& t : producers) t.join();
  // With the producers joined nothing can be added any more, so one last period collects whatever
  // the earlier ones missed.
  clock_->set_time({2026, 3, 1, 14, 6, 0, 0, 0});
  clock_->end_period();
  std::uint64_t examined = 0, detections = 0;
  // A period in which nothing happened writes no file, so the number of reports varies and the
  // sums run over the files found. Detections are summed rather than entries, which are capped.
  for (const auto& name : names_in(reports())) {
    auto doc = nlohmann::json::parse(read_all(reports() / name));
    examined += doc["counts"]["examined"].get<std::uint64_t>();
    detections += doc["behavioural"]["detections"].get<std::uint64_t>();
  }
  EXPECT_EQ(examined, std::uint64_t(kThreads) * kEach);
  EXPECT_EQ(detections, std::uint64_t(kThreads) * kEach);
}

TEST_F(ReportLoopTest, StopEndsTheSleepingLoop) {
  // With a week to sleep, the test can finish in time only if stop() interrupts the sleep.
  config_.interval = std::chrono::hours(24 * 7);
  ReportLoopDeps deps;  // the system clock
  deps.out = out_.f;
  deps.report_home = [](bool) { return false; };
  auto loop = start_report_loop(config_, std::move(deps));
  ASSERT_NE(loop, nullptr);
  loop->stop();  // returns once the thread has ended, long before a week
  // The output is read after stop() has returned, when the loop's thread can no longer write to
  // it.
  EXPECT_EQ(out_.text(), "report-home: OFF (nothing leaves this machine; turn on any time)\n");
}
