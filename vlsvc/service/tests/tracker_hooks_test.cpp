// The behaviour tracker as the protection modes wire it: the verdict queue behind the scan
// workers, the arm switch shared with the verdict, the links, the driver-command sender, and the
// process and file sessions feeding the tracker up to a detection.
#include "vlsvc/service/tracker_hooks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "common/testing/test_env.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "response/events/event_record.h"
#include "vlsvc/protection/wiring.h"

namespace vl::svc {
namespace {

using response::events::PropertyEvent;

// A session that delivers what the test pushes, in order, until stopped; it records the file
// provider switches.
class PushedSession final : public response::events::TraceSession {
 public:
  std::vector<bool> switches;

  response::events::ConsumeResult consume(const std::function<void(const response::events::EventRecord&)>& deliver) override {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      if (stopped_) return {true, 0};
      PropertyEvent e = queue_.front();
      queue_.pop_front();
      lock.unlock();
      deliver(e);
      lock.lock();
      ++delivered_;
      cv_.notify_all();
    }
  }
  void stop() override {
    std::lock_guard lock(m_);
    stopped_ = true;
    cv_.notify_all();
  }
  std::uint32_t enable_file_provider(bool on) override {
    std::lock_guard lock(m_);
    switches.push_back(on);
    return 0;
  }
  void push(const PropertyEvent& e) {
    std::lock_guard lock(m_);
    queue_.push_back(e);
    ++pushed_;
    cv_.notify_all();
  }
  // Waits until everything pushed has been delivered.
  void drain() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return delivered_ == pushed_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<PropertyEvent> queue_;
  std::size_t pushed_ = 0, delivered_ = 0;
  bool stopped_ = false;
};

TEST(TrackerWiring, LateVerdictSinkForwardsOnceSet) {
  std::vector<std::string> got;
  auto first = std::make_shared<response::CallbackVerdictSink>(
      [&](std::string_view p, std::uint32_t, std::string_view, double, std::string_view) { got.emplace_back(p); });
  auto second = std::make_shared<response::CallbackVerdictSink>(
      [&](std::string_view, std::uint32_t, std::string_view, double, std::string_view) { got.emplace_back("second"); });
  response::LateVerdictSink sink;
  sink.note_verdict_event("early", 1, response::kReasonBlock, 1.0, "aa");
  sink.set(first);
  sink.set(second);
  sink.note_verdict_event("late", 1, response::kReasonBlock, 1.0, "aa");
  EXPECT_EQ(got, (std::vector<std::string>{"late"}));
}

TEST(TrackerWiring, ArmTargetSwitchesTheTrackerAndTheVerdictFlag) {
  auto tracker = start_protection_tracker(false);
  auto verdict = std::make_shared<std::atomic<bool>>(false);
  auto target = tracker_arm_target(tracker, verdict);
  EXPECT_FALSE(target->exchange_armed(true));
  EXPECT_TRUE(tracker->armed.load());
  EXPECT_TRUE(verdict->load());
  EXPECT_TRUE(target->armed());
  EXPECT_TRUE(target->exchange_armed(false));
  EXPECT_FALSE(tracker->armed.load());
  EXPECT_FALSE(verdict->load());
}

// The service body's tracker steps, run in the body's order over made-up sessions: the scan
// workers' verdicts reach the tracker, the arm watcher's target arms both flags, the links and
// the sender are set, and the file session brings a watched process's writes to a detection.
TEST(TrackerWiring, ServiceStepsBuildAndFeedTheTracker) {
  vl::testing::TempDir dir("vl-hooks");
  std::FILE* out = vl::testing::temp_file();
  auto proc = std::make_shared<PushedSession>();
  auto file = std::make_shared<PushedSession>();
  std::vector<response::events::SessionKind> started;
  response::events::WatcherDeps w;
  w.out = out;
  w.start_session = [&](const std::string&, response::events::SessionKind kind,
                        const response::events::SessionOptions&) -> vl::Result<std::shared_ptr<response::events::TraceSession>, response::events::SessionError> {
    started.push_back(kind);
    return std::shared_ptr<response::events::TraceSession>(kind == response::events::SessionKind::Process ? proc : file);
  };
  w.snapshot = [] { return std::vector<response::events::SeedEntry>{}; };
  w.tick_ms = [] { return 1000; };
  w.cpu_ms = []() -> std::optional<std::uint64_t> { return 0; };
  response::tracker::ResponseEnv env;
  env.journal_root = dir / "journal";
  env.incidents_dir = dir / "incidents";
  env.spawn = [](std::function<void()>) { return false; };
  env.containers = [] { return nullptr; };  // its process ids are made up: no real process is contained
  std::vector<std::string> response_lines;

  ServiceHooks hooks;
  add_tracker_hooks(hooks, env, w);
  ServiceParts p;
  auto options = std::make_shared<ScanOptions>();
  options->respawn_set = std::make_shared<response::RespawnSet>();
  p.options = options;
  p.period_incidents = std::make_shared<reports::PeriodIncidentStats>();
  p.armed = std::make_shared<std::atomic<bool>>(false);
  hooks.tracker(p);
  ASSERT_TRUE(p.verdict_sink);
  ASSERT_TRUE(p.arm_target);
  auto tracker = std::dynamic_pointer_cast<response::tracker::SuspectTracker>(p.verdict_sink);
  ASSERT_TRUE(tracker);
  p.arm_target->exchange_armed(false);  // shadow: nothing is killed
  hooks.tracker_links(p);
  EXPECT_EQ(tracker->respawn_set(), options->respawn_set);
  EXPECT_EQ(tracker->incident_stats(), p.period_incidents);
  auto channel = vl::port::driver_commands();
  p.driver_commands = channel.sender;
  hooks.take_driver_commands(p);
  hooks.event_sessions(p);
  EXPECT_EQ(started, (std::vector<response::events::SessionKind>{response::events::SessionKind::Process, response::events::SessionKind::File}));

  // A flagged image starts: the verdict queued by a scan worker puts it under watch.
  std::string image = vl::path_text(dir / "evil.exe");
  p.verdict_sink->note_verdict_event(image, 1, response::kReasonArbitrate, 0.5, "ab");
  PropertyEvent start(response::events::kProcessStart, 4, 0);
  start.set_u32("ProcessID", 321).set_u32("ParentProcessID", 1).set_text("ImageName", image);
  proc->push(start);
  proc->drain();
  ASSERT_TRUE(tracker->is_watched(321));
  EXPECT_EQ(file->switches, (std::vector<bool>{true}));
  EXPECT_EQ(channel.receiver.receive(), vl::port::DriverCommand::add_suspect(321));

  // Its writes arrive through the file session; the twentieth distinct document fires.
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 20; ++i) {
    PropertyEvent e(response::events::kFileRenamePath, 321, response::events::kFiletimeUnixEpoch + std::uint64_t(5000 + i) * 10000);
    e.set_text("FilePath", vl::path_text(dir / "Documents" / fmt::format("d{}.txt", i))).set_u64("FileObject", 9);
    file->push(e);
  }
  file->drain();
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("*** BEHAVIOURAL DETECTION (shadow) *** tree root pid 321 (evil.exe): 20 user files in 0.0s -- "
                         "WOULD KILL + ROLL BACK (shadow)\n"),
            std::string::npos)
      << printed;
  bool fired = tracker->with_state([](response::tracker::TrackerState& s) {
    for (const auto& [tree, act] : s.activity)
      if (act.fired) return true;
    return false;
  });
  EXPECT_TRUE(fired);
  p.keep.clear();  // stops the sessions
  std::fclose(out);
}

}  // namespace
}  // namespace vl::svc
