// The watch commands over scripted sessions: watch-file's header, the tracker's lines of the
// watched pid only and its tally line; the set-up failures of both commands; detonate of a
// program that does not exist; the lines of a program that runs (this test program itself,
// asked to run no test).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/data_dir.h"
#include "common/os_error.h"
#include "common/process.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "response/events/tests/capture.h"
#include "vlsvc/watchcmd/watchcmd.h"

namespace vl::svc {
namespace {

using response::events::testing::Capture;
using namespace std::chrono_literals;

// A session that delivers its script once the test lets it (after the provider is on, for a
// file session), then runs until stopped.
class ScriptedSession final : public response::events::TraceSession {
 public:
  // Filled before the command starts the session, because consume walks it without holding the
  // lock.
  std::vector<response::events::PropertyEvent> script;
  bool file = false;

  // Runs in three steps: wait for permission, deliver, then wait for stop. A stop that comes
  // before the release ends it with nothing delivered, so a test that never releases a session can
  // still shut it down.
  response::events::ConsumeResult consume(const std::function<void(const response::events::EventRecord&)>& deliver) override {
    {
      std::unique_lock lock(m_);
      // For a file session the release alone is not enough: the wait goes on until the provider is
      // on as well. The two may come in either order, since both are kept as flags.
      cv_.wait(lock, [this] { return stopped_ || (released_ && (!file || provider_on_)); });
      if (stopped_) return {true, 0};
    }
    // Delivered with the mutex free, so a handler may call stop or enable_file_provider, which
    // lock the same non-recursive mutex.
    for (const auto& e : script) deliver(e);
    std::unique_lock lock(m_);
    delivered_ = true;
    cv_.notify_all();
    // A stop made during the delivery is not lost: the flag stays set and this wait ends at once.
    cv_.wait(lock, [this] { return stopped_; });
    return {true, 0};
  }
  void stop() override { set([this] { stopped_ = true; }); }
  std::uint32_t enable_file_provider(bool on) override {
    set([&] { provider_on_ = on; });
    return 0;
  }
  // Lets the script go and waits until it has been delivered (bounded).
  bool release_and_wait() {
    set([this] { released_ = true; });
    // Taken only after set has returned, since set locks the same mutex. The result is false if
    // the script is not through within 30 seconds, as when the provider is never switched on.
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 30s, [this] { return delivered_; });
  }

 private:
  // Changes a flag under the mutex, then wakes all waiters: consume and release_and_wait share the
  // one condition variable but wait for different flags.
  template <class F>
  void set(F f) {
    {
      std::lock_guard lock(m_);
      f();
    }
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false, provider_on_ = false, delivered_ = false, stopped_ = false;
};

// Must outlive the deps it hands out: their start_session keeps a pointer to it, and the output
// goes to its captures.
struct Harness {
  Capture out, err;
  std::shared_ptr<ScriptedSession> process = std::make_shared<ScriptedSession>();
  std::shared_ptr<ScriptedSession> file = std::make_shared<ScriptedSession>();
  // When set, the session of that kind fails to start with this error. It is read at the time of
  // the start, so a test may set it before or after calling deps.
  std::optional<response::events::SessionError> process_error, file_error;

