/*
 * Runs detections end to end against made-up processes, real temporary folders and an injected
 * clock. A rig starts a tree of suspects, lays down journal copies and damaged documents, then
 * feeds file events until the twentieth change fires the response on the calling thread. The tests
 * then compare the printed lines, the process table, the respawn set, the files on disk and the
 * incident record. The last step, the finalisation, is mostly queued, not run, so lines are read
 * before it and the record after it. Two tests call the entropy and content checks directly.
 */
#include "response/tracker/detection_response.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/sha256.h"
#include "common/testing/file_text.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "response/events/replay.h"
#include "response/journal/journal.h"
#include "response/tracker/tests/fake_containers.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include "common/testing/test_env.h"

namespace vl::response::tracker {
namespace {

using vl::testing::read_text;

// The generator is seeded, so the same size and seed give the same bytes on each call. Tests rely
// on this to rebuild the "encrypted" content of a document and compare it with the file or its
// evidence copy, without keeping the bytes.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen() & 0xFF);
  return s;
}

// Repeats one sentence until the text holds at least 4000 bytes, which keeps its entropy low. The
// number in the sentence makes the text of each document differ, so a restore that mixed up two
// documents would show.
std::string structured_text(int i) {
  std::string s;
  while (s.size() < 4000) s += fmt::format("Quarterly report {} -- revenue grew in every region. ", i);
  return s;
}

// Gives the lower-case hex form used both for the manifest's sha256 field and for looking images
// up in the respawn set.
std::string sha_hex(std::string_view bytes) {
  auto d = vl::sha256(bytes);
  return vl::hex_lower(std::span<const std::uint8_t>(d.data(), d.size()));
}

// A process table the tests make up; termination removes the entry.
// The start time of a made-up process, unless a test gives it another.
std::uint64_t fake_start(std::uint32_t pid) { return 1000 + pid; }

class FakeProcesses : public ProcessApi {
 public:
  std::vector<SnapshotEntry> table;
  std::vector<std::uint32_t> terminated;
  // Called by wait_ended before it answers, so that a test can look at the state at the moment the
  // response starts to wait for the killed processes.
  std::function<void()> during_wait;
  std::vector<SnapshotEntry> snapshot() override { return table; }
  // Matches by pid and, when a start time is given, by that too. If the child was recorded with
  // start 1101 and pid 101 now has start 7777 in the table, the answer is AlreadyExited and the
  // entry stays. Without a start time the pid alone is enough.
  KillOutcome terminate(std::uint32_t pid, std::optional<std::uint64_t> start) override {
    auto it = std::find_if(table.begin(), table.end(), [&](const SnapshotEntry& e) { return e.pid == pid; });
    if (it == table.end() || (start && it->start_time != start)) return KillOutcome::AlreadyExited;
    terminated.push_back(pid);
    table.erase(it);
    return KillOutcome::Killed;
  }
  bool in_system_folder(const std::string&) const override { return false; }
  bool ends = true;  // whether the terminated processes are seen to end
  // Returns at once whatever the time limit and the processes passed in. The answer comes from the
  // flag, not from the table, so a test can have processes removed from the table and still
  // reported as running.
  bool wait_ended(const std::vector<ProcessRef>&, std::chrono::milliseconds) override {
    if (during_wait) during_wait();
    return ends;
  }
  // A start of 0 stands for "not given" and becomes fake_start(pid), so pid 100 gets 1100. A test
  // that gives the pid another holder passes a different start here.
  void add(std::uint32_t pid, std::uint32_t parent, const std::filesystem::path& image,
           std::uint64_t start = 0) {
    table.push_back({vl::path_text(image.filename()), vl::path_text(image), pid, parent, start ? start : fake_start(pid)});
  }
};

constexpr std::uint32_t kRoot = 100;
constexpr std::uint32_t kChild = 101;
// Event time of the first document. Twenty documents 100 ms apart end at 5000 + 19 * 100 = 6900,
// which is the 1.9s in the banners.
constexpr std::uint64_t kT0 = 5000;

// One tracker with the production response over made-up processes, a fixed local time and
// folders of its own.
struct Rig {
  // Members are destroyed in reverse order, so the folder, declared first, outlives the tracker
  // and the other members.
  vl::testing::TempDir dir{"vl-resp"};
  FakeProcesses processes;
  std::vector<std::string> lines;
  // Holds image paths in the form path_text gives. The response asks about them while it runs, so
  // a test may fill this after the rig is built.
  std::set<std::string> trusted;
  // Finalisations are queued here in place of being started on a thread. A test decides when they
  // run, and until then no incident record is written.
  std::vector<std::function<void()>> spawned;
  // The waits the finalisation asks for are noted here and not slept, so a test can check the 3
  // seconds without spending them.
  std::vector<std::chrono::milliseconds> slept;
  bool spawn_fails = false;
  std::function<void()> during_trust_check;
  std::shared_ptr<RespawnSet> respawn = std::make_shared<RespawnSet>();
  vl::port::DriverCommandChannel channel = vl::port::driver_commands();
  // The tracker's own clock, moved by hand. It is separate from the event times that start at kT0:
  // tests advance it to age remembered processes and verdicts.
  std::uint64_t tick = 1000000;
  std::shared_ptr<SuspectTracker> tracker;
  std::filesystem::path evil, helper, docs;
  std::map<std::uint32_t, std::uint64_t> starts;  // start times other than fake_start

  std::shared_ptr<testing::FakeContainers> containers;  // when the tree is contained

  // The callbacks capture this rig by pointer, so it has to stay where it was built and outlive
  // any tracker that uses them. The armed switch, the respawn set and the driver channel are given
  // to the tracker after it starts but before a test sends the first event.
  explicit Rig(bool armed, bool verbose = false, bool contained = false) {
    evil = dir.write("evil.exe", "MZ the suspect's image");
    helper = dir.write("helper.exe", "MZ its helper");
    docs = dir / "Documents";
    std::filesystem::create_directories(docs);
    TrackerConfig c;
    c.verbose = verbose;
    c.tick_ms = [this] { return tick; };
    c.print = [this](std::string_view s) { lines.emplace_back(s); };
    c.respond = make_detection_response(env());
    // Without the thread, old entries are dropped only when a test calls housekeeping() itself, so
    // moving the clock has no effect at an unexpected moment.
    c.housekeeping_thread = false;
    c.start_time_of = [this](std::uint32_t pid) -> std::optional<std::uint64_t> { return start_of(pid); };
    // The fake containers get a pointer to the same process table that the fake process API reads.
    // Processes ended through a container therefore vanish from the table without appearing in the
    // list of terminated pids, which lets tests tell the two ways of killing apart.
    if (contained) c.containers = containers = std::make_shared<testing::FakeContainers>(&processes.table);
    tracker = start_suspect_tracker(std::move(c));
    tracker->armed = armed;
    tracker->set_respawn_set(respawn);
    tracker->set_driver_commands(channel.sender);
  }

  // Used both for the tracker's view of a process and for the owner file of its journal, so the
  // two agree. The process table does not ask here: a test that sets another start time has to
  // pass the same one to processes.add.
  std::uint64_t start_of(std::uint32_t pid) const {
    auto it = starts.find(pid);
    return it == starts.end() ? fake_start(pid) : it->second;
  }

  // Builds a new environment on each call, with callbacks that read the rig's members when they
  // run and not when they are made. Tests with a tracker of their own also use it, and so share
  // this rig's processes, folders and queue.
  ResponseEnv env() {
    ResponseEnv e;
    e.processes = &processes;
    // A zero limit is what appears in the text "some had not ended after 0 ms" when the processes
    // are reported as still running.
    e.kill_wait = std::chrono::milliseconds(0);
    e.is_trusted = [this](const std::string& image) {
      if (during_trust_check) during_trust_check();
      return trusted.count(image) != 0;
    };
    // The fixed time makes the incident's folder and file names predictable, down to the second.
    e.local_time = [] {
      vl::LocalTime t;
      t.year = 2026, t.month = 3, t.day = 7, t.hour = 9, t.minute = 5, t.second = 1;
      return t;
    };
    e.sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
    e.spawn = [this](std::function<void()> f) {
      // Returning false tells the response that the work could not be started. The closure is
      // dropped unrun.
      if (spawn_fails) return false;
      spawned.push_back(std::move(f));
      return true;
    };
    e.journal_root = dir / "journal";
    e.incidents_dir = dir / "incidents";
    return e;
  }

