/*
 * Runs the threads that read event records from trace sessions and pass them to handlers. A
 * Consumer thread sits inside the session's consume call, which hands records to a callback until
 * the session ends or is stopped. The process watcher seeds its table before its consumer starts,
 * and a housekeeping thread shares that table; the file watcher gives its session to the tracker
 * before consuming. A session that cannot start is reported in a printed line and a null pointer,
 * which the caller must check.
 */
#include "response/events/watchers.h"

#include <fmt/format.h>

#include <system_error>

#include "common/text.h"

namespace vl::response::events {

// The thread starts in the body, when every member is constructed, because run() uses them at
// once. If it cannot start, the object stays usable: wait_ended() returns true immediately and
// stop() finds nothing to join.
Consumer::Consumer(std::shared_ptr<TraceSession> session, std::string label,
                   std::function<void(const EventRecord&)> deliver, std::FILE* out)
    : session_(std::move(session)), label_(std::move(label)), deliver_(std::move(deliver)), out_(out) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    vl::print_flushed(out_, fmt::format("etw: cannot start the {} thread ({}); it is NOT running\n", label_, e.what()));
    ended_ = true;  // no thread yet: nothing else touches it
  }
}

Consumer::~Consumer() { stop(); }

void Consumer::stop() {
  // Set before the session is stopped, so that run() sees a wanted end once consume() returns and
  // prints no "trace ended" line. stop() must not be called from the deliver callback, since a
  // thread cannot join itself.
  stopping_ = true;
  session_->stop();
  if (thread_.joinable()) thread_.join();
}

bool Consumer::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate also covers a consumer that ended before this call, and wakeups without a cause.
  // False means the limit passed first.
  return ended_cv_.wait_for(lock, limit, [this] { return ended_; });
}

void Consumer::run() {
  ConsumeResult r;
  try {
    r = session_->consume([this](const EventRecord& e) {
      try {
        deliver_(e);
      } catch (...) {
        // One event that could not be handled does not end the consumer.
      }
    });
  } catch (...) {
    // opened is true here, so an exception out of consume() is reported as an ended trace (rc
    // 4294967295) and not as a failed open. Left uncaught on this thread it would terminate the
    // process.
    r = ConsumeResult{true, 0xFFFFFFFFu};
  }
  if (!r.opened) {
    vl::print_flushed(out_, fmt::format("etw: OpenTraceW failed; {} NOT running\n", label_));
  } else if (!stopping_) {
    vl::print_flushed(out_, fmt::format("etw: trace ended (rc {}); {} stopped until next service start\n", r.rc, label_));
  }
  {
    // Changed under the mutex, so that wait_ended() cannot test the flag, miss the change and then
    // sleep through the notify.
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ended_cv_.notify_all();
}

// Both threads must end before the members go: housekeeping calls sleep_period() through a raw
// pointer, and destroying a joinable std::thread terminates the process.
ProcessWatcher::~ProcessWatcher() { stop(); }

void ProcessWatcher::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (consumer_) consumer_->stop();
  if (housekeeping_.joinable()) housekeeping_.join();
}

bool ProcessWatcher::sleep_period(std::chrono::seconds period) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's value, so the result is true when the whole period passed and
  // false once stopping. With a period of 600 s and a stop after 5 s, it returns false at about 5
  // s.
  return !wake_.wait_for(lock, period, [this] { return stopping_; });
}

