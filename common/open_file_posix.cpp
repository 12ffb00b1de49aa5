/*
 * Implements OpenFile on POSIX descriptors and supplies the clock its stamps are compared with.
 * open and create_new hand a fresh descriptor to an object that owns it from then on; read,
 * write_all, rewind and stamp go through that descriptor and not the path, so replacing the name
 * does not change which file they reach. System failures come back as the text of errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "common/open_file.h"
#include "common/os_error.h"

namespace vl {

std::int64_t file_clock_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Result<OpenFile> OpenFile::open(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO under the name cannot hold the caller in open().
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(last_os_error_text());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Taken before close(), which may overwrite errno.
    std::string why = last_os_error_text();
    ::close(fd);
    return err(why);
  }
  if (!S_ISREG(st.st_mode)) {
    // Directories, devices and pipes have no content to judge (and some never end).
    ::close(fd);
    return err(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return OpenFile(fd, std::uint64_t(st.st_size));
}

Result<OpenFile> OpenFile::create_new(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return err(last_os_error_text());
  // The recorded size stays 0 after write_all, so read_to_end gathers such a file through its
  // second loop.
  return OpenFile(fd, 0);
}

Result<bool> OpenFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_os_error_text());
    }
    // write() may accept only part of the bytes; the rest goes out in the next round.
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

Result<std::size_t> OpenFile::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    if (n >= 0) return std::size_t(n);
    if (errno != EINTR) return err(last_os_error_text());
  }
}

bool OpenFile::rewind() { return ::lseek(static_cast<int>(handle_), 0, SEEK_SET) == 0; }

std::optional<FileStamp> OpenFile::stamp() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return std::nullopt;
  // The change time is used because a program can set the modification time back, while doing so
  // moves the change time.
  return FileStamp{std::uint64_t(st.st_size), std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

void OpenFile::close() {
  if (handle_ != no_handle) ::close(static_cast<int>(handle_));
  handle_ = no_handle;
}

}  // namespace vl
