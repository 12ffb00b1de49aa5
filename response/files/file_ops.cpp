/*
 * Default versions of three compound file steps, built on the virtual read, write_new, stamp,
 * replace and remove, so they work over any implementation of those. The two conditional steps
 * compare stamps and report a mismatch as Changed.
 */
#include "response/files/file_ops.h"

#include "common/text.h"

namespace vl::response {

vl::Result<CopyDone, CopyError> FileOps::copy_new(const std::filesystem::path& source,
                                                  const std::filesystem::path& dest, std::uint64_t max_bytes,
                                                  CopySync sync) {
  auto bytes = read(source, max_bytes);
  if (!bytes) return vl::Err<CopyError>{CopyError{true, bytes.error()}};
  CopyDone done{bytes->size(), vl::sha256(*bytes)};
  // Only None skips the flush; WithNextAppend is treated as Durable. The digest above is of the
  // bytes read, not of the copy read back.
  auto written = write_new(dest, *bytes, sync != CopySync::None);
  if (!written) return vl::Err<CopyError>{CopyError{false, written.error()}};
  return done;
}

FsResult<Done> FileOps::replace_if_unchanged(const std::filesystem::path& temp, const std::filesystem::path& target,
                                             const std::filesystem::path& backup, const FileStamp& expected,
                                             bool durable) {
  auto changed = [](std::string text) { return vl::Err<FsError>{FsError{FsErrorKind::Changed, std::move(text)}}; };
  // A target that cannot be stamped, for instance because it is gone, still goes on to replace().
  if (auto now = stamp(target); now && !now->same_unchanged(expected))
    return changed("a newer file was saved there meanwhile; it stays in place");
  auto replaced = replace(temp, target, backup, durable);
  if (!replaced || backup.empty()) return replaced;
  auto displaced = stamp(backup);
  // Catches a save made between the first stamp and the replace. If 100 bytes were expected and
  // the backup holds 120, the result is Changed although temp already has the target's name.
  if (!displaced || displaced->same_unchanged(expected)) return replaced;
  return changed("a newer file was saved there meanwhile; it is kept as " + vl::path_text(backup));
}

FsResult<Done> FileOps::remove_if_unchanged(const std::filesystem::path& file, const std::filesystem::path& /*aside*/,
                                             const FileStamp& expected) {
  // A failed stamp is not an error here; remove() then reports its own result.
  if (auto now = stamp(file); now && !now->same_unchanged(expected))
    return vl::Err<FsError>{FsError{FsErrorKind::Changed, "a newer file was saved there meanwhile; it stays in place"}};
  return remove(file);
}

}  // namespace vl::response
