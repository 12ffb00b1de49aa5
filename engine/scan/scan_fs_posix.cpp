// POSIX stand-in: lstat() gives an entry's own type, a symbolic link counts as a name-surrogate
// reparse point, and "the fixed drives" is the root folder.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include "engine/scan/scan_fs.h"
#include "common/text.h"

namespace vl::scan {
namespace {

FsKind kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return FsKind::File;
  if (S_ISDIR(st.st_mode)) return FsKind::Folder;
  return FsKind::Other;
}

// Maps a listed entry to its kind, with lstat() for links and for file systems that answer
// DT_UNKNOWN. A link is then resolved with stat(); one whose target is gone counts as Missing, so
// the walk passes over it.
FsKind kind_without_following(const std::filesystem::path& path, unsigned char d_type) {
  // The listing's own type saves an lstat() for plain files and folders.
  if (d_type == DT_REG) return FsKind::File;
  if (d_type == DT_DIR) return FsKind::Folder;
  struct stat st {};
  if (d_type != DT_LNK && d_type != DT_UNKNOWN) return FsKind::Other;
  if (::lstat(path.c_str(), &st) != 0) return FsKind::Missing;
  // Reached for DT_UNKNOWN entries that turn out not to be links, and for a link replaced since
  // the listing.
  if (!S_ISLNK(st.st_mode)) return kind_of(st);
  if (::stat(path.c_str(), &st) != 0) return FsKind::Missing;
  FsKind target = kind_of(st);
  if (target == FsKind::File) return FsKind::LinkToFile;
  if (target == FsKind::Folder) return FsKind::LinkToFolder;
  return FsKind::Other;
}

}  // namespace

std::optional<FsAttributes> fs_entry_attributes(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FsAttributes a;
  if (S_ISDIR(st.st_mode)) a.attributes |= kAttrDirectory;
  if (S_ISLNK(st.st_mode)) {
    a.attributes |= kAttrReparsePoint;
    a.reparse_tag = kReparseTagSymlink;
  }
  // st_size is signed, so a negative value becomes 0 here instead of wrapping to a huge unsigned
  // size.
  a.size = st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
  return a;
}

// Follows links, so a link to a folder comes back as Folder, never as LinkToFolder.
FsKind fs_kind_followed(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FsKind::Missing;
  return kind_of(st);
}

// An empty folder gives an empty vector; nullopt is kept for a folder that cannot be opened.
std::optional<std::vector<FsListed>> fs_list_folder(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<FsListed> out;
  while (struct dirent* e = ::readdir(dir)) {
    // Without this the walk would list the folder itself again and climb into its parent.
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    FsListed item;
    item.path = folder / e->d_name;
    item.kind = kind_without_following(item.path, e->d_type);
    out.push_back(std::move(item));
  }
  ::closedir(dir);
  return out;
}

std::vector<std::filesystem::path> fs_fixed_drives() { return {std::filesystem::path("/")}; }

}  // namespace vl::scan
