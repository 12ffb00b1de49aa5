#pragma once
// The two watchers over the platform's sessions: the process watcher (process table, consumer
// and housekeeping threads) and the file watcher (the tracker's file session and its consumer),
// the settings of their three callers, and the watch-procs command.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "response/events/proc_watch.h"
#include "response/events/sessions.h"

namespace vl::response::events {

// What the watchers use from the platform; every member has the platform's default.
struct WatcherDeps {
  std::FILE* out = stdout;
  SessionOptions session_options;
  std::function<vl::Result<std::shared_ptr<TraceSession>, SessionError>(const std::string&, SessionKind,
                                                                        const SessionOptions&)>
      start_session = start_trace_session;
  std::function<std::vector<SeedEntry>()> snapshot = snapshot_processes;
  std::function<std::vector<SeedEntry>()> running = running_processes;
  std::function<std::uint64_t()> tick_ms = events::tick_ms;
  std::function<std::optional<std::uint64_t>()> cpu_ms = process_cpu_ms;
};

// One consumer thread over one session. The thread prints "etw: trace ended (rc N); <label>
// stopped until next service start" when the session ends under it and is not restarted.
class Consumer {
 public:
  Consumer(std::shared_ptr<TraceSession> session, std::string label, std::function<void(const EventRecord&)> deliver,
           std::FILE* out);
  ~Consumer();
  void stop();
  // Waits until the consumer has ended (session ended, could not open, or stopped), at most
  // `limit`; whether it has.
  bool wait_ended(std::chrono::milliseconds limit);

 private:
  void run();
  std::shared_ptr<TraceSession> session_;
  std::string label_;
  std::function<void(const EventRecord&)> deliver_;
  std::FILE* out_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::thread thread_;
};

class ProcessWatcher {
 public:
  ~ProcessWatcher();
  const std::shared_ptr<ProcWatch>& table() const { return table_; }
  Consumer& consumer() const { return *consumer_; }
  // Ends both threads and waits for them (tests and shutdown only).
  void stop();

 private:
  friend std::shared_ptr<ProcessWatcher> start_process_watcher(const std::string&, bool, std::shared_ptr<EventSink>,
                                                               const WatcherDeps&);
  bool sleep_period(std::chrono::seconds period);
  std::shared_ptr<ProcWatch> table_;
  std::unique_ptr<Consumer> consumer_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread housekeeping_;
};

class FileWatcher {
 public:
  const std::shared_ptr<TraceSession>& session() const { return session_; }
  Consumer& consumer() const { return *consumer_; }
  void stop() { consumer_->stop(); }

 private:
  friend std::shared_ptr<FileWatcher> start_file_watcher(const std::string&, std::shared_ptr<EventSink>,
                                                         const WatcherDeps&);
  std::shared_ptr<TraceSession> session_;
  std::unique_ptr<Consumer> consumer_;
};

// Starts the process session, seeds the table, starts the consumer and the housekeeping thread
// (every 60 s when verbose, else 600 s). Nothing (after its line) when the session or the
// provider could not be started.
std::shared_ptr<ProcessWatcher> start_process_watcher(const std::string& session, bool verbose,
                                                      std::shared_ptr<EventSink> tracker,
                                                      const WatcherDeps& deps = {});
// Starts the file session, gives it to the tracker, starts the consumer. Nothing (after its
// line) when the session could not be started.
std::shared_ptr<FileWatcher> start_file_watcher(const std::string& session, std::shared_ptr<EventSink> tracker,
                                                const WatcherDeps& deps = {});

// The three callers of the watchers.
struct WatchSettings {
  std::string process_session;
  std::string file_session;  // empty: no file session
  bool process_lines = false;
  bool tracker = false;      // whether the caller attaches its tracker
};
WatchSettings service_watch_settings();
WatchSettings console_watch_settings(bool verbose);
WatchSettings watch_procs_settings();

inline constexpr const char* kServiceProcessSession = "Vellacort-Proc";
inline constexpr const char* kServiceFileSession = "Vellacort-File";
inline constexpr const char* kConsoleProcessSession = "Vellacort-ProcDev";
inline constexpr const char* kConsoleFileSession = "Vellacort-FileDev";

// The running watchers of one caller; either may be empty (not started or failed).
struct EventSessions {
  std::shared_ptr<ProcessWatcher> process;
  std::shared_ptr<FileWatcher> file;
  void stop();
};
// The process watcher and then, when the settings name one and a tracker is given, the file
// watcher. A caller whose tracker does not exist yet passes none: the process table and its
// lines run, the file session is not started.
EventSessions start_event_sessions(const WatchSettings& settings, std::shared_ptr<EventSink> tracker,
                                   const WatcherDeps& deps = {});

// watch-procs: every process start and exit until the process is ended from outside. 2 when the
// watcher cannot be started. `wait` returns when the command should end (by default never).
int cmd_watch_procs(std::FILE* out, std::FILE* err, const WatcherDeps& deps = {},
                    const std::function<void()>& wait = nullptr);

}  // namespace vl::response::events
