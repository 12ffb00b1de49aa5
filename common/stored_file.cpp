/*
 * Combines the lower-level file and folder operations into whole-file replacement and service
 * folder creation; an empty optional means success.
 */
#include "common/stored_file.h"

#include <system_error>

#include "common/data_dir.h"

namespace vl {

std::optional<std::string> replace_file(const std::filesystem::path& file,
                                        const std::filesystem::path& temp, std::string_view bytes) {
  std::optional<std::string> e = write_whole_file(temp, bytes);
  // Renames only after a complete write, so a failed write leaves the target untouched.
  if (!e) e = rename_replacing(temp, file);
  if (e) {
    // The non-throwing overload keeps the first error as the one reported.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  }
  return e;
}

std::optional<std::string> create_service_folder(const std::filesystem::path& dir, FolderAccess access) {
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && (parent == vl::vellacort_dir() || parent == vl::default_log_path().parent_path())) {
    if (auto e = create_private_folder(parent, FolderAccess::users_read)) return e;
  }
  return create_private_folder(dir, access);
}

}  // namespace vl
