#pragma once
// A report clock the test turns by hand: each period end is one call of end_period(), which
// returns once the loop has handled it and sleeps again (or has ended).
#include <condition_variable>
#include <mutex>
#include <vector>

#include "reports/period_report.h"

namespace vl::reports::testing {

class ManualReportClock final : public ReportClock {
 public:
  explicit ManualReportClock(vl::LocalTime t = {2026, 3, 1, 14, 5, 9, 0, 0}) : time_(t) {}

  vl::LocalTime local_now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return time_;
  }
  bool sleep_for(std::chrono::nanoseconds d) override {
    std::unique_lock<std::mutex> lock(mu_);
    sleeps_.push_back(d);
    ++sleeping_;
    cv_.notify_all();
    const unsigned mine = sleeping_;
    cv_.wait(lock, [&] { return stop_ || released_ >= mine; });
    return !stop_;
  }
  void stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }

  // Waits until the loop sleeps for the `n`th time (1 = after the start).
  void wait_sleeping(unsigned n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return sleeping_ >= n; });
  }
  // Ends the current period and waits until the loop sleeps again.
  void end_period() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return sleeping_ > released_; });
    ++released_;
    cv_.notify_all();
    const unsigned next = released_ + 1;
    cv_.wait(lock, [&] { return sleeping_ >= next; });
  }
  void set_time(vl::LocalTime t) {
    std::lock_guard<std::mutex> lock(mu_);
    time_ = t;
  }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  vl::LocalTime time_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  unsigned sleeping_ = 0;
  unsigned released_ = 0;
  bool stop_ = false;
};

}  // namespace vl::reports::testing
