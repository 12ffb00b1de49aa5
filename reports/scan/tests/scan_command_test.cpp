// The scan command: options and exit codes, targets, the results file, the summary, the scan
// report with its entries and vectors, and the pace of the progress lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>

#include "common/testing/test_env.h"

#include "reports/scan/tests/scan_fixture.h"

using namespace vl::reports;
using namespace vl::reports::testing;

namespace {

// Splits at newlines. A newline at the very end adds no empty last line, so "a\nb\n" gives "a" and
// "b", while an empty line in the middle is kept. A last line without a newline still counts,
// because the end of the text stands in for it.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// A target folder whose five files part at different stages. readme.txt has program bytes but not
// a candidate's extension, fake.exe has the extension but no valid headers, and the other three
// are examined. Of those, signed.exe is accepted by its signer, zeros.exe is blocked by the model
// and other.DLL allowed by it. This gives the 5 files, 4 candidates, 3 PEs, 1 trusted and 2
// modelled that the tests expect.
class ScanRun : public ScanCommandTest {
 protected:
  void SetUp() override {
    ScanCommandTest::SetUp();
    zeros_ = pe_bytes('\0');
    // The sizes differ so that other_ and signed_ get different hashes although both are filled
    // with the same byte.
    other_ = pe_bytes('x', 2048);
    signed_ = pe_bytes('x', 4096);
    write_file(targets_ / "zeros.exe", zeros_);
    write_file(targets_ / "sub" / "other.DLL", other_);
    write_file(targets_ / "signed.exe", signed_);
    write_file(targets_ / "readme.txt", zeros_);
    write_file(targets_ / "fake.exe", std::string(100, 'M'));
  }
  std::string path_of(const fs::path& rel) const { return vl::path_text(targets_ / rel); }
  std::string zeros_, other_, signed_;
};

}  // namespace

// A refused command line gives exit code 2, the error followed by the usage text on the error
// stream, and nothing on standard output. 18446744073709551616 is 2^64, one more than an unsigned
// 64-bit number can hold.
TEST_F(ScanCommandTest, OptionsAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--threads"}, "--threads needs a number"},
      {{"--threads", "-1"}, "--threads needs a number"},
      {{"--threads", "+"}, "--threads needs a number"},
      {{"--threads", "18446744073709551616"}, "--threads needs a number"},
      {{"--max-vectors", "1e3"}, "--max-vectors needs a number"},
      {{"--max-vectors"}, "--max-vectors needs a number"},
      {{"--threads", "--path", "x"}, "--threads needs a number"},
      {{"--path"}, "--path needs a directory"},
      {{"--full", "--bogus"}, "unknown scan option --bogus"},
      {{"scan"}, "unknown scan option scan"},
      {{"--FULL"}, "unknown scan option --FULL"},
  };
  for (const auto& c : cases) {
    // Fresh streams keep one case's text out of the next. deps_ points at them only while this
    // pass lasts.
    Streams s;
    deps_.out = s.out;
    deps_.err = s.err;
    EXPECT_EQ(cmd_scan(c.args, deps_), 2) << c.error;
    EXPECT_EQ(s.err_text(), c.error + "\n" + kScanUsage);
    EXPECT_EQ(s.out_text(), "");
  }
  // The first --scheduled follows --path and so becomes a path; the one after "b" is read as an
  // option. Repeated --path values add up in order, a leading plus sign is accepted, and 0 is a
  // valid vector cap.
  auto o = parse_scan_command(std::vector<std::string>{"--threads", "+3", "--path", "--scheduled", "--max-vectors",
                                                       "0", "--path", "b", "--scheduled", "--full"});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->threads, 3u);
  EXPECT_EQ(o->max_vectors, 0u);
  EXPECT_EQ(o->paths, (std::vector<std::string>{"--scheduled", "b"}));  // a value is the next word, whatever it is
  EXPECT_TRUE(o->scheduled);
  // Neither the refused command lines nor parsing alone may create the results folder.
  EXPECT_FALSE(fs::exists(vellacort() / "scans"));
}

