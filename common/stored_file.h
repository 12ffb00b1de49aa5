#pragma once
// Whole-file reads with a byte cap and write-then-rename replacement: the file operations of
// the stored definitions, the status file and the settings file. Errors are the system's text
// ("<text> (os error N)").
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vl {

enum class ReadStatus { ok, unreadable, too_large };

struct FileRead {
  ReadStatus status = ReadStatus::unreadable;
  std::string bytes;  // filled only when ok
  std::string error;  // when unreadable: the system's text, or that it is not a regular file
};

// Reads a regular file whole. More than `cap` bytes gives too_large; at most cap + 1 bytes are
// ever held, whatever the file claims.
FileRead read_file_capped(const std::filesystem::path& file, std::uint64_t cap);

// Creates the folder and its missing parents; an existing folder is fine.
std::optional<std::string> create_folders(const std::filesystem::path& dir);

// Who may read a private folder besides the system account and the administrators.
enum class FolderAccess {
  owner_only,  // nobody (elsewhere than Windows: its owner only, mode 0700)
  users_read,  // every user may read and list it, never change it (mode 0755)
};

// Creates the folder and its missing parents; the folder itself, made now or found, is then open
// to the administrators and the system account (Windows: owned by the administrators, a protected
// access list with those two, inherited by what is made inside) or to its owner, which must be
// the running user (root for the service), with the mode above elsewhere. A folder found under
// the name that is a link, junction or other reparse point, or that another user owns, is not
// trusted: it is renamed aside (set_aside_name) and a new one made; when it cannot be moved the
// error says so. Nothing is ever done through such a folder.
std::optional<std::string> create_private_folder(const std::filesystem::path& dir,
                                                 FolderAccess access = FolderAccess::owner_only);

// The name an untrusted folder is moved to: "<dir>.untrusted-<seconds>-<pid>-<n>".
std::filesystem::path set_aside_name(const std::filesystem::path& dir);

// A folder of the service's own below the data folder: when `dir` lies directly in the product's
// data folder (vellacort_dir(), or the fixed "C:\ProgramData\Vellacort" on Windows), that folder
// is made private first with users' read access (it holds the status file and the log), then
// `dir` with `access`.
std::optional<std::string> create_service_folder(const std::filesystem::path& dir, FolderAccess access);

// The access list of create_private_folder on Windows, in the system's string form.
inline constexpr std::wstring_view kPrivateFolderSddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// The same with read, list and execute access for the users (FILE_GENERIC_READ | FILE_GENERIC_EXECUTE).
inline constexpr std::wstring_view kUsersReadFolderSddl =
    L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Writes `bytes` to `file`, flushed to the disk, as a file created new: an existing file or link
// of that name is removed first, never written through.
std::optional<std::string> write_whole_file(const std::filesystem::path& file, std::string_view bytes);

// Renames `from` onto `to`, replacing an existing file, and makes the rename durable (the
// folder is flushed on Linux). A reader that has `to` open keeps reading the old file; on
// Windows such readers must share delete access. There, within one folder, the rename has POSIX
// semantics (Windows 10 1709 and later, NTFS) and `to` is never missing. Where those are not
// available (older systems, FAT, Wine) a replacing move is made; when `to` is open (sharing
// delete access) it is moved aside first, and `to` is then missing for a moment.
std::optional<std::string> rename_replacing(const std::filesystem::path& from,
                                            const std::filesystem::path& to);

// Replaces `file` whole with `bytes`, so that a reader sees the old bytes or the new ones and
// never a part, even after a crash: the bytes go to `temp` (which must be in the same folder),
// flushed to the disk, and `temp` is then renamed over `file`. On failure `file` is as it was
// and `temp` is removed.
std::optional<std::string> replace_file(const std::filesystem::path& file,
                                        const std::filesystem::path& temp, std::string_view bytes);

}  // namespace vl
