// The process table and the two event callbacks, with an injected clock and a recording tracker.
#include <gtest/gtest.h>

#include <string>

#include "response/events/proc_watch.h"
#include "response/events/tests/capture.h"
#include "response/events/tests/recording_sink.h"

namespace vl::response::events {
namespace {

using testing::Capture;
using testing::RecordingSink;

// The header's process id is 4 whatever the arguments; the process that started is named only by
// the properties, so the table has to be keyed by those.
PropertyEvent start_event(std::uint32_t pid, std::uint32_t parent, const std::string& image) {
  PropertyEvent e(kProcessStart, 4, 0);
  e.set_u32("ProcessID", pid).set_u32("ParentProcessID", parent).set_text("ImageName", image);
  return e;
}

// Carries no image, so the name in an exit line can only come from the table.
PropertyEvent stop_event(std::uint32_t pid) {
  PropertyEvent e(kProcessStop, 4, 0);
  e.set_u32("ProcessID", pid);
  return e;
}

// ctx points into the fixture: a raw FILE* from out and a clock lambda holding this. The fixture
// must therefore stay in place, which Capture's deleted copy enforces.
struct Fixture {
  Capture out;
  std::uint64_t now = 1000;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  ProcessContext ctx;
  explicit Fixture(bool verbose, bool tracker = true) {
    ctx.table = std::make_shared<ProcWatch>();
    ctx.tracker = tracker ? sink : nullptr;
    ctx.verbose = verbose;
    ctx.out = out.file();
    // Reads now at each call, so a test moves time by assigning to it.
    ctx.tick_ms = [this] { return now; };
  }
};

TEST(ProcessEvents, StartsAndStopsUpdateTheTableAndReachTheTracker) {
  Fixture f(true);
  // Seeded so that the first start below can print its parent's name, while parent 77 has to come
  // out as "?".
  f.ctx.table->procs[4] = ProcInfo{0, "System", std::nullopt};
  on_process_event(f.ctx, start_event(100, 4, "C:\\Windows\\System32\\cmd.exe"));
  on_process_event(f.ctx, start_event(101, 77, "C:\\x\\a.exe"));  // parent not in the table
  // Moves the clock so that the exit time differs from the time of the starts.
  f.now = 5000;
  on_process_event(f.ctx, stop_event(100));
  on_process_event(f.ctx, stop_event(999));  // unknown pid: counted, not added, still forwarded
  EXPECT_EQ(f.out.text(),
            "proc start 100 cmd.exe <- 4 System\n"
            "proc start 101 a.exe <- 77 ?\n"
            "proc exit  100 cmd.exe\n");
  const ProcWatch& t = *f.ctx.table;
  EXPECT_EQ(t.starts, 2u);
  EXPECT_EQ(t.exits, 2u);
  // Entries 4, 100 and 101: an exited process keeps its entry, marked with exit_ms, until pruning
  // takes it out.
  EXPECT_EQ(t.procs.size(), 3u);
  EXPECT_EQ(t.procs.at(100).exit_ms, std::optional<std::uint64_t>(5000));
  EXPECT_EQ(t.procs.at(100).parent, 4u);
  EXPECT_EQ(t.procs.count(999), 0u);
  auto starts = f.sink->starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].pid, 100u);
  EXPECT_EQ(starts[0].parent, 4u);
  // The tracker gets the full path, although the printed line shows only the file name.
  EXPECT_EQ(starts[0].image, "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(f.sink->exits(), (std::vector<std::uint32_t>{100, 999}));
}

// With a null tracker and no output the events must still be counted: one start plus one exit is
// 2.
TEST(ProcessEvents, QuietWithoutVerboseAndWithoutTracker) {
  Fixture f(false, false);
  on_process_event(f.ctx, start_event(100, 4, "a.exe"));
  on_process_event(f.ctx, stop_event(100));
  EXPECT_EQ(f.out.text(), "");
  EXPECT_EQ(f.ctx.table->starts + f.ctx.table->exits, 2u);
}

TEST(ProcessEvents, PidReuseReplacesTheEntry) {
  Fixture f(false);
  // Pid 100 is listed twice; the later entry wins, so three seeds make two processes.
  std::vector<SeedEntry> seed = {{100, 4, "old.exe"}, {100, 5, "older.exe"}, {7, 4, "x.exe"}};
  seed_table(*f.ctx.table, seed, "Vellacort-ProcDev", f.out.file());
  EXPECT_EQ(f.out.text(), "etw: process watcher on 'Vellacort-ProcDev', 2 processes seeded\n");
  EXPECT_EQ(f.ctx.table->procs.at(100).image, "older.exe");
  // Marks the old process as exited, so the check at the end shows that the new start clears the
  // mark. A stale exit time would let pruning remove a running process.
  f.ctx.table->procs.at(100).exit_ms = 3;
  on_process_event(f.ctx, start_event(100, 8, "C:\\new\\new.exe"));
  const ProcInfo& p = f.ctx.table->procs.at(100);
  EXPECT_EQ(p.parent, 8u);
  EXPECT_EQ(p.image, "C:\\new\\new.exe");
  EXPECT_FALSE(p.exit_ms);
}

// Each of the four events fails for a different reason, and none may touch the counters, the table
// or the tracker.
TEST(ProcessEvents, MissingOrShortPropertiesDropTheEvent) {
  Fixture f(true);
  PropertyEvent no_parent(kProcessStart, 4, 0);
  no_parent.set_u32("ProcessID", 1);
  PropertyEvent short_pid(kProcessStart, 4, 0);
  // Three bytes where a 32-bit id needs four. The explicit length keeps the string from depending
  // on a terminating NUL.
  short_pid.set("ProcessID", std::string("\x01\x02\x03", 3)).set_u32("ParentProcessID", 4);
  PropertyEvent short_stop(kProcessStop, 4, 0);
  short_stop.set("ProcessID", std::string("\x01", 1));
  // Both properties are valid here, so only the unhandled event id can cause the drop.
  PropertyEvent other(3, 4, 0);
  other.set_u32("ProcessID", 1).set_u32("ParentProcessID", 4);
  for (const PropertyEvent* e : {&no_parent, &short_pid, &short_stop, &other}) on_process_event(f.ctx, *e);
  EXPECT_EQ(f.ctx.table->starts + f.ctx.table->exits, 0u);
  EXPECT_TRUE(f.sink->starts().empty());
  EXPECT_TRUE(f.sink->exits().empty());
  // A start without an image is kept with an empty one.
  PropertyEvent no_image(kProcessStart, 4, 0);
  no_image.set_u32("ProcessID", 9).set_u32("ParentProcessID", 4);
  on_process_event(f.ctx, no_image);
  EXPECT_EQ(f.ctx.table->procs.at(9).image, "");
  // The two spaces after 9 surround the empty name.
  EXPECT_EQ(f.out.text(), "proc start 9  <- 4 ?\n");
}

// Lost events: the table is read again, and what was missed reaches the tracker -- starts with
// parents before children (so a watch passes down a chain started unseen), exits of processes
// gone. An orphan whose parent id changed to the reaper's is the same process.
TEST(ProcessEvents, LostEventsAreMadeUpFromTheRunningProcesses) {
  Fixture f(false);
  // ctx holds its own pointer to the first sink, so replacing f.sink alone would leave events
  // going to the old one.
  f.sink = std::make_shared<RecordingSink>(true);
  f.ctx.tracker = f.sink;
  f.sink->watch(50);
  // Compared with the running list below, 70 is missing, 60 has moved from parent 50 to 1, and 51,
  // 52 and 80 are new.
  seed_table(*f.ctx.table, {{1, 0, "init"}, {50, 1, "evil"}, {60, 50, "orphan"}, {70, 1, "gone"}}, "s", f.out.file());
  std::vector<SeedEntry> running = {{1, 0, "/sbin/init"},
                                    {52, 51, "/tmp/evil-grandchild"},  // listed before its parent
                                    {50, 1, "/tmp/evil"},
                                    {60, 1, "/tmp/orphan"},
                                    {51, 50, "/tmp/evil-child"},
                                    {80, 1, "/usr/bin/other"}};
  f.ctx.running = [&] { return running; };
  f.now = 7000;
  on_process_event(f.ctx, PropertyEvent(kProcessEventsLost, 0, 0));
  // Only the end is compared because seeding has already printed a line of its own.
  EXPECT_TRUE(f.out.text().ends_with(
            "etw: process events lost (1 time(s) so far); the process table read again: 3 start(s) and 1 exit(s) "
            "found unseen\n")) << f.out.text();
  std::vector<std::pair<std::uint32_t, bool>> starts;
  for (const auto& s : f.sink->starts()) starts.emplace_back(s.pid, s.watched);
  // 52 is listed first among the running processes but must be reported after its parent 51, or it
  // could not inherit the watch that 51 gets from 50. 80 descends from 1, which is not watched.
  EXPECT_EQ(starts, (std::vector<std::pair<std::uint32_t, bool>>{{51, true}, {80, false}, {52, true}}));
  EXPECT_EQ(f.sink->exits(), (std::vector<std::uint32_t>{70}));
  const ProcWatch& t = *f.ctx.table;
  EXPECT_EQ(t.lost, 1u);
  // The real exit time was lost with the event, so the time of the new reading stands in for it.
  EXPECT_EQ(t.procs.at(70).exit_ms, std::optional<std::uint64_t>(7000));
  EXPECT_FALSE(t.procs.at(60).exit_ms);
  EXPECT_EQ(t.procs.at(52).image, "/tmp/evil-grandchild");
  // Starts found by the new reading (51, 52, 80) count like ones seen as events; seeding adds
  // nothing.
  EXPECT_EQ(t.starts, 3u);
  EXPECT_EQ(t.exits, 1u);
  // Nothing to read: counted and said, nothing made up.
  f.ctx.running = nullptr;
  // The loss counter goes up, while the tracker's totals stay at 3 starts and 1 exit from the
  // first round.
  on_process_event(f.ctx, PropertyEvent(kProcessEventsLost, 0, 0));
  EXPECT_EQ(t.lost, 2u);
  EXPECT_EQ(f.sink->starts().size(), 3u);
  EXPECT_EQ(f.sink->exits().size(), 1u);
}

// An event that counts how often its properties are read.
class CountingEvent final : public EventRecord {
 public:
  // Keeps a reference, so the wrapped event must outlive this object.
  explicit CountingEvent(const PropertyEvent& e) : e_(e) {}
  std::uint16_t id() const override { return e_.id(); }
  std::uint32_t process_id() const override { return e_.process_id(); }
  std::uint64_t timestamp() const override { return e_.timestamp(); }
  std::optional<std::string> property(std::string_view name) const override {
    ++reads;
    return e_.property(name);
  }
  // Mutable because property() is const in the interface.
  mutable int reads = 0;

