/*
 * Creates, renames, syncs and reads report files through POSIX calls, without replacing a file
 * that already has the wanted name. A taken name sets exists, and other creation or rename
 * failures carry the system's error text. A read hands over its bytes only after the whole file
 * has been read within the cap.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/os_error.h"
#include "common/text.h"
#include "reports/report_files.h"

namespace vl::reports {

CreatedFile create_exclusive(const std::filesystem::path& path) {
  CreatedFile out;
  // O_EXCL joins the test for the name and the creation in one step, so two racing callers cannot
  // both get the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (errno == EEXIST) out.exists = true;
    else out.error = vl::last_os_error_text();
    return out;
  }
  out.file.reset(::fdopen(fd, "wb"));
  if (!out.file) {
    // The text is taken before the clean-up, because close and unlink may change errno.
    out.error = vl::last_os_error_text();
    ::close(fd);
    ::unlink(path.c_str());
  }
  return out;
}

RenameOutcome rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  RenameOutcome out;
  // A hard link is made only when the name is free, atomically; then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) out.exists = true;
    else out.error = vl::last_os_error_text();
    return out;
  }
  ::unlink(from.c_str());
  out.ok = true;
  return out;
}

// Data still in the stdio buffer is not reached by fsync, so the caller must flush f first.
std::optional<std::string> sync_file(std::FILE* f) {
  if (::fsync(::fileno(f)) != 0) return vl::last_os_error_text();
  return std::nullopt;
}

ReportBytes read_regular_file_no_follow(const std::filesystem::path& path, std::uint64_t cap) {
  ReportBytes out;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the type check
  // below then rejects it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return out;
  struct stat st {};
  // Checking the open descriptor and not the path means the file tested is the file read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  if (std::uint64_t(st.st_size) > cap) {
    ::close(fd);
    out.status = ReportRead::too_large;
    out.size = std::uint64_t(st.st_size);
    return out;
  }
  std::string bytes;
  bytes.reserve(std::size_t(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    if (bytes.size() + std::uint64_t(n) > cap) {  // grew while being read
      ::close(fd);
      out.status = ReportRead::too_large;
      out.size = bytes.size() + std::uint64_t(n);
      return out;
    }
    bytes.append(buf, std::size_t(n));
  }
  ::close(fd);
  out.status = ReportRead::ok;
  out.bytes = std::move(bytes);
  return out;
}

std::optional<std::string> unicode_file_name(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || vl::utf8_check(name)) return std::nullopt;
  return name;
}

}  // namespace vl::reports