std::shared_ptr<ProcessWatcher> start_process_watcher(const std::string& session, bool verbose,
                                                      std::shared_ptr<EventSink> tracker, const WatcherDeps& deps) {
  auto started = deps.start_session(session, SessionKind::Process, deps.session_options);
  if (!started) {
    const SessionError& e = started.error();
    // Tested before access_denied, so a provider failure gets this line even if access was denied
    // as well.
    if (e.stage == SessionError::Stage::EnableProvider)
      vl::print_flushed(deps.out, fmt::format("etw: cannot enable Kernel-Process on '{}' (error {}); continuing without the "
                                      "process watcher\n",
                                      session, e.code));
    else if (e.access_denied)
      vl::print_flushed(deps.out, fmt::format("etw: access denied starting session '{}' -- watcher needs an elevated/SYSTEM "
                                      "context; continuing without it\n",
                                      session));
    else
      vl::print_flushed(deps.out, fmt::format("etw: cannot start session '{}' (error {}); continuing without the process "
                                      "watcher\n",
                                      session, e.code));
    return nullptr;
  }
  auto w = std::shared_ptr<ProcessWatcher>(new ProcessWatcher());
  w->table_ = std::make_shared<ProcWatch>();
  // Seeding comes before the consumer exists, so no event is handled against a table still being
  // filled from the snapshot.
  seed_table(*w->table_, deps.snapshot(), session, deps.out);
  // The callback shares ownership of this context, so event handling needs no pointer to the
  // watcher itself.
  auto ctx = std::make_shared<ProcessContext>();
  ctx->table = w->table_;
  ctx->tracker = std::move(tracker);
  ctx->verbose = verbose;
  ctx->out = deps.out;
  ctx->tick_ms = deps.tick_ms;
  ctx->running = deps.running;
  w->consumer_ = std::make_unique<Consumer>(std::move(*started), "process watcher",
                                            [ctx](const EventRecord& e) { on_process_event(*ctx, e); }, deps.out);
  HousekeepingDeps hk;
  hk.tick_ms = deps.tick_ms;
  hk.cpu_ms = deps.cpu_ms;
  hk.out = deps.out;
  // A shared_ptr captured here would let the watcher's own thread keep it alive, and its
  // destructor would not run. The raw pointer stays valid because stop() joins the thread first.
  ProcessWatcher* raw = w.get();
  hk.sleep = [raw](std::chrono::seconds p) { return raw->sleep_period(p); };
  try {
    w->housekeeping_ = std::thread(etw_housekeeping_loop, w->table_, verbose ? 60 : 600, hk);
  } catch (const std::system_error& e) {
    vl::print_flushed(deps.out, fmt::format("etw: cannot start the process-table housekeeping thread ({}); the table is not "
                                    "pruned\n",
                                    e.what()));
  }
  return w;
}

std::shared_ptr<FileWatcher> start_file_watcher(const std::string& session, std::shared_ptr<EventSink> tracker,
                                                const WatcherDeps& deps) {
  auto started = deps.start_session(session, SessionKind::File, deps.session_options);
  if (!started) {
    vl::print_flushed(deps.out, fmt::format("etw: cannot start session '{}' (error {}); continuing without file-activity "
                                    "watching\n",
                                    session, started.error().code));
    return nullptr;
  }
  auto w = std::shared_ptr<FileWatcher>(new FileWatcher());
  w->session_ = std::move(*started);
  // tracker must not be null here; start_event_sessions() checks that before calling. The session
  // is handed over before the consumer starts, so it is set before the first event is delivered.
  tracker->set_file_session(w->session_);
  w->consumer_ = std::make_unique<Consumer>(w->session_, "file watcher",
                                            [tracker](const EventRecord& e) { on_file_event(*tracker, e); }, deps.out);
  vl::print_flushed(deps.out, fmt::format("etw: file-activity session '{}' ready (idle until a suspect runs)\n", session));
  return w;
}

WatchSettings service_watch_settings() { return {kServiceProcessSession, kServiceFileSession, false, true}; }
WatchSettings console_watch_settings(bool verbose) {
  return {kConsoleProcessSession, kConsoleFileSession, verbose, true};
}
// No file session and no tracker, only printed process lines. The process session has the same
// name as the console's.
WatchSettings watch_procs_settings() { return {kConsoleProcessSession, "", true, false}; }

void EventSessions::stop() {
  if (file) file->stop();
  if (process) process->stop();
}

EventSessions start_event_sessions(const WatchSettings& settings, std::shared_ptr<EventSink> tracker,
                                   const WatcherDeps& deps) {
  EventSessions s;
  // A tracker that the settings do not ask for is dropped here, which also rules out the file
  // watcher below. The two starts are independent: a failed process watcher does not prevent the
  // file one.
  std::shared_ptr<EventSink> attached = settings.tracker ? tracker : nullptr;
  s.process = start_process_watcher(settings.process_session, settings.process_lines, attached, deps);
  if (!settings.file_session.empty() && attached) s.file = start_file_watcher(settings.file_session, attached, deps);
  return s;
}

int cmd_watch_procs(std::FILE* out, std::FILE* err, const WatcherDeps& deps, const std::function<void()>& wait) {
  vl::print_flushed(out, "watching process starts/exits (Ctrl-C to stop)...\n");
  // A copy of the dependencies, so that the watcher's own lines go to the command's output too.
  WatcherDeps d = deps;
  d.out = out;
  WatchSettings s = watch_procs_settings();
  auto watcher = start_process_watcher(s.process_session, s.process_lines, nullptr, d);
  if (!watcher) {
    vl::print_flushed(err, "could not start the watcher -- run from an elevated prompt\n");
    return 2;
  }
  // Without a wait function the loop never ends, so the return below is reached only with one. The
  // watcher's destructor then stops and joins its threads.
  if (wait) {
    wait();
  } else {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return 0;
}

}  // namespace vl::response::events