  // The suspect starts from a flagged file, then its helper; both are running.
  void start_tree() {
    // The verdict has to come before the start: it is what makes the tracker watch the root, whose
    // parent, pid 1, is not watched. The helper needs no verdict, because its parent is the
    // watched root.
    tracker->note_verdict_event(vl::path_text(evil), 1, kReasonArbitrate, 0.5, "ab");
    ASSERT_TRUE(tracker->on_watched_start(kRoot, 1, vl::path_text(evil)));
    ASSERT_TRUE(tracker->on_watched_start(kChild, kRoot, vl::path_text(helper)));
    // The root goes into the table first and the child second. Tests that erase the first or
    // second entry depend on this order.
    processes.add(kRoot, 1, evil);
    processes.add(kChild, kRoot, helper);
  }

  // Gives only a path; the number is padded, so 7 becomes f07.docx. Nothing is created here, and
  // tests without a journal send events for documents that do not exist on disk.
  std::filesystem::path doc(int i) const { return docs / fmt::format("f{:02}.docx", i); }

  // Documents first..n-1 whose journal copies (of the process `pid` now has) hold `original(i)`
  // and whose current content is `current(i)`.
  void journal_docs(std::uint32_t pid, int n, const std::function<std::string(int)>& original,
                    const std::function<std::string(int)>& current, int first = 0) {
    auto jdir = dir / "journal" / std::to_string(pid);
    std::filesystem::create_directories(jdir);
    // The owner file ties the folder to one process by its start time and not just by its pid. It
    // uses the start the pid has at this call, so a journal for an earlier holder must be written
    // before the test changes that start. The unnamed stream closes the file at the end of the
    // statement, before the tracker reads it.
    std::ofstream(jdir / std::string(kJournalOwnerFile), std::ios::binary) << journal_owner_text(start_of(pid));
    std::string manifest;
    for (int i = first; i < n; ++i) {
      std::string o = original(i);
      // Sequence numbers are one above the document's index: document 0 is stored under sequence
      // 1. The same number goes into the manifest line, and the evidence copy of the replaced file
      // is later looked up by it.
      std::ofstream(jdir / seq_name(std::uint64_t(i + 1), ".orig"), std::ios::binary) << o;
      std::ofstream(doc(i), std::ios::binary) << current(i);
      ManifestLine m;
      m.seq = std::uint64_t(i + 1);
      m.orig = vl::path_text(doc(i));
      m.size = o.size();
      m.sha256 = sha_hex(o);
      manifest += format_manifest_line(m);
    }
    std::ofstream(jdir / "manifest.jsonl", std::ios::binary) << manifest;
  }

  // `pid` writes documents 0..n-1, one every 100 ms of event time from kT0.
  void write_docs(std::uint32_t pid, int n, std::uint16_t id = events::kFileRenamePath) {
    // Sends events only and touches no file, so the content the response finds is whatever
    // journal_docs left there. Twenty distinct documents are enough to fire the response inside
    // the last call of this loop.
    for (int i = 0; i < n; ++i)
      tracker->on_suspect_file_event(pid, id, vl::path_text(doc(i)), 0, kT0 + std::uint64_t(i) * 100);
  }

  // The note has to be reported before the documents, since the amplifier must be known when the
  // twentieth document fires. The note itself is not one of the 20 user files in the banner. Only
  // the event is sent; no note is written to disk.
  void drop_note(std::uint32_t pid) {
    tracker->on_suspect_file_event(pid, events::kFileCreateNewFile, vl::path_text(docs / "README_DECRYPT.txt"), 7, kT0);
  }

  std::vector<std::string> response_lines() const {
    // Keeps the banner, the indented step lines and two kinds of message by their opening text, in
    // the order printed. The line "incident recorded" is indented as well, so tests that check the
    // number of lines call this before the finalisation runs.
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.starts_with("***") || l.starts_with("    ") || l.starts_with("respawn-denial") ||
          l.starts_with("suspect: could not"))
        out.push_back(l);
    }
    return out;
  }

  // The response's second line: what the kill did.
  std::string killed_line() const {
    auto l = response_lines();
    return l.size() > 1 ? l[1] : std::string();
  }

  // Runs the scheduled finalisations, lets go of the tracker and gives what reached the driver.
  std::vector<vl::port::DriverCommand> finish() {
    // The queued closures run first and are then destroyed, because they may hold references to
    // the tracker. Next the tracker goes, and with it the sender it was given. After this call the
    // rig has no tracker, so it comes last in a test, with just the checks on commands, files and
    // the record behind it.
    for (auto& f : spawned) f();
    spawned.clear();
    tracker.reset();
    // The rig's own sender is replaced too, so that it does not keep the channel open while the
    // loop below drains it.
    channel.sender = vl::port::DriverCommandSender();
    std::vector<vl::port::DriverCommand> out;
    while (auto c = channel.receiver.receive()) out.push_back(*c);
    return out;
  }
  static std::size_t purges(const std::vector<vl::port::DriverCommand>& cmds) {
    return std::size_t(std::count(cmds.begin(), cmds.end(), vl::port::DriverCommand::purge_cache()));
  }
};

// Built from the fixed local time, 2026-03-07 09:05:01, and the root's pid, 100. Incidents with
// root pid 40 end in r40 instead.
const std::string kId = "20260307-090501-r100";

// Whether another thread can take the tracker lock now: false when the caller holds it. The
// thread keeps the tracker alive and ends once it has the lock, whatever the answer.
bool lock_is_free(std::shared_ptr<SuspectTracker> tracker) {
  // The promise is shared with the detached thread, which may set it long after this function has
  // given up and returned. A promise on this stack would be gone by then.
  auto taken = std::make_shared<std::promise<void>>();
  auto done = taken->get_future();
  std::thread([tracker = std::move(tracker), taken] {
    tracker->with_state([](TrackerState&) {});
    taken->set_value();
  }).detach();
  // If the lock is free the answer comes at once. If the caller holds it, the thread cannot get in
  // and this waits the full 10 seconds before it says false.
  return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Entropy is in bits per byte. Two equally frequent values give 1, four give 2, and all 256 give
// 8. For "aab" the shares are 2/3 and 1/3, which gives about 0.918. Empty input has to give 0 and
// not a division by zero.
TEST(EntropyTest, Table) {
  struct Case {
    std::string name;
    std::string bytes;
    double want;
  };
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(char(i));
  std::vector<Case> cases = {
      {"empty", "", 0.0},
      {"one repeated byte", std::string(1000, 'x'), 0.0},
      {"two values, half each", "abababab", 1.0},
      {"four values", "abcdabcd", 2.0},
      {"every byte once", all, 8.0},
      {"aab", "aab", -(2.0 / 3 * std::log2(2.0 / 3) + 1.0 / 3 * std::log2(1.0 / 3))},
  };
  for (const auto& c : cases) EXPECT_NEAR(shannon_entropy(c.bytes), c.want, 1e-12) << c.name;
  // These two checks tie the helpers to the thresholds: random bytes have to count as near-random
  // and the report text as structured, or the encrypted-content tests further down would prove
  // nothing.
  EXPECT_GT(shannon_entropy(random_bytes(65536, 1)), kRandomAbove);
  EXPECT_LT(shannon_entropy(structured_text(1)), kStructuredBelow);
}

// The full path of an armed response. Only the root writes files, yet the helper is killed and its
// image denied too, as a member of the same tree.
TEST(DetectionResponseTest, ArmedWithRansomNoteKillsDeniesAndRestores) {
  Rig r(true);
  r.start_tree();
  r.journal_docs(kRoot, 20, structured_text, [](int i) { return random_bytes(5000, unsigned(i)); });
  r.drop_note(kRoot);
  r.write_docs(kRoot, 20);

  std::vector<std::string> want = {
      "*** BEHAVIOURAL DETECTION (ARMED) *** tree root pid 100 (evil.exe): 20 user files in 1.9s -- KILLING + "
      "ROLLING BACK [amplifier]\n",
      "    DONE: killed -- terminated 2 process(es) [100, 101] and blocklisted their images \u2014 killed 2, "
      "already-exited 0, protected-skipped 0, failed 0\n",
      "    DONE: restored -- restored 20 file(s) from 1 journal(s) (missing-orig 0, corrupt 0); encrypted copies kept "
      "in the incident's evidence folder\n"};
  EXPECT_EQ(r.response_lines(), want);
  EXPECT_EQ(r.processes.terminated, (std::vector<std::uint32_t>{kRoot, kChild}));
  EXPECT_TRUE(r.respawn->contains(sha_hex(read_text(r.evil))));
  EXPECT_TRUE(r.respawn->contains(sha_hex(read_text(r.helper))));
  EXPECT_EQ(r.respawn->size(), 2u);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(read_text(r.doc(i)) == structured_text(i)) << i;
  auto evidence = r.dir / "incidents" / kId / "evidence" / "100";
  EXPECT_TRUE(std::filesystem::exists(evidence / "replaced.jsonl"));
  // Document 0 has sequence 1 and its damaged content was made with seed 0, so this is the file as
  // the tree left it, moved aside before the original was put back.
  EXPECT_TRUE(read_text(evidence / seq_name(1, ".replaced")) == random_bytes(5000, 0));

  // The finalisation: 3 s later, on a thread that holds its own reference to the tracker.
  ASSERT_EQ(r.spawned.size(), 1u);
  // The incident record is written by the queued finalisation, so it can be read only after this
  // call.
  auto cmds = r.finish();
  EXPECT_EQ(r.slept, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(3000)}));
  std::string record = read_text(r.dir / "incidents" / (kId + ".json"));
  EXPECT_NE(record.find("\"outcome\":\"killed-and-restored\""), std::string::npos) << record;
  // Two hashes were added in one response, but the driver is told to purge its cache once.
  EXPECT_EQ(Rig::purges(cmds), 1u);
}

