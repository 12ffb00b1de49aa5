#include <windows.h>

#include "common/file_lock.h"
#include "common/os_error.h"

namespace vl {

Result<FileLock> FileLock::open_and_lock(const std::filesystem::path& lock_file, bool create) {
  HANDLE h = CreateFileW(lock_file.c_str(), create ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return err(last_os_error_text());
  // A byte-range lock belongs to the handle: two handles in one process exclude each other just
  // as two processes do. The range is the whole possible file; the file itself stays empty.
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
    const std::string e = last_os_error_text();
    CloseHandle(h);
    return err(e);
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h));
}

void FileLock::release() {
  if (handle_ == kNone) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at{};
  UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at);
  CloseHandle(h);
  handle_ = kNone;
}

}  // namespace vl
