#include "common/file_io.h"

#include "common/text.h"

namespace vl {

Result<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return read_file_bytes(path, max_bytes, nullptr);
}

Result<std::string> read_file_text(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto r = read_file_bytes(path, max_bytes);
  if (!r) return r;
  if (utf8_check(*r)) return err("stream did not contain valid UTF-8");
  return r;
}

}  // namespace vl