TEST_F(ScanCommandTest, MissingTargets) {
  // Loading the model from here would fail with a message of its own, so the exact error text
  // below also shows that the targets are checked before the engine is loaded.
  deps_.engine_dir = root_ / "no-engine";  // never reached
  const std::string a = vl::path_text(root_ / "gone"), b = vl::path_text(root_ / "also gone");
  EXPECT_EQ(run({"--path", a, "--path", b}), 1);
  EXPECT_EQ(streams_.err_text(), "scan: WARNING target does not exist, nothing to scan there: " + a +
                                     "\nscan: WARNING target does not exist, nothing to scan there: " + b +
                                     "\nscan: none of the requested targets exist -- nothing scanned\n");
  EXPECT_EQ(streams_.out_text(), "");
}

TEST_F(ScanCommandTest, EngineFilesThatAreMissing) {
  // The base fixture names this folder without creating it.
  fs::create_directories(targets_);
  for (const char* name : {"model-v4.txt", "thresholds-v4.json", "disarm_mask-v4.json"}) {
    // The bytes are kept and written back at the end of the pass, so that each pass lacks exactly
    // one engine file.
    const std::string keep = read_all(engine_ / name);
    fs::remove(engine_ / name);
    Streams s;
    deps_.out = s.out;
    deps_.err = s.err;
    EXPECT_EQ(run({}), 1) << name;
    EXPECT_EQ(s.err_text().rfind("could not load the detection model: ", 0), 0u) << s.err_text();
    EXPECT_NE(s.err_text().find(" (is Vellacort installed?)\n"), std::string::npos);
    write_file(engine_ / name, keep);
  }
}

TEST_F(ScanRun, ResultsFileSummaryAndReportingOff) {
  // With reporting off no vectors are gathered, no report is written and nothing is posted, which
  // the last two checks confirm. The local results file is written all the same.
  report_home_ = false;
  const std::string missing = vl::path_text(root_ / "gone");
  // One existing target is enough for exit code 0. The missing one costs a warning but still
  // appears in the roots line.
  EXPECT_EQ(run({"--path", missing, "--path", vl::path_text(targets_), "--threads", "1"}), 0);
  EXPECT_EQ(streams_.err_text(), "scan: WARNING target does not exist, nothing to scan there: " + missing + "\n");
  const std::string roots = roots_text({root_ / "gone", targets_});
  // The fixture's clock stands still, so the elapsed time is 0s and only the first throttled
  // progress line, "sifted 1 of 4", is due. The two lines that start from 0 are printed regardless
  // of the throttle.
  EXPECT_EQ(streams_.out_text(),
            "scan: roots " + roots + "\n"
            "scan: 1 threads, vectors OFF (cloud-assisted protection is off) (cap 1000), trigger manual\n"
            "  sifted 0 of 4 candidates...\n"
            "  sifted 1 of 4 candidates...\n"
            "  examined 0 of 3...\n"
            "scan done in 0s: 5 files, 3 PEs, 3 examined, 1 trusted, 2 modelled, 1 would-block, 0 would-arbitrate, "
            "0 unreadable, 0 oversized\n"
            "results (local only): " + vl::path_text(results_file()) + "\n"
            "cloud-assisted protection is off; nothing leaves this machine.\n");
  // Both sides are sorted so that the check does not depend on the order in which the files were
  // examined.
  auto lines = lines_of(read_all(results_file()));
  std::sort(lines.begin(), lines.end());
  // Paths go through the JSON writer because the backslashes of a Windows path are doubled in the
  // results file.
  auto esc = [](std::string s) { return nlohmann::json(s).dump(); };
  // With t_block 0.85 and t_allow 0.2, the score 0.8808 blocks zeros.exe and 0.1192 allows
  // other.DLL. signed.exe is settled by its signature, so its score is null and its layer is not
  // the model.
  std::vector<std::string> expected = {
      R"({"layer":"model","path":)" + esc(path_of(fs::path("sub") / "other.DLL")) + R"(,"score":0.11920292202211755,"sha256":")" +
          hash_of(other_) + R"(","signer":null,"size":2048,"verdict":"allow"})",
      R"({"layer":"model","path":)" + esc(path_of("zeros.exe")) + R"(,"score":0.8807970779778823,"sha256":")" +
          hash_of(zeros_) + R"(","signer":null,"size":1024,"verdict":"block"})",
      R"({"layer":"reputation-signature","path":)" + esc(path_of("signed.exe")) + R"(,"score":null,"sha256":")" +
          hash_of(signed_) + R"(","signer":"Contoso Ltd","size":4096,"verdict":"allow"})",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  EXPECT_FALSE(fs::exists(vellacort() / "reports"));
  EXPECT_TRUE(https_->bodies.empty());
}