// The four ways a firing goes, by arm switch and amplifier.
TEST(DetectionResponseTest, OutcomeByArmAndAmplifier) {
  // The first two report an amplifier through an event: a ransom note, or the start of a
  // shadow-copy tool. The third has structured originals whose files are now random. In the last
  // the originals were random already, as compressed files are, so random current content says
  // nothing about encryption.
  enum class Amp { Note, ShadowTool, EncryptedJournals, HighEntropyOriginals };
  struct Case {
    std::string name;
    bool armed;
    Amp amp;
    std::string banner_tail;
    std::vector<std::string> steps;  // "<state>: <kind>"
    std::string_view outcome;
    bool acted;
  };
  std::vector<Case> cases = {
      {"armed, shadow-copy tool", true, Amp::ShadowTool, "KILLING + ROLLING BACK [amplifier]\n",
       {"DONE: killed", "DONE: restored"}, kOutcomeKilled, true},
      {"armed, encrypted content", true, Amp::EncryptedJournals, "KILLING + ROLLING BACK [encrypted content]\n",
       {"DONE: killed", "DONE: restored"}, kOutcomeKilled, true},
      {"armed, compressed originals", true, Amp::HighEntropyOriginals,
       "HOLDING (mass-write only, no ransomware amplifier)\n",
       {"plan: held", "plan: would-kill", "plan: would-restore"}, kOutcomeHeld, false},
      {"shadow, with a note", false, Amp::Note, "WOULD KILL + ROLL BACK (shadow) [amplifier]\n",
       {"plan: would-kill", "plan: would-restore"}, kOutcomeWouldKill, false},
      {"shadow, no amplifier", false, Amp::HighEntropyOriginals, "WOULD KILL + ROLL BACK (shadow)\n",
       {"plan: would-kill", "plan: would-restore"}, kOutcomeWouldKill, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.armed);
    r.start_tree();
    std::function<std::string(int)> original = structured_text;
    // Seeds from 1000 up keep the originals different from the current content, which uses seeds
    // from 0. Both are random, but the check on document 3 can still tell whether the file was
    // restored.
    if (c.amp == Amp::HighEntropyOriginals) original = [](int i) { return random_bytes(5000, 1000u + unsigned(i)); };
    auto current = [](int i) { return random_bytes(5000, unsigned(i)); };
    r.journal_docs(kRoot, 20, original, current);
    if (c.amp == Amp::Note) r.drop_note(kRoot);
    if (c.amp == Amp::ShadowTool) {
      // Upper case and a Windows path check how the tool's name is recognised. The tool is
      // reported to the tracker but not put in the process table, so the kill still lists just
      // pids 100 and 101, and two images are denied.
      ASSERT_TRUE(r.tracker->on_watched_start(102, kRoot, "C:\\Windows\\System32\\VSSADMIN.EXE"));
    }
    r.write_docs(kRoot, 20);

    auto got = r.response_lines();
    ASSERT_EQ(got.size(), 1 + c.steps.size());
    EXPECT_EQ(got[0], fmt::format("*** BEHAVIOURAL DETECTION ({}) *** tree root pid 100 (evil.exe): 20 user files in "
                                  "1.9s -- {}",
                                  c.armed ? "ARMED" : "shadow", c.banner_tail));
    for (std::size_t i = 0; i < c.steps.size(); ++i) EXPECT_TRUE(got[i + 1].starts_with("    " + c.steps[i] + " -- ")) << got[i + 1];
    if (c.outcome == kOutcomeHeld) {
      EXPECT_EQ(got[1],
                "    plan: held -- armed, but did NOT kill: mass-write volume only, with no ransomware amplifier (no "
                "extension churn, ransom note, or shadow-copy deletion) -- the profile of a legitimate bulk edit. "
                "Detection recorded; nothing terminated or restored.\n");
    }
    // A held detection and a shadow one print the same two closing lines, the planned kill and
    // then the planned restore. They are taken from the end because the held case has one more
    // line before them.
    if (!c.acted) {
      EXPECT_EQ(got.back(), "    plan: would-restore -- shadow: would restore 20 file(s) from 1 journal(s) (missing-orig "
                            "0, corrupt 0) \u2014 nothing changed\n");
      EXPECT_TRUE(got[got.size() - 2].starts_with("    plan: would-kill -- shadow: would terminate 2 process(es) [100, "
                                                   "101] \u2014 killed 2,"))
          << got[got.size() - 2];
    }
    // In the cases that do not act, nothing may change: no process ended, no hash denied, no
    // document touched and no evidence folder made. Document 3 stands for all twenty.
    EXPECT_EQ(r.processes.terminated.empty(), !c.acted);
    EXPECT_EQ(r.respawn->size(), c.acted ? 2u : 0u);
    EXPECT_TRUE(read_text(r.doc(3)) == (c.acted ? original(3) : current(3)));
    EXPECT_EQ(std::filesystem::exists(r.dir / "incidents" / kId / "evidence"), c.acted);
    bool encrypted = r.tracker->with_state([](TrackerState& s) { return s.activity.begin()->second.encrypted; });
    // The note and shadow-tool cases have the same rewritten content as the encrypted-journal
    // case, yet the flag stays false there. It is set just where the content was what decided the
    // detection.
    EXPECT_EQ(encrypted, c.amp == Amp::EncryptedJournals);
    auto cmds = r.finish();
    // An incident is recorded for each of these outcomes, held and shadow ones included, but a
    // purge goes to the driver only where hashes were really added.
    EXPECT_EQ(Rig::purges(cmds), c.acted ? 1u : 0u);
    std::string record = read_text(r.dir / "incidents" / (kId + ".json"));
    EXPECT_NE(record.find(fmt::format("\"outcome\":\"{}\"", c.outcome)), std::string::npos) << record;
  }
}

