#include "response/tracker/incident_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/testing/test_env.h"
#include "common/testing/test_temp_dir.h"

namespace vl::response::tracker {
namespace {

TEST(IncidentRecordTest, QuotingEscapesExactly) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"C:\\a\"b", R"("C:\\a\"b")"},
                                         {"x\x1b" "y", R"("x\u001by")"},
                                         {"\t\n\r/\x7f", "\"\\t\\n\\r/\x7f\""},
                                         {"é", "\"é\""},
                                         {"", "\"\""}}) {
    EXPECT_EQ(json_quote(c.in), c.out) << c.in;
  }
}

Incident sample() {
  Incident n;
  n.id = "20260301-140509-r42";
  n.machine = "PC-1";
  n.chain = {{"C:\\evil.exe", 42, 7}, {"C:\\kid.exe", 43, 42}};
  n.trigger_image = "C:\\evil.exe";
  n.trigger_label = "arbitrate";
  n.trigger_sha256 = "ab";
  n.score = 0.5;
  n.evidence = {{2000, "mass-write", "20 distinct user files written/renamed/deleted within 1.0s"}};
  n.outcome = "killed-and-restored";
  n.started_ms = 1000;
  n.ended_ms = 2000;
  n.files_touched = 20;
  n.story = "s";
  return n;
}

// Key order, the six decimals of the score and the tool version are all part of the comparison, so
// changing any of them breaks it. The sample sets no actions, which must give an empty array and
// not a missing key.
TEST(IncidentRecordTest, LineIsByteExact) {
  EXPECT_EQ(incident_line(sample()),
            R"({"kind":"incident","id":"20260301-140509-r42","started_ms":1000,"ended_ms":2000,"machine":"PC-1",)"
            R"("tool":"vlsvc 0.2.5","subject":{"kind":"process-chain","chain":[{"pid":42,"image":"C:\\evil.exe",)"
            R"("parent":7},{"pid":43,"image":"C:\\kid.exe","parent":42}]},"trigger":{"image":"C:\\evil.exe",)"
            R"("label":"arbitrate","score":0.500000,"sha256":"ab"},"evidence":[{"t":2000,"kind":"mass-write",)"
            R"("detail":"20 distinct user files written/renamed/deleted within 1.0s"}],"actions":[],)"
            R"("outcome":"killed-and-restored","files_touched":20,"story":"s"})");
}

// JSON has no NaN or infinity, so one such score would make the whole line unparsable. The comma
// in the searched text pins the end of the number.
TEST(IncidentRecordTest, NonFiniteScoreIsWrittenAsZero) {
  for (double s : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    Incident n = sample();
    n.score = s;
    EXPECT_NE(incident_line(n).find("\"score\":0.000000,"), std::string::npos) << s;
  }
}

// A record that cannot be kept says why in the system's words, with the error number.
TEST(IncidentRecordTest, FailuresGiveTheSystemsText) {
  vl::testing::TempDir dir("incident-fail");
  // A regular file where a parent folder is needed makes creating the folder fail.
  std::ofstream(dir.path() / "plain") << "x";
  const Incident n = sample();
  // Here the folder exists, but a non-empty directory already holds the record's own file name, so
  // the failure comes at the write.
  std::filesystem::create_directories(dir.path() / "taken" / (n.id + ".json") / "inside");
  struct Case {
    std::filesystem::path folder;
    std::string want_start;
    std::string want_end;
  } cases[] = {
      {dir.path() / "plain" / "incidents", "incident: cannot create ", "); record not persisted\n"},
      {dir.path() / "taken", "incident: cannot write ", ")\n"},
  };
  for (const auto& c : cases) {
    std::string said;
    EXPECT_FALSE(write_incident_record(n, c.folder, [&](std::string_view s) { said += s; }));
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(said.rfind(c.want_start, 0), 0u) << said;
    EXPECT_NE(said.find(" (os error "), std::string::npos) << said;
    EXPECT_TRUE(said.ends_with(c.want_end)) << said;
  }
}

struct Built {
  std::vector<std::string> lines;
  std::string record;
  std::shared_ptr<reports::PeriodIncidentStats> stats = std::make_shared<reports::PeriodIncidentStats>();
};

