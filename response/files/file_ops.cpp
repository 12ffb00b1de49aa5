#include "response/files/file_ops.h"

namespace vl::response {

vl::Result<CopyDone, CopyError> FileOps::copy_new(const std::filesystem::path& source,
                                                  const std::filesystem::path& dest, std::uint64_t max_bytes,
                                                  CopySync sync) {
  auto bytes = read(source, max_bytes);
  if (!bytes) return vl::Err<CopyError>{CopyError{true, bytes.error()}};
  CopyDone done{bytes->size(), vl::sha256(*bytes)};
  auto written = write_new(dest, *bytes, sync != CopySync::None);
  if (!written) return vl::Err<CopyError>{CopyError{false, written.error()}};
  return done;
}

}  // namespace vl::response
