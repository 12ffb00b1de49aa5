#include "common/stored_file.h"

#include <system_error>

namespace vl::scanner {

std::optional<std::string> replace_file(const std::filesystem::path& file,
                                        const std::filesystem::path& temp, std::string_view bytes) {
  std::optional<std::string> e = write_whole_file(temp, bytes);
  if (!e) e = rename_replacing(temp, file);
  if (e) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  }
  return e;
}

}  // namespace vl::scanner