 private:
  const PropertyEvent& e_;
};

TEST(FileEvents, OnlyWatchedProcessesAreDecodedAndForwarded) {
  RecordingSink sink;
  sink.watch(50);
  // The last digits test the conversion to milliseconds: dividing by 10000 gives 13300000001234
  // and drops the remainder 5678.
  const std::uint64_t stamp = 133000000000000000ull + 12345678;  // 100-ns units
  struct Case {
    std::uint16_t id;
    const char* prop;  // the name property the event carries, or null
    std::optional<std::string> name;  // what the tracker is handed
  };
  // The name must come from the property that belongs to the id: FileName for creates, FilePath
  // for renames and deletes. When it is absent or the wrong one, the event is still forwarded,
  // without a name.
  const Case cases[] = {
      {kFileCreateNewFile, "FileName", "C:\\Users\\a\\Documents\\x.docx"},
      {kFileCreate, "FileName", "C:\\Users\\a\\Documents\\x.docx"},
      {kFileWrite, "FileName", std::nullopt},  // a write never carries a name
      {kFileRenamePath, "FilePath", "C:\\Users\\a\\Documents\\x.docx"},
      {kFileDeletePath, "FilePath", "C:\\Users\\a\\Documents\\x.docx"},
      {kFileDeletePath, "FileName", std::nullopt},  // the wrong property for the id
      {kFileCreate, nullptr, std::nullopt},         // missing name
  };
  for (const Case& c : cases) {
    PropertyEvent e(c.id, 50, stamp);
    if (c.prop) e.set_text(c.prop, "C:\\Users\\a\\Documents\\x.docx");
    // The top bits are set, so a file object cut to 32 bits anywhere on the way would fail the
    // comparison.
    e.set_u64("FileObject", 0xFFFFA00012345678ull);
    on_file_event(sink, e);
  }
  auto calls = sink.files();
  // Stops the test on a mismatch, because the loop indexes calls and cases together.
  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].pid, 50u);
    EXPECT_EQ(calls[i].id, cases[i].id);
    EXPECT_EQ(calls[i].name, cases[i].name) << i;
    EXPECT_EQ(calls[i].file_object, 0xFFFFA00012345678ull);
    EXPECT_EQ(calls[i].time_ms, stamp / 10000);
  }

  // Unwatched: nothing decoded, nothing forwarded.
  PropertyEvent other(kFileCreate, 51, stamp);
  other.set_text("FileName", "C:\\x").set_u64("FileObject", 1);
  CountingEvent counted(other);
  on_file_event(sink, counted);
  // The watch check has to come before any decoding; in the Windows session each property read
  // costs up to two TDH calls.
  EXPECT_EQ(counted.reads, 0);
  EXPECT_EQ(sink.files().size(), std::size(cases));

  // A short file object is 0.
  PropertyEvent short_object(kFileWrite, 50, stamp);
  // Four bytes where eight are needed. Unlike a short process id, this does not drop the event.
  short_object.set("FileObject", std::string("\x01\x02\x03\x04", 4));
  on_file_event(sink, short_object);
  EXPECT_EQ(sink.files().back().file_object, 0u);
}

