#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vlsvc/verdict/scan_file.h"
#include "common/os_error.h"

namespace vlsvc {

vl::Result<ScanFile> ScanFile::open(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO under the name cannot hold the worker in open().
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return vl::err(vl::last_os_error_text());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string why = vl::last_os_error_text();
    ::close(fd);
    return vl::err(why);
  }
  if (!S_ISREG(st.st_mode)) {
    // Directories, devices and pipes have no content to judge (and some never end).
    ::close(fd);
    return vl::err(vl::os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return ScanFile(fd, std::uint64_t(st.st_size));
}

vl::Result<std::size_t> ScanFile::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    if (n >= 0) return std::size_t(n);
    if (errno != EINTR) return vl::err(vl::last_os_error_text());
  }
}

bool ScanFile::rewind() { return ::lseek(static_cast<int>(handle_), 0, SEEK_SET) == 0; }

void ScanFile::close() {
  if (handle_ != vl::no_file) ::close(static_cast<int>(handle_));
  handle_ = vl::no_file;
}

}  // namespace vlsvc
