#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "common/os_error.h"
#include "common/text.h"
#include "response/files/file_ops.h"

namespace vlsvc {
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

// The folder entry of a renamed or created file reaches the disk with its folder.
void sync_parent(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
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

// The copy of copy_new into the new, empty file `out`, and the hash of what it holds.
vl::Result<CopyDone, CopyError> copy_into(int in, int out, const struct stat& st, std::uint64_t max_bytes,
                                        bool durable) {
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
  if (durable && ::fdatasync(out) != 0) return copy_fail(false, errno);
  return done;
}

class PosixFileOps : public FileOps {
 public:
  vl::Result<CopyDone, CopyError> copy_new(const std::filesystem::path& source, const std::filesystem::path& dest,
                                           std::uint64_t max_bytes, bool durable) override {
    Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (in.fd < 0) return copy_fail(true, errno);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return copy_fail(true, errno);
    if (S_ISDIR(st.st_mode)) return copy_fail(true, EISDIR);
    if (std::uint64_t(st.st_size) > max_bytes) return too_large(max_bytes);
    Fd out{::open(dest.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    if (out.fd < 0) return copy_fail(false, errno);
    auto made = copy_into(in.fd, out.fd, st, max_bytes, durable);
    if (!made) {
      ::unlink(dest.c_str());  // no partial copy stays
      return made;
    }
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) {
      ::unlink(dest.c_str());
      return copy_fail(false, errno);
    }
    return made;
  }

  FsResult<std::string> read(const std::filesystem::path& file, std::uint64_t max_bytes) override {
    Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (f.fd < 0) return fail_errno();
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail_errno();
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (std::uint64_t(st.st_size) > max_bytes)
      return vl::Err<FsError>{FsError{FsErrorKind::Other,
                                      "file is larger than " + std::to_string(max_bytes) + " bytes"}};
    std::string out;
    out.resize(std::size_t(st.st_size));
    std::size_t have = 0;
    for (;;) {
      if (have == out.size()) {
        if (out.size() >= max_bytes + 1) break;
        out.resize(std::min<std::uint64_t>(out.size() + 65536, max_bytes + 1));
      }
      ssize_t n = ::read(f.fd, out.data() + have, out.size() - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno();
      }
      if (n == 0) break;
      have += std::size_t(n);
    }
    out.resize(have);
    if (out.size() > max_bytes)
      return vl::Err<FsError>{FsError{FsErrorKind::Other,
                                      "file is larger than " + std::to_string(max_bytes) + " bytes"}};
    return out;
  }

  FsResult<Done> create_dirs(const std::filesystem::path& dir) override {
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) == 0) {
      if (dir.empty() || S_ISDIR(st.st_mode)) return Done{};
      return fail(ENOTDIR);
    }
    std::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      auto r = create_dirs(parent);
      if (!r) return r;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
      int code = errno;
      if (code == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Done{};
      return fail(code);
    }
    return Done{};
  }

  FsResult<Done> write_new(const std::filesystem::path& file, std::string_view bytes,
                           bool durable) override {
    Fd f{::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    if (f.fd < 0) return fail_errno();
    if (int e = write_all(f.fd, bytes)) return fail(e);
    if (durable && ::fdatasync(f.fd) != 0) return fail_errno();
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return fail_errno();
    return Done{};
  }

  FsResult<Done> write_temp(const std::filesystem::path& file, std::string_view bytes) override {
    Fd f{::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (f.fd < 0) return fail_errno();
    if (int e = write_all(f.fd, bytes)) return fail(e);
    if (::fsync(f.fd) != 0) return fail_errno();
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return fail_errno();
    return Done{};
  }

  FsResult<std::uint64_t> append(const std::filesystem::path& file, std::string_view bytes,
                                 bool durable) override {
    Fd f{::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)};
    if (f.fd < 0) return fail_errno();
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail_errno();
    if (int e = write_all(f.fd, bytes)) return fail(e);
    if (durable && ::fdatasync(f.fd) != 0) return fail_errno();
    return std::uint64_t(st.st_size);
  }

  FsResult<Done> truncate(const std::filesystem::path& file, std::uint64_t size) override {
    if (::truncate(file.c_str(), off_t(size)) != 0) return fail_errno();
    return Done{};
  }

  FsResult<Done> link_new(const std::filesystem::path& existing,
                          const std::filesystem::path& new_name) override {
    if (::link(existing.c_str(), new_name.c_str()) != 0) return fail_errno();
    sync_parent(new_name);
    return Done{};
  }

  FsResult<Done> replace(const std::filesystem::path& temp,
                         const std::filesystem::path& target) override {
    if (std::rename(temp.c_str(), target.c_str()) != 0) return fail_errno();
    sync_parent(target);
    return Done{};
  }

  FsResult<Done> move_new(const std::filesystem::path& temp,
                          const std::filesystem::path& target) override {
    // A hard link is created only when the name is free; then the temporary name goes.
    if (::link(temp.c_str(), target.c_str()) != 0) return fail_errno();
    ::unlink(temp.c_str());
    sync_parent(target);
    return Done{};
  }

  FsResult<Done> remove(const std::filesystem::path& file) override {
    if (::unlink(file.c_str()) != 0) return fail_errno();
    return Done{};
  }

  FsResult<std::vector<std::string>> list(const std::filesystem::path& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return fail_errno();
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    return names;
  }

  bool is_dir(const std::filesystem::path& p) override {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  FsResult<std::uint64_t> modified_time(const std::filesystem::path& file) override {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return fail_errno();
    return std::uint64_t(st.st_mtim.tv_sec) * 1000000000u + std::uint64_t(st.st_mtim.tv_nsec);
  }
};

}  // namespace

FileOps& system_file_ops() {
  static PosixFileOps ops;
  return ops;
}

}  // namespace vlsvc