// The rename stage of the encrypted-content test: it runs only when the journals gave samples,
// at least half of them structured, and needs three near-random renamed files.
TEST(DetectionResponseTest, EncryptedContentRenameStage) {
  struct Case {
    std::string name;
    int journal_samples;
    bool structured_originals;
    int renamed_high;
    int renamed_low;
    bool want;
  };
  // At most 24 renamed files are measured, and three of them must be near-random. The first case
  // fills the limit exactly with 22 low and 2 high files and falls one short. In the third case 24
  // low files use up the limit before the three high ones are reached.
  std::vector<Case> cases = {
      {"2 high of 24 measured", 4, true, 2, 22, false},
      {"3 of 3", 4, true, 3, 0, true},
      {"3 high after 24 measured", 4, true, 3, 24, false},  // the last three are never measured
      {"no journal samples", 0, true, 3, 0, false},
      {"originals mostly random", 4, false, 3, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vl::testing::TempDir dir("vl-enc");
    auto jdir = dir / "journal" / "7";
    std::filesystem::create_directories(jdir);
    std::string manifest;
    for (int i = 0; i < c.journal_samples; ++i) {
      // Current content stays structured: no journal hit.
      auto current = dir.write(fmt::format("doc{}.txt", i), structured_text(i));
      // The originals decide whether the renamed files are looked at. With four random originals,
      // none is structured, so the stage does not run even though all three renamed files are
      // near-random.
      std::string o = c.structured_originals ? structured_text(i) : random_bytes(3000, unsigned(i));
      std::ofstream(jdir / seq_name(std::uint64_t(i), ".orig"), std::ios::binary) << o;
      manifest += format_manifest_line({std::uint64_t(i), vl::path_text(current), 0, 0, o.size(), sha_hex(o)});
    }
    // With no samples the journal folder exists but has no manifest, which has to be treated like
    // a journal that gives nothing.
    if (c.journal_samples > 0) std::ofstream(jdir / "manifest.jsonl", std::ios::binary) << manifest;
    std::vector<std::string> renames;
    renames.push_back(vl::path_text(dir / "gone.locked"));  // no sample: not measured
    // Four equal bytes have entropy 0. These files stand before the near-random ones in the list,
    // and the case with 24 of them depends on that order.
    for (int i = 0; i < c.renamed_low; ++i) renames.push_back(vl::path_text(dir.write(fmt::format("low{}.locked", i), "aaaa")));
    for (int i = 0; i < c.renamed_high; ++i)
      renames.push_back(vl::path_text(dir.write(fmt::format("high{}.locked", i), random_bytes(4096, 77u + unsigned(i)))));
    EXPECT_EQ(encrypted_content({jdir}, renames), c.want);
  }
}

TEST(DetectionResponseTest, JournalStageCapsAndSkips) {
  vl::testing::TempDir dir("vl-enc");
  auto jdir = dir / "journal" / "7";
  std::filesystem::create_directories(jdir);
  // A structured original whose file is now near-random (a hit), or still structured (a miss).
  auto sample = [&](int seq, bool encrypted) {
    auto current = dir.write(fmt::format("doc{}.docx", seq),
                             encrypted ? random_bytes(4096, unsigned(seq)) : structured_text(seq));
    std::string o = structured_text(seq);
    std::ofstream(jdir / seq_name(std::uint64_t(seq), ".orig"), std::ios::binary) << o;
    return format_manifest_line({std::uint64_t(seq), vl::path_text(current), 0, 0, o.size(), sha_hex(o)});
  };
  // The lines fail in different ways: not JSON, empty, no original path, an empty path, and a path
  // and copy that are not on disk. Reading has to go on past them to the three hits that follow.
  std::string junk = "not json\n\n{\"seq\":5}\n{\"seq\":6,\"orig\":\"\"}\n{\"seq\":900,\"orig\":\"/nowhere\"}\n";
  std::string misses;
  // These 24 readable samples use up the limit, so the three hits placed after them in the third
  // case cannot change the answer.
  for (int i = 1; i <= 24; ++i) misses += sample(i, false);
  (void)sample(101, true);
  // Names the document and copy that the call above put on disk, but leaves out the size and the
  // hash. The case needs this line as its third hit, so skipping it would turn the answer to
  // false.
  std::string no_sha = "{\"seq\":101,\"orig\":" + nlohmann::json(vl::path_text(dir / "doc101.docx")).dump() + "}\n";
  struct Case {
    std::string name;
    std::string manifest;
    bool want;
  };
  std::vector<Case> cases = {
      {"three hits among lines that are skipped", junk + sample(101, true) + sample(102, true) + "\r\n" + sample(103, true),
       true},
      {"two hits", sample(101, true) + sample(102, true), false},
      {"hits after 24 samples are never read", misses + sample(101, true) + sample(102, true) + sample(103, true), false},
      {"a line without sha256 is still a sample", no_sha + sample(102, true) + sample(103, true), true},
  };
  for (const auto& c : cases) {
    std::ofstream(jdir / "manifest.jsonl", std::ios::binary | std::ios::trunc) << c.manifest;
    // The first folder does not exist. It has to be passed over without stopping the search in the
    // second.
    EXPECT_EQ(encrypted_content({dir / "journal" / "3", jdir}, {}), c.want) << c.name;
  }
}

// Respawn denial sends one purge only when a hash was new; trusted images are left out (and
// said so when verbose).
TEST(DetectionResponseTest, PurgeCacheOnlyForNewHashes) {
  struct Case {
    std::string name;
    bool trust_all;
    bool already_in_set;
    std::size_t purges;
    std::size_t set_size;
  };
  std::vector<Case> cases = {
      {"untrusted and new", false, false, 1, 2},
      {"all trusted", true, false, 0, 0},
      {"all already denied", false, true, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second flag turns on verbose output; the line about the trusted image is checked on this
    // rig.
    Rig r(true, true);
    r.start_tree();
    if (c.trust_all) r.trusted = {vl::path_text(r.evil), vl::path_text(r.helper)};
    if (c.already_in_set) {
      // Both hashes are put in before the detection, so the response has nothing new to add: the
      // set stays at 2 and no purge is sent.
      r.respawn->insert(sha_hex(read_text(r.evil)));
      r.respawn->insert(sha_hex(read_text(r.helper)));
    }
    r.drop_note(kRoot);
    r.write_docs(kRoot, 20);
    EXPECT_EQ(r.respawn->size(), c.set_size);
    auto got = r.response_lines();
    if (c.trust_all) {
      ASSERT_GE(got.size(), 3u);
      // This line stands between the banner and the kill's own line, because images are considered
      // for denial before the result of the kill is printed. The root's image comes first.
      EXPECT_EQ(got[1], "respawn-denial: NOT blocklisting trusted OS image " + vl::path_text(r.evil) +
                            "                                  (the tree is killed; the interpreter stays usable)\n");
    }
    EXPECT_EQ(Rig::purges(r.finish()), c.purges);
  }
}

// Hashing reads whole files, so holding the set's lock meanwhile would hold up verdict lookups.
// The hook runs inside the trust check, once for each of the two images.
TEST(DetectionResponseTest, ImagesAreHashedBeforeTheRespawnSetIsLocked) {
  Rig r(true);
  r.start_tree();
  std::vector<std::optional<bool>> probes;
  // A verdict's lookup from another thread while the response checks and hashes the images.
  r.during_trust_check = [&] {
    // The lookup runs on another thread, as a verdict's would, and is joined before the check goes
    // on, so it falls exactly in the middle of the response's work on the images.
    std::thread([&] { probes.push_back(r.respawn->try_contains("00")); }).join();
  };
  r.drop_note(kRoot);
  r.write_docs(kRoot, 20);
  ASSERT_EQ(probes.size(), 2u);
  // A plain false means the lock could be taken and the hash was not there. An empty result would
  // mean that the set was locked at that moment.
  for (const auto& p : probes) EXPECT_EQ(p, std::optional<bool>(false));
  EXPECT_EQ(r.respawn->size(), 2u);
  r.finish();
}

// With no journal folder at all the kill still goes ahead, and the restore step is still printed,
// with zero counts, and not left out.
TEST(DetectionResponseTest, NoJournalsRestoresNothing) {
  Rig r(true);
  r.start_tree();
  r.drop_note(kRoot);
  r.write_docs(kRoot, 20);
  auto got = r.response_lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], "    DONE: restored -- restored 0 file(s) from 0 journal(s) (missing-orig 0, corrupt 0); encrypted "
                    "copies kept in the incident's evidence folder\n");
  r.finish();
}

