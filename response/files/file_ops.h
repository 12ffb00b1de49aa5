#pragma once
// The file-system steps of the journal and of restore, behind one interface so that tests can
// make any single step fail. Every step either happens whole or reports why it did not; none
// overwrites a file unless its name says so (replace, write_temp).
//
// No step follows a link: the folders on a path are walked one by one without following links
// (elsewhere than Windows: openat with O_NOFOLLOW | O_DIRECTORY from the root, then every step
// relative to the last folder; Windows: each folder opened as itself relative to the one before
// it, a reparse point that names another place (symbolic link, junction, mount point) refused,
// and the folders held with list access and without sharing delete access until the step is
// done, so that none can be renamed or replaced meanwhile; the file then opened, created, linked,
// renamed or deleted relative to the held folder), and a link under the file's own name is
// refused too. Such a refusal is an Other error whose text names the link:
// "a link is not followed: <path>".
//
// Windows: NtCreateFile relative to the held folder (FILE_CREATE for exclusive files), a copy of
// the main stream through handles, FlushFileBuffers (sync_files: per file; sync_dirs: per folder,
// or its volume where a folder cannot be flushed), FileLinkInformation and FileRenameInformation
// into the held folder, ReplaceFileW. Elsewhere: O_EXCL, fsync (files and their folder after a
// rename), syncfs (sync_files: once per file system), linkat, renameat and renameat2
// (replace_if_unchanged: RENAME_EXCHANGE), fchown and fchmod (write_temp_as, create_dirs of
// NewDirs::Inherited). Files made by write_new, copy_new and append are readable by their owner
// only.
//
// Steps that take `durable` can leave their flush to the caller, so that many files pay for one:
// write_temp(durable = false) then sync_files; link_new, replace and move_new (durable = false)
// then sync_dirs of the folders that got the names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/sha256.h"

