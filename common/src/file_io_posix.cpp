/*
 * Reads a whole file into a string through POSIX calls, refusing one over the caller's limit both
 * by its stated size and while reading.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vl/file_io.h"
#include "vl/os_error.h"

namespace vl {

Result<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(last_os_error_text());
  // Closes fd on every return below, after the error text has been built from errno.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(last_os_error_text());
  // Opening a directory read-only succeeds, so it is refused here.
  if (S_ISDIR(st.st_mode)) return err(os_error_text(EISDIR));
  if (std::uint64_t(st.st_size) > max_bytes)
    return err("file is larger than " + std::to_string(max_bytes) + " bytes");
  std::string out;
  out.reserve(std::size_t(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; try again.
      if (errno == EINTR) continue;
      return err(last_os_error_text());
    }
    if (n == 0) break;
    if (out.size() + std::uint64_t(n) > max_bytes)  // the file grew while being read
      return err("file is larger than " + std::to_string(max_bytes) + " bytes");
    out.append(buf, std::size_t(n));
  }
  return out;
}

}  // namespace vl