// A root that exited (and may be forgotten) leaves a pid that another process may now hold: it
// is not killed; its children are, and its journal is still restored.
TEST(DetectionResponseTest, ExitedOrForgottenRootIsNotKilled) {
  struct Case {
    std::string name;
    bool forget;
    std::string root_name;
  };
  // A forgotten root has no remembered name, so the parentheses in the banner are empty. A root
  // that only exited still has its name.
  for (const auto& c : {Case{"forgotten", true, ""}, Case{"exited, remembered", false, "evil.exe"}}) {
    SCOPED_TRACE(c.name);
    Rig r(true);
    r.start_tree();
    r.tracker->on_watched_exit(kRoot);
    if (c.forget) {
      // Moves the tracker's clock on by 300 seconds, after which housekeeping drops the exited
      // root. The tree goes on under pid 100 through its child.
      r.tick += 300000;
      r.tracker->housekeeping();
      ASSERT_FALSE(r.tracker->is_watched(kRoot));
    }
    // An unrelated process now holds the root's pid.
    r.processes.table.erase(r.processes.table.begin());
    auto other = r.dir.write("unrelated.exe", "MZ someone else");
    // The recorded root had start 1100 and this process has 7777. Only the start time tells them
    // apart, since the pid is the same.
    r.processes.add(kRoot, 1, other, 7777);
    // The owner file gets start 1100, that of the root that exited, so the journal is still
    // recognised as the tree's although another process now has the pid.
    r.journal_docs(kRoot, 20, structured_text, [](int i) { return random_bytes(5000, unsigned(i)); });
    r.drop_note(kChild);
    r.write_docs(kChild, 20);
    auto got = r.response_lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "*** BEHAVIOURAL DETECTION (ARMED) *** tree root pid 100 (" + c.root_name +
                          "): 20 user files in 1.9s -- KILLING + ROLLING BACK [amplifier]\n");
    EXPECT_TRUE(got[1].starts_with("    DONE: killed -- terminated 1 process(es) [101] ")) << got[1];
    EXPECT_EQ(got[2], "    DONE: restored -- restored 20 file(s) from 1 journal(s) (missing-orig 0, corrupt 0); "
                      "encrypted copies kept in the incident's evidence folder\n");
    EXPECT_EQ(r.processes.terminated, (std::vector<std::uint32_t>{kChild}));
    // The image of the unrelated process must not be denied either, or its user could no longer
    // start it.
    EXPECT_FALSE(r.respawn->contains(sha_hex(read_text(other))));
    EXPECT_TRUE(read_text(r.doc(0)) == structured_text(0));
    r.finish();
  }
}

// The restore covers every process that belonged to the tree while it was watched: a child that
// exited and was forgotten, and one whose pid a later, unrelated process took (which is not the
// tree's and whose own journal folder is left alone).
TEST(DetectionResponseTest, ForgottenAndReplacedMembersAreRestored) {
  constexpr std::uint32_t kReused = 102;
  Rig r(true);
  r.start_tree();
  ASSERT_TRUE(r.tracker->on_watched_start(kReused, kRoot, vl::path_text(r.helper)));
  // The two journals share the documents without overlap: the child holds 0 to 9 and the reused
  // pid holds 10 to 19, under sequences 11 to 20. All twenty come back only if both folders are
  // used.
  r.journal_docs(kChild, 10, structured_text, [](int i) { return random_bytes(5000, unsigned(i)); });
  r.journal_docs(kReused, 20, structured_text, [](int i) { return random_bytes(5000, unsigned(i)); }, 10);
  r.tracker->on_watched_exit(kChild);
  r.tracker->on_watched_exit(kReused);
  r.tick += 300000;
  r.tracker->housekeeping();
  ASSERT_FALSE(r.tracker->is_watched(kChild));
  // The child is the second entry of the table. Pid 102 was reported to the tracker but has not
  // been put in the table yet.
  r.processes.table.erase(r.processes.table.begin() + 1);  // the child has ended
  // Pid 102 now names an unrelated process, whose start replaces the remembered entry.
  r.starts[kReused] = 9000;
  auto other = r.dir.write("unrelated.exe", "MZ someone else");
  // The new process is not watched: its parent is pid 1 and there is no verdict on its image. Its
  // start still reaches the tracker, which must not lose the earlier member's journal because of
  // it.
  EXPECT_FALSE(r.tracker->on_watched_start(kReused, 1, vl::path_text(other)));
  r.processes.add(kReused, 1, other, 9000);
  auto theirs = r.dir / "journal" / "102-9000";
  std::filesystem::create_directories(theirs);
  std::ofstream(theirs / std::string(kJournalOwnerFile), std::ios::binary) << journal_owner_text(9000);
  std::ofstream(theirs / "manifest.jsonl", std::ios::binary) << "";

  r.drop_note(kRoot);
  r.write_docs(kRoot, 20);
  auto got = r.response_lines();
  ASSERT_EQ(got.size(), 3u);
  // Two journals are counted, those of pid 101 and of the first holder of pid 102. A count of 3
  // would mean that the unrelated process's folder was taken as well.
  EXPECT_EQ(got[2], "    DONE: restored -- restored 20 file(s) from 2 journal(s) (missing-orig 0, corrupt 0); "
                    "encrypted copies kept in the incident's evidence folder\n");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(read_text(r.doc(i)) == structured_text(i)) << i;
  EXPECT_EQ(r.processes.terminated, (std::vector<std::uint32_t>{kRoot}));
  EXPECT_TRUE(std::filesystem::exists(r.dir / "incidents" / kId / "evidence" / "101"));
  EXPECT_TRUE(std::filesystem::exists(r.dir / "incidents" / kId / "evidence" / "102"));
  r.finish();
}

// A member whose exit has not reached the tracker yet, and whose pid another process (with a
// child of its own) already holds: the kill, handed the recorded identities, leaves both alone.
TEST(DetectionResponseTest, KillLeavesAReusedPidAlone) {
  Rig r(true);
  r.start_tree();
  r.processes.table.erase(r.processes.table.begin() + 1);
  auto other = r.dir.write("unrelated.exe", "MZ someone else");
  // No exit is reported, so the tracker still believes that pid 101 is the helper with start 1101.
  // The mismatch with 7777 has to be noticed by the kill itself.
  r.processes.add(kChild, 1, other, 7777);
  // This process descends from the new holder of pid 101. A walk that followed parent pids alone
  // would reach it through that pid and end it.
  r.processes.add(150, kChild, other, 7800);
  r.drop_note(kRoot);
  r.write_docs(kRoot, 20);
  EXPECT_EQ(r.processes.terminated, (std::vector<std::uint32_t>{kRoot}));
  EXPECT_TRUE(r.response_lines().at(1).starts_with("    DONE: killed -- terminated 1 process(es) [100] "));
  EXPECT_FALSE(r.respawn->contains(sha_hex(read_text(other))));
  r.finish();
}

// The killed images are denied a relaunch before the wait for the processes to end begins.
TEST(DetectionResponseTest, RespawnIsDeniedBeforeTheKillWaits) {
  Rig r(true);
  r.start_tree();
  std::vector<bool> denied_at_wait;
  r.processes.during_wait = [&] {
    denied_at_wait.push_back(r.respawn->contains(sha_hex(read_text(r.evil))) &&
                             r.respawn->contains(sha_hex(read_text(r.helper))));
  };
  r.drop_note(kRoot);
  r.write_docs(kRoot, 20);
  // Comparing with a list of exactly one true also shows that the wait happened once. Without the
  // denial in place by then, a killed program could be started again while the response waits.
  EXPECT_EQ(denied_at_wait, std::vector<bool>{true});
  EXPECT_EQ(Rig::purges(r.finish()), 1u);
}

// The rig is not armed, so this also covers a detection that only plans. The failure to schedule
// must be printed, since otherwise an incident without a record would go unnoticed.
TEST(DetectionResponseTest, FinalisationThatCannotStartIsSaid) {
  Rig r(false);
  r.spawn_fails = true;
  r.start_tree();
  r.write_docs(kRoot, 20);
  auto got = r.response_lines();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "suspect: could not schedule incident finalize for root 100\n");
  r.finish();
  EXPECT_FALSE(std::filesystem::exists(r.dir / "incidents" / (kId + ".json")));
}

// Builds a tracker of its own on the rig's environment, so that the real thread path runs instead
// of the rig's queue.
TEST(DetectionResponseTest, FinalisationRunsOnItsOwnThreadWithAStrongReference) {
  Rig r(false);
  ResponseEnv env = r.env();
  env.spawn = nullptr;  // a real detached thread
  // Written on the finalisation thread and read by the test, hence atomic.
  std::atomic<int> slept{0};
  std::mutex m;
  std::condition_variable cv;
  bool written = false;
  env.sleep = [&](std::chrono::milliseconds d) { slept = int(d.count()); };
  TrackerConfig c;
  c.print = [&](std::string_view s) {
    // The line about the recorded incident serves as the signal that the thread has done its work.
    // It is matched by its opening text, so a change to that text has to be made here too.
    if (s.starts_with("    incident recorded")) {
      std::lock_guard lock(m);
      written = true;
      cv.notify_all();
    }
  };
  c.respond = make_detection_response(env);
  c.housekeeping_thread = false;
  c.start_time_of = [](std::uint32_t pid) -> std::optional<std::uint64_t> { return fake_start(pid); };
  auto tracker = start_suspect_tracker(std::move(c));
  tracker->watch_pid(kRoot, "evil.exe");
  for (int i = 0; i < 20; ++i)
    tracker->on_suspect_file_event(kRoot, events::kFileRenamePath, vl::path_text(r.doc(i)), 0, kT0 + i);
  std::weak_ptr<SuspectTracker> weak = tracker;
  // If the finalisation held only a weak reference, the tracker would end here and no incident
  // would be recorded.
  tracker.reset();  // only the finalisation thread keeps it now
  {
    std::unique_lock lock(m);
    // The condition is tested before the first sleep, so a message printed before this line is
    // reached is not missed.
    cv.wait(lock, [&] { return written; });
  }
  EXPECT_EQ(slept.load(), 3000);
  EXPECT_TRUE(std::filesystem::exists(r.dir / "incidents" / (kId + ".json")));
}

