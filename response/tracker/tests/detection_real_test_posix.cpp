// The response against a real process tree: a watched parent and its child are killed through
// the production process table, their image is denied a relaunch, and a bystander lives on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "response/kill/tests/forked_posix.h"

#include <fmt/format.h>

#include "common/hex.h"
#include "common/sha256.h"
#include "common/testing/file_text.h"
#include "common/testing/test_env.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "response/events/tests/actor.h"
#include "response/events/watchers.h"
#include "response/kill/cgroup_posix.h"
#include "response/kill/container.h"
#include "response/tracker/detection_response.h"

#include <condition_variable>
#include <mutex>
#include <set>

using namespace vl::response;
using namespace vl::response::tracker;

using vl::response::testing::alive;
using vl::response::testing::spawn;

namespace {

void child_maker(int fd) { spawn(fd, nullptr); }

// The response's surroundings in a folder of the test's own: nothing trusted, no finalisation.
ResponseEnv untrusting_env(const vl::testing::TempDir& dir) {
  ResponseEnv env;
  env.is_trusted = [](const std::string&) { return false; };
  env.journal_root = dir / "journal";
  env.incidents_dir = dir / "incidents";
  env.spawn = [](std::function<void()>) { return false; };
  return env;
}


}  // namespace

TEST(DetectionResponseReal, KillsTheWatchedTreeAndDeniesItsImage) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t parent = spawn(fds[1], child_maker);
  pid_t bystander = spawn(fds[1], nullptr);
  std::vector<pid_t> reported;
  while (reported.size() < 3) {
    pid_t p;
    ASSERT_EQ(::read(fds[0], &p, sizeof p), ssize_t(sizeof p));
    reported.push_back(p);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  pid_t child = 0;
  for (pid_t p : reported)
    if (p != parent && p != bystander) child = p;
  ASSERT_NE(child, 0);

  vl::testing::TempDir dir("vl-resp-real");
  std::vector<std::string> lines;
  std::vector<std::function<void()>> spawned;
  ResponseEnv env;
  env.is_trusted = [](const std::string&) { return false; };
  env.journal_root = dir / "journal";
  env.incidents_dir = dir / "incidents";
  env.spawn = [&](std::function<void()> f) {
    spawned.push_back(std::move(f));
    return true;
  };
  env.sleep = [](std::chrono::milliseconds) {};
  TrackerConfig c;
  c.print = [&](std::string_view s) { lines.emplace_back(s); };
  c.respond = make_detection_response(env);
  c.housekeeping_thread = false;
  auto tracker = start_suspect_tracker(std::move(c));
  auto respawn = std::make_shared<RespawnSet>();
  tracker->set_respawn_set(respawn);
  tracker->armed = true;
  tracker->watch_pid(std::uint32_t(parent), "victim");
  std::string docs = vl::path_text(dir / "Documents");
  tracker->on_suspect_file_event(std::uint32_t(parent), events::kFileCreateNewFile, docs + "/HOW_TO_DECRYPT.txt", 1, 10);
  for (int i = 0; i < 20; ++i)
    tracker->on_suspect_file_event(std::uint32_t(parent), events::kFileRenamePath, fmt::format("{}/d{}.txt", docs, i), 0,
                                   10 + std::uint64_t(i));

  ASSERT_GE(lines.size(), 3u);
  std::string killed;
  for (const auto& l : lines)
    if (l.starts_with("    DONE: killed")) killed = l;
  EXPECT_EQ(killed, fmt::format("    DONE: killed -- terminated 2 process(es) [{}, {}] and blocklisted their images \u2014 "
                                "killed 2, already-exited 0, protected-skipped 0, failed 0\n",
                                parent, child));
  EXPECT_FALSE(alive(parent));
  EXPECT_FALSE(alive(child));
  EXPECT_TRUE(alive(bystander));
  // Both run this test's own image.
  auto self = vl::testing::read_text("/proc/self/exe");
  auto d = vl::sha256(self);
  EXPECT_TRUE(respawn->contains(vl::hex_lower(std::span<const std::uint8_t>(d.data(), d.size()))));
  EXPECT_EQ(respawn->size(), 1u);

  for (auto& f : spawned) f();
  ::kill(bystander, SIGKILL);
  for (int reaped = 0; reaped < 3;) {
    if (::waitpid(-1, nullptr, 0) < 0) break;
    ++reaped;
  }
}

