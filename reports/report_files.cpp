/*
 * Creates files under free numbered names and publishes finished bytes under a final name in one
 * step. Both rely on a create or rename that refuses an existing name, so writers can share a
 * folder without a lock. Publishing writes and syncs a temporary file, closes it and renames it,
 * or tries to remove it on failure.
 */
#include "reports/report_files.h"

#include <fmt/core.h>

#include <atomic>
#include <system_error>

#include "common/text.h"

namespace vl::reports {
namespace fs = std::filesystem;

std::string numbered_name(std::string_view stem, std::string_view ext, unsigned n) {
  if (n <= 1) return fmt::format("{}{}", stem, ext);
  return fmt::format("{}_{:03}{}", stem, n, ext);
}

vl::Result<NewFile> create_numbered_file(const fs::path& dir, std::string_view stem, std::string_view ext) {
  for (unsigned n = 1; n <= kMaxNumberedNames; ++n) {
    fs::path path = dir / vl::path_from_utf8(numbered_name(stem, ext, n));
    CreatedFile c = create_exclusive(path);
    if (c.file) return NewFile{std::move(c.file), std::move(path)};
    // Only a taken name is worth another number; any other failure ends the search at once.
    if (!c.exists) return vl::err(c.error);
  }
  return vl::err(fmt::format("every name from {} to {} is taken", numbered_name(stem, ext, 1),
                             numbered_name(stem, ext, kMaxNumberedNames)));
}

namespace {

// An empty result means success. The order matters: fflush hands the C buffer to the system before
// sync_file pushes it to the disk.
std::optional<std::string> write_all(std::FILE* f, std::string_view bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
    return std::string("short write");
  if (std::fflush(f) != 0) return std::string("flush failed");
  return sync_file(f);
}

}  // namespace

vl::Result<fs::path, PublishError> publish_file(const fs::path& dir, std::string_view stem, std::string_view ext,
                                                std::string_view bytes,
                                                const std::function<bool(const fs::path&)>& taken) {
  const fs::path first = dir / vl::path_from_utf8(numbered_name(stem, ext, 1));
  // The temporary name: the stem, ".tmp" numbered like the final names, so that two writers of
  // the same second never share one.
  auto tmp = create_numbered_file(dir, stem, ".tmp");
  if (!tmp) return vl::Err<PublishError>{{first, tmp.error()}};
  const fs::path tmp_path = tmp->path;
  auto written = write_all(tmp->file.get(), bytes);
  // Closed before the rename or removal, which Windows can refuse while the file is open.
  tmp->file.reset();
  std::error_code ec;
  if (written) {
    fs::remove(tmp_path, ec);
    return vl::Err<PublishError>{{first, *written}};
  }
  // The final number is searched afresh, so a temporary file numbered 002 can still get the plain
  // first name.
  for (unsigned n = 1; n <= kMaxNumberedNames; ++n) {
    fs::path path = dir / vl::path_from_utf8(numbered_name(stem, ext, n));
    if (taken && taken(path)) continue;
    RenameOutcome r = rename_no_replace(tmp_path, path);
    if (r.ok) return path;
    if (!r.exists) {
      fs::remove(tmp_path, ec);
      return vl::Err<PublishError>{{path, r.error}};
    }
  }
  fs::remove(tmp_path, ec);
  return vl::Err<PublishError>{{first, "every numbered name is taken"}};
}

}  // namespace vl::reports