// A tree rooted at pid 42 renaming files in Documents: `locked` to .locked, `crypt` to .crypt and
// `plain` to names without an extension;
// optionally with a ransom note; the response result is set by `outcome` (empty: none).
Built run_tree(int locked, int crypt, int plain, bool note, std::string_view outcome, bool forget_root) {
  Built b;
  vl::testing::TempDir dir;
  vl::testing::set_env("COMPUTERNAME", "PC-1");
  TrackerConfig c;
  c.print = [&b](std::string_view s) { b.lines.emplace_back(s); };
  // With no background thread and a constant tick, the times in the record come from the event
  // times passed below.
  c.housekeeping_thread = false;
  c.tick_ms = [] { return std::uint64_t{1000}; };
  // An empty outcome leaves the tree without a response. Otherwise the same kill action is stored
  // whatever the outcome says, stamped with the time the tracker hands over.
  c.respond = [outcome](SuspectTracker& tracker, std::uint32_t, std::uint64_t tree, std::uint64_t t) {
    if (outcome.empty()) return;
    tracker.with_state([&](TrackerState& s) {
      auto& act = s.activity.at(tree);
      act.response = ResponseResult{{{t, "kill", "killed"}}, outcome};
      act.incident_id = "20260301-140509-r42";
    });
  };
  auto tracker = start_suspect_tracker(std::move(c));
  tracker->set_incident_stats(b.stats);
  // The path differs in letter case from the one started next, yet the finished item must carry
  // this verdict's hash.
  tracker->note_verdict_event("c:\\evil.exe", 1, kReasonArbitrate, 0.25, "ab");
  tracker->on_watched_start(42, 1, "C:\\evil.exe");
  // The counter runs on through all three loops, so names stay distinct and events stay 10 ms
  // apart: after 40 locked files the first crypt file is f40 at 5400.
  int n = 0;
  for (int i = 0; i < locked; ++i, ++n) {
    tracker->on_suspect_file_event(42, 27, fmt::format("C:\\Users\\a\\Documents\\f{}.docx.locked", n), 0, 5000 + n * 10);
  }
  for (int i = 0; i < crypt; ++i, ++n) {
    tracker->on_suspect_file_event(42, 27, fmt::format("C:\\Users\\a\\Documents\\f{}.docx.crypt", n), 0, 5000 + n * 10);
  }
  for (int i = 0; i < plain; ++i, ++n) {
    tracker->on_suspect_file_event(42, 27, fmt::format("C:\\Users\\a\\Documents\\plain{}", n), 0, 5000 + n * 10);
  }
  if (note) tracker->on_suspect_file_event(42, 30, std::string("C:\\Users\\a\\Desktop\\HOW_TO_DECRYPT.txt"), 1, 5000);
  // Only the watched process goes; the tree's activity stays, and the next line still finds its
  // key there.
  if (forget_root) tracker->with_state([](TrackerState& s) { s.watched.erase(42); });
  // One root was started, so the first entry is its tree. Without any file event there might be no
  // entry to dereference.
  std::uint64_t tree = tracker->with_state([](TrackerState& s) { return s.activity.begin()->first; });
  build_incident(*tracker, tree, dir.path() / "incidents");
  build_incident(*tracker, tree, dir.path() / "incidents");  // made once
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "incidents")) {
    b.record = vl::read_file_bytes(e.path()).value();
  }
  vl::testing::set_env("COMPUTERNAME", nullptr);
  return b;
}

// Seventy events run from 5000 to 5690, giving 0.69 s in the statistics and 0.7 in the text. The
// kill carries 5190, the time of the 20th file (5000 + 19 * 10). The extension line counts the 40
// .locked files, not all 70, and does not raise the confidence.
TEST(IncidentRecordTest, KilledTreeWithUniformRenames) {
  Built b = run_tree(40, 30, 0, false, "killed-and-restored", false);
  // The second piece needs its own raw-string delimiter because its text contains a closing
  // parenthesis followed by a quote.
  EXPECT_NE(b.record.find(R"("evidence":[{"t":5690,"kind":"mass-write","detail":"70 distinct user files written/renamed/deleted within 0.7s"},)"
                          R"x({"t":5690,"kind":"rename-uniform-ext","detail":"40 files renamed to a uniform extension .locked (context only)"}],)x"
                          R"("actions":[{"t":5190,"kind":"kill","detail":"killed"}],"outcome":"killed-and-restored")"),
            std::string::npos)
      << b.record;
  EXPECT_NE(b.record.find("\"story\":\"A program we hadn't cleared (evil.exe) changed 70 of your files in about 0.7 seconds "
                          "\u2014 the pattern of ransomware encrypting a folder. We stopped it and put the affected files back.\"}"),
            std::string::npos);
  EXPECT_EQ(b.record.back(), '}');
  // The helper builds the incident twice, so a count of one shows that the second call added
  // nothing.
  EXPECT_EQ(b.stats->counts.detections, 1u);
  EXPECT_EQ(b.stats->counts.killed_restored, 1u);
  ASSERT_EQ(b.stats->items.size(), 1u);
  EXPECT_EQ(b.stats->items[0], (reports::IncidentItem{"evil.exe", "ab", "none (held: mass-write only)", "killed-and-restored", 70, 0.69}));
}

TEST(IncidentRecordTest, HeldAndShadowAndForgottenRoot) {
  // Twenty files are touched but only four share an extension, too few for the uniform-rename
  // evidence.
  Built held = run_tree(4, 0, 16, false, "detected-held-no-amplifier", false);
  EXPECT_EQ(held.record.find("rename-uniform-ext"), std::string::npos);
  EXPECT_EQ(held.stats->items.at(0).confidence, "none (held: mass-write only)");
  EXPECT_NE(held.record.find("so we recorded it but did not step in.\"}"), std::string::npos);

  // The ransom note lifts the confidence above mass-write alone, and the outcome string selects
  // the monitor-only story.
  Built shadow = run_tree(20, 0, 0, true, "would-kill-and-restore", false);
  EXPECT_EQ(shadow.stats->items.at(0).confidence, "ransom-note");
  EXPECT_NE(shadow.record.find("Protection is in monitor-only mode"), std::string::npos);

  // With the root forgotten and no response set, the trigger fields fall back to empty text and
  // zero, and a record is still written.
  Built gone = run_tree(20, 0, 0, false, "", true);
  EXPECT_NE(gone.record.find(R"("trigger":{"image":"","label":"","score":0.000000,"sha256":""})"), std::string::npos);
  EXPECT_NE(gone.record.find(R"("outcome":"shadow-observed")"), std::string::npos);
  EXPECT_NE(gone.record.find("A program we hadn't cleared () changed"), std::string::npos);
  EXPECT_NE(gone.record.find(R"("kind":"observed","detail":"shadow: would kill process tree rooted at pid 42 and roll back"}])"),
            std::string::npos);
}

}  // namespace
}  // namespace vl::response::tracker
