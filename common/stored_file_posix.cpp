#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "common/stored_file.h"
#include "common/os_error.h"
#include "common/text.h"

namespace vl {
namespace {

std::string errno_text(int code) { return vl::os_error_text(static_cast<std::uint32_t>(code)); }

}  // namespace

FileRead read_file_capped(const std::filesystem::path& file, std::uint64_t cap) {
  FileRead out;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.error = errno_text(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.error = S_ISDIR(st.st_mode) ? errno_text(EISDIR) : "not a regular file";
    ::close(fd);
    return out;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno_text(errno);
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    if (bytes.size() + std::uint64_t(n) > cap) {
      ::close(fd);
      out.status = ReadStatus::too_large;
      return out;
    }
    bytes.append(buf, std::size_t(n));
  }
  ::close(fd);
  out.status = ReadStatus::ok;
  out.bytes = std::move(bytes);
  return out;
}

std::optional<std::string> create_folders(const std::filesystem::path& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) {
    if (dir.empty() || S_ISDIR(st.st_mode)) return std::nullopt;
    return errno_text(ENOTDIR);
  }
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto e = create_folders(parent)) return e;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int code = errno;
    if (code == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return errno_text(code);
  }
  return std::nullopt;
}

namespace {

mode_t mode_of(FolderAccess access) { return access == FolderAccess::users_read ? 0755 : 0700; }

// Why a folder found under the name is not to be trusted; nothing when it is ours.
std::optional<std::string> distrust(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return std::string("a link");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "owned by user " + std::to_string(st.st_uid);
  return std::nullopt;
}

}  // namespace

std::filesystem::path set_aside_name(const std::filesystem::path& dir) {
  static std::atomic<unsigned> serial{0};
  std::filesystem::path aside = dir;
  aside += ".untrusted-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(++serial);
  return aside;
}

std::optional<std::string> create_private_folder(const std::filesystem::path& dir, FolderAccess access) {
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto e = create_folders(parent)) return e;
  }
  const mode_t mode = mode_of(access);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (auto why = distrust(st)) {
      // Found but not ours: moved aside whole (a link is moved, never followed) and made anew.
      const std::filesystem::path aside = set_aside_name(dir);
      if (::rename(dir.c_str(), aside.c_str()) != 0)
        return fmt::format("{} is not trusted ({}) and cannot be set aside: {}", vl::path_text(dir), *why,
                           errno_text(errno));
    }
  } else if (errno != ENOENT) {
    return errno_text(errno);
  }
  // A file of ours under the name stays: the folder cannot be made (ENOTDIR below).
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errno_text(errno);
  // Made now or found: checked and tightened through a handle that refuses a link in its place.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (code == ELOOP) return fmt::format("{} is not trusted (a link)", vl::path_text(dir));
    return errno_text(code);
  }
  if (::fstat(fd, &st) != 0 || distrust(st)) {
    ::close(fd);
    return fmt::format("{} is not trusted (owned by user {})", vl::path_text(dir), st.st_uid);
  }
  int rc = (st.st_mode & 07777) == mode ? 0 : ::fchmod(fd, mode);
  int code = errno;
  ::close(fd);
  if (rc != 0) return errno_text(code);
  return std::nullopt;
}

std::optional<std::string> write_whole_file(const std::filesystem::path& file, std::string_view bytes) {
  // Created new: whatever holds the name (an earlier file, or a link planted there) is removed
  // first, never written through.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return errno_text(errno);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno_text(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return errno_text(code);
    }
    done += std::size_t(n);
  }
  if (::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    return errno_text(code);
  }
  if (::close(fd) != 0) return errno_text(errno);
  return std::nullopt;
}

std::optional<std::string> rename_replacing(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return errno_text(errno);
  // The new name reaches the disk with the folder. The rename has happened whatever this gives
  // (some file systems refuse to flush a folder), so it is done as well as it can be.
  std::filesystem::path folder = to.parent_path();
  if (folder.empty()) folder = ".";
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

}  // namespace vl
