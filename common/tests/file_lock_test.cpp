// The lock between processes, taken here by threads: each acquire opens the lock file anew, as
// another process would.
#include "common/file_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/testing/test_temp_dir.h"

TEST(FileLock, HoldersExcludeEachOther) {
  vl::testing::TempDir dir("vl-lock");
  const std::filesystem::path lock_file = dir / "x.lock";
  constexpr int kThreads = 4, kRounds = 200;
  std::atomic<int> inside{0}, overlaps{0}, failures{0};
  int counter = 0;  // changed only under the lock: a data race here is a fault of the lock
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto lock = vl::FileLock::acquire(lock_file);
        if (!lock) {
          ++failures;
          continue;
        }
        if (inside.fetch_add(1) != 0) ++overlaps;
        int seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
        inside.fetch_sub(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, kThreads * kRounds);
  // The lock file stays, empty.
  EXPECT_EQ(std::filesystem::file_size(lock_file), 0u);
}

TEST(FileLock, ReleasedWhenDestroyedOrMovedFrom) {
  vl::testing::TempDir dir("vl-lock");
  const std::filesystem::path lock_file = dir / "x.lock";
  {
    auto first = vl::FileLock::acquire(lock_file);
    ASSERT_TRUE(first);
    vl::FileLock moved = std::move(*first);
  }  // both gone: the lock is free again
  auto again = vl::FileLock::acquire(lock_file);
  EXPECT_TRUE(again);
}

TEST(FileLock, AMissingFolderIsTheSystemsError) {
  vl::testing::TempDir dir("vl-lock");
  auto lock = vl::FileLock::acquire(dir / "missing" / "x.lock");
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().find("(os error "), std::string::npos) << lock.error();
}