// With feature vectors to keep and the temporary folder gone, the run says so and ends with 1
// before it scans or writes anything.
TEST_F(ScanRun, AMissingTemporaryFolderEndsTheRun) {
  const std::string gone = vl::path_text(root_ / "no-temp");
  // An optional tells a variable that was unset from one that was set but empty, so that each can
  // be restored as it was. The fixture's own folder and streams were opened before the variables
  // change.
  std::optional<std::string> saved[3];
  const char* names[] = {"TMPDIR", "TMP", "TEMP"};
  for (int i = 0; i < 3; ++i) {
    // The text is copied at once, since the pointer from getenv may not survive a later change of
    // the environment.
    if (const char* v = std::getenv(names[i])) saved[i] = v;
    vl::testing::set_env(names[i], gone.c_str());
  }
  const int code = run({"--path", vl::path_text(targets_), "--threads", "1"});
  // The variables belong to the whole process, so they are restored before the first check.
  for (int i = 0; i < 3; ++i) vl::testing::set_env(names[i], saved[i] ? saved[i]->c_str() : nullptr);
  EXPECT_EQ(code, 1);
  const std::string err = streams_.err_text();
  EXPECT_EQ(err.rfind("scan: no temporary folder for the feature vectors (", 0), 0u) << err;
  EXPECT_TRUE(err.ends_with(") -- nothing scanned\n")) << err;
  EXPECT_FALSE(fs::exists(results_file()));
}

TEST_F(ScanRun, ScanReportMatchesTheSummaryAndIsSent) {
  EXPECT_EQ(run({"--path", vl::path_text(targets_), "--threads", "100000", "--scheduled"}), 0);
  // A scheduled run lowers its priority once; the fixture counts the request instead of carrying
  // it out.
  EXPECT_EQ(lowered_, 1);
  const std::string out = streams_.out_text();
  // --scheduled: no progress lines; the thread count is held to the scan's bound.
  EXPECT_EQ(lines_of(out)[1], "scan: 64 threads, vectors ON (cap 1000), trigger scheduled");
  EXPECT_EQ(out.find("  examined"), std::string::npos);
  // The report is first written under its pending name and carries the sent name after the upload.
  // Its one entry is the blocked file, while its two vectors belong to both files the model
  // scored, the allowed one included.
  EXPECT_NE(out.find("report written: " + vl::path_text(report_file()) + " (1 entries, 2 vectors)\n"
                     "report sent: " + vl::path_text(sent_file()) + "\n"),
            std::string::npos)
      << out;
  ASSERT_EQ(https_->bodies.size(), 1u);
  const std::string bytes = read_all(sent_file());
  EXPECT_EQ(https_->bodies[0], bytes);
  const auto doc = nlohmann::json::parse(bytes);
  // The counts fit together: 5 files found, 3 of them programs, and those 3 split into 2 scored by
  // the model and 1 trusted by signature.
  EXPECT_EQ(doc["counts"], nlohmann::json::parse(R"({"examined": 3, "files_found": 5, "pe_targets": 3,
      "scored_by_model": 2, "too_large": 0, "trusted_by_signature": 1, "unreadable": 0, "would_arbitrate": 0,
      "would_block": 1})"));
  EXPECT_EQ(doc["kind"], "scheduled-scan");
  EXPECT_EQ(doc["trigger"], "scheduled");
  EXPECT_EQ(doc["machine"], "PC-1");
  // The report identifies the model by the SHA-256 of the model file's text.
  EXPECT_EQ(doc["model"], hash_of(vl::testing::model_text()));
  EXPECT_EQ(doc["extractor"], "lief-0.17 frozen, EMBER-2381, disarm-masked");
  EXPECT_EQ(doc["elapsed_s"], 0u);
  EXPECT_EQ(doc["tool"], "vlsvc 0.2.5");
  ASSERT_EQ(doc["entries"].size(), 1u);
  EXPECT_EQ(doc["entries"][0]["verdict"], "block");
  EXPECT_EQ(doc["entries"][0]["sha256"], hash_of(zeros_));
  EXPECT_EQ(doc["entries"][0]["signer"], nullptr);
  EXPECT_EQ(doc["entries_truncated"], false);
  // Vectors of the model-scored files only (the signed one was not scored).
  EXPECT_EQ(doc["vectors_available"], 2u);
  EXPECT_EQ(doc["vectors_truncated"], false);
  ASSERT_EQ(doc["vectors"].size(), 2u);
  for (const auto& v : doc["vectors"]) {
    EXPECT_EQ(v["dim"], 2381);
    // Base64 writes 4 characters for every started group of 3 bytes: 9524 bytes make 3175 groups,
    // the last one padded, and so 12700 characters.
    EXPECT_EQ(v["f32le_b64"].get<std::string>().size(), 12700u);  // 2381 floats, 9524 bytes
  }
  // Keys in order, two-space indentation, no newline at the end.
  EXPECT_EQ(bytes.substr(0, 17), "{\n  \"counts\": {\n ");
  EXPECT_EQ(bytes.back(), '}');
}

