#include "common/file_lock.h"

namespace vl {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_file) {
  return open_and_lock(lock_file, true);
}

Result<FileLock> FileLock::acquire_existing(const std::filesystem::path& lock_file) {
  return open_and_lock(lock_file, false);
}

}  // namespace vl
