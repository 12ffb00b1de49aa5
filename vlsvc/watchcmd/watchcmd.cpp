#include "vlsvc/watchcmd/watchcmd.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "common/data_dir.h"
#include "common/process.h"
#include "common/text.h"

namespace vl::svc {
namespace {

void write_out(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

std::shared_ptr<response::tracker::SuspectTracker> make_tracker(bool verbose, bool raw, const WatchCommandDeps& deps) {
  response::tracker::TrackerConfig config;
  config.verbose = verbose;
  config.raw = raw;
  std::FILE* out = deps.out;
  config.print = [out](std::string_view text) { write_out(out, std::string(text)); };
  config.respond = deps.respond;
  config.housekeeping_thread = deps.tracker_housekeeping;
  return response::tracker::start_suspect_tracker(std::move(config));
}

std::string tally_counts(const response::tracker::WatchedTally& t) {
  return fmt::format("{} creates, {} writes, {} renames, {} deletes", t.creates, t.writes, t.renames, t.deletes);
}

// Stands between the process watcher and the tracker for detonate. It passes every event on,
// and also notes the starts of this process's own children, so that the launched program is
// put under watch only after the tracker has handled its start (a start handled later would
// find the watch with an unwatched parent and drop it as a stale entry). Until the program
// runs, its exit is held back: a program that could not be launched leaves no tracker line.
class LaunchFence final : public response::events::EventSink {
 public:
  LaunchFence(std::shared_ptr<response::tracker::SuspectTracker> tracker, std::uint32_t self)
      : tracker_(std::move(tracker)), self_(self) {}

  bool is_watched(std::uint32_t pid) override { return tracker_->is_watched(pid); }
  void on_suspect_file_event(std::uint32_t pid, std::uint16_t event_id, std::optional<std::string> name,
                             std::uint64_t file_object, std::uint64_t time_ms) override {
    tracker_->on_suspect_file_event(pid, event_id, std::move(name), file_object, time_ms);
  }
  bool on_watched_start(std::uint32_t pid, std::uint32_t parent_pid, const std::string& image) override {
    bool watched = tracker_->on_watched_start(pid, parent_pid, image);
    if (parent_pid == self_ && pid != self_) {
      {
        std::lock_guard lock(mutex_);
        started_.insert(pid);
      }
      cv_.notify_all();
    }
    return watched;
  }
  void on_watched_exit(std::uint32_t pid) override {
    {
      std::lock_guard lock(mutex_);
      if (holding_ && pid == held_) {
        held_exit_ = true;
        return;
      }
    }
    tracker_->on_watched_exit(pid);
  }
  void set_file_session(std::shared_ptr<response::events::FileSession> session) override {
    tracker_->set_file_session(std::move(session));
  }

  // Holds back the exit of `pid` until release().
  void hold(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    holding_ = true;
    held_ = pid;
    held_exit_ = false;
  }
  // Waits until the tracker has handled the start of `pid`, at most `limit`.
  bool wait_started(std::uint32_t pid, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return started_.count(pid) != 0; });
  }
  // Ends the hold once the program runs: a held exit goes on to the tracker. (A program that
  // could not be launched stays held: its exit never reaches the tracker.)
  void release() {
    bool forward;
    std::uint32_t pid;
    {
      std::lock_guard lock(mutex_);
      forward = held_exit_;
      pid = held_;
      holding_ = false;
      held_exit_ = false;
    }
    if (forward) tracker_->on_watched_exit(pid);
  }

