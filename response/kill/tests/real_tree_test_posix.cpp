// One real process tree killed through /proc and pidfds: parent, child, grandchild and an
// orphan (reparented away, known only as a further root), while a process standing for a reused
// id (a further root recorded with another start time) is left alone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "response/kill/tests/forked_posix.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "response/kill/kill.h"

using namespace vl::response;

using vl::response::testing::alive;
using vl::response::testing::spawn;

namespace {

void grandchild_maker(int fd) { spawn(fd, nullptr); }
void orphan_maker(int fd) {
  // An intermediate that starts the orphan and ends at once.
  pid_t mid = ::fork();
  if (mid == 0) {
    spawn(fd, nullptr);
    _exit(0);
  }
  ::waitpid(mid, nullptr, 0);
}
void parent_body(int fd) {
  spawn(fd, grandchild_maker);  // child, which starts the grandchild
  orphan_maker(fd);
}

std::optional<std::uint64_t> start_of(ProcessApi& api, pid_t pid) {
  for (const auto& e : api.snapshot())
    if (e.pid == std::uint32_t(pid)) return e.start_time;
  return std::nullopt;
}


}  // namespace

TEST(KillTreeReal, ParentChildGrandchildAndOrphan) {
  // Orphans come to this process, so that every one is reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t parent = spawn(fds[1], parent_body);
  pid_t bystander = spawn(fds[1], nullptr);
  std::vector<pid_t> reported;
  while (reported.size() < 5) {  // grandchild, child, orphan, parent, bystander (any order)
    pid_t p;
    ASSERT_EQ(::read(fds[0], &p, sizeof p), ssize_t(sizeof p));
    reported.push_back(p);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  ProcessApi& api = system_process_api();
  std::vector<pid_t> tree;
  for (pid_t p : reported)
    if (p != bystander) tree.push_back(p);
  ASSERT_EQ(tree.size(), 4u);
  // The orphan no longer names the tree as its parent: it is a further root, as the tracker knows it.
  pid_t orphan = 0;
  for (const auto& e : api.snapshot())
    if (std::find(tree.begin(), tree.end(), pid_t(e.pid)) != tree.end() && e.parent_pid == std::uint32_t(::getpid()) &&
        pid_t(e.pid) != parent)
      orphan = pid_t(e.pid);
  ASSERT_NE(orphan, 0);
  auto by_start = start_of(api, bystander);
  ASSERT_TRUE(by_start);

  KillReport r = kill_tree({std::uint32_t(parent), start_of(api, parent)},
                           {{std::uint32_t(orphan), start_of(api, orphan)}, {std::uint32_t(bystander), *by_start + 1}},
                           api, KillOptions{false});
  EXPECT_TRUE(r.all_ended);
  ASSERT_EQ(r.entries.size(), 4u);
  for (const auto& e : r.entries) {
    EXPECT_EQ(e.outcome, KillOutcome::Killed) << e.pid;
    EXPECT_NE(pid_t(e.pid), bystander);
  }
  for (pid_t p : tree) EXPECT_FALSE(alive(p)) << p;
  EXPECT_TRUE(alive(bystander));
  ::kill(bystander, SIGKILL);
  for (int reaped = 0; reaped < 5;) {
    pid_t w = ::waitpid(-1, nullptr, 0);
    if (w < 0) break;
    ++reaped;
  }
}

TEST(KillTreeReal, IdNotRunningIsAnEmptyReport) {
  KillReport r = kill_tree({0x7ffffff0u}, {}, system_process_api(), KillOptions{false});
  EXPECT_TRUE(r.entries.empty());
}

namespace {

// A chain that keeps growing: each process reports itself, starts the next and sleeps, up to
// `kChain` processes — a tree still growing while it is being killed.
constexpr int kChain = 3000;
void breeder(int fd) {
  for (int depth = 0; depth < kChain; ++depth) {
    pid_t me = ::getpid();
    if (::write(fd, &me, sizeof me) != sizeof me) _exit(1);
    ::usleep(2000);  // a worker's pace: a new process every few milliseconds
    pid_t c = ::fork();
    if (c != 0) break;  // the parent (or a failed fork) stops here; the child goes on
  }
  for (;;) ::pause();
}

}  // namespace

// The chain forks every 2 ms however long the kill's walks take (slower under the sanitizers or
// on a busy machine): the kill follows the children of each member it suspends instead of
// walking the whole process table again for each one.
TEST(KillTreeReal, TreeGrowingDuringTheKillLeavesNoSurvivor) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t root = ::fork();
  if (root == 0) {
    ::close(fds[0]);
    breeder(fds[1]);
  }
  ::close(fds[1]);
  // Let it grow to a few dozen processes, then kill it while it still forks.
  std::vector<pid_t> seen;
  for (pid_t p; seen.size() < 40 && ::read(fds[0], &p, sizeof p) == ssize_t(sizeof p);) seen.push_back(p);
  ProcessApi& api = system_process_api();
  KillReport r = kill_tree({std::uint32_t(root), start_of(api, root)}, {}, api, KillOptions{false});
  EXPECT_TRUE(r.all_ended);
  EXPECT_GE(r.entries.size(), 40u);
  // Every process the tree reported, and every child left to this process, has ended. The read
  // never waits: a survivor still holding the pipe shows as alive below instead of hanging here.
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  for (pid_t p; ::read(fds[0], &p, sizeof p) == ssize_t(sizeof p);) seen.push_back(p);
  ::close(fds[0]);
  for (pid_t p : seen) EXPECT_FALSE(alive(p)) << p;
  for (const auto& e : api.snapshot()) EXPECT_NE(e.parent_pid, std::uint32_t(::getpid())) << e.pid << " survived";
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}
