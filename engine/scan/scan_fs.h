#pragma once
// The file-system facts the folder scan needs, read without following links: an entry's own
// attributes and reparse tag, folder listings, the fixed drives, and lower-casing of path text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::scan {

// Windows attribute bits (the POSIX side maps its file types onto the same bits).
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrReparsePoint = 0x400;
inline constexpr std::uint32_t kAttrOffline = 0x1000;
inline constexpr std::uint32_t kAttrRecallOnOpen = 0x40000;
inline constexpr std::uint32_t kAttrRecallOnDataAccess = 0x400000;
// Reparse tags with this bit name another file or folder (symbolic links, junctions).
inline constexpr std::uint32_t kReparseTagNameSurrogate = 0x20000000;
// The tag the POSIX side gives a symbolic link (IO_REPARSE_TAG_SYMLINK).
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;

// An entry's own attributes (links not followed).
struct FsAttributes {
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;  // 0 unless kAttrReparsePoint is set
  std::uint64_t size = 0;
  bool is_name_surrogate() const {
    return (attributes & kAttrReparsePoint) != 0 && (reparse_tag & kReparseTagNameSurrogate) != 0;
  }
};

enum class FsKind : std::uint8_t {
  Missing,       // absent, unreadable, or a link whose target is absent
  File,          // a regular file
  Folder,        // a folder
  LinkToFile,    // a name-surrogate link (symbolic link) naming a file
  LinkToFolder,  // a name-surrogate link (symbolic link, junction) naming a folder
  Other,         // a device, socket, pipe ...
};

struct FsListed {
  std::filesystem::path path;
  FsKind kind = FsKind::Missing;
};

// Attributes of the entry itself; nothing when they cannot be read.
std::optional<FsAttributes> fs_entry_attributes(const std::filesystem::path& path);
// What the path names when links are followed: File, Folder, Other or Missing.
FsKind fs_kind_followed(const std::filesystem::path& path);
// The folder's entries in listing order ("." and ".." left out), each classified without
// following links; nothing when the folder cannot be listed. Entries that fail to read are
// left out.
std::optional<std::vector<FsListed>> fs_list_folder(const std::filesystem::path& folder);
// The root folders of all fixed drives ("C:\" ...); on POSIX the root folder "/".
std::vector<std::filesystem::path> fs_fixed_drives();

}  // namespace vl::scan
