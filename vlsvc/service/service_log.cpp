#include "vlsvc/service/service_log.h"

#include <system_error>

#include "common/data_dir.h"
#include "common/os_error.h"
#include "common/stored_file.h"

namespace vl::svc {

std::optional<std::string> prepare_log(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.parent_path() == vl::default_log_path().parent_path() || path.parent_path() == vl::vellacort_dir()) {
    // The product's own data folder: private, users may read the log.
    if (auto e = vl::create_private_folder(path.parent_path(), vl::FolderAccess::users_read))
      return e;
  } else if (path.has_parent_path()) {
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

}  // namespace vl::svc
