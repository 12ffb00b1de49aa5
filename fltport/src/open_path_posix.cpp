#include "open_path.h"

#include "vl/text.h"

namespace vl::fltport {

std::string globalroot_path(const std::string& device_path) {
  if (device_path.size() >= 8 && device_path.starts_with("\\Device\\"))
    return "\\\\?\\GLOBALROOT" + device_path;
  return device_path;
}

std::optional<std::filesystem::path> request_open_path(const ScanRequest& r) {
  if (path_has_unpaired_surrogate(r)) return std::nullopt;
  return path_from_utf8(globalroot_path(message_path(r)));
}

}  // namespace vl::fltport
