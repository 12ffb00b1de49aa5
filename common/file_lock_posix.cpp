#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/file_lock.h"
#include "common/os_error.h"

namespace vl {

Result<FileLock> FileLock::open_and_lock(const std::filesystem::path& lock_file, bool create) {
  int fd = create ? ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)
                  : ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(last_os_error_text());
  // flock belongs to the open file description, so two opens in one process exclude each other
  // just as two processes do.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const std::string e = last_os_error_text();
    ::close(fd);
    return err(e);
  }
  return FileLock(fd);
}

void FileLock::release() {
  if (handle_ == kNone) return;
  ::close(static_cast<int>(handle_));  // closing the description releases its lock
  handle_ = kNone;
}

}  // namespace vl