 private:
  std::shared_ptr<response::tracker::SuspectTracker> tracker_;
  std::uint32_t self_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::uint32_t> started_;
  bool holding_ = false;
  bool held_exit_ = false;
  std::uint32_t held_ = 0;
};

// The two watchers of a console command, on the console's session names; stopped when destroyed.
struct Watchers {
  std::shared_ptr<response::events::ProcessWatcher> process;
  std::shared_ptr<response::events::FileWatcher> file;
};

// Starts the process watcher (its events to `process_sink`, which reaches the tracker) and the
// file watcher. Nothing, after the hint on the error stream, when either cannot be started.
std::optional<Watchers> start_watchers(std::shared_ptr<response::events::EventSink> process_sink,
                                       std::shared_ptr<response::tracker::SuspectTracker> tracker,
                                       const WatchCommandDeps& deps) {
  response::events::WatcherDeps wd = deps.watchers;
  wd.out = deps.out;
  Watchers w;
  w.process = response::events::start_process_watcher(response::events::kConsoleProcessSession, false, std::move(process_sink), wd);
  if (!w.process) {
    write_out(deps.err, "could not start the process watcher -- run from an elevated prompt\n");
    return std::nullopt;
  }
  w.file = response::events::start_file_watcher(response::events::kConsoleFileSession, std::move(tracker), wd);
  if (!w.file) {
    write_out(deps.err, "could not start the file session -- run from an elevated prompt\n");
    return std::nullopt;
  }
  return w;
}

}  // namespace

int cmd_watch_file(std::uint32_t pid, bool raw, const WatchCommandDeps& deps) {
  auto tracker = make_tracker(true, raw, deps);
  auto watchers = start_watchers(tracker, tracker, deps);
  if (!watchers) return 2;
  tracker->watch_pid(pid, fmt::format("pid-{}", pid));
  write_out(deps.out, fmt::format("watching file activity of pid {} and its children (Ctrl-C to stop)...\n", pid));
  write_out(deps.out, "(every other process's file activity is dropped -- that is the scoping proof)\n");
  for (;;) {
    if (deps.next_round) {
      if (!deps.next_round()) return 0;
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(30));
    }
    for (const response::tracker::WatchedTally& t : tracker->watched_tallies())
      if (t.pid == pid) write_out(deps.out, fmt::format("-- pid {} {}: {} --\n", t.pid, t.label, tally_counts(t)));
  }
}

int cmd_detonate(const std::string& program, const std::vector<std::string>& args, const WatchCommandDeps& deps) {
  // Unarmed: a detection is only recorded, nothing is killed or restored.
  auto tracker = make_tracker(false, false, deps);
  auto fence = std::make_shared<LaunchFence>(tracker, vl::current_process_id());
  auto watchers = start_watchers(fence, tracker, deps);
  if (!watchers) return 2;
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
  write_out(deps.out, fmt::format("detonate: launching {} {}\n", program, joined));

  // The program is held until it is watched, so that its first file activity and its first
  // children are seen.
  auto child = vl::start_suspended(vl::path_from_utf8(program), args);
  if (!child) {
    write_out(deps.err, fmt::format("detonate: cannot launch {}: {}\n", program, child.error()));
    return 1;
  }
  const std::uint32_t pid = child->pid();
  fence->hold(pid);
  fence->wait_started(pid, deps.start_seen_limit);
  tracker->watch_pid(pid, program);
  if (auto failed = child->resume()) {
    write_out(deps.err, fmt::format("detonate: cannot launch {}: {}\n", program, *failed));
    return 1;
  }
  fence->release();
  write_out(deps.out, fmt::format("detonate: watching pid {} and its children; detector armed (shadow)\n", pid));

  (void)child->wait();
  if (deps.settle)
    deps.settle(*tracker, pid);
  else
    std::this_thread::sleep_for(std::chrono::seconds(5));

  write_out(deps.out, "detonate: target exited. Final suspect tallies:\n");
  for (const response::tracker::WatchedTally& t : tracker->watched_tallies())
    write_out(deps.out, fmt::format("  pid {} {}: {}\n", t.pid, t.label, tally_counts(t)));
  write_out(deps.out,
            fmt::format("detonate: check {} for the record.\n", vl::path_text(vl::fixed_data_path("incidents"))));
  return 0;
}

}  // namespace vl::svc
