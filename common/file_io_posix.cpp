#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_io.h"
#include "common/os_error.h"

namespace vl {

Result<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes,
                                    const std::function<void(std::string_view)>& on_chunk) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(last_os_error_text());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(last_os_error_text());
  if (S_ISDIR(st.st_mode)) return err(os_error_text(EISDIR));
  if (std::uint64_t(st.st_size) > max_bytes)
    return err("file is larger than " + std::to_string(max_bytes) + " bytes");
  constexpr std::size_t kChunk = std::size_t(1) << 20;
  std::string out;
  out.reserve(std::size_t(st.st_size) + kChunk);  // room for the read that finds the end
  for (;;) {
    std::size_t old = out.size();
    out.resize(old + kChunk);
    ssize_t n = ::read(fd, out.data() + old, kChunk);
    if (n < 0) {
      out.resize(old);
      if (errno == EINTR) continue;
      return err(last_os_error_text());
    }
    out.resize(old + std::size_t(n));
    if (n == 0) break;
    if (out.size() > max_bytes)  // the file grew while being read
      return err("file is larger than " + std::to_string(max_bytes) + " bytes");
    if (on_chunk) on_chunk(std::string_view(out.data() + old, std::size_t(n)));
  }
  return out;
}

}  // namespace vl