TEST(ProcTable, ExitedEntriesLeaveAfterFiveMinutes) {
  ProcWatch t;
  t.procs[1] = ProcInfo{0, "running", std::nullopt};
  t.procs[2] = ProcInfo{0, "exited", 1000};
  // Its exit lies after both pass times, where a plain unsigned subtraction would wrap to a huge
  // age and remove it.
  t.procs[3] = ProcInfo{0, "exit in the future", 2000000};
  // Age 299999 ms, one short of the limit, so entry 2 stays. The tree count covers all three
  // entries, the live count only the one without an exit time.
  PassCounts kept = prune_and_cap(t, 1000 + 299999);
  EXPECT_EQ(t.procs.count(2), 1u);
  EXPECT_EQ(kept.tree, 3u);
  EXPECT_EQ(kept.live, 1u);
  // Age is now exactly 300000 ms, which is already enough to be removed.
  PassCounts gone = prune_and_cap(t, 1000 + 300000);
  EXPECT_EQ(t.procs.count(2), 0u);
  EXPECT_EQ(t.procs.count(3), 1u);  // now before its exit: age 0
  EXPECT_EQ(gone.tree, 2u);
  // Removal by age is normal and must not show up as capping.
  EXPECT_EQ(t.capped, 0u);
}

TEST(ProcTable, CapRemovesTheSurplusAndCountsItForGood) {
  ProcWatch t;
  // None of these has exited, so pruning by age frees nothing and the cap alone must remove
  // exactly 5.
  for (std::uint32_t pid = 0; pid < kProcTableCap + 5; ++pid) t.procs[pid] = ProcInfo{0, "p", std::nullopt};
  t.starts = 7;
  t.exits = 3;
  PassCounts c = prune_and_cap(t, 0);
  EXPECT_EQ(t.procs.size(), kProcTableCap);
  EXPECT_EQ(t.capped, 5u);
  EXPECT_EQ(c.tree, kProcTableCap);
  EXPECT_EQ(c.live, kProcTableCap);
  // Taken from the counters, 7 starts + 3 exits, not from the number of entries.
  EXPECT_EQ(c.events, 10u);
  // A table exactly at the cap loses nothing more, and the total of 5 is neither reset nor counted
  // twice.
  prune_and_cap(t, 0);
  EXPECT_EQ(t.capped, 5u);
}