// Events through the replay source with an injected clock: the 20th distinct document fires
// the production response once.
TEST(DetectionResponseTest, ReplayFiresAtTheTwentiethFile) {
  Rig r(true);
  // The tracker and the process context read the same replay clock, so the times in the replayed
  // lines decide the result and not the speed of the test.
  events::ReplayClock clock;
  TrackerConfig c;
  c.tick_ms = [&clock] { return clock(); };
  c.print = [&r](std::string_view s) { r.lines.emplace_back(s); };
  c.respond = make_detection_response(r.env());
  c.housekeeping_thread = false;
  c.start_time_of = [](std::uint32_t pid) -> std::optional<std::uint64_t> { return fake_start(pid); };
  auto tracker = start_suspect_tracker(std::move(c));
  tracker->armed = true;
  tracker->set_respawn_set(r.respawn);
  std::string image = vl::path_text(r.evil);
  // Gives pid 40 the start 1040, which matches both the tracker's start_time_of and the owner file
  // of the journal written below.
  r.processes.add(40, 1, r.evil);
  tracker->note_verdict_event(image, 1, kReasonArbitrate, 0.5, "ab");
  events::ProcessContext ctx;
  ctx.table = std::make_shared<events::ProcWatch>();
  ctx.tracker = tracker;
  ctx.tick_ms = [&clock] { return clock(); };
  std::FILE* sink = vl::testing::temp_file();
  ctx.out = sink;
  r.journal_docs(40, 20, structured_text, [](int i) { return random_bytes(5000, unsigned(i)); });
  // Documents are 400 ms apart, from 20000 to 20000 + 19 * 400 = 27600, which gives the 7.6s in
  // the banner.
  auto line = [&](int i) {
    return fmt::format(R"({{"session":"file","id":27,"pid":40,"name":{},"time_ms":{}}})"
                       "\n",
                       nlohmann::json(vl::path_text(r.doc(i))).dump(), 20000 + i * 400);
  };
  // The process line comes first in the replay. The tracker must be watching pid 40, through the
  // verdict on its image, before the file events arrive.
  std::string start = fmt::format(R"({{"session":"process","id":1,"pid":40,"ppid":1,"image":{},"tick_ms":59999}})"
                                  "\n",
                                  nlohmann::json(image).dump());
  std::string first19 = start;
  for (int i = 0; i < 19; ++i) first19 += line(i);
  first19 += line(3);  // the same file again counts once
  auto stats = events::replay_events(first19, &ctx, tracker.get(), &clock);
  EXPECT_EQ(stats.rejected, 0u);
  EXPECT_TRUE(r.response_lines().empty());
  // The first line is the twentieth distinct document and fires the response. The second repeats
  // document 0 and must not fire it again, which the count of three lines below confirms.
  stats = events::replay_events(line(19) + line(0), &ctx, tracker.get(), &clock);
  EXPECT_EQ(stats.rejected, 0u);
  std::fclose(sink);
  auto got = r.response_lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "*** BEHAVIOURAL DETECTION (ARMED) *** tree root pid 40 (evil.exe): 20 user files in 7.6s -- "
                    "KILLING + ROLLING BACK [encrypted content]\n");
  EXPECT_EQ(r.processes.terminated, (std::vector<std::uint32_t>{40}));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(read_text(r.doc(i)) == structured_text(i)) << i;
  // The finalisation is run here by hand, while the test's own tracker still exists, so that the
  // record can be read before finish() clears up the rig.
  for (auto& f : r.spawned) f();
  r.spawned.clear();
  std::string record = read_text(r.dir / "incidents" / "20260307-090501-r40.json");
  EXPECT_NE(record.find("\"outcome\":\"killed-and-restored\""), std::string::npos) << record;
  tracker.reset();
  r.finish();
}

