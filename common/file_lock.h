#pragma once
// An exclusive lock held on a lock file, between processes and between threads of one process
// alike (each holder opens the file anew): flock on Linux, LockFileEx on Windows. The lock file
// is created when missing and left in place; it holds no data.
#include <cstdint>
#include <filesystem>

#include "common/result.h"

namespace vl {

class FileLock {
 public:
  // Waits until the lock is held, creating the lock file when missing. Errors: the system's text
  // for opening (creating) the lock file or for taking the lock.
  static Result<FileLock> acquire(const std::filesystem::path& lock_file);
  // As acquire, for a holder that only reads what the lock guards: the lock file is opened for
  // reading and never created (a missing one is an error).
  static Result<FileLock> acquire_existing(const std::filesystem::path& lock_file);

  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock.
  ~FileLock();

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  static Result<FileLock> open_and_lock(const std::filesystem::path& lock_file, bool create);
  void release();

  std::intptr_t handle_ = kNone;  // the descriptor, or the HANDLE on Windows
};

}  // namespace vl
