// Process-tree kill over made-up process tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "response/kill/kill.h"

using namespace vl::response;

namespace {

constexpr const char* kSys = "C:\\Windows\\System32\\";

SnapshotEntry proc(std::uint32_t pid, std::uint32_t parent, std::string name, std::uint64_t start = 100,
                   std::optional<std::string> image = std::string("C:\\Users\\u\\Downloads\\x.exe")) {
  return {std::move(name), std::move(image), pid, parent, start};
}

class FakeApi : public ProcessApi {
 public:
  std::vector<SnapshotEntry> table;
  std::set<std::uint32_t> unkillable;
  std::map<std::uint32_t, int> terminate_calls;
  std::function<void(FakeApi&, std::uint32_t)> on_terminate;
  std::function<void(FakeApi&, std::uint32_t)> on_suspend;
  int snapshots = 0;
  bool waited = false;
  // Whether started_by answers (with the whole table: the kill keeps the children itself).
  bool follows = false;
  std::vector<std::string> log;  // "suspend <pid>", "terminate <pid>" in call order

  std::vector<SnapshotEntry> snapshot() override {
    ++snapshots;
    return table;
  }
  void suspend(const std::vector<ProcessRef>& processes, std::chrono::milliseconds) override {
    for (const auto& p : processes) {
      log.push_back("suspend " + std::to_string(p.pid));
      if (on_suspend) on_suspend(*this, p.pid);
    }
  }
  KillOutcome terminate(std::uint32_t pid, std::optional<std::uint64_t> start) override {
    log.push_back("terminate " + std::to_string(pid));
    ++terminate_calls[pid];
    auto it = std::find_if(table.begin(), table.end(), [&](const SnapshotEntry& e) { return e.pid == pid; });
    if (it == table.end() || (start && it->start_time != start)) return KillOutcome::AlreadyExited;
    if (unkillable.count(pid)) return KillOutcome::TerminateFailed;
    table.erase(it);
    if (on_terminate) on_terminate(*this, pid);
    return KillOutcome::Killed;
  }
  std::optional<std::vector<SnapshotEntry>> started_by(const std::vector<ProcessRef>&) override {
    if (!follows) return std::nullopt;
    return table;
  }
  bool in_system_folder(const std::string& image) const override { return image.rfind(kSys, 0) == 0; }
  bool wait_ended(const std::vector<ProcessRef>&, std::chrono::milliseconds) override {
    waited = true;
    return true;
  }
};

KillReport real(FakeApi& api, ProcessRef root, std::vector<ProcessRef> further = {}) {
  return kill_tree(root, further, api, KillOptions{false});
}

}  // namespace

TEST(KillTree, MissingRootWithLiveChildren) {
  FakeApi api;
  api.table = {proc(101, 100, "a.exe"), proc(102, 101, "b.exe"), proc(50, 1, "other.exe")};
  auto r = real(api, {100});
  EXPECT_EQ(r.entries, (std::vector<KillEntry>{{"a.exe", 101, KillOutcome::Killed}, {"b.exe", 102, KillOutcome::Killed}}));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"round 0: Killed pid 101 a.exe", "round 0: Killed pid 102 b.exe"}));
  EXPECT_EQ(api.table.size(), 1u);
  EXPECT_TRUE(api.waited);
}

TEST(KillTree, ProtectedOnlyInTheSystemFolder) {
  FakeApi api;
  api.table = {proc(10, 1, "root.exe"),
               proc(11, 10, "SvcHost.EXE", 100, std::string(kSys) + "svchost.exe"),
               proc(12, 10, "svchost.exe", 100, "C:\\Users\\u\\AppData\\svchost.exe"),
               proc(13, 10, "lsass.exe", 100, std::nullopt)};
  auto r = real(api, {10});
  EXPECT_EQ(r.lines, (std::vector<std::string>{"round 0: Killed pid 10 root.exe", "skipped protected pid 11 SvcHost.EXE",
                                               "round 0: Killed pid 12 svchost.exe", "skipped protected pid 13 lsass.exe"}));
  EXPECT_EQ(api.terminate_calls.count(11) + api.terminate_calls.count(13), 0u);
  EXPECT_EQ(r.images, (std::vector<std::string>{"C:\\Users\\u\\AppData\\svchost.exe", "C:\\Users\\u\\Downloads\\x.exe",
                                                std::string(kSys) + "svchost.exe"}));
}

