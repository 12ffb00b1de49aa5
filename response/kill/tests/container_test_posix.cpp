// Real trees in a real cgroup v2 container (root only): a hopper chain (each process starts the
// next and ends at once) and workers made with CLONE_PARENT (siblings of the tree's first
// process, children of this test) are in the container from the start, and the container kill
// ends every one of them and lists each member once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "common/proc_stat_posix.h"
#include "common/testing/test_env.h"
#include "common/testing/test_temp_dir.h"
#include "response/kill/cgroup_posix.h"
#include "response/kill/container.h"
#include "response/kill/tests/forked_posix.h"

using namespace vl::response;
using namespace vl::response::testing;

namespace {

// The service group for a data folder of this test program's own (the host names its group
// once), removed after each test.
class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!cgroup2_mount()) GTEST_SKIP() << "no cgroup v2 hierarchy";
    static vl::testing::TempDir data{"vl-container"};
    vl::testing::set_program_data(data.path().string());
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // orphaned hops come here to be reaped
  }
  void TearDown() override {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (auto mount = cgroup2_mount()) ::rmdir((*mount / service_group_name()).c_str());
  }
};

std::optional<std::uint64_t> start_of(pid_t pid) {
  auto st = vl::read_proc_stat(std::uint32_t(pid));
  if (!st) return std::nullopt;
  return st->start;
}

bool running(pid_t pid) {
  auto st = vl::read_proc_stat(std::uint32_t(pid));
  return st && !st->ended();
}

struct Contained {
  std::vector<pid_t> reported;
  KillReport report;
  std::vector<SnapshotEntry> left;
};

// Starts `body` held, contains it, lets it go until `want` processes reported, kills the
// container and reads what is left.
Contained contain_and_kill(void (*body)(int), std::size_t want) {
  Contained run;
  int go[2], rep[2];
  EXPECT_EQ(::pipe(go), 0);
  EXPECT_EQ(::pipe(rep), 0);
  pid_t first = held(go, rep, body);
  ::close(go[0]);
  ::close(rep[1]);
  auto container = system_containers()->create(fmt::format("test-{}", first));
  EXPECT_TRUE(container);
  if (!container) return run;
  EXPECT_TRUE(container->add({std::uint32_t(first), start_of(first)}));
  EXPECT_EQ(system_containers()->container_of(std::uint32_t(first)), container->name());
  EXPECT_EQ(::write(go[1], "g", 1), 1);
  for (pid_t p; run.reported.size() < want && ::read(rep[0], &p, sizeof p) == ssize_t(sizeof p);)
    run.reported.push_back(p);
  run.report = kill_container(*container, KillOptions{false});
  run.left = container->members();
  ::close(go[1]);
  ::close(rep[0]);
  return run;
}

void expect_each_member_once(const KillReport& r) {
  std::set<std::uint32_t> pids;
  for (const auto& e : r.entries) {
    EXPECT_TRUE(pids.insert(e.pid).second) << "pid " << e.pid << " listed twice";
    EXPECT_EQ(e.outcome, KillOutcome::Killed) << e.pid;
    EXPECT_TRUE(e.start_time.has_value()) << e.pid;
  }
}

}  // namespace

TEST_F(ContainerTest, HopperChainIsKilledWhole) {
  Contained run = contain_and_kill(hopper, 200);
  ASSERT_EQ(run.reported.size(), 200u);
  EXPECT_TRUE(run.report.all_ended);
  EXPECT_TRUE(run.left.empty());
  // The chain was still hopping: its live end (the hops not yet ended) is what was killed.
  ASSERT_FALSE(run.report.entries.empty());
  expect_each_member_once(run.report);
  for (pid_t p : run.reported) EXPECT_FALSE(running(p)) << p;
  for (const auto& e : run.report.entries) EXPECT_FALSE(running(pid_t(e.pid))) << e.pid;
}