  Harness() { file->file = true; }
  WatchCommandDeps deps() {
    WatchCommandDeps d;
    d.out = out.file();
    d.err = err.file();
    d.tracker_housekeeping = false;
    d.watchers.start_session = [this](const std::string&, response::events::SessionKind kind, const response::events::SessionOptions&)
        -> vl::Result<std::shared_ptr<response::events::TraceSession>, response::events::SessionError> {
      auto& e = kind == response::events::SessionKind::Process ? process_error : file_error;
      if (e) return vl::Err{*e};
      return std::shared_ptr<response::events::TraceSession>(kind == response::events::SessionKind::Process ? process : file);
    };
    // The single entry is what gives "1 processes seeded" in kHead.
    d.watchers.snapshot = [] { return std::vector<response::events::SeedEntry>{{4, 0, "System"}}; };
    d.watchers.tick_ms = [] { return 1000; };
    d.watchers.cpu_ms = []() -> std::optional<std::uint64_t> { return 0; };
    d.settle = [](response::tracker::SuspectTracker&, std::uint32_t) {};
    // No test here releases the process session, so no start event can arrive and waiting for one
    // would only cost time.
    d.start_seen_limit = 0ms;
    return d;
  }
};

// A null name leaves the FileName property out altogether. The time is 10,000,000 units of 100 ns,
// one second, past the epoch constant.
response::events::PropertyEvent file_event(std::uint16_t id, std::uint32_t pid, std::uint64_t object, const char* name) {
  response::events::PropertyEvent e(id, pid, response::events::kFiletimeUnixEpoch + 10000000ull);
  e.set_u64("FileObject", object);
  if (name) e.set_text("FileName", name);
  return e;
}

const char* const kHead =
    "etw: process watcher on 'Vellacort-ProcDev', 1 processes seeded\n"
    "etw: file-activity session 'Vellacort-FileDev' ready (idle until a suspect runs)\n";

TEST(WatchFile, ShowsTheWatchedPidsFileActivityAndItsTally) {
  Harness h;
  // The write carries no name, only object 0x10, so its "Write" line can show a.txt only if the
  // path was kept from the create event with the same object.
  h.file->script = {
      file_event(response::events::kFileCreateNewFile, 1234, 0x10, "C:\\Users\\u\\a.txt"),
      file_event(response::events::kFileCreateNewFile, 99, 0x20, "C:\\Users\\u\\other.txt"),  // not watched: dropped
      file_event(response::events::kFileWrite, 1234, 0x10, nullptr),
  };
  WatchCommandDeps d = h.deps();
  int rounds = 0;
  bool delivered = false;
  // The script is released from inside the watch loop, so the event lines come after the header.
  // The first call delivers and asks for another round; the second ends the loop.
  d.next_round = [&] {
    if (rounds++ == 0) {
      delivered = h.file->release_and_wait();
      return true;
    }
    return false;
  };
  EXPECT_EQ(cmd_watch_file(1234, true, d), 0);
  EXPECT_TRUE(delivered);
  // Compared whole, so a line or a count caused by pid 99 would fail the test.
  EXPECT_EQ(h.out.text(), std::string(kHead) +
                              "suspect: file-activity watching ON\n"
                              "watching file activity of pid 1234 and its children (Ctrl-C to stop)...\n"
                              "(every other process's file activity is dropped -- that is the scoping proof)\n"
                              "  file-ev id=30 obj=0x10 path=C:\\Users\\u\\a.txt\n"
                              "  Create C:\\Users\\u\\a.txt\n"
                              "  file-ev id=16 obj=0x10 path=-\n"
                              "  Write C:\\Users\\u\\a.txt\n"
                              "-- pid 1234 pid-1234: 1 creates, 1 writes, 0 renames, 0 deletes --\n");
  EXPECT_EQ(h.err.text(), "");
}

TEST(WatchCommands, SetUpFailuresEndWithTwoAndAHint) {
  struct Case {
    bool process_fails;
    bool detonate;
    std::string err;
  };
  const Case cases[] = {
      {true, false, "could not start the process watcher -- run from an elevated prompt\n"},
      {false, false, "could not start the file session -- run from an elevated prompt\n"},
      {true, true, "could not start the process watcher -- run from an elevated prompt\n"},
      {false, true, "could not start the file session -- run from an elevated prompt\n"},
  };
  for (const Case& c : cases) {
    Harness h;
    const response::events::SessionError denied{response::events::SessionError::Stage::Start, 5, true};
    (c.process_fails ? h.process_error : h.file_error) = denied;
    WatchCommandDeps d = h.deps();
    // Ends watch-file at once should the set-up succeed against expectation, so the test fails
    // instead of hanging.
    d.next_round = [] { return false; };
    const int code = c.detonate ? cmd_detonate("prog", {}, d) : cmd_watch_file(7, false, d);
    EXPECT_EQ(code, 2) << c.err;
    EXPECT_EQ(h.err.text(), c.err);
    // Nothing is launched or watched.
    EXPECT_EQ(h.out.text().find("detonate:"), std::string::npos);
    EXPECT_EQ(h.out.text().find("watching file activity"), std::string::npos);
  }
}

TEST(Detonate, AProgramThatDoesNotExistEndsWithOne) {
  Harness h;
  vl::testing::TempDir dir("vl-detonate");
  const std::string program = vl::path_text(dir / "no-such-program");
  EXPECT_EQ(cmd_detonate(program, {"a", "b"}, h.deps()), 1);
  EXPECT_EQ(h.out.text(), std::string(kHead) + "detonate: launching " + program + " a b\n");
  // Code 2 is "not found" both as a POSIX errno and as a Windows error code.
  EXPECT_EQ(h.err.text(), "detonate: cannot launch " + program + ": " + vl::os_error_text(2) + "\n");
}

TEST(Detonate, LaunchesWatchesWaitsAndPrintsTheTallies) {
  Harness h;
  auto self = vl::running_program_path();
  ASSERT_TRUE(self);
  const std::string program = vl::path_text(*self);
  WatchCommandDeps d = h.deps();
  // The system picks the pid, so it is caught in settle and used to build the expected text. Zero
  // afterwards means settle was never reached.
  std::uint32_t settled_pid = 0;
  d.settle = [&](response::tracker::SuspectTracker&, std::uint32_t pid) { settled_pid = pid; };
  // The filter excludes every test, so the child ends without running this test again and
  // launching itself without end.
  EXPECT_EQ(cmd_detonate(program, {"--gtest_filter=-*"}, d), 0);
  ASSERT_NE(settled_pid, 0u);
  const std::string pid = std::to_string(settled_pid);
  // All four counts are zero because neither session is released: whatever the child does, no
  // event of it reaches the tracker.
  EXPECT_EQ(h.out.text(), std::string(kHead) + "detonate: launching " + program +
                              " --gtest_filter=-*\n"
                              "detonate: watching pid " + pid +
                              " and its children; detector armed (shadow)\n"
                              "detonate: target exited. Final suspect tallies:\n"
                              "  pid " + pid + " " + program +
                              ": 0 creates, 0 writes, 0 renames, 0 deletes\n"
                              "detonate: check " + vl::path_text(vl::fixed_data_path("incidents")) +
                              " for the record.\n");
  EXPECT_EQ(h.err.text(), "");
}

}  // namespace
}  // namespace vl::svc
