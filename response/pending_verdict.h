#pragma once
// Non-allow verdicts handed to the behaviour tracker, so that a process started from a blocked
// or doubtful file soon afterwards comes under watch. The tracker keeps its own bounded queue;
// the verdict only knows this interface.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vl::response {

// One non-allow verdict waiting for its process to start.
struct PendingVerdict {
  std::string path;          // the scanned file's path, lower-cased when queued
  std::string sha256;        // 64 lower-case hexadecimal digits
  std::string_view reason;   // "block-hash-listed", "block" or "arbitrate" (static text)
  std::uint64_t queued_ms = 0;
  double score = 0.0;
  std::uint32_t requester_pid = 0;
};

inline constexpr std::string_view kReasonHashListed = "block-hash-listed";
inline constexpr std::string_view kReasonBlock = "block";
inline constexpr std::string_view kReasonArbitrate = "arbitrate";

// Where the verdict queues its block and arbitrate outcomes. Called from every scan worker at
// once; implementations guard themselves.
class VerdictSink {
 public:
  virtual ~VerdictSink() = default;
  // `reason` is one of the static tags above.
  virtual void note_verdict_event(std::string_view path, std::uint32_t requester_pid,
                                  std::string_view reason, double score, std::string_view sha256) = 0;
};

// A sink that hands every event to a callable.
class CallbackVerdictSink final : public VerdictSink {
 public:
  using Callback =
      std::function<void(std::string_view, std::uint32_t, std::string_view, double, std::string_view)>;
  explicit CallbackVerdictSink(Callback f) : f_(std::move(f)) {}
  void note_verdict_event(std::string_view path, std::uint32_t requester_pid, std::string_view reason,
                          double score, std::string_view sha256) override {
    if (f_) f_(path, requester_pid, reason, score, sha256);
  }

 private:
  Callback f_;
};

// A sink whose target is given once, later: the scan server is built before the tracker that
// receives its verdicts. Verdicts before that are dropped; the first target given stays.
class LateVerdictSink final : public VerdictSink {
 public:
  void set(std::shared_ptr<VerdictSink> target) {
    std::lock_guard lock(mutex_);
    if (!target_) target_ = std::move(target);
  }
  void note_verdict_event(std::string_view path, std::uint32_t requester_pid, std::string_view reason,
                          double score, std::string_view sha256) override {
    std::shared_ptr<VerdictSink> target;
    {
      std::lock_guard lock(mutex_);
      target = target_;
    }
    if (target) target->note_verdict_event(path, requester_pid, reason, score, sha256);
  }

 private:
  std::mutex mutex_;  // a leaf
  std::shared_ptr<VerdictSink> target_;
};

}  // namespace vl::response
