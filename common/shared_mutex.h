#pragma once
// A reader-writer lock usable with std::shared_lock and std::unique_lock. On Windows it is the
// system's slim reader-writer lock (the toolchain's std::shared_mutex goes through a pthreads
// emulation layer); elsewhere std::shared_mutex.
#include <cstddef>

namespace vl {

class SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();
  // Takes the shared lock only when no writer holds or waits for it; whether it did.
  bool try_lock_shared();

 private:
  alignas(16) unsigned char storage_[64];
};

}  // namespace vl