TEST(KillTree, OnlyProtectedProcessesTakeOneRound) {
  FakeApi api;
  api.table = {proc(20, 4, "csrss.exe", 100, std::string(kSys) + "csrss.exe"), proc(4, 0, "System", 1, std::nullopt)};
  auto r = real(api, {4});
  EXPECT_EQ(r.lines, std::vector<std::string>{"skipped protected pid 20 csrss.exe"});
  EXPECT_EQ(api.snapshots, 1);
}

TEST(KillTree, UnkillableIsTriedFourRoundsAndReportedOnce) {
  FakeApi api;
  api.table = {proc(30, 1, "stubborn.exe"), proc(31, 30, "child.exe")};
  api.unkillable = {30};
  auto r = real(api, {30});
  EXPECT_EQ(api.terminate_calls[30], 4);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"round 0: TerminateFailed pid 30 stubborn.exe",
                                               "round 0: Killed pid 31 child.exe"}));
}

TEST(KillTree, ProcessStartedMidKillIsKilledNextRound) {
  FakeApi api;
  api.table = {proc(40, 1, "r.exe"), proc(41, 40, "c.exe")};
  api.unkillable = {40};
  api.on_terminate = [](FakeApi& a, std::uint32_t pid) {
    if (pid == 41) a.table.push_back(proc(42, 40, "spawned.exe", 150));
  };
  auto r = real(api, {40});
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[2], "round 1: Killed pid 42 spawned.exe");
}

// A member caught starting a child as it is suspended: the child is found by the next walk and
// suspended too, and nothing is terminated before the whole tree is suspended.
TEST(KillTree, TreeIsSuspendedWholeBeforeAnyTermination) {
  FakeApi api;
  api.table = {proc(40, 1, "r.exe"), proc(41, 40, "w1.exe"), proc(42, 40, "w2.exe"), proc(7, 1, "other.exe")};
  int forks = 0;
  api.on_suspend = [&](FakeApi& a, std::uint32_t pid) {
    if (pid == 41 && forks++ == 0) a.table.push_back(proc(43, 41, "w3.exe", 150));
    if (pid == 43) a.table.push_back(proc(44, 43, "w4.exe", 160));
  };
  auto r = real(api, {40});
  EXPECT_EQ(api.log, (std::vector<std::string>{"suspend 40", "suspend 41", "suspend 42", "suspend 43", "suspend 44",
                                               "terminate 40", "terminate 41", "terminate 42", "terminate 43",
                                               "terminate 44"}));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"round 0: Killed pid 40 r.exe", "round 0: Killed pid 41 w1.exe",
                                               "round 0: Killed pid 42 w2.exe", "round 0: Killed pid 43 w3.exe",
                                               "round 0: Killed pid 44 w4.exe"}));
  EXPECT_EQ(api.table.size(), 1u);
  EXPECT_EQ(api.snapshots, 5);  // three suspending walks, the walk that found nothing new, round 1
}

// With a table that can tell what the members just suspended started, the children they started
// as they were suspended are followed without walking the whole table again; a process that
// names one of them as its parent but started before it (the id was reused) is left alone.
TEST(KillTree, ChildrenOfSuspendedMembersAreFollowedWithoutWholeWalks) {
  FakeApi api;
  api.follows = true;
  api.table = {proc(40, 1, "r.exe"), proc(41, 40, "w1.exe"), proc(7, 1, "other.exe")};
  api.on_suspend = [&](FakeApi& a, std::uint32_t pid) {
    if (pid == 41) a.table.push_back(proc(43, 41, "w2.exe", 150));
    if (pid == 43) {
      a.table.push_back(proc(44, 43, "w3.exe", 160));
      a.table.push_back(proc(45, 43, "older.exe", 120));
    }
  };
  auto r = real(api, {40});
  EXPECT_EQ(api.log, (std::vector<std::string>{"suspend 40", "suspend 41", "suspend 43", "suspend 44", "terminate 40",
                                               "terminate 41", "terminate 43", "terminate 44"}));
  EXPECT_EQ(r.entries.size(), 4u);
  EXPECT_EQ(api.snapshots, 3);  // the first walk, the walk that found nothing new, round 1
  ASSERT_EQ(api.table.size(), 2u);
  EXPECT_EQ(api.table[0].pid, 7u);
  EXPECT_EQ(api.table[1].pid, 45u);
}

