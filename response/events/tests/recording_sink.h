/*
 * Appends calls from the event sources to vectors, guarded by one mutex, so a consumer thread can
 * write while a test thread reads. Starts, exits and file events also signal a condition variable,
 * which is what wakes wait_until; session hand-over and watch queries do not. The plain getters
 * lock and return copies that later calls cannot change. The _locked getters take no lock and
 * return references, so they belong inside a wait_until predicate.
 */
#pragma once
// A stand-in for the behaviour tracker that records what the event sources hand it. Watching is
// by hand (watch) and, when `inherit` is set, by the tracker's first rule: a process whose parent
// is watched is watched.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "response/events/event_sink.h"

namespace vl::response::events::testing {

struct FileCall {
  std::uint32_t pid = 0;
  std::uint16_t id = 0;
  // Empty when the event carried no name, as with a write.
  std::optional<std::string> name;
  std::uint64_t file_object = 0;
  std::uint64_t time_ms = 0;
};

struct StartCall {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::string image;
  // The answer on_watched_start gave its caller.
  bool watched = false;
};

class RecordingSink : public EventSink {
 public:
  explicit RecordingSink(bool inherit = false) : inherit_(inherit) {}

  bool is_watched(std::uint32_t pid) override {
    std::lock_guard lock(mutex_);
    ++is_watched_calls_;
    return watched_.count(pid) != 0;
  }
  void on_suspect_file_event(std::uint32_t pid, std::uint16_t id, std::optional<std::string> name,
                             std::uint64_t object, std::uint64_t time_ms) override {
    std::lock_guard lock(mutex_);
    files_.push_back(FileCall{pid, id, std::move(name), object, time_ms});
    changed_.notify_all();
  }
  bool on_watched_start(std::uint32_t pid, std::uint32_t parent, const std::string& image) override {
    std::lock_guard lock(mutex_);
    // Looked up and inserted under one lock, so a chain carries on: with 4 watched, 100 started by
    // 4 becomes watched, then 101 started by 100. An exec reported with the process as its own
    // parent keeps its watch the same way.
    bool w = inherit_ && watched_.count(parent) != 0;
    if (w) watched_.insert(pid);
    starts_.push_back(StartCall{pid, parent, image, w});
    changed_.notify_all();
    return w;
  }
  void on_watched_exit(std::uint32_t pid) override {
    std::lock_guard lock(mutex_);
    // The pid stays in watched_ after its exit; only unwatch removes it.
    exits_.push_back(pid);
    changed_.notify_all();
  }
  void set_file_session(std::shared_ptr<FileSession> s) override {
    std::lock_guard lock(mutex_);
    // The first session handed over is kept and later ones are ignored.
    if (!session_) session_ = std::move(s);
  }

  void watch(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    watched_.insert(pid);
  }
  void unwatch(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    watched_.erase(pid);
  }
  std::shared_ptr<FileSession> session() {
    std::lock_guard lock(mutex_);
    return session_;
  }
  std::vector<FileCall> files() {
    std::lock_guard lock(mutex_);
    return files_;
  }
  std::vector<StartCall> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::vector<std::uint32_t> exits() {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  std::uint64_t is_watched_calls() {
    std::lock_guard lock(mutex_);
    return is_watched_calls_;
  }

  // Waits until `done` holds over the recorded calls, at most `limit`; whether it held.
  bool wait_until(const std::function<bool(const RecordingSink&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // The predicate runs with this non-recursive mutex held, so calling files() or another locking
    // getter from it would deadlock. On a timeout the result is the predicate's last value.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(*this); });
  }
  // For wait_until predicates (called with the lock held).
  const std::vector<FileCall>& files_locked() const { return files_; }
  const std::vector<StartCall>& starts_locked() const { return starts_; }
  const std::vector<std::uint32_t>& exits_locked() const { return exits_; }

 private:
  bool inherit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::uint32_t> watched_;
  std::vector<FileCall> files_;
  std::vector<StartCall> starts_;
  std::vector<std::uint32_t> exits_;
  std::shared_ptr<FileSession> session_;
  std::uint64_t is_watched_calls_ = 0;
};

}  // namespace vl::response::events::testing
