#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "common/shared_mutex.h"

namespace vl {
namespace {
pthread_rwlock_t* impl(unsigned char* s) { return std::launder(reinterpret_cast<pthread_rwlock_t*>(s)); }

// Errors these calls can give are a lock taken twice by one thread (a fault in the caller) or,
// for the shared lock, too many readers at once, which goes once one of them leaves.
void check(int rc) {
  if (rc != 0) std::abort();
}
}  // namespace

static_assert(sizeof(pthread_rwlock_t) <= 64 && alignof(pthread_rwlock_t) <= 16);

// A writer that waits keeps new readers out, as the Windows slim lock does: with the system's
// default, which lets readers in while a writer waits, readers that keep overlapping hold a
// writer off for as long as they keep coming.
SharedMutex::SharedMutex() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr));
#ifdef __GLIBC__
  check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP));
#endif
  check(pthread_rwlock_init(new (storage_) pthread_rwlock_t, &attr));
  pthread_rwlockattr_destroy(&attr);
}
SharedMutex::~SharedMutex() { pthread_rwlock_destroy(impl(storage_)); }
void SharedMutex::lock() { check(pthread_rwlock_wrlock(impl(storage_))); }
void SharedMutex::unlock() { check(pthread_rwlock_unlock(impl(storage_))); }
void SharedMutex::lock_shared() {
  int rc;
  while ((rc = pthread_rwlock_rdlock(impl(storage_))) == EAGAIN) {
  }
  check(rc);
}
void SharedMutex::unlock_shared() { check(pthread_rwlock_unlock(impl(storage_))); }
bool SharedMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(impl(storage_)) == 0; }

}  // namespace vl