namespace vl::response {

enum class FsErrorKind {
  NotFound,  // the file or a folder on its way does not exist
  Exists,    // the name an exclusive step was to create is taken
  Changed,   // the file was not the one the step was for (saved again meanwhile): it is kept
  Other,     // anything else: access denied, locked, disk full, ...
};

struct FsError {
  FsErrorKind kind = FsErrorKind::Other;
  std::string text;  // "<system text> (os error N)"
};

template <class T>
using FsResult = vl::Result<T, FsError>;
struct Done {};

// What a file is, whatever its name: its volume and its id on that volume (elsewhere than
// Windows the device and inode numbers; on Windows the volume serial number and the file index,
// as the journal records them). Two names with one identity are links of one file.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file_id = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// A file's owner, group and permission bits (the low twelve bits of its mode), where the system
// keeps them so (not on Windows, whose files carry access lists).
struct FileOwnership {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;
  bool operator==(const FileOwnership&) const = default;
};

// A file as it is now: which file it is (a file saved over it, that is a new one renamed to its
// name, is another), when its content last changed and its length (a write in place changes
// them), and its ownership where the system has one.
struct FileStamp {
  FileIdentity identity;
  std::uint64_t modified = 0;
  std::uint64_t size = 0;
  std::optional<FileOwnership> owner;
  // The same file, not written since.
  bool same_unchanged(const FileStamp& o) const {
    return identity == o.identity && modified == o.modified && size == o.size;
  }
};

// A copy made by copy_new: its length, the SHA-256 of its bytes, and the source's ownership
// where the system has one (the system's file operations elsewhere than Windows).
struct CopyDone {
  std::uint64_t size = 0;
  vl::Digest256 sha256{};
  std::optional<FileOwnership> owner = std::nullopt;
};
// How far copy_new takes its copy toward the disk before it returns.
enum class CopySync : std::uint8_t {
  None,     // left to the system
  Durable,  // on the disk: its bytes and the file itself (elsewhere than Windows, its name too)
  // Its bytes are written to the device before copy_new returns, and the copy is on the disk
  // once a later durable append to a file in the same folder, or a flush of one appended to
  // since, returns (a journal entry written after its copy settles both at once). Where the
  // file system does not promise that, the same as Durable.
  WithNextAppend,
};

// Who may use the folders create_dirs makes (a folder that exists already is left as it is).
enum class NewDirs : std::uint8_t {
  // As the folder above gives (a user's folder that a restore puts back comes back as the
  // user's): on Windows its inheritable access list; elsewhere the owner, group and permission
  // bits of the nearest folder that existed, the folder closed to others until it has them.
  Inherited,
  // The service's alone from the moment it exists: on Windows the system account's and the
  // administrators' protected access list (vl::kPrivateFolderSddl), never inherited from the
  // folder above; elsewhere mode 0700. Journal and evidence folders, which hold users' content.
  Private,
};

// Why copy_new failed: reading the source (no copy was created), or writing the copy (Exists:
// the name is taken and nothing changed; otherwise a partial copy may remain).
struct CopyError {
  bool reading = false;
  FsError error;
};

class FileOps {
 public:
  virtual ~FileOps() = default;
  // The whole file; more than max_bytes is an error (Other).
  virtual FsResult<std::string> read(const std::filesystem::path& file, std::uint64_t max_bytes) = 0;
  // The folder and its missing parents, each made as `access` says; an existing folder is fine.
  virtual FsResult<Done> create_dirs(const std::filesystem::path& dir, NewDirs access) = 0;
  // The file under the name (a link there is described, never followed).
  virtual FsResult<FileStamp> stamp(const std::filesystem::path& file) = 0;
  // Creates a new file holding `bytes`; Exists when the name is taken (nothing is changed then).
  // durable: the bytes are on the disk when it returns.
  virtual FsResult<Done> write_new(const std::filesystem::path& file, std::string_view bytes,
                                   bool durable) = 0;
  // Copies `source` into the new file `dest` and hashes the copy's bytes; a source of more than
  // max_bytes is a reading error (Other).
  // This default reads the source whole and writes it with write_new (durable unless `sync` is
  // None); the system's file operations copy inside the system instead (a shared-extent clone
  // where the file system has one) and hash the copy. On Windows only the main stream is copied
  // (no named streams or extended attributes), so max_bytes bounds all that is copied.
  virtual vl::Result<CopyDone, CopyError> copy_new(const std::filesystem::path& source,
                                                   const std::filesystem::path& dest, std::uint64_t max_bytes,
                                                   CopySync sync);
  // Puts the file's bytes and the file itself on the disk.
  virtual FsResult<Done> flush(const std::filesystem::path& file) = 0;
  // Creates `file` new and writes `bytes` (temporary files). A file left under that name is
  // removed first; a link there is refused. durable: the bytes are on the disk when it returns;
  // otherwise sync_files makes them so.
  virtual FsResult<Done> write_temp(const std::filesystem::path& file, std::string_view bytes, bool durable) = 0;
  // As write_temp, the new file given this owner, group and permission bits before its bytes go
  // in. Where files carry an access list instead (Windows: a replace keeps the replaced file's, a
  // new file inherits its folder's) this is write_temp.
  virtual FsResult<Done> write_temp_as(const std::filesystem::path& file, std::string_view bytes, bool durable,
                                       const FileOwnership& /*owner*/) {
    return write_temp(file, bytes, durable);
  }
  // Puts the bytes of files written without their flush on the disk, all in one go; one result
  // per file, in order.
  virtual std::vector<FsResult<Done>> sync_files(const std::vector<std::filesystem::path>& files) = 0;
  // Puts the names made or changed in these folders (links, renames) on the disk; one result per
  // folder, in order.
  virtual std::vector<FsResult<Done>> sync_dirs(const std::vector<std::filesystem::path>& dirs) = 0;
  // Appends `bytes` (created when missing); returns the file's size before the append.
  virtual FsResult<std::uint64_t> append(const std::filesystem::path& file, std::string_view bytes,
                                         bool durable) = 0;
  // Cuts the file back to `size` bytes (to take back an append).
  virtual FsResult<Done> truncate(const std::filesystem::path& file, std::uint64_t size) = 0;
  // A second name for an existing file; Exists when the new name is taken. durable: the new
  // name is on the disk when it returns.
  virtual FsResult<Done> link_new(const std::filesystem::path& existing,
                                  const std::filesystem::path& new_name, bool durable) = 0;
  // Puts `temp` in place of the existing `target` (on Windows through ReplaceFileW, which keeps
  // the target's attributes and access list). `backup` is a free name, in a folder the caller
  // keeps, that the replaced file takes in the step (ReplaceFileW's backup, when that folder is on
  // the target's volume); after success the caller removes it once it holds its own copy of the
  // replaced file. Elsewhere, and across volumes, one rename over the target does the step and
  // `backup` stays free. A target that is gone by then is recreated from `temp`. When the step
  // fails, the target is under its name again wherever that can be done; where it cannot, the
  // error text says so and names `backup`, which then holds the replaced file. durable: the
  // rename is on the disk when it returns.
  virtual FsResult<Done> replace(const std::filesystem::path& temp, const std::filesystem::path& target,
                                 const std::filesystem::path& backup, bool durable) = 0;
  // As replace(), for a target that must still be the file `expected` describes, unchanged (a
  // copy of it is kept elsewhere). When another file was saved there meanwhile, or it was written
  // in place, the step fails with Changed and that newer file is kept: under the target's name
  // where the step can be taken back (elsewhere than Windows: the two names exchanged in one
  // step, the displaced file compared, and exchanged back), otherwise under `backup`, which the
  // error text names. This default compares the target before replace() and what `backup` holds
  // after it.
  virtual FsResult<Done> replace_if_unchanged(const std::filesystem::path& temp, const std::filesystem::path& target,
                                              const std::filesystem::path& backup, const FileStamp& expected,
                                              bool durable);
  // Whether replace() may leave the replaced file under `backup` (ReplaceFileW passes it there);
  // where it never does, callers need not look for a free name.
  virtual bool replace_uses_backup() const = 0;
  // Renames `temp` to `target`, which must not exist (Exists otherwise; nothing changed).
  // durable: the rename is on the disk when it returns.
  virtual FsResult<Done> move_new(const std::filesystem::path& temp,
                                  const std::filesystem::path& target, bool durable) = 0;
  // The steps above, durable.
  FsResult<Done> write_temp(const std::filesystem::path& file, std::string_view bytes) {
    return write_temp(file, bytes, true);
  }
  FsResult<Done> link_new(const std::filesystem::path& existing, const std::filesystem::path& new_name) {
    return link_new(existing, new_name, true);
  }
  FsResult<Done> replace(const std::filesystem::path& temp, const std::filesystem::path& target,
                         const std::filesystem::path& backup) {
    return replace(temp, target, backup, true);
  }
  FsResult<Done> move_new(const std::filesystem::path& temp, const std::filesystem::path& target) {
    return move_new(temp, target, true);
  }
  virtual FsResult<Done> remove(const std::filesystem::path& file) = 0;
  // Removes the file only while it is still the file `expected` describes, unchanged (a copy of
  // it is kept elsewhere); otherwise fails with Changed and keeps that newer file, under its name
  // or where the error text says. `aside`: a free name in the file's folder that it passes
  // through (elsewhere than Windows: the file is renamed there, looked at, and removed or renamed
  // back). This default looks at the file just before it removes it.
  virtual FsResult<Done> remove_if_unchanged(const std::filesystem::path& file, const std::filesystem::path& aside,
                                             const FileStamp& expected);
  // Names of the folder's entries (unordered).
  virtual FsResult<std::vector<std::string>> list(const std::filesystem::path& dir) = 0;
  // Whether the path names an existing folder.
  virtual bool is_dir(const std::filesystem::path& p) = 0;
  // The file's last-write time in the platform's units (ordering only).
  virtual FsResult<std::uint64_t> modified_time(const std::filesystem::path& file) = 0;
  // The identity of the file under this name (a link under the name is itself, not followed).
  virtual FsResult<FileIdentity> identity(const std::filesystem::path& file) = 0;
  // How many names the file under this name has.
  virtual FsResult<std::uint64_t> link_count(const std::filesystem::path& file) = 0;
};

// The real file system.
FileOps& system_file_ops();

}  // namespace vl::response