TEST_F(ScanRun, VectorCapOfZeroAndReportsOfTheSameSecond) {
  // The fixture's local time is fixed, so both runs want the same file names. The second gets the
  // suffix _002 on its results file and its report instead of overwriting the first.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run({"--path", vl::path_text(targets_), "--max-vectors", "0"}), 0);
  const fs::path second = vellacort() / "reports" / "2026-03-01-14-05-09-scan_002.sent.json";
  ASSERT_TRUE(fs::exists(second));
  EXPECT_TRUE(fs::exists(vellacort() / "scans" / "2026-03-01-14-05-09_002.jsonl"));
  const auto doc = nlohmann::json::parse(read_all(second));
  EXPECT_EQ(doc["vectors"], nlohmann::json::array());
  // A cap of 0 drops the vectors but not their count: 2 were available, none were kept, and so the
  // report is marked as truncated.
  EXPECT_EQ(doc["vectors_available"], 2u);
  EXPECT_EQ(doc["vectors_truncated"], true);
  EXPECT_EQ(https_->bodies.size(), 2u);
}

TEST_F(ScanRun, EmptyFolderAndTheFixedDrives) {
  fs::create_directories(root_ / "empty");
  // With --full the roots come from this function, so the test never touches the real drives.
  deps_.fixed_drives = [this] { return std::vector<fs::path>{root_ / "empty"}; };
  EXPECT_EQ(run({"--full"}), 0);
  EXPECT_EQ(read_all(results_file()), "");
  // A scan that finds no files still succeeds and sends a report. Nothing was left out of it, so
  // an empty vector list is not marked as truncated here, unlike with a cap of 0.
  const auto doc = nlohmann::json::parse(read_all(sent_file()));
  EXPECT_EQ(doc["counts"]["files_found"], 0u);
  EXPECT_EQ(doc["vectors"], nlohmann::json::array());
  EXPECT_EQ(doc["vectors_truncated"], false);
  EXPECT_NE(streams_.out_text().find("scan: roots " + roots_text({root_ / "empty"}) + "\n"), std::string::npos);
}

TEST(ScanCommand, RootsText) {
  EXPECT_EQ(roots_text({}), "[]");
  EXPECT_EQ(roots_text({"C:\\", "D:\\data"}), "[\"C:\\\\\", \"D:\\\\data\"]");
  EXPECT_EQ(roots_text({vl::path_from_utf8("a\"b\tc\x01")}), "[\"a\\\"b\\tc\\u{1}\"]");
}

