/*
 * Makes a byte path from a request, refusing names that do not decode.
 */
#include "port/open_path.h"

#include "common/text.h"

namespace vl::port {

std::optional<std::filesystem::path> request_open_path(const ScanRequest& r) {
  if (path_has_unpaired_surrogate(r)) return std::nullopt;
  return path_from_utf8(globalroot_path(message_path(r)));
}

}  // namespace vl::port