// The file session of the real kernel (fanotify) brings a watched process's writes to the
// tracker; the twentieth document fires the response, which kills the writer. Needs the
// privilege fanotify asks for; without it the test skips and says so.
TEST(DetectionResponseReal, FileSessionEventsOfAWatchedProcessFireTheKill) {
  ::signal(SIGPIPE, SIG_IGN);
  vl::testing::TempDir dir("vl-resp-fan");
  std::filesystem::create_directories(dir / "Documents");
  std::FILE* out = std::tmpfile();
  events::WatcherDeps deps;
  deps.out = out;
  deps.session_options.file_roots = {dir.path()};
  auto probe = events::start_trace_session("probe", events::SessionKind::File, deps.session_options);
  if (!probe && probe.error().access_denied) GTEST_SKIP() << "fanotify refused this process";
  ASSERT_TRUE(probe.ok());

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  bool done = false;
  ResponseEnv env = untrusting_env(dir);
  TrackerConfig c;
  c.print = [&](std::string_view s) {
    std::lock_guard lock(m);
    lines.emplace_back(s);
    if (s.starts_with("    DONE: restored")) done = true;
    cv.notify_all();
  };
  c.respond = make_detection_response(env);
  c.housekeeping_thread = false;
  auto tracker = start_suspect_tracker(std::move(c));
  tracker->armed = true;
  auto watcher = events::start_file_watcher("Vellacort-FileTest", tracker, deps);
  ASSERT_TRUE(watcher);

  events::testing::Actor actor(std::filesystem::canonical(VL_EVENTS_ACTOR).string());
  ASSERT_TRUE(actor.ok());
  std::uint32_t pid = actor.pid();
  tracker->watch_pid(pid, "actor");  // switches the file provider on
  std::string docs = vl::path_text(dir / "Documents");
  ASSERT_EQ(actor.run("write " + docs + "/README_DECRYPT.txt"), "ok");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(actor.run(fmt::format("write {}/d{}.txt", docs, i)), "ok");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) << "no detection";
  }
  watcher->stop();
  std::lock_guard lock(m);
  EXPECT_TRUE(lines[0].starts_with(
      fmt::format("*** BEHAVIOURAL DETECTION (ARMED) *** tree root pid {} (actor): 20 user files in ", pid)))
      << lines[0];
  EXPECT_EQ(lines[1], fmt::format("    DONE: killed -- terminated 1 process(es) [{}] and blocklisted their images "
                                  "\u2014 killed 1, already-exited 0, protected-skipped 0, failed 0\n",
                                  pid));
  EXPECT_FALSE(alive(pid_t(pid)));
  std::fclose(out);
}

namespace {

namespace forked = vl::response::testing;

// The service group of a data folder of this test program's own, removed after each test.
class ContainedDetectionReal : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!cgroup2_mount()) GTEST_SKIP() << "no cgroup v2 hierarchy";
    static vl::testing::TempDir data{"vl-contained"};
    vl::testing::set_program_data(data.path().string());
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (auto mount = cgroup2_mount()) ::rmdir((*mount / service_group_name()).c_str());
  }
};

struct Shape {
  const char* name;
  void (*body)(int);
  std::size_t reports;  // processes reported before the tree fires
};
const Shape kShapes[] = {{"hopper", forked::hopper, 100}, {"sibling", forked::sibling_maker, 1 + forked::kSiblingWorkers}};

}  // namespace

