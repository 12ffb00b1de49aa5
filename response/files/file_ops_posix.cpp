#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/os_error.h"
#include "common/text.h"
#include "response/files/file_ops.h"

namespace vl::response {
namespace {

FsError error_of(int code) {
  FsErrorKind kind = FsErrorKind::Other;
  if (code == ENOENT || code == ENOTDIR) kind = FsErrorKind::NotFound;
  if (code == EEXIST) kind = FsErrorKind::Exists;
  return FsError{kind, vl::os_error_text(std::uint32_t(code))};
}
vl::Err<FsError> fail(int code) { return vl::Err<FsError>{error_of(code)}; }
vl::Err<FsError> fail_errno() { return fail(errno); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress
    done += std::size_t(n);
  }
  return 0;
}

vl::Err<FsError> link_refused(const std::filesystem::path& where) {
  return vl::Err<FsError>{FsError{FsErrorKind::Other, "a link is not followed: " + vl::path_text(where)}};
}

// A folder opened without following a link anywhere on its way: each component is opened
// relative to the one before it (from "/" for an absolute path, else from the current folder),
// so a folder swapped for a link at any moment is found, never gone through.
struct Dir {
  Fd fd;
  int get() const { return fd.fd; }
};

// With `create`, the missing folders are made as it says (NewDirs).
FsResult<Dir> open_dir(const std::filesystem::path& dir, std::optional<NewDirs> create = std::nullopt) {
  // In one step where the kernel refuses every link on the way itself (openat2); when that
  // fails, the walk below finds which part is missing or a link (or the kernel has no openat2).
  if (!dir.empty()) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
    if (fd >= 0) {
      Dir whole;
      whole.fd.fd = int(fd);
      return whole;
    }
  }
  Dir cur;
  cur.fd.fd = ::open(dir.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur.fd.fd < 0) return fail_errno();
  std::filesystem::path walked = dir.is_absolute() ? std::filesystem::path("/") : std::filesystem::path();
  for (const auto& part : dir.relative_path()) {
    if (part.empty() || part == ".") continue;
    walked /= part;
    int next = ::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      const bool like_parent = create == NewDirs::Inherited;
      struct stat parent {};
      if (like_parent && ::fstat(cur.get(), &parent) != 0) return fail_errno();
      // Private until it has its owner, so that nobody else opens it in between.
      const bool made = ::mkdirat(cur.get(), part.c_str(), 0700) == 0;
      if (!made && errno != EEXIST) return fail_errno();
      next = ::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0 && made && like_parent) {
        // The owner changed only where it differs: a caller that is not the system still makes
        // folders in its own.
        struct stat now {};
        if (::fstat(next, &now) != 0 ||
            ((now.st_uid != parent.st_uid || now.st_gid != parent.st_gid) &&
             ::fchown(next, parent.st_uid, parent.st_gid) != 0) ||
            ::fchmod(next, parent.st_mode & 07777) != 0) {
          const int code = errno;
          ::close(next);
          return fail(code);
        }
      }
    }
    if (next < 0) {
      const int code = errno;
      struct stat st {};
      if ((code == ELOOP || code == ENOTDIR) && ::fstatat(cur.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return link_refused(walked);
      return fail(code);
    }
    cur.fd.fd = (::close(cur.fd.fd), next);
  }
  return cur;
}

// The folder holding `file`, opened as above, and the file's name in it.
struct Place {
  Dir dir;
  std::string name;
};

FsResult<Place> place_of(const std::filesystem::path& file) {
  std::string name = file.filename().string();
  if (name.empty() || name == "." || name == "..") return fail(EINVAL);
  auto dir = open_dir(file.parent_path());
  if (!dir) return vl::Err<FsError>{dir.error()};
  return Place{std::move(*dir), std::move(name)};
}

