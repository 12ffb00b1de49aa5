#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common/os_error.h"
#include "vlsvc/service/service_log.h"

namespace vl::svc {

std::optional<std::string> redirect_log(const std::filesystem::path& path) {
  if (auto e = prepare_log(path)) return e;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return vl::last_os_error_text();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
  // Whole lines reach the file as they are printed, so a reader sees them at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return std::nullopt;
}

}  // namespace vl::svc