// A tree whose first process asks for its image's verdict while held (as an exec waits for its
// answer), then either hops (each process starts the next and ends) or makes workers with
// CLONE_PARENT. Nothing of either is known to the tracker by a parent link, and no process event
// reaches it: the container holds them all, and the response ends every one of them, each
// listed once.
TEST_P(ContainedDetectionReal, TreeIsEndedWhole) {
  const Shape& shape = kShapes[GetParam()];
  vl::testing::TempDir dir("vl-resp-contained");
  std::vector<std::string> lines;
  ResponseEnv env = untrusting_env(dir);
  TrackerConfig c;
  c.print = [&](std::string_view s) { lines.emplace_back(s); };
  c.respond = make_detection_response(env);
  c.housekeeping_thread = false;
  c.containers = system_containers();
  auto tracker = start_suspect_tracker(std::move(c));
  tracker->armed = true;

  int go[2], rep[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(rep), 0);
  pid_t first = forked::held(go, rep, shape.body);
  ::close(go[0]);
  ::close(rep[1]);
  std::string image = std::filesystem::canonical("/proc/self/exe").string();
  tracker->note_verdict_event(image, std::uint32_t(first), kReasonArbitrate, 0.5, "ab");
  auto group = system_containers()->container_of(std::uint32_t(first));
  ASSERT_TRUE(group) << "not contained at the verdict";
  ASSERT_TRUE(tracker->on_watched_start(std::uint32_t(first), std::uint32_t(first), image));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  std::vector<pid_t> reported;
  for (pid_t p; reported.size() < shape.reports && ::read(rep[0], &p, sizeof p) == ssize_t(sizeof p);)
    reported.push_back(p);
  ASSERT_EQ(reported.size(), shape.reports) << shape.name;

  std::string docs = vl::path_text(dir / "Documents");
  auto fp = std::uint32_t(first);
  tracker->on_suspect_file_event(fp, events::kFileCreateNewFile, docs + "/HOW_TO_DECRYPT.txt", 1, 10);
  for (int i = 0; i < 20; ++i)
    tracker->on_suspect_file_event(fp, events::kFileRenamePath, fmt::format("{}/d{}.txt", docs, i), 0, 10 + std::uint64_t(i));

  std::string killed;
  for (const auto& l : lines)
    if (l.starts_with("    DONE: killed")) killed = l;
  ASSERT_FALSE(killed.empty()) << shape.name;
  // "[a, b, c]": each process once, and none of them, nor any reported, still runs.
  auto open = killed.find('['), close = killed.find(']');
  ASSERT_NE(close, std::string::npos);
  std::set<std::uint32_t> listed;
  std::string list = killed.substr(open + 1, close - open - 1);
  for (std::size_t at = 0; at < list.size();) {
    std::size_t comma = list.find(", ", at);
    std::uint32_t pid = std::uint32_t(std::stoul(list.substr(at, comma - at)));
    EXPECT_TRUE(listed.insert(pid).second) << pid << " listed twice: " << killed;
    EXPECT_FALSE(alive(pid_t(pid))) << pid;
    at = comma == std::string::npos ? list.size() : comma + 2;
  }
  EXPECT_FALSE(listed.empty()) << killed;
  EXPECT_NE(killed.find(fmt::format("killed {}, already-exited 0, protected-skipped 0, failed 0\n", listed.size())),
            std::string::npos)
      << killed;
  for (pid_t p : reported) EXPECT_FALSE(alive(p)) << p;
  if (shape.body == forked::sibling_maker) {
    // The workers name this test as their parent, yet each was in the tree.
    for (pid_t p : reported) EXPECT_TRUE(listed.count(std::uint32_t(p))) << p << ": " << killed;
  }
  tracker->with_state([](TrackerState& s) { EXPECT_TRUE(s.containers.empty()); });
  ::close(go[1]);
  ::close(rep[0]);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ContainedDetectionReal, ::testing::Range(0, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(kShapes[i.param].name); });