// A member whose parent has gone is known only to the caller, which learns of it while the
// kill runs: it is asked before every walk.
TEST(KillTree, RootsLearntDuringTheKillAreKilled) {
  FakeApi api;
  api.table = {proc(50, 1, "r.exe"), proc(51, 50, "w.exe"), proc(52, 1, "orphan.exe", 120), proc(53, 52, "o2.exe", 130)};
  int asked = 0;
  KillOptions o{false};
  o.more_roots = [&] { return ++asked >= 2 ? std::vector<ProcessRef>{{52, 120}} : std::vector<ProcessRef>{}; };
  auto r = kill_tree({50}, {}, api, o);
  EXPECT_EQ(r.entries.size(), 4u);
  EXPECT_EQ(api.table.size(), 0u);
  for (const char* pid : {"50", "51", "52", "53"})
    EXPECT_LT(std::find(api.log.begin(), api.log.end(), std::string("suspend ") + pid) - api.log.begin(),
              std::find(api.log.begin(), api.log.end(), std::string("terminate 50")) - api.log.begin())
        << pid;
}

TEST(KillTree, ReusedIdsAreLeftAlone) {
  FakeApi api;
  api.table = {proc(60, 1, "now-someone-else.exe", 900), proc(61, 60, "its-child.exe", 950),
               proc(70, 1, "tree.exe", 200), proc(71, 70, "older-than-parent.exe", 150),
               proc(72, 70, "real-child.exe", 200)};
  // The root was recorded with another start time: nothing of the process now holding its id.
  auto r = real(api, {60, 500});
  EXPECT_TRUE(r.entries.empty());
  EXPECT_TRUE(api.terminate_calls.empty());
  // A further root with a recorded time that differs is skipped; a child older than its parent
  // names a reused parent id.
  auto r2 = real(api, {70, 200}, {{60, 500}});
  EXPECT_EQ(r2.lines, (std::vector<std::string>{"round 0: Killed pid 70 tree.exe", "round 0: Killed pid 72 real-child.exe"}));
}

TEST(KillTree, DryRunNeverTerminates) {
  FakeApi api;
  api.table = {proc(80, 1, "a.exe"), proc(81, 80, "winlogon.exe", 100, std::string(kSys) + "winlogon.exe")};
  auto r = kill_tree({80}, {}, api, KillOptions{true});
  EXPECT_EQ(r.lines, (std::vector<std::string>{"WOULD kill pid 80 a.exe", "WOULD SKIP (protected) pid 81 winlogon.exe"}));
  EXPECT_TRUE(api.terminate_calls.empty());
  EXPECT_FALSE(api.waited);
}

TEST(KillTree, EmptyTreeAndSharedRoots) {
  FakeApi api;
  EXPECT_TRUE(real(api, {999}).entries.empty());
  api.table = {proc(90, 1, "a.exe"), proc(91, 90, "b.exe")};
  auto r = real(api, {90}, {{91}, {90}});
  EXPECT_EQ(r.entries.size(), 2u);
}

TEST(CollectTree, BreadthFirstSkippingZeroAndFour) {
  std::vector<SnapshotEntry> snap = {proc(0, 0, "Idle"), proc(4, 0, "System"), proc(8, 4, "smss.exe"),
                                     proc(9, 8, "a.exe"), proc(10, 4, "b.exe")};
  EXPECT_EQ(collect_tree({0}, {}, snap), (std::vector<std::uint32_t>{8, 10, 9}));
}
