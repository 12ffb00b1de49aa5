#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "common/os_error.h"
#include "vlsvc/service/service_log.h"

namespace vl::svc {

std::optional<std::string> redirect_log(const std::filesystem::path& path) {
  if (auto e = prepare_log(path)) return e;
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return vl::last_os_error_text();
  SetStdHandle(STD_OUTPUT_HANDLE, h);
  SetStdHandle(STD_ERROR_HANDLE, h);
  // SetStdHandle does not move the C runtime's streams: descriptors 1 and 2 are pointed at the
  // log too (the log's handle stays open for the life of the process). A process started
  // without standard handles, as a service is, has stdout and stderr without a descriptor
  // (-2); they are given 1 and 2.
  std::fflush(stdout);
  std::fflush(stderr);
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd >= 0) {
    _dup2(fd, 1);
    _dup2(fd, 2);
    if (_fileno(stdout) < 0) stdout->_file = 1;
    if (_fileno(stderr) < 0) stderr->_file = 2;
  }
  // Unbuffered: every line is in the file when it is printed, and nothing is lost when the
  // process is ended.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  return std::nullopt;
}

}  // namespace vl::svc
