// The Linux event sources against the real kernel: the process connector sees a child start
// (fork, then exec with its image) and exit; fanotify reports a real process's file activity
// only while it is watched and while the provider is on. Both need privilege (CAP_NET_ADMIN for
// the connector, CAP_SYS_ADMIN for fanotify); without it the tests skip and say why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "common/os_error.h"
#include "common/testing/test_temp_dir.h"
#include "response/events/tests/actor.h"
#include "response/events/tests/capture.h"
#include "response/events/tests/recording_sink.h"
#include "response/events/watchers.h"

namespace vl::response::events {
namespace {

using testing::Actor;
using testing::Capture;
using testing::FileCall;
using testing::RecordingSink;

std::string actor_exe() { return std::filesystem::canonical(VL_EVENTS_ACTOR).string(); }

std::string why(const SessionError& e) {
  return vl::os_error_text(e.code) + (e.access_denied ? " (this process lacks the privilege)" : "");
}

TEST(ProcessConnector, ChildSeenStartingWithItsImageAndExiting) {
  auto session = start_trace_session("Vellacort-ProcTest", SessionKind::Process, {});
  if (!session && session.error().access_denied)
    GTEST_SKIP() << "the process connector refused this process: " << why(session.error());
  ASSERT_TRUE(session.ok()) << why(session.error());
  Capture out;
  // Watches this process: the child inherits the watch at its fork and keeps it at its exec.
  auto sink = std::make_shared<RecordingSink>(true);
  const auto self = std::uint32_t(getpid());
  sink->watch(self);
  ProcessContext ctx;
  ctx.table = std::make_shared<ProcWatch>();
  ctx.tracker = sink;
  ctx.out = out.file();
  ctx.tick_ms = tick_ms;
  Consumer consumer(*session, "process watcher", [&](const EventRecord& e) { on_process_event(ctx, e); },
                    out.file());

  Actor child(actor_exe());
  ASSERT_TRUE(child.ok());
  const std::uint32_t pid = child.pid();
  const std::string exe = actor_exe();
  auto exec_seen = [&](const RecordingSink& s) {
    return std::any_of(s.starts_locked().begin(), s.starts_locked().end(),
                       [&](const auto& c) { return c.pid == pid && c.parent == pid && c.image == exe; });
  };
  ASSERT_TRUE(sink->wait_until(exec_seen)) << "no exec start of pid " << pid;
  auto starts = sink->starts();
  auto fork = std::find_if(starts.begin(), starts.end(), [&](const auto& c) { return c.pid == pid; });
  ASSERT_NE(fork, starts.end());
  EXPECT_EQ(fork->parent, self);  // the fork comes first, from this process, with its image
  EXPECT_EQ(fork->image, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_TRUE(fork->watched);
  auto exec = std::find_if(starts.begin(), starts.end(), [&](const auto& c) { return c.pid == pid && c.parent == pid; });
  EXPECT_TRUE(exec->watched);  // the exec keeps the watch

  EXPECT_EQ(child.quit(), 0);
  ASSERT_TRUE(sink->wait_until([&](const RecordingSink& s) {
    return std::count(s.exits_locked().begin(), s.exits_locked().end(), pid) > 0;
  })) << "no exit of pid " << pid;
  consumer.stop();
  std::lock_guard lock(ctx.table->mutex);
  const ProcInfo& info = ctx.table->procs.at(pid);
  EXPECT_EQ(info.image, exe);
  EXPECT_TRUE(info.exit_ms);
}

class FanotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps_.out = out_.file();
    deps_.session_options.file_roots = {dir_.path()};
    // Probe first, so that a refusal skips instead of failing.
    auto probe = start_trace_session("probe", SessionKind::File, deps_.session_options);
    if (!probe && probe.error().access_denied)
      GTEST_SKIP() << "fanotify refused this process: " << why(probe.error());
    ASSERT_TRUE(probe.ok()) << why(probe.error());
    watcher_ = start_file_watcher("Vellacort-FileTest", sink_, deps_);
    ASSERT_TRUE(watcher_);
    ASSERT_TRUE(sink_->session());
  }
  void TearDown() override {
    if (watcher_) watcher_->stop();
  }

  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  // Waits until the fence actor's create event of `name` arrives: every event queued before
  // it has been handled by then.
  bool fence(Actor& fence_actor, const std::string& name) {
    if (fence_actor.run("write " + path(name)) != "ok") return false;
    std::string want = path(name);
    return sink_->wait_until([&](const RecordingSink& s) {
      return std::any_of(s.files_locked().begin(), s.files_locked().end(), [&](const FileCall& c) {
        return c.pid == fence_actor.pid() && c.id == kFileCreateNewFile && c.name == want;
      });
    });
  }