// Progress lines come at most once per 150 ms of the clock, whatever the size of the tree, and
// each reaches the output while the scan still runs.
TEST_F(ScanCommandTest, ProgressPaceOnALargeTree) {
  constexpr int kFiles = 1200;
  const std::string pe = pe_bytes('x', 128);
  // Spreads the files over ten subfolders of 120 each; number 1199 goes to d9.
  for (int i = 0; i < kFiles; ++i) write_file(targets_ / ("d" + std::to_string(i % 10)) / (std::to_string(i) + ".exe"), pe);
  report_home_ = false;
  // Throttle checks: 2 during the enumeration (at 500 and 1000 files), 1199 while probing, 1200
  // in the workers; with the clock moving `step` per reading, one check in 150 ms / step is due.
  const std::uint64_t checks = 2 + (kFiles - 1) + kFiles;
  // There are 2 + 1199 + 1200 = 2401 checks, and the final 2 in each sum are the lines printed
  // outside the throttle. A still clock lets one check through, giving 3 lines. At 50 ms the first
  // and then every third check is due, 1 + 800, giving 803. At 150 ms all are due, giving 2403.
  struct Case {
    int step_ms;
    std::uint64_t lines;
  } cases[] = {{0, 1 + 2}, {50, 1 + (checks - 1) / 3 + 2}, {150, checks + 2}};
  for (const auto& c : cases) {
    const fs::path out_file = root_ / ("out-" + std::to_string(c.step_ms) + ".txt");
    std::FILE* out = std::fopen(out_file.string().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    deps_.out = out;
    std::int64_t t = 0;  // read under the throttle's lock
    std::size_t seen_while_running = 0;
    // The function refers to locals of this pass, so it may be called only until the pass ends;
    // the next pass replaces it before running. At 150 ms per reading the condition holds at t = 0
    // and again at t = 300000, after 2000 readings, when many lines should be in the file already.
    // Lines still held in the stream's buffer would not be seen.
    deps_.now = [&] {
      // What a watcher of the output file sees at this moment.
      if (t % 100000 == 0) seen_while_running = std::max(seen_while_running, read_all(out_file).size());
      t += c.step_ms;
      return std::chrono::steady_clock::time_point(std::chrono::hours(1) + std::chrono::milliseconds(t));
    };
    EXPECT_EQ(run({"--path", vl::path_text(targets_), "--threads", "4"}), 0);
    // Closing writes out what is still buffered, so it has to come before the lines are counted.
    std::fclose(out);
    std::uint64_t progress = 0;
    // Progress lines are told from the other output by their two leading spaces.
    for (const auto& line : lines_of(read_all(out_file)))
      if (line.rfind("  ", 0) == 0) ++progress;
    EXPECT_EQ(progress, c.lines) << c.step_ms;
    if (c.step_ms == 150) {
      EXPECT_GT(seen_while_running, 10000u);  // hundreds of lines before the scan ended
    }
  }
}

TEST_F(ScanRun, ReportingSwitchedOnDuringTheScanGivesAReportWithoutVectors) {
  int reads = 0;
  deps_.report_home = [&](bool fallback) {
    EXPECT_TRUE(fallback);
    // The first call answers no and later ones yes, as if the setting had been switched on during
    // the scan. The first answer decides whether vectors are gathered, a later one whether a
    // report is made.
    return reads++ > 0;
  };
  EXPECT_EQ(run({"--path", vl::path_text(targets_)}), 0);
  EXPECT_NE(streams_.out_text().find("vectors OFF (cloud-assisted protection is off) (cap 1000)"), std::string::npos);
  const auto doc = nlohmann::json::parse(read_all(sent_file()));
  EXPECT_EQ(doc["vectors"], nlohmann::json::array());
  // Nothing was gathered, so the count is 0 too, whereas a cap of 0 still counts the vectors it
  // drops.
  EXPECT_EQ(doc["vectors_available"], 0u);
  EXPECT_EQ(doc["entries"].size(), 1u);
}
