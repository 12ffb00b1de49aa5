#include "vlsvc/service/service_log.h"

#include <system_error>

#include "common/os_error.h"

namespace vlsvc {

std::optional<std::string> prepare_log(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return vl::os_error_text(std::uint32_t(ec.value()));
  }
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kLogRotateBytes) {
    std::filesystem::path old = path;
    old += ".1";
    std::filesystem::rename(path, old, ec);  // a failure leaves the log where it is
  }
  return std::nullopt;
}

}  // namespace vlsvc