  std::vector<FileCall> calls_in_dir(std::uint32_t pid) {
    std::vector<FileCall> out;
    std::string prefix = dir_.path().string() + "/";
    for (const FileCall& c : sink_->files())
      if (c.pid == pid && (!c.name || c.name->rfind(prefix, 0) == 0)) out.push_back(c);
    return out;
  }

  Capture out_;
  vl::testing::TempDir dir_{"vl-fanotify"};
  WatcherDeps deps_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<FileWatcher> watcher_;
};

TEST_F(FanotifyTest, FileEventsOfARealProcessOnlyWhileItIsWatched) {
  Actor subject(actor_exe()), fencer(actor_exe());
  ASSERT_TRUE(subject.ok() && fencer.ok());
  sink_->watch(fencer.pid());
  ASSERT_EQ(sink_->session()->enable_file_provider(true), 0u);

  // Provider on, subject not watched: its activity is dropped.
  ASSERT_EQ(subject.run("write " + path("a1")), "ok");
  ASSERT_EQ(subject.run("rename " + path("a1") + " " + path("a2")), "ok");
  ASSERT_EQ(subject.run("delete " + path("a2")), "ok");
  ASSERT_TRUE(fence(fencer, "fence1"));
  EXPECT_TRUE(calls_in_dir(subject.pid()).empty());

  // Watched: create, open, write, rename (after an open by the old name) and delete arrive in
  // order, with names and one file object for the file's whole life.
  sink_->watch(subject.pid());
  ASSERT_EQ(subject.run("write " + path("b1")), "ok");
  ASSERT_EQ(subject.run("rename " + path("b1") + " " + path("b2")), "ok");
  ASSERT_EQ(subject.run("delete " + path("b2")), "ok");
  ASSERT_TRUE(sink_->wait_until([&](const RecordingSink& s) {
    return std::any_of(s.files_locked().begin(), s.files_locked().end(), [&](const FileCall& c) {
      return c.pid == subject.pid() && c.id == kFileDeletePath;
    });
  }));
  auto calls = calls_in_dir(subject.pid());
  std::vector<std::pair<std::uint16_t, std::optional<std::string>>> seen;
  for (const FileCall& c : calls) seen.emplace_back(c.id, c.name);
  const std::vector<std::pair<std::uint16_t, std::optional<std::string>>> want = {
      {kFileCreateNewFile, path("b1")}, {kFileCreate, path("b1")},      {kFileWrite, std::nullopt},
      {kFileCreate, path("b1")},        {kFileRenamePath, path("b2")},  {kFileDeletePath, path("b2")},
  };
  EXPECT_EQ(seen, want);
  ASSERT_EQ(calls.size(), want.size());
  for (const FileCall& c : calls) {
    EXPECT_NE(c.file_object, 0u);
    EXPECT_EQ(c.file_object, calls[0].file_object);
  }
  // Event times are system time in milliseconds.
  auto now_ms = std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count()) +
                kFiletimeUnixEpoch / 10000;
  EXPECT_LE(calls.back().time_ms, now_ms);
  EXPECT_GT(calls.back().time_ms, now_ms - 3600 * 1000);

  // Provider off: the marks go, nothing is reported even for a watched process.
  ASSERT_EQ(sink_->session()->enable_file_provider(false), 0u);
  ASSERT_EQ(subject.run("write " + path("c1")), "ok");
  ASSERT_EQ(sink_->session()->enable_file_provider(true), 0u);
  ASSERT_TRUE(fence(fencer, "fence2"));
  for (const FileCall& c : calls_in_dir(subject.pid())) EXPECT_NE(c.name, path("c1"));
  EXPECT_EQ(calls_in_dir(subject.pid()).size(), want.size());
  EXPECT_EQ(out_.text(), "etw: file-activity session 'Vellacort-FileTest' ready (idle until a suspect runs)\n");
}

// A file changed only through a shared mapping makes no modify event: its close after the open
// for writing is its one write. A file written and then closed is still written once.
TEST_F(FanotifyTest, MappedWritesCountAsOneWriteAtTheClose) {
  Actor subject(actor_exe()), fencer(actor_exe());
  ASSERT_TRUE(subject.ok() && fencer.ok());
  ASSERT_EQ(subject.run("write " + path("m1")), "ok");  // before the watch
  sink_->watch(fencer.pid());
  sink_->watch(subject.pid());
  ASSERT_EQ(sink_->session()->enable_file_provider(true), 0u);
  ASSERT_EQ(subject.run("map " + path("m1")), "ok");
  ASSERT_EQ(subject.run("write " + path("m2")), "ok");
  ASSERT_TRUE(fence(fencer, "fence"));
  std::vector<std::pair<std::uint16_t, std::optional<std::string>>> seen;
  for (const FileCall& c : calls_in_dir(subject.pid())) seen.emplace_back(c.id, c.name);
  const std::vector<std::pair<std::uint16_t, std::optional<std::string>>> want = {
      {kFileCreate, path("m1")},        {kFileWrite, std::nullopt}, {kFileCreateNewFile, path("m2")},
      {kFileCreate, path("m2")},        {kFileWrite, std::nullopt},
  };
  EXPECT_EQ(seen, want);
}