TEST(ProcTable, StatisticsLine) {
  StatsInput none;
  // With no events the cost per event must print as 0.0000 instead of dividing by zero; the CAPPED
  // part is left out at 0.
  EXPECT_EQ(stats_line(none),
            "etw: procs live 0 (tree 0), started +0 exited +0 | agent-weight: 0 ms CPU over 0s wall (0 events, "
            "0.0000 ms/event)\n");
  StatsInput some;
  some.live = 120;
  some.tree = 130;
  some.started = 4;
  some.exited = 2;
  some.capped = 5;
  some.cpu_ms = 10;
  some.wall_s = 600.25;
  some.events = 3;
  // 10 ms over 3 events gives 3.3333, and the fractional wall time is printed as it is.
  EXPECT_EQ(stats_line(some),
            "etw: procs live 120 (tree 130), started +4 exited +2, CAPPED 5 (should be 0) | agent-weight: 10 ms CPU "
            "over 600.25s wall (3 events, 3.3333 ms/event)\n");
}

TEST(ProcTable, HousekeepingLoopPrintsTotalsSinceStart) {
  auto t = std::make_shared<ProcWatch>();
  Capture out;
  // CPU starts at 40, not 0, so the output shows whether the loop subtracts the value read at its
  // start.
  std::uint64_t now = 1000000, cpu = 40;
  int passes = 0;
  HousekeepingDeps d;
  d.tick_ms = [&] { return now; };
  d.cpu_ms = [&]() -> std::optional<std::uint64_t> {
    // Hits the second pass only. Its line must show 0 ms rather than 0 - 40 wrapped around.
    if (passes == 2) return std::nullopt;  // a failed read counts as 0
    return cpu;
  };
  d.out = out.file();
  // Stands in for the wait before each pass and changes the state meanwhile. Returning false on
  // the fourth call ends the loop with no further line, so three are printed.
  d.sleep = [&](std::chrono::seconds period) {
    EXPECT_EQ(period.count(), 60);
    if (passes == 3) return false;
    ++passes;
    now += 60000;
    cpu += 6;
    if (passes == 1) {
      t->starts = 3;
      t->exits = 1;
      // Exactly at the age limit when the first pass runs, so it is pruned before counting and the
      // line says tree 1.
      t->procs[5] = ProcInfo{0, "gone", now - 300000};
      t->procs[6] = ProcInfo{0, "live", std::nullopt};
    }
    return true;
  };
  etw_housekeeping_loop(t, 60, d);
  // Started and exited are changes since the previous line, so they fall to +0, while CPU, wall
  // time and events are totals. CPU reads 46 - 40 = 6 in the first pass and 58 - 40 = 18 in the
  // third; over 4 events that is 1.5 and 4.5 ms each.
  EXPECT_EQ(out.text(),
            "etw: procs live 1 (tree 1), started +3 exited +1 | agent-weight: 6 ms CPU over 60s wall (4 events, 1.5000 "
            "ms/event)\n"
            "etw: procs live 1 (tree 1), started +0 exited +0 | agent-weight: 0 ms CPU over 120s wall (4 events, 0.0000 "
            "ms/event)\n"
            "etw: procs live 1 (tree 1), started +0 exited +0 | agent-weight: 18 ms CPU over 180s wall (4 events, "
            "4.5000 ms/event)\n");
}

}  // namespace
}  // namespace vl::response::events
