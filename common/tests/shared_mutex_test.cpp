// The reader-writer lock: readers share it, a writer holds it alone, and a writer that waits is
// let in before readers that come after it.
#include "common/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Waits up to ten seconds for `done`.
template <class F>
bool within_ten_seconds(F done) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SharedMutex, ReadersShareAndAWriterHoldsItAlone) {
  vl::SharedMutex m;
  m.lock_shared();
  EXPECT_TRUE(m.try_lock_shared());  // a second reader beside the first
  m.unlock_shared();
  m.unlock_shared();
  m.lock();
  std::atomic<bool> released{false};
  std::thread reader([&] {
    std::shared_lock r(m);
    EXPECT_TRUE(released.load());
  });
  EXPECT_FALSE(m.try_lock_shared());
  std::this_thread::sleep_for(20ms);
  released = true;
  m.unlock();
  reader.join();
}

// Readers that keep overlapping must not hold a writer off: once the writer waits, a new reader
// is turned away (try_lock_shared) or waits behind it (lock_shared).
TEST(SharedMutex, AWaitingWriterGoesBeforeLaterReaders) {
  vl::SharedMutex m;
  std::mutex order_mutex;
  std::string order;
  auto note = [&](char c) {
    std::lock_guard g(order_mutex);
    order += c;
  };
  std::shared_lock first(m);
  std::thread writer([&] {
    std::unique_lock w(m);
    note('W');
  });
  // Nothing tells when the writer starts to wait but the lock itself: a shared try that fails.
  const bool writer_waits = within_ten_seconds([&] {
    if (!m.try_lock_shared()) return true;
    m.unlock_shared();
    return false;
  });
  EXPECT_TRUE(writer_waits) << "new readers were let in while a writer waited";
  std::atomic<bool> reader_started{false};
  std::thread reader([&] {
    reader_started = true;
    std::shared_lock r(m);
    note('R');
  });
  while (!reader_started) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // the reader is at its lock_shared, or about to be
  first.unlock();
  writer.join();
  reader.join();
  EXPECT_EQ(order, "WR");
}

}  // namespace
