/*
 * Implements SharedMutex on a Windows SRWLOCK placed inside the object's own storage_ bytes.
 */
#include <windows.h>

#include "common/shared_mutex.h"

namespace vl {
namespace {
SRWLOCK* impl(unsigned char* s) { return reinterpret_cast<SRWLOCK*>(s); }
}  // namespace

static_assert(sizeof(SRWLOCK) <= 64);

SharedMutex::SharedMutex() { InitializeSRWLock(impl(storage_)); }
// An SRWLOCK holds no system resource, so nothing needs releasing.
SharedMutex::~SharedMutex() = default;
// Not recursive: a thread that already holds the lock deadlocks here.
void SharedMutex::lock() { AcquireSRWLockExclusive(impl(storage_)); }
void SharedMutex::unlock() { ReleaseSRWLockExclusive(impl(storage_)); }
void SharedMutex::lock_shared() { AcquireSRWLockShared(impl(storage_)); }
void SharedMutex::unlock_shared() { ReleaseSRWLockShared(impl(storage_)); }
bool SharedMutex::try_lock_shared() { return TryAcquireSRWLockShared(impl(storage_)) != 0; }

}  // namespace vl