// Attack shapes that do not rewrite in place, replayed with an injected clock through the
// production response: what the restore puts back, what it clears away, and what the incident
// says about it.
TEST(DetectionResponseTest, ReplayedAttackShapesComeBackUnderTheirNames) {
  // The first shape writes an encrypted twin and deletes the document; the second renames the
  // document and rewrites it under the new name. In both the journal must lead back to the old
  // name, and in the first the twin has to be cleared away as well.
  enum class Shape { NewFileAndDelete, RenameFirst };
  struct Case {
    std::string name;
    Shape shape;
    bool note;
    bool old_name_taken;  // another file holds f07.docx when the restore runs
    bool processes_end;
    int late;  // documents the tree changed after the firing event (their events come later)
    std::string suffix;
    std::string killed_tail;
    std::string restored;
    std::string story_tail;
    // The default of -1 matches no document, and as the last field it can be left out by the cases
    // that do not use it.
    int uncopied = -1;  // a document the tree renamed and changed that has no journal copy
  };
  const std::string kept = "; encrypted copies kept in the incident's evidence folder";
  std::vector<Case> cases = {
      {"new file and delete, no note", Shape::NewFileAndDelete, false, false, true, 0, " [encrypted content]", "",
       "restored 10 file(s) from 1 journal(s) (missing-orig 0, corrupt 0)" + kept +
           "; removed 10 file(s) the tree created, kept there too",
       "We stopped it and put the affected files back."},
      {"rename first, with a note", Shape::RenameFirst, true, false, true, 0, " [amplifier]", "",
       "restored 20 file(s) from 1 journal(s) (missing-orig 0, corrupt 0)" + kept,
       "We stopped it and put the affected files back."},
      {"rename first, no note", Shape::RenameFirst, false, false, true, 0, " [encrypted content]", "",
       "restored 20 file(s) from 1 journal(s) (missing-orig 0, corrupt 0)" + kept,
       "We stopped it and put the affected files back."},
      {"an old name taken by another file", Shape::RenameFirst, true, true, true, 0, " [amplifier]", "",
       "restored 19 file(s) from 1 journal(s) (missing-orig 0, corrupt 0, failed 1)" + kept,
       "We stopped it, but 1 of the affected files could not be put back; see the incident's evidence folder."},
      {"processes not seen to end", Shape::NewFileAndDelete, true, false, false, 0, " [amplifier]",
       "; some had not ended after 0 ms",
       "restored 10 file(s) from 1 journal(s) (missing-orig 0, corrupt 0)" + kept +
           "; removed 10 file(s) the tree created, kept there too",
       "We could not stop every one of its processes; the affected files were put back."},
      // What the tree did after the firing event reaches the tracker after the response: the
      // finalisation restores again with it.
      {"new file and delete, two more after the firing", Shape::NewFileAndDelete, false, false, true, 2,
       " [encrypted content]", "",
       "restored 12 file(s) from 1 journal(s) (missing-orig 0, corrupt 0)" + kept +
           "; removed 12 file(s) the tree created, kept there too",
       "We stopped it and put the affected files back."},
      {"rename first, two more after the firing", Shape::RenameFirst, true, false, true, 2, " [amplifier]", "",
       "restored 22 file(s) from 1 journal(s) (missing-orig 0, corrupt 0)" + kept,
       "We stopped it and put the affected files back."},
      // A document with no journal copy (over a limit, say) is named back but never counted
      // restored: the action and the story count it.
      {"rename first, one document never copied", Shape::RenameFirst, true, false, true, 0, " [amplifier]", "",
       "restored 19 file(s) from 1 journal(s) (missing-orig 0, corrupt 0, not restored 1 file(s) without a journal "
       "copy)" + kept,
       "We stopped it, but 1 of the affected files could not be put back; see the incident's evidence folder.", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(true);
    r.processes.ends = c.processes_end;
    events::ReplayClock clock;
    TrackerConfig tc;
    tc.tick_ms = [&clock] { return clock(); };
    // The finalisation's restore and incident record run without the tracker lock: process
    // starts and file events do not wait for them.
    std::weak_ptr<SuspectTracker> printing;
    std::vector<std::string> said_under_lock;
    // Runs on whichever thread prints. For the two lines of the finalisation it tries the tracker
    // lock from another thread and keeps the line if that fails.
    tc.print = [&](std::string_view s) {
      r.lines.emplace_back(s);
      if (s.starts_with("    DONE: restored (after") || s.starts_with("    incident recorded")) {
        // The tracker owns this callback, so a strong reference held in it would keep the tracker
        // alive for good. Until the pointer is set below, this gives null and the check is left
        // out.
        auto t = printing.lock();
        if (t && !lock_is_free(t)) said_under_lock.emplace_back(s);
      }
    };
    tc.respond = make_detection_response(r.env());
    tc.housekeeping_thread = false;
    tc.start_time_of = [](std::uint32_t pid) -> std::optional<std::uint64_t> { return fake_start(pid); };
    auto tracker = start_suspect_tracker(std::move(tc));
    printing = tracker;
    tracker->armed = true;
    tracker->set_respawn_set(r.respawn);
    r.processes.add(40, 1, r.evil);
    // Watched directly, because the replay further down is given no process context and its events
    // hold no process start.
    tracker->watch_pid(40, "evil.exe");

    // The scene as the tree leaves it, and its journal as the first opens made it.
    auto locked = [&](int i) { return std::filesystem::path(r.doc(i).string() + ".locked"); };
    auto jdir = r.dir / "journal" / "40";
    std::filesystem::create_directories(jdir);
    std::ofstream(jdir / std::string(kJournalOwnerFile), std::ios::binary) << journal_owner_text(fake_start(40));
    std::string manifest, events;
    std::uint64_t seq = 0, t = 20000;
    // The number is raised first, so sequences start at 1, and the copy and its manifest line
    // share it. Empty content stands for a file that did not exist before the tree made it.
    auto journal = [&](const std::filesystem::path& p, const std::string& content) {
      ++seq;
      std::ofstream(jdir / seq_name(seq, ".orig"), std::ios::binary) << content;
      manifest += format_manifest_line({seq, vl::path_text(p), 0, 0, content.size(), sha_hex(content)});
    };
    // A write event carries no path, only the file object, so the tracker has to know the path
    // from an earlier event with the same object. Times advance by 50 ms per event, the first
    // being at 20050.
    auto event = [&](int id, const std::filesystem::path& p, std::uint64_t obj) {
      std::string name = id == events::kFileWrite ? std::string() : ",\"name\":" + nlohmann::json(vl::path_text(p)).dump();
      events += fmt::format(R"({{"session":"file","id":{},"pid":40{},"file_object":{},"time_ms":{}}})"
                            "\n",
                            id, name, obj, t += 50);
    };
    if (c.note) {
      std::ofstream(r.docs / "README_DECRYPT.txt") << "pay";
      // Object 999 lies below those of the documents, which start at 1000. The note has no journal
      // entry and is not among the removed files the cases count.
      event(events::kFileCreateNewFile, r.docs / "README_DECRYPT.txt", 999);
    }
    // Each document of the new-file shape is two changes (its twin written, itself deleted):
    // the tree fires at its tenth.
    const int docs = (c.shape == Shape::NewFileAndDelete ? 10 : 20) + c.late;
    for (int i = 0; i < docs; ++i) {
      // Two object numbers are set aside per document: this one for the document itself and the
      // next for its twin, so no two files share one.
      std::uint64_t obj = 1000 + std::uint64_t(i) * 2;
      // Only the .locked file is put on disk. The document under its old name is already gone in
      // both shapes, as it would be after the attack.
      std::ofstream(locked(i), std::ios::binary) << random_bytes(5000, unsigned(i));
      if (c.shape == Shape::NewFileAndDelete) {
        // Read the document, write its encrypted twin, delete the document.
        journal(r.doc(i), structured_text(i));
        // The empty copy marks the twin as created by the tree, so the restore moves it to
        // evidence and does not put back an empty file.
        journal(locked(i), "");
        event(events::kFileCreate, r.doc(i), obj);
        event(events::kFileCreateNewFile, locked(i), obj + 1);
        event(events::kFileCreate, locked(i), obj + 1);
        event(events::kFileWrite, {}, obj + 1);
        event(events::kFileDeletePath, r.doc(i), obj);
      } else {
        // Rename the document, then open and rewrite it under its new name.
        if (i != c.uncopied) journal(locked(i), structured_text(i));
        event(events::kFileCreate, r.doc(i), obj);
        event(events::kFileRenamePath, locked(i), obj);
        event(events::kFileCreate, locked(i), obj);
        event(events::kFileWrite, {}, obj);
      }
    }
    std::ofstream(jdir / "manifest.jsonl", std::ios::binary) << manifest;
    // Done before the replay, so the name is occupied when the restore gets to document 7. The
    // restore must not overwrite this file.
    if (c.old_name_taken) std::ofstream(r.doc(7)) << "a new document of the same name";
    auto stats = events::replay_events(events, nullptr, tracker.get(), &clock);
    EXPECT_EQ(stats.rejected, 0u);

    auto got = r.response_lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].ends_with("KILLING + ROLLING BACK" + c.suffix + "\n")) << got[0];
    EXPECT_TRUE(got[1].ends_with("failed 0" + c.killed_tail + "\n")) << got[1];
    // With late documents this first line does not give the final count; the finalisation's second
    // restore does. Those cases check the final text in the incident record instead.
    if (!c.late) {
      EXPECT_EQ(got[2], "    DONE: restored -- " + c.restored + "\n");
    }
    for (auto& f : r.spawned) f();
    r.spawned.clear();
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(said_under_lock.empty()) << said_under_lock.front();
    if (c.late) {
      EXPECT_EQ(std::count_if(r.lines.begin(), r.lines.end(),
                              [](const std::string& l) { return l.starts_with("    DONE: restored (after"); }),
                1);
    }
    for (int i = 0; i < docs; ++i) {
      if (c.old_name_taken && i == 7) {
        // The newer file keeps its content and the renamed one stays where it is, so neither
        // version of document 7 is lost.
        EXPECT_EQ(read_text(r.doc(i)), "a new document of the same name");
        EXPECT_TRUE(std::filesystem::exists(locked(i)));
        continue;
      }
      if (i == c.uncopied) {
        // The document has its old name again but still holds the tree's bytes, which is why it
        // counts as not restored.
        EXPECT_TRUE(read_text(r.doc(i)) == random_bytes(5000, unsigned(i))) << i;
        continue;
      }
      EXPECT_TRUE(read_text(r.doc(i)) == structured_text(i)) << i;
      EXPECT_FALSE(std::filesystem::exists(locked(i))) << i;
    }
    // What the tree wrote is kept in evidence.
    auto evidence = r.dir / "incidents" / "20260307-090501-r40" / "evidence" / "40";
    // In the first shape document 0 takes sequence 1 and its twin 2; in the second the renamed
    // file itself has sequence 1. Both lead to the same bytes, made with seed 0.
    std::uint64_t locked_seq = c.shape == Shape::NewFileAndDelete ? 2 : 1;
    EXPECT_TRUE(read_text(evidence / seq_name(locked_seq, ".replaced")) == random_bytes(5000, 0));

    std::string record = read_text(r.dir / "incidents" / "20260307-090501-r40.json");
    auto j = nlohmann::json::parse(record);
    // The outcome is the same in every case, even where a file or a process was left over. What
    // fell short is told by the detail of the restore and by the story.
    EXPECT_EQ(j["outcome"], "killed-and-restored");
    EXPECT_EQ(j["actions"][1]["detail"], c.restored);
    std::string story = j["story"];
    EXPECT_TRUE(story.ends_with("\u2014 the pattern of ransomware encrypting a folder. " + c.story_tail)) << story;
    tracker.reset();
    r.finish();
  }
}

}  // namespace
}  // namespace vl::response::tracker

