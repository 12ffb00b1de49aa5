#include <new>
#include <shared_mutex>

#include "common/shared_mutex.h"

namespace vl {
namespace {
std::shared_mutex& impl(unsigned char* s) { return *std::launder(reinterpret_cast<std::shared_mutex*>(s)); }
}  // namespace

static_assert(sizeof(std::shared_mutex) <= 64 && alignof(std::shared_mutex) <= 16);

SharedMutex::SharedMutex() { new (storage_) std::shared_mutex(); }
SharedMutex::~SharedMutex() { impl(storage_).~shared_mutex(); }
void SharedMutex::lock() { impl(storage_).lock(); }
void SharedMutex::unlock() { impl(storage_).unlock(); }
void SharedMutex::lock_shared() { impl(storage_).lock_shared(); }
void SharedMutex::unlock_shared() { impl(storage_).unlock_shared(); }
bool SharedMutex::try_lock_shared() { return impl(storage_).try_lock_shared(); }

}  // namespace vl
