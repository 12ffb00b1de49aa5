// The watchers over scripted sessions: set-up lines, consumer threads, the end of a session, the
// file session handed to the tracker, the callers' settings, the watch-procs command.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "response/events/tests/capture.h"
#include "response/events/tests/recording_sink.h"
#include "response/events/watchers.h"

namespace vl::response::events {
namespace {

using testing::Capture;
using testing::RecordingSink;

// A session that delivers a script of events, then ends with `end_rc` or waits for stop().
class ScriptedSession final : public TraceSession {
 public:
  std::vector<PropertyEvent> script;
  std::optional<std::uint32_t> end_rc;  // empty: run until stopped
  // When false, consume reports a failed open before delivering, so delivered_ stays unset and a
  // test must wait for the consumer's end instead of calling wait_delivered.
  bool opens = true;
  // The provider switches asked for, in order; appended under m_.
  std::vector<bool> switches;

  // Runs on the consumer's thread. It delivers the whole script, announces that, then either
  // returns end_rc at once or blocks until stop(). The first member of the result says whether the
  // session opened, the second is the code it ended with.
  ConsumeResult consume(const std::function<void(const EventRecord&)>& deliver) override {
    if (!opens) return {false, 0};
    for (const auto& e : script) deliver(e);
    {
      // Set only after the last deliver call has returned, so a test that saw wait_delivered
      // succeed can stop the watcher without losing scripted events.
      std::lock_guard lock(m_);
      delivered_ = true;
    }
    cv_.notify_all();
    if (end_rc) return {true, *end_rc};
    std::unique_lock lock(m_);
    // stopped_ is never reset, so a stop() that comes before this wait makes it return at once
    // instead of hanging.
    cv_.wait(lock, [this] { return stopped_; });
    return {true, 0};
  }
  void stop() override {
    {
      std::lock_guard lock(m_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  std::uint32_t enable_file_provider(bool on) override {
    std::lock_guard lock(m_);
    switches.push_back(on);
    return 0;
  }
  // False if the script was not finished within 30 seconds, so a stuck consumer fails the test
  // instead of blocking it.
  bool wait_delivered() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return delivered_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool delivered_ = false;
  bool stopped_ = false;
};

// Supplies the watchers' dependencies from scripted sessions and fixed values. The start_session
// function from deps() captures this object, so the harness must outlive any use of it.
struct Harness {
  Capture out;
  std::vector<std::pair<std::string, SessionKind>> started;
  std::shared_ptr<ScriptedSession> process = std::make_shared<ScriptedSession>();
  std::shared_ptr<ScriptedSession> file = std::make_shared<ScriptedSession>();
  std::optional<SessionError> process_error, file_error;
  WatcherDeps deps() {
    WatcherDeps d;
    d.out = out.file();
    d.start_session = [this](const std::string& name, SessionKind kind,
                             const SessionOptions&) -> vl::Result<std::shared_ptr<TraceSession>, SessionError> {
      // Recorded before the error check, so refused attempts are in the list too.
      started.emplace_back(name, kind);
      auto& err = kind == SessionKind::Process ? process_error : file_error;
      if (err) return vl::Err{*err};
      return std::shared_ptr<TraceSession>(kind == SessionKind::Process ? process : file);
    };
    // Two seeds, which gives the "2 processes seeded" in the expected lines and lets a child of
    // pid 8 be printed with smss.exe as its parent.
    d.snapshot = [] { return std::vector<SeedEntry>{{4, 0, "System"}, {8, 4, "smss.exe"}}; };
    d.tick_ms = [] { return 1000; };
    d.cpu_ms = []() -> std::optional<std::uint64_t> { return 0; };
    return d;
  }
};

TEST(ProcessWatcher, SeedsConsumesAndForwards) {
  Harness h;
  // The event comes from pid 4 in its header, but the process that starts is the ProcessID
  // property, 20, and its parent is the seeded 8.
  PropertyEvent start(kProcessStart, 4, 0);
  start.set_u32("ProcessID", 20).set_u32("ParentProcessID", 8).set_text("ImageName", "C:\\a\\b.exe");
  PropertyEvent stop(kProcessStop, 4, 0);
  stop.set_u32("ProcessID", 20);
  h.process->script = {start, stop};
  auto sink = std::make_shared<RecordingSink>();
  auto w = start_process_watcher("Vellacort-ProcDev", true, sink, h.deps());
  ASSERT_TRUE(w);
  // Stopping before the script has been delivered could cut off the lines expected below.
  ASSERT_TRUE(h.process->wait_delivered());
  w->stop();
  EXPECT_EQ(h.out.text(),
            "etw: process watcher on 'Vellacort-ProcDev', 2 processes seeded\n"
            "proc start 20 b.exe <- 8 smss.exe\n"
            "proc exit  20 b.exe\n");
  EXPECT_EQ(sink->starts().size(), 1u);
  EXPECT_EQ(sink->exits(), std::vector<std::uint32_t>{20});
  std::lock_guard lock(w->table()->mutex);
  // Two seeds plus pid 20, which stays in the table after its exit.
  EXPECT_EQ(w->table()->procs.size(), 3u);
}

TEST(ProcessWatcher, SetUpFailuresSayWhy) {
  struct Case {
    SessionError error;
    std::string line;
  };
  // The stage and the access flag choose the wording: a refused start gets the hint about
  // elevation and no code, other start errors show their code, and a provider failure names the
  // provider.
  const Case cases[] = {
      {{SessionError::Stage::Start, 5, true},
       "etw: access denied starting session 'S' -- watcher needs an elevated/SYSTEM context; continuing without "
       "it\n"},
      {{SessionError::Stage::Start, 87, false},
       "etw: cannot start session 'S' (error 87); continuing without the process watcher\n"},
      {{SessionError::Stage::EnableProvider, 1168, false},
       "etw: cannot enable Kernel-Process on 'S' (error 1168); continuing without the process watcher\n"},
  };
  for (const Case& c : cases) {
    // A new harness for each case, because the whole captured text is compared.
    Harness h;
    h.process_error = c.error;
    EXPECT_FALSE(start_process_watcher("S", false, nullptr, h.deps()));
    EXPECT_EQ(h.out.text(), c.line);
  }
  Harness h;
  // The file watcher has no special wording for a refusal: even with the access flag set it prints
  // the plain error code.
  h.file_error = SessionError{SessionError::Stage::Start, 5, true};
  EXPECT_FALSE(start_file_watcher("F", std::make_shared<RecordingSink>(), h.deps()));
  EXPECT_EQ(h.out.text(), "etw: cannot start session 'F' (error 5); continuing without file-activity watching\n");
}

TEST(Consumer, AnEndedSessionIsReportedAndNotRestarted) {
  Harness h;
  // With an empty script and an end code, consume returns on its own without stop().
  h.process->end_rc = 1223;
  auto w = start_process_watcher("S", false, nullptr, h.deps());
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->consumer().wait_ended(std::chrono::seconds(30)));
  w->stop();
  EXPECT_EQ(h.out.text(),
            "etw: process watcher on 'S', 2 processes seeded\n"
            "etw: trace ended (rc 1223); process watcher stopped until next service start\n");
  // Still the one start from the set-up, so the ended session was not opened again.
  EXPECT_EQ(h.started.size(), 1u);

  Harness closed;
  closed.file->opens = false;
  auto sink = std::make_shared<RecordingSink>();
  auto f = start_file_watcher("F", sink, closed.deps());
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->consumer().wait_ended(std::chrono::seconds(30)));
  f->stop();
  // The consumer runs beside the set-up, so the two lines come in either order.
  std::string text = closed.out.text();
  EXPECT_NE(text.find("etw: file-activity session 'F' ready (idle until a suspect runs)\n"), std::string::npos);
  EXPECT_NE(text.find("etw: OpenTraceW failed; file watcher NOT running\n"), std::string::npos);
  // The two lines are 65 and 49 bytes with their newlines, 114 together, so nothing else was
  // printed.
  EXPECT_EQ(text.size(), 114u);
}

TEST(FileWatcher, HandsItsSessionToTheTrackerAndForwardsWatchedEvents) {
  Harness h;
  // The time 20000000 is in 100 ns units; divided by 10000 it gives the 2000 ms expected below.
  PropertyEvent watched(kFileCreateNewFile, 7, 20000000);
  watched.set_text("FileName", "C:\\Users\\a\\Desktop\\n.txt").set_u64("FileObject", 9);
  PropertyEvent other(kFileCreateNewFile, 8, 20000000);
  other.set_text("FileName", "C:\\other").set_u64("FileObject", 10);
  h.file->script = {watched, other};
  auto sink = std::make_shared<RecordingSink>();
  sink->watch(7);
  auto f = start_file_watcher("Vellacort-FileDev", sink, h.deps());
  ASSERT_TRUE(f);
  ASSERT_TRUE(h.file->wait_delivered());
  f->stop();
  // The tracker holds the very session the watcher consumes, and the handle still works after the
  // watcher has stopped.
  EXPECT_EQ(sink->session(), h.file);
  // The tracker switches the provider through the handle it was given.
  EXPECT_EQ(sink->session()->enable_file_provider(true), 0u);
  EXPECT_EQ(h.file->switches, std::vector<bool>{true});
  auto calls = sink->files();
  // Both events were delivered, but pid 8 is not watched, so only the one from pid 7 is forwarded.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].pid, 7u);
  EXPECT_EQ(calls[0].name, "C:\\Users\\a\\Desktop\\n.txt");
  EXPECT_EQ(calls[0].time_ms, 2000u);
  EXPECT_EQ(h.out.text(), "etw: file-activity session 'Vellacort-FileDev' ready (idle until a suspect runs)\n");
}

TEST(WatchSettings, TheThreeCallers) {
  struct Case {
    WatchSettings s;
    const char* process;
    const char* file;
    bool lines;
    bool tracker;
  };
  // The service has session names of its own, while the console and watch-procs share the process
  // one. The console argument changes only whether process lines are printed. An empty file
  // session name goes with having no tracker.
  const Case cases[] = {
      {service_watch_settings(), "Vellacort-Proc", "Vellacort-File", false, true},
      {console_watch_settings(false), "Vellacort-ProcDev", "Vellacort-FileDev", false, true},
      {console_watch_settings(true), "Vellacort-ProcDev", "Vellacort-FileDev", true, true},
      {watch_procs_settings(), "Vellacort-ProcDev", "", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.s.process_session, c.process);
    EXPECT_EQ(c.s.file_session, c.file);
    EXPECT_EQ(c.s.process_lines, c.lines);
    EXPECT_EQ(c.s.tracker, c.tracker);
  }
}

TEST(EventSessions, StartBothInOrderWithATracker) {
  Harness h;
  auto sink = std::make_shared<RecordingSink>();
  EventSessions s = start_event_sessions(service_watch_settings(), sink, h.deps());
  EXPECT_TRUE(s.process && s.file);
  s.stop();
  ASSERT_EQ(h.started.size(), 2u);
  EXPECT_EQ(h.started[0], std::make_pair(std::string("Vellacort-Proc"), SessionKind::Process));
  EXPECT_EQ(h.started[1], std::make_pair(std::string("Vellacort-File"), SessionKind::File));
  EXPECT_EQ(sink->session(), h.file);

  // Without a tracker (or for watch-procs) only the process session starts.
  Harness bare;
  // These settings do ask for a tracker and name a file session; it is the null sink that keeps
  // the file session from starting.
  EventSessions p = start_event_sessions(console_watch_settings(true), nullptr, bare.deps());
  EXPECT_TRUE(p.process);
  EXPECT_FALSE(p.file);
  p.stop();
  EXPECT_EQ(bare.started.size(), 1u);
}

TEST(WatchProcsCommand, RunsTheVerboseProcessWatcherOrSaysWhyNot) {
  Harness h;
  Capture err;
  bool waited = false;
  // The last argument is what the command waits on until it is told to stop. Here it returns at
  // once, so the command ends with 0.
  EXPECT_EQ(cmd_watch_procs(h.out.file(), err.file(), h.deps(), [&] { waited = true; }), 0);
  EXPECT_TRUE(waited);
  EXPECT_EQ(h.started.at(0).first, "Vellacort-ProcDev");
  EXPECT_EQ(h.out.text(),
            "watching process starts/exits (Ctrl-C to stop)...\n"
            "etw: process watcher on 'Vellacort-ProcDev', 2 processes seeded\n");

  Harness denied;
  // A refused session makes the command return 2. The watcher's own reason goes to the normal
  // output and the advice to the error output, so the two are captured separately.
  denied.process_error = SessionError{SessionError::Stage::Start, 5, true};
  Capture err2;
  EXPECT_EQ(cmd_watch_procs(denied.out.file(), err2.file(), denied.deps(), [] {}), 2);
  EXPECT_EQ(denied.out.text(),
            "watching process starts/exits (Ctrl-C to stop)...\n"
            "etw: access denied starting session 'Vellacort-ProcDev' -- watcher needs an elevated/SYSTEM context; "
            "continuing without it\n");
  EXPECT_EQ(err2.text(), "could not start the watcher -- run from an elevated prompt\n");
}

}  // namespace
}  // namespace vl::response::events