// Opens the file in its place without following a link under its name.
FsResult<int> open_in(const Place& at, const std::filesystem::path& file, int flags, mode_t mode = 0600) {
  int fd = ::openat(at.dir.get(), at.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  if (fd >= 0) return fd;
  const int code = errno;
  struct stat st {};
  if (code == ELOOP && ::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return link_refused(file);
  return fail(code);
}

FsResult<int> open_file(const std::filesystem::path& file, int flags, mode_t mode = 0600) {
  auto at = place_of(file);
  if (!at) return vl::Err<FsError>{at.error()};
  return open_in(*at, file, flags, mode);
}

FsResult<Done> write_to(int raw_fd, std::string_view bytes, bool durable) {
  Fd f{raw_fd};
  if (int e = write_all(f.fd, bytes)) return fail(e);
  if (durable && ::fsync(f.fd) != 0) return fail_errno();
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail_errno();
  return Done{};
}

vl::Err<CopyError> copy_fail(bool reading, int code) { return vl::Err<CopyError>{CopyError{reading, error_of(code)}}; }
vl::Err<CopyError> too_large(std::uint64_t max_bytes) {
  return vl::Err<CopyError>{
      CopyError{true, FsError{FsErrorKind::Other, "file is larger than " + std::to_string(max_bytes) + " bytes"}}};
}

// Copies what is left of `in` to `out` inside the kernel; false (and nothing copied) when the
// two files cannot be copied that way.
bool kernel_copy(int in, int out, std::uint64_t limit, std::uint64_t& copied, int& error) {
  for (;;) {
    const std::uint64_t want = std::min<std::uint64_t>(limit + 1 - copied, std::uint64_t{1} << 30);
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t(want), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (copied == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) return false;
      error = errno;
      return true;
    }
    if (n == 0) return true;
    copied += std::uint64_t(n);
    if (copied > limit) return true;
  }
}

// Whether a durable step on one file of the folder's file system also settles what was changed
// before it in other files there: its journal commit covers every change made so far (one log
// for the whole file system) and is preceded by a flush of the device's cache, which settles
// data already written to the device. Holds for XFS, and for ext3 and ext4 with a journal (a
// jbd2 journal, listed in /proc/fs/jbd2 as "<device>-8"); not for btrfs (a log per file), ext2,
// ext4 without a journal, or anything else.
bool commit_covers_earlier_changes(int dir_fd) {
  struct statfs sfs {};
  struct stat st {};
  if (::fstatfs(dir_fd, &sfs) != 0 || ::fstat(dir_fd, &st) != 0) return false;
  if (sfs.f_type == XFS_SUPER_MAGIC) return true;
  if (sfs.f_type != EXT4_SUPER_MAGIC) return false;  // also the number of ext2 and ext3
  static std::mutex mutex;
  static std::map<dev_t, bool> journaled;
  std::lock_guard<std::mutex> lock(mutex);
  auto [it, fresh] = journaled.try_emplace(st.st_dev, false);
  if (fresh) {
    std::error_code ec;
    const auto device = std::filesystem::read_symlink(
        "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)), ec);
    it->second = !ec && !device.filename().empty() &&
                 std::filesystem::is_directory("/proc/fs/jbd2/" + device.filename().string() + "-8", ec);
  }
  return it->second;
}

// The copy of copy_new into the new, empty file `out`, and the hash of what it holds.
// `settles_later`: a later durable step in the copy's folder settles the copy (see
// commit_covers_earlier_changes), so WithNextAppend only writes its bytes to the device.
vl::Result<CopyDone, CopyError> copy_into(int in, int out, const struct stat& st, std::uint64_t max_bytes,
                                          CopySync sync, bool settles_later) {
  // Buffers of at most 1 MiB, smaller for a small file, left uninitialised.
  const std::size_t buf_size = std::size_t(std::clamp<std::uint64_t>(std::uint64_t(st.st_size) + 1, 4096, 1 << 20));
  const auto buf = std::make_unique_for_overwrite<char[]>(buf_size);
  // A clone shares the source's extents (nothing is copied); otherwise the kernel copies.
  std::uint64_t copied = 0;
  int error = 0;
  if (!S_ISREG(st.st_mode) || ::ioctl(out, FICLONE, in) != 0) {
    if (!kernel_copy(in, out, max_bytes, copied, error)) {
      for (;;) {
        const ssize_t n = ::read(in, buf.get(), buf_size);
        if (n < 0) {
          if (errno == EINTR) continue;
          return copy_fail(true, errno);
        }
        if (n == 0) break;
        copied += std::uint64_t(n);
        if (copied > max_bytes) break;
        if (int e = write_all(out, std::string_view(buf.get(), std::size_t(n)))) return copy_fail(false, e);
      }
    }
    if (error != 0) return copy_fail(false, error);
    if (copied > max_bytes) return too_large(max_bytes);
  }

  // The device starts on the copy's bytes while they are hashed.
  if (sync != CopySync::None) ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);

  // The hash is of the copy itself, read back (from the cache after a kernel copy).
  CopyDone done;
  vl::Sha256 h;
  for (;;) {
    const ssize_t n = ::pread(out, buf.get(), buf_size, off_t(done.size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return copy_fail(false, errno);
    }
    if (n == 0) break;
    h.update(std::string_view(buf.get(), std::size_t(n)));
    done.size += std::uint64_t(n);
  }
  if (done.size > max_bytes) return too_large(max_bytes);
  done.sha256 = h.finish();
  if (sync == CopySync::WithNextAppend && settles_later) {
    // The bytes are on the device (not yet out of its cache) and the file's own changes wait
    // in the file system's journal: the next commit there, which the durable append of the
    // copy's manifest line makes, settles both.
    if (::sync_file_range(out, 0, 0,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
      return copy_fail(false, errno);
  } else if (sync != CopySync::None && ::fdatasync(out) != 0) {
    return copy_fail(false, errno);
  }
  return done;
}

class PosixFileOps : public FileOps {
 public:
  vl::Result<CopyDone, CopyError> copy_new(const std::filesystem::path& source, const std::filesystem::path& dest,
                                           std::uint64_t max_bytes, CopySync sync) override {
    auto opened = open_file(source, O_RDONLY | O_NONBLOCK);
    if (!opened) return vl::Err<CopyError>{CopyError{true, opened.error()}};
    Fd in{*opened};
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return copy_fail(true, errno);
    if (S_ISDIR(st.st_mode)) return copy_fail(true, EISDIR);
    if (std::uint64_t(st.st_size) > max_bytes) return too_large(max_bytes);
    auto at = place_of(dest);
    if (!at) return vl::Err<CopyError>{CopyError{false, at.error()}};
    auto created = open_in(*at, dest, O_RDWR | O_CREAT | O_EXCL);
    if (!created) return vl::Err<CopyError>{CopyError{false, created.error()}};
    Fd out{*created};
    const bool settles_later = sync == CopySync::WithNextAppend && commit_covers_earlier_changes(at->dir.get());
    auto made = copy_into(in.fd, out.fd, st, max_bytes, sync, settles_later);
    if (!made) {
      ::unlinkat(at->dir.get(), at->name.c_str(), 0);  // no partial copy stays
      return made;
    }
    made->owner = FileOwnership{std::uint32_t(st.st_uid), std::uint32_t(st.st_gid), std::uint32_t(st.st_mode & 07777)};
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) {
      ::unlinkat(at->dir.get(), at->name.c_str(), 0);
      return copy_fail(false, errno);
    }
    // Where no later commit settles it, the copy's name reaches the disk with its folder.
    if (sync != CopySync::None && !settles_later && ::fsync(at->dir.get()) != 0) {
      const int code = errno;
      ::unlinkat(at->dir.get(), at->name.c_str(), 0);
      return copy_fail(false, code);
    }
    return made;
  }

  FsResult<Done> flush(const std::filesystem::path& file) override {
    auto opened = open_file(file, O_RDONLY | O_NONBLOCK);
    if (!opened) return vl::Err<FsError>{opened.error()};
    Fd f{*opened};
    if (::fdatasync(f.fd) != 0) return fail_errno();
    return Done{};
  }

  FsResult<std::string> read(const std::filesystem::path& file, std::uint64_t max_bytes) override {
    auto opened = open_file(file, O_RDONLY | O_NONBLOCK);
    if (!opened) return vl::Err<FsError>{opened.error()};
    Fd f{*opened};
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail_errno();
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (!S_ISREG(st.st_mode)) return vl::Err<FsError>{FsError{FsErrorKind::Other, "not a regular file"}};
    if (std::uint64_t(st.st_size) > max_bytes)
      return vl::Err<FsError>{FsError{FsErrorKind::Other,
                                      "file is larger than " + std::to_string(max_bytes) + " bytes"}};
    std::string out;
    out.resize(std::size_t(st.st_size));
    std::size_t have = 0;
    for (;;) {
      // Past the size the file had when opened, reads go through a small buffer: most files
      // end there, and the read that finds the end needs no larger string (zero-filled) first.
      char more[4096];
      const bool past = have == out.size();
      if (past && have >= max_bytes + 1) break;
      ssize_t n = past ? ::read(f.fd, more, std::min<std::uint64_t>(sizeof more, max_bytes + 1 - have))
                       : ::read(f.fd, out.data() + have, out.size() - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno();
      }
      if (n == 0) break;
      if (past) out.append(more, std::size_t(n));
      have += std::size_t(n);
    }
    out.resize(have);
    if (out.size() > max_bytes)
      return vl::Err<FsError>{FsError{FsErrorKind::Other,
                                      "file is larger than " + std::to_string(max_bytes) + " bytes"}};
    return out;
  }

  FsResult<Done> create_dirs(const std::filesystem::path& dir, NewDirs access) override {
    if (dir.empty()) return Done{};
    auto opened = open_dir(dir, access);
    if (!opened) return vl::Err<FsError>{opened.error()};
    return Done{};
  }

  FsResult<FileStamp> stamp(const std::filesystem::path& file) override {
    auto st = status_of(file);
    if (!st) return vl::Err<FsError>{st.error()};
    return stamp_of(*st);
  }

  FsResult<Done> write_new(const std::filesystem::path& file, std::string_view bytes,
                           bool durable) override {
    auto opened = open_file(file, O_WRONLY | O_CREAT | O_EXCL);
    if (!opened) return vl::Err<FsError>{opened.error()};
    return write_to(*opened, bytes, durable);
  }

  FsResult<Done> write_temp(const std::filesystem::path& file, std::string_view bytes, bool durable) override {
    return temp_file(file, bytes, durable, nullptr);
  }

  FsResult<Done> write_temp_as(const std::filesystem::path& file, std::string_view bytes, bool durable,
                               const FileOwnership& owner) override {
    return temp_file(file, bytes, durable, &owner);
  }

  // One sync of each file system the files are on (syncfs): a journalling file system commits
  // once and flushes the disk's cache once for them all, where a flush per file would flush it
  // per file. The result of a file system's sync stands for each of its files.
  std::vector<FsResult<Done>> sync_files(const std::vector<std::filesystem::path>& files) override {
    std::vector<FsResult<Done>> out;
    out.reserve(files.size());
    std::map<dev_t, int> synced;                               // device -> error (0: synced)
    std::map<std::filesystem::path, FsResult<Done>> per_dir;  // folder -> its files' result
    for (const auto& f : files) {
      auto known = per_dir.find(f.parent_path());
      if (known == per_dir.end()) {
        FsResult<Done> r = Done{};
        auto dir = open_dir(f.parent_path());
        struct stat st {};
        if (!dir) {
          r = vl::Err<FsError>{dir.error()};
        } else if (::fstat(dir->get(), &st) != 0) {
          r = fail_errno();
        } else {
          auto it = synced.find(st.st_dev);
          if (it == synced.end()) it = synced.emplace(st.st_dev, ::syncfs(dir->get()) == 0 ? 0 : errno).first;
          if (it->second != 0) r = fail(it->second);
        }
        known = per_dir.emplace(f.parent_path(), std::move(r)).first;
      }
      out.push_back(known->second);
    }
    return out;
  }

  std::vector<FsResult<Done>> sync_dirs(const std::vector<std::filesystem::path>& dirs) override {
    std::vector<FsResult<Done>> out;
    out.reserve(dirs.size());
    for (const auto& d : dirs) {
      auto dir = open_dir(d);
      if (!dir)
        out.push_back(vl::Err<FsError>{dir.error()});
      else if (::fsync(dir->get()) != 0)
        out.push_back(fail_errno());
      else
        out.emplace_back(Done{});
    }
    return out;
  }

  FsResult<std::uint64_t> append(const std::filesystem::path& file, std::string_view bytes,
                                 bool durable) override {
    auto opened = open_file(file, O_WRONLY | O_CREAT | O_APPEND);
    if (!opened) return vl::Err<FsError>{opened.error()};
    Fd f{*opened};
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail_errno();
    if (!S_ISREG(st.st_mode)) return vl::Err<FsError>{FsError{FsErrorKind::Other, "not a regular file"}};
    if (int e = write_all(f.fd, bytes)) return fail(e);
    if (durable && ::fdatasync(f.fd) != 0) return fail_errno();
    return std::uint64_t(st.st_size);
  }

  FsResult<Done> truncate(const std::filesystem::path& file, std::uint64_t size) override {
    auto opened = open_file(file, O_WRONLY);
    if (!opened) return vl::Err<FsError>{opened.error()};
    Fd f{*opened};
    if (::ftruncate(f.fd, off_t(size)) != 0) return fail_errno();
    return Done{};
  }

  FsResult<Done> link_new(const std::filesystem::path& existing, const std::filesystem::path& new_name,
                          bool durable) override {
    auto from = place_of(existing);
    if (!from) return vl::Err<FsError>{from.error()};
    auto to = place_of(new_name);
    if (!to) return vl::Err<FsError>{to.error()};
    // Without AT_SYMLINK_FOLLOW a link under the existing name is linked itself, never its target.
    if (::linkat(from->dir.get(), from->name.c_str(), to->dir.get(), to->name.c_str(), 0) != 0) return fail_errno();
    if (durable) ::fsync(to->dir.get());
    return Done{};
  }

  // One rename over the target: it is never absent, and `backup` is not needed.
  FsResult<Done> replace(const std::filesystem::path& temp, const std::filesystem::path& target,
                         const std::filesystem::path&, bool durable) override {
    return rename_in_place(temp, target, false, durable);
  }
  bool replace_uses_backup() const override { return false; }

  // The two names exchanged in one step (renameat2), so that the file the target's name held is
  // under the temporary name afterwards and can be looked at: the expected one goes, any other is
  // exchanged back. No moment leaves the target's name empty.
  FsResult<Done> replace_if_unchanged(const std::filesystem::path& temp, const std::filesystem::path& target,
                                      const std::filesystem::path& /*backup*/, const FileStamp& expected,
                                      bool durable) override {
    auto places = places_of(temp, target);
    if (!places) return vl::Err<FsError>{places.error()};
    const int from = places->from(), to = places->to.dir.get();
    const char* temp_name = places->from_name.c_str();
    const char* target_name = places->to.name.c_str();
    if (::renameat2(from, temp_name, to, target_name, RENAME_EXCHANGE) != 0) {
      const int code = errno;
      struct stat st {};
      // The target is gone: the temporary file takes the free name, never a file that appeared.
      if (code == ENOENT && ::fstatat(to, target_name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return rename_in_place(temp, target, true, durable);
      // A file system without the exchange: the target looked at just before one rename.
      if (code == EINVAL || code == ENOSYS || code == EOPNOTSUPP) {
        if (::fstatat(to, target_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !stamp_of(st).same_unchanged(expected))
          return vl::Err<FsError>{FsError{FsErrorKind::Changed, kNewerInPlace}};
        return rename_in_place(temp, target, false, durable);
      }
      return fail(code);
    }
    struct stat displaced {};
    if (::fstatat(from, temp_name, &displaced, AT_SYMLINK_NOFOLLOW) == 0 &&
        stamp_of(displaced).same_unchanged(expected)) {
      ::unlinkat(from, temp_name, 0);  // the caller keeps its own copy of it
      if (durable) sync_places(*places);
      return Done{};
    }
    // Saved again meanwhile: that file goes back under its name.
    if (::renameat2(from, temp_name, to, target_name, RENAME_EXCHANGE) == 0) {
      if (durable) sync_places(*places);
      return vl::Err<FsError>{FsError{FsErrorKind::Changed, kNewerInPlace}};
    }
    const int code = errno;
    if (durable) sync_places(*places);
    return vl::Err<FsError>{FsError{FsErrorKind::Changed,
                                    "a newer file was saved there meanwhile; it is kept as " + vl::path_text(temp) +
                                        " (putting it back failed: " + error_of(code).text + ")"}};
  }

  FsResult<Done> move_new(const std::filesystem::path& temp, const std::filesystem::path& target,
                          bool durable) override {
    return rename_in_place(temp, target, true, durable);
  }

  FsResult<Done> remove(const std::filesystem::path& file) override {
    auto at = place_of(file);
    if (!at) return vl::Err<FsError>{at.error()};
    if (::unlinkat(at->dir.get(), at->name.c_str(), 0) != 0) return fail_errno();
    return Done{};
  }

  // The file renamed aside (never over anything), looked at there, and removed or renamed back:
  // a file saved under the name meanwhile is never the one removed.
  FsResult<Done> remove_if_unchanged(const std::filesystem::path& file, const std::filesystem::path& aside,
                                     const FileStamp& expected) override {
    auto places = places_of(aside, file);
    if (!places) return vl::Err<FsError>{places.error()};
    const int dir = places->to.dir.get(), aside_dir = places->from();
    const char* name = places->to.name.c_str();
    const char* aside_name = places->from_name.c_str();
    struct stat st {};
    if (::renameat2(dir, name, aside_dir, aside_name, RENAME_NOREPLACE) != 0) {
      const int code = errno;
      if (code != EINVAL && code != ENOSYS && code != EOPNOTSUPP) return fail(code);
      // A file system without it: the file looked at just before it is removed.
      if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !stamp_of(st).same_unchanged(expected))
        return vl::Err<FsError>{FsError{FsErrorKind::Changed, kNewerInPlace}};
      if (::unlinkat(dir, name, 0) != 0) return fail_errno();
      return Done{};
    }
    if (::fstatat(aside_dir, aside_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && stamp_of(st).same_unchanged(expected)) {
      if (::unlinkat(aside_dir, aside_name, 0) != 0) return fail_errno();
      return Done{};
    }
    if (::renameat2(aside_dir, aside_name, dir, name, RENAME_NOREPLACE) == 0)
      return vl::Err<FsError>{FsError{FsErrorKind::Changed, kNewerInPlace}};
    const int code = errno;
    return vl::Err<FsError>{FsError{FsErrorKind::Changed,
                                    "a newer file was saved there meanwhile; it is kept as " + vl::path_text(aside) +
                                        " (putting it back failed: " + error_of(code).text + ")"}};
  }

  FsResult<std::vector<std::string>> list(const std::filesystem::path& dir) override {
    auto opened = open_dir(dir);
    if (!opened) return vl::Err<FsError>{opened.error()};
    DIR* d = ::fdopendir(opened->fd.fd);
    if (!d) return fail_errno();
    opened->fd.fd = -1;  // closedir closes it
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    return names;
  }

  bool is_dir(const std::filesystem::path& p) override { return static_cast<bool>(open_dir(p)); }

  FsResult<std::uint64_t> modified_time(const std::filesystem::path& file) override {
    auto st = status_of(file);
    if (!st) return vl::Err<FsError>{st.error()};
    return std::uint64_t(st->st_mtim.tv_sec) * 1000000000u + std::uint64_t(st->st_mtim.tv_nsec);
  }

  FsResult<FileIdentity> identity(const std::filesystem::path& file) override {
    auto st = status_of(file);
    if (!st) return vl::Err<FsError>{st.error()};
    return FileIdentity{std::uint64_t(st->st_dev), std::uint64_t(st->st_ino)};
  }

  FsResult<std::uint64_t> link_count(const std::filesystem::path& file) override {
    auto st = status_of(file);
    if (!st) return vl::Err<FsError>{st.error()};
    return std::uint64_t(st->st_nlink);
  }

  // The status of the file under this name (a link there is itself, not followed).
  static FsResult<struct stat> status_of(const std::filesystem::path& file) {
    auto at = place_of(file);
    if (!at) return vl::Err<FsError>{at.error()};
    struct stat st {};
    if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
    return st;
  }

 private:
  // write_temp; with an owner, the file is made private, given it, and only then written.
  static FsResult<Done> temp_file(const std::filesystem::path& file, std::string_view bytes, bool durable,
                                  const FileOwnership* owner) {
    auto at = place_of(file);
    if (!at) return vl::Err<FsError>{at.error()};
    // A file left by an earlier attempt goes; a link or anything else under the name stays and
    // the step fails. The new file is then created new: a name taken again in between fails.
    struct stat st {};
    if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return link_refused(file);
      if (!S_ISREG(st.st_mode)) return fail(EEXIST);
      if (::unlinkat(at->dir.get(), at->name.c_str(), 0) != 0 && errno != ENOENT) return fail_errno();
    }
    auto opened = open_in(*at, file, O_WRONLY | O_CREAT | O_EXCL, owner ? 0600 : 0644);
    if (!opened) return vl::Err<FsError>{opened.error()};
    if (owner) {
      Fd f{*opened};
      if (::fstat(f.fd, &st) != 0) return fail_errno();
      // Only what differs is changed: an owner who is not the system can still set the bits of
      // their own file.
      if ((st.st_uid != owner->uid || st.st_gid != owner->gid) && ::fchown(f.fd, owner->uid, owner->gid) != 0)
        return fail_errno();
      if (::fchmod(f.fd, owner->mode & 07777) != 0) return fail_errno();
      return write_to(std::exchange(f.fd, -1), bytes, durable);
    }
    return write_to(*opened, bytes, durable);
  }

  static constexpr const char* kNewerInPlace = "a newer file was saved there meanwhile; it stays in place";

  static FileStamp stamp_of(const struct stat& st) {
    FileStamp s;
    s.identity = FileIdentity{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
    s.modified = std::uint64_t(st.st_mtim.tv_sec) * 1000000000u + std::uint64_t(st.st_mtim.tv_nsec);
    s.size = std::uint64_t(st.st_size);
    s.owner = FileOwnership{st.st_uid, st.st_gid, std::uint32_t(st.st_mode & 07777)};
    return s;
  }

  // The places of a rename's two names, walked as above; one walk when they share a folder.
  struct Places {
    Place to;
    std::optional<Place> other;  // the source's folder when it is another
    std::string from_name;
    int from() const { return other ? other->dir.get() : to.dir.get(); }
  };
  static FsResult<Places> places_of(const std::filesystem::path& temp, const std::filesystem::path& target) {
    auto to = place_of(target);
    if (!to) return vl::Err<FsError>{to.error()};
    Places p{std::move(*to), std::nullopt, temp.filename().string()};
    if (temp.parent_path() != target.parent_path()) {
      auto from = place_of(temp);
      if (!from) return vl::Err<FsError>{from.error()};
      p.other.emplace(std::move(*from));
    }
    return p;
  }
  static void sync_places(const Places& p) {
    ::fsync(p.to.dir.get());
    if (p.other) ::fsync(p.other->dir.get());
  }

  // Renames `temp` to `target`. `fresh`: the target name must be free (a hard link is made only
  // when it is, then the old name goes).
  static FsResult<Done> rename_in_place(const std::filesystem::path& temp, const std::filesystem::path& target,
                                        bool fresh, bool durable) {
    auto places = places_of(temp, target);
    if (!places) return vl::Err<FsError>{places.error()};
    const int from = places->from(), to = places->to.dir.get();
    const char* from_name = places->from_name.c_str();
    if (fresh) {
      if (::linkat(from, from_name, to, places->to.name.c_str(), 0) != 0) return fail_errno();
      ::unlinkat(from, from_name, 0);
    } else if (::renameat(from, from_name, to, places->to.name.c_str()) != 0) {
      return fail_errno();
    }
    if (durable) ::fsync(to);
    return Done{};
  }
};

}  // namespace

FileOps& system_file_ops() {
  static PosixFileOps ops;
  return ops;
}

}  // namespace vl::response