TEST_F(ContainerTest, SiblingWorkersAreKilledWithTheirMaker) {
  Contained run = contain_and_kill(sibling_maker, 1 + kSiblingWorkers);
  ASSERT_EQ(run.reported.size(), std::size_t(1 + kSiblingWorkers));
  EXPECT_TRUE(run.report.all_ended);
  EXPECT_TRUE(run.left.empty());
  expect_each_member_once(run.report);
  // Every worker names this test as its parent, yet each is in the report, with the maker.
  std::set<std::uint32_t> listed;
  for (const auto& e : run.report.entries) listed.insert(e.pid);
  for (pid_t p : run.reported) {
    EXPECT_TRUE(listed.count(std::uint32_t(p))) << p << " not in the report";
    EXPECT_FALSE(running(p)) << p;
  }
  EXPECT_EQ(run.report.entries.size(), std::size_t(1 + kSiblingWorkers));
}

TEST_F(ContainerTest, OnlyTheProcessMeantIsAdded) {
  auto container = system_containers()->create("test-meant");
  ASSERT_TRUE(container);
  pid_t p = ::fork();
  if (p == 0) {
    for (;;) ::pause();
  }
  auto start = start_of(p);
  ASSERT_TRUE(start);
  // A recorded start time that is not the running process's: the id names another process.
  EXPECT_FALSE(container->add({std::uint32_t(p), *start + 1}));
  EXPECT_EQ(system_containers()->container_of(std::uint32_t(p)), std::nullopt);
  // Never the system's first process, nor the service itself, whoever asks for them.
  for (std::uint32_t never : {1u, std::uint32_t(::getpid())}) {
    const auto before = process_cgroup(never);
    EXPECT_FALSE(container->add({never, std::nullopt})) << never;
    EXPECT_EQ(process_cgroup(never), before) << never;
  }
  EXPECT_TRUE(container->add({std::uint32_t(p), start}));
  EXPECT_EQ(system_containers()->container_of(std::uint32_t(p)), container->name());
  // A dry run lists without stopping anything.
  KillReport listed = kill_container(*container, KillOptions{true});
  ASSERT_EQ(listed.entries.size(), 1u);
  EXPECT_EQ(listed.entries[0].pid, std::uint32_t(p));
  EXPECT_TRUE(running(p));
  ::kill(p, SIGKILL);
  ::waitpid(p, nullptr, 0);
  EXPECT_TRUE(container->wait_empty(std::chrono::milliseconds(5000)));
}

// A new service start removes the empty tree groups an earlier run left behind and keeps one
// that still holds a process. The host is made once per process, so a fresh process asks.
TEST_F(ContainerTest, EmptyLeftoversOfAnEarlierRunAreRemovedAtStart) {
  vl::testing::TempDir data{"vl-leftover"};
  auto mount = cgroup2_mount();
  ASSERT_TRUE(mount);
  const std::filesystem::path group = *mount / service_group_name(data.path() / "Vellacort");
  ASSERT_EQ(::mkdir(group.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((group / "tree-1-1").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((group / "tree-2-2").c_str(), 0700), 0);
  pid_t busy = ::fork();
  if (busy == 0) {
    for (;;) ::pause();
  }
  ASSERT_EQ(::write(::open((group / "tree-2-2" / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC),
                    std::to_string(busy).data(), std::to_string(busy).size()),
            ssize_t(std::to_string(busy).size()));
  pid_t fresh = ::fork();
  if (fresh == 0) {
    vl::testing::set_program_data(data.path().string());
    vl::testing::set_env("VL_CONTAINER_TEST_START", "1");
    ::execl("/proc/self/exe", "start", "--gtest_filter=ContainerStart.MakesTheHost", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(fresh, &status, 0), fresh);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(group / "tree-1-1"));
  EXPECT_TRUE(std::filesystem::exists(group / "tree-2-2"));
  ::kill(busy, SIGKILL);
  ::waitpid(busy, nullptr, 0);
  for (int i = 0; i < 500 && ::rmdir((group / "tree-2-2").c_str()) != 0; ++i) ::usleep(10000);
  EXPECT_EQ(::rmdir(group.c_str()), 0);
}

// The fresh process of the test above (nothing to do when run as a test of its own).
TEST(ContainerStart, MakesTheHost) {
  if (!std::getenv("VL_CONTAINER_TEST_START")) return;
  EXPECT_TRUE(system_containers());
}