// Another listener (as the minifilter stand-in is) with a permission event of its own pending:
// a thread of this process opens a file in a folder the listener watches and waits for its answer.
// While it waits, the kernel keeps the file-system marks it met alive, the file session's
// included.
class HeldPermission {
 public:
  explicit HeldPermission(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::string file = (folder / "held").string();
    if (int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644); fd >= 0) close(fd);
    fan_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fan_ < 0 || fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                                  folder.c_str()) != 0)
      return;
    opener_ = std::thread([file] {
      if (int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) close(fd);
    });
    fanotify_event_metadata meta{};
    held_ = read(fan_, &meta, sizeof meta) == ssize_t(sizeof meta) && (meta.mask & FAN_OPEN_PERM) ? meta.fd : -1;
  }
  ~HeldPermission() {
    release();
    if (fan_ >= 0) close(fan_);
  }
  bool pending() const { return held_ >= 0; }
  void release() {
    if (held_ >= 0) {
      fanotify_response answer{held_, FAN_ALLOW};
      (void)!write(fan_, &answer, sizeof answer);
      close(held_);
      held_ = -1;
    }
    if (opener_.joinable()) opener_.join();
  }

 private:
  int fan_ = -1;
  int held_ = -1;
  std::thread opener_;
};

TEST_F(FanotifyTest, ProviderOffHoldsWhileAnotherListenerHoldsAPermissionEvent) {
  Actor subject(actor_exe()), fencer(actor_exe());
  ASSERT_TRUE(subject.ok() && fencer.ok());
  sink_->watch(fencer.pid());
  sink_->watch(subject.pid());
  ASSERT_EQ(sink_->session()->enable_file_provider(true), 0u);
  ASSERT_EQ(subject.run("write " + path("a1")), "ok");
  ASSERT_TRUE(fence(fencer, "fence1"));
  ASSERT_FALSE(calls_in_dir(subject.pid()).empty());

  HeldPermission hold(dir_.path() / "held");
  ASSERT_TRUE(hold.pending());
  // Written just before the switch: still reported, though perhaps not yet read.
  ASSERT_EQ(subject.run("write " + path("b1")), "ok");
  ASSERT_EQ(sink_->session()->enable_file_provider(false), 0u);
  ASSERT_EQ(subject.run("write " + path("c1")), "ok");
  hold.release();
  ASSERT_EQ(subject.run("write " + path("c2")), "ok");
  ASSERT_EQ(sink_->session()->enable_file_provider(true), 0u);
  ASSERT_TRUE(fence(fencer, "fence2"));
  auto calls = calls_in_dir(subject.pid());
  for (const FileCall& c : calls) {
    EXPECT_NE(c.name, path("c1"));
    EXPECT_NE(c.name, path("c2"));
  }
  // By name: a write has none, and fanotify may merge a file's queued events.
  auto created = [&](const std::string& name) {
    return std::count_if(calls.begin(), calls.end(),
                         [&](const FileCall& c) { return c.id == kFileCreateNewFile && c.name == path(name); });
  };
  EXPECT_EQ(created("a1"), 1);
  EXPECT_EQ(created("b1"), 1);
}

// A root on a file system that refuses the mark (devpts has no file handles) leaves the provider
// on for the others, and switching it off again reports no failure.
TEST(FanotifySession, SwitchesOffCleanlyBesideAFileSystemThatRefusedTheMark) {
  vl::testing::TempDir dir{"vl-fanotify-roots"};
  SessionOptions options;
  options.file_roots = {dir.path(), "/dev/pts"};
  auto session = start_trace_session("roots", SessionKind::File, options);
  if (!session && session.error().access_denied)
    GTEST_SKIP() << "fanotify refused this process: " << why(session.error());
  ASSERT_TRUE(session.ok()) << why(session.error());
  EXPECT_EQ((*session)->enable_file_provider(true), 0u);
  EXPECT_EQ((*session)->enable_file_provider(false), 0u);
  EXPECT_EQ((*session)->enable_file_provider(true), 0u);
  EXPECT_EQ((*session)->enable_file_provider(false), 0u);
}

}  // namespace
}  // namespace vl::response::events