namespace vl::response::tracker {
namespace {

constexpr std::uint32_t kSibling = 150;

// A contained tree: the root and its child, and a worker whose parent link names a process
// outside the tree (a sibling made with CLONE_PARENT) but which the kernel put in the tree's
// container.
struct ContainedRig : Rig {
  // The tree must be started first, since that is what makes the container whose name the
  // sibling's entry needs. The sibling is in the process table and the container but has not been
  // reported to the tracker yet.
  ContainedRig() : Rig(true, false, true) {
    start_tree();
    containers->where[kSibling] = container().name();
    processes.add(kSibling, 1, helper);
  }
  testing::FakeContainer& container() { return *containers->made.at(0); }
};

TEST(ContainedResponseTest, SiblingInTheContainerIsWatchedAndTheContainerIsEndedWhole) {
  ContainedRig r;
  // The name joins the root's pid and its start time, 1000 + 100, so a later process with the same
  // pid would get another name.
  EXPECT_EQ(r.container().name(), "tree-100-1100");
  EXPECT_EQ(r.container().added, (std::vector<ProcessRef>{{kRoot, fake_start(kRoot)}, {kChild, fake_start(kChild)}}));
  // Neither the parent link nor a verdict would make this process watched. Its place in the tree's
  // container is the sole reason.
  ASSERT_TRUE(r.tracker->on_watched_start(kSibling, 1, vl::path_text(r.helper)));
  EXPECT_EQ(r.lines.back(), "suspect: watching pid 150 helper.exe (in the container of the tree of pid 100)\n");
  // A process in no container, or in one this tracker did not make, is not watched.
  r.containers->where[160] = "tree-other";
  EXPECT_FALSE(r.tracker->on_watched_start(160, 1, vl::path_text(r.helper)));
  EXPECT_FALSE(r.tracker->on_watched_start(161, 1, vl::path_text(r.helper)));

  r.drop_note(kSibling);
  r.write_docs(kSibling, 20);
  // The container is frozen before its members are listed, so none can start another process
  // between the listing and the kill. The file events came from the sibling alone, yet they count
  // for the tree and end all of it.
  EXPECT_EQ(r.container().steps, (std::vector<std::string>{"freeze", "members", "kill", "wait"}));
  EXPECT_TRUE(r.processes.terminated.empty());  // nothing was left for the walk
  EXPECT_TRUE(r.processes.table.empty());
  EXPECT_EQ(r.killed_line(),
            "    DONE: killed -- terminated 3 process(es) [100, 101, 150] and blocklisted their images \u2014 killed 3, "
            "already-exited 0, protected-skipped 0, failed 0\n");
  // The ended container is let go.
  r.tracker->with_state([](TrackerState& s) { EXPECT_TRUE(s.containers.empty()); });
  auto cmds = r.finish();
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), vl::port::DriverCommand::add_suspect(kSibling)), 1);
  // Three processes were ended, but the sibling runs the same image as the child, so there are two
  // hashes.
  EXPECT_EQ(r.respawn->size(), 2u);
}

// The pids are still listed as the kill's targets, while the counts say that none was killed and
// three failed. Pid 150 was not reported by a start event here, so it comes from the container's
// own list.
TEST(ContainedResponseTest, MembersThatDidNotEndAreSaid) {
  ContainedRig r;
  r.containers->members_end = false;
  r.drop_note(kRoot);
  r.write_docs(kRoot, 20);
  EXPECT_EQ(r.killed_line(),
            "    DONE: killed -- terminated 3 process(es) [100, 101, 150] and blocklisted their images \u2014 killed 0, "
            "already-exited 0, protected-skipped 0, failed 3; some had not ended after 0 ms\n");
  r.tracker->with_state([](TrackerState& s) {
    ASSERT_EQ(s.activity.size(), 1u);
    ASSERT_TRUE(s.activity.begin()->second.response);
    EXPECT_GT(s.activity.begin()->second.response->not_stopped, 0u);
    EXPECT_EQ(s.containers.size(), 1u);  // kept: it still holds processes
  });
}

TEST(ContainedResponseTest, MemberOutsideTheContainerIsKilledByTheWalk) {
  Rig r(true, false, true);
  // Set before the tree starts, since processes are put in the container as they start. That is
  // why this test uses the plain rig and not the one that starts the tree while it is built.
  r.containers->refuse_add = {kChild};
  r.start_tree();
  r.drop_note(kRoot);
  r.write_docs(kRoot, 20);
  EXPECT_EQ(r.containers->made.at(0)->steps, (std::vector<std::string>{"freeze", "members", "kill", "wait"}));
  // The container ends the root, and the walk over the process table finds what is left, the
  // child. The two results are merged into one line that counts both.
  EXPECT_EQ(r.processes.terminated, (std::vector<std::uint32_t>{kChild}));
  EXPECT_TRUE(r.processes.table.empty());
  EXPECT_EQ(r.killed_line(),
            "    DONE: killed -- terminated 2 process(es) [100, 101] and blocklisted their images \u2014 killed 2, "
            "already-exited 0, protected-skipped 0, failed 0\n");
}

// Where the asker of a verdict is the process that runs the image (an exec held for its
// answer), it is contained before the answer: the tree its start makes adopts that container.
// A container made for an asker whose verdict no start takes is let go with the verdict.
TEST(ContainedResponseTest, AskerIsContainedAtTheVerdict) {
  Rig r(true, false, true);
  r.containers->asker_runs = true;
  // The second argument is now the pid of the asker, which in start_tree is just pid 1. No start
  // has been reported yet when the container is made.
  r.tracker->note_verdict_event(vl::path_text(r.evil), kRoot, kReasonArbitrate, 0.5, "ab");
  ASSERT_EQ(r.containers->made.size(), 1u);
  // Refers to the container itself and not to the list entry, so it stays valid when a second
  // container is added further down.
  auto& early = *r.containers->made[0];
  EXPECT_EQ(early.name(), "tree-100-1100");
  EXPECT_EQ(early.added, (std::vector<ProcessRef>{{kRoot, fake_start(kRoot)}}));
  // The exec in place: the same process with the new image, itself as the parent.
  ASSERT_TRUE(r.tracker->on_watched_start(kRoot, kRoot, vl::path_text(r.evil)));
  ASSERT_TRUE(r.tracker->on_watched_start(kChild, kRoot, vl::path_text(r.helper)));
  EXPECT_EQ(r.containers->made.size(), 1u);
  r.tracker->with_state([&](TrackerState& s) {
    // The tree must take over the container made at the verdict. A second one would split its
    // processes between two.
    ASSERT_EQ(s.containers.size(), 1u);
    EXPECT_EQ(s.containers.begin()->second.get(), &early);
  });
  EXPECT_EQ(r.containers->where.at(kChild), early.name());
  // A watched member's own verdicts make no container: it stays in its tree's.
  r.tracker->note_verdict_event(vl::path_text(r.evil), kChild, kReasonArbitrate, 0.5, "ab");
  EXPECT_EQ(r.containers->made.size(), 1u);

  // An asker that never runs the image: its container goes with the verdict, its processes back.
  r.tracker->note_verdict_event(vl::path_text(r.helper), 300, kReasonArbitrate, 0.5, "cd");
  ASSERT_EQ(r.containers->made.size(), 2u);
  EXPECT_EQ(r.containers->where.count(300), 1u);
  // The clock moves by exactly the longest age of a verdict, which is already enough for
  // housekeeping to drop it.
  r.tick += kVerdictMaxAgeMs;
  r.tracker->housekeeping();
  // The container is released and not killed: the asker did nothing but ask, so its processes go
  // on outside it.
  EXPECT_EQ(r.containers->made[1]->steps, (std::vector<std::string>{"release"}));
  EXPECT_EQ(r.containers->where.count(300), 0u);
  // The first verdict is at least as old by now, but its container belongs to a running tree and
  // must stay.
  EXPECT_EQ(r.containers->where.at(kRoot), early.name());
}

// A plan needs the list of members and nothing more. Freezing them would already disturb the
// processes, so that step has to be missing as well as the kill, and the container is kept for the
// tree, which goes on running.
TEST(ContainedResponseTest, ShadowListsTheContainerAndStopsNothing) {
  Rig r(false, false, true);
  r.start_tree();
  r.drop_note(kRoot);
  r.write_docs(kRoot, 20);
  EXPECT_EQ(r.containers->made.at(0)->steps, (std::vector<std::string>{"members"}));
  EXPECT_EQ(r.processes.table.size(), 2u);
  r.tracker->with_state([](TrackerState& s) { EXPECT_EQ(s.containers.size(), 1u); });
}

}  // namespace
}  // namespace vl::response::tracker
