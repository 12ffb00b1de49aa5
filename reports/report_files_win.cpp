/*
 * Offers the same report file operations on Windows handles, with the same results as seen by
 * callers. New files start as a Win32 handle, become a C runtime descriptor and end as a stdio
 * stream, and each step passes ownership on. Reading opens the entry itself, checks its kind and
 * size on that handle, then reads it in blocks up to the cap.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "common/os_error.h"
#include "common/text.h"
#include "reports/report_files.h"

namespace vl::reports {

CreatedFile create_exclusive(const std::filesystem::path& path) {
  CreatedFile out;
  // CREATE_NEW fails when the name is taken. The share mode lets others read the file while it is
  // open, but not write or delete it.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) out.exists = true;
    else out.error = vl::os_error_text(code);
    return out;
  }
  // On success the descriptor owns the handle, so from here on only the descriptor, or the stream
  // made from it, may be closed.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    // The C runtime reports this failure through errno and not GetLastError, so a fixed Windows
    // code supplies the text.
    out.error = vl::os_error_text(ERROR_TOO_MANY_OPEN_FILES);
    CloseHandle(h);
    DeleteFileW(path.c_str());
    return out;
  }
  out.file.reset(_fdopen(fd, "wb"));
  if (!out.file) {
    out.error = vl::os_error_text(ERROR_TOO_MANY_OPEN_FILES);
    _close(fd);
    DeleteFileW(path.c_str());
  }
  return out;
}

RenameOutcome rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  RenameOutcome out;
  // Without the replace flag the move fails when the target exists; write-through makes the call
  // wait until the move is on disk.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) out.exists = true;
    else out.error = vl::os_error_text(code);
    return out;
  }
  out.ok = true;
  return out;
}

std::optional<std::string> sync_file(std::FILE* f) {
  // FlushFileBuffers does not see the stdio buffer, so the caller must flush f first.
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  if (h == INVALID_HANDLE_VALUE || !FlushFileBuffers(h)) return vl::last_os_error_text();
  return std::nullopt;
}

ReportBytes read_regular_file_no_follow(const std::filesystem::path& path, std::uint64_t cap) {
  ReportBytes out;
  // The entry itself is opened: a symbolic link or junction is not followed.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return out;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return out;
  }
  // The size comes in two 32-bit halves: high 1 and low 0 give 4294967296.
  const std::uint64_t size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > cap) {
    CloseHandle(h);
    out.status = ReportRead::too_large;
    out.size = size;
    return out;
  }
  std::string bytes;
  bytes.reserve(std::size_t(size));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      CloseHandle(h);
      return out;
    }
    if (n == 0) break;
    // The share mode allows writers, so the file may have grown since its size was checked.
    if (bytes.size() + n > cap) {
      CloseHandle(h);
      out.status = ReportRead::too_large;
      out.size = bytes.size() + n;
      return out;
    }
    bytes.append(buf, n);
  }
  CloseHandle(h);
  out.status = ReportRead::ok;
  out.bytes = std::move(bytes);
  return out;
}

std::optional<std::string> unicode_file_name(const std::filesystem::path& path) {
  const std::wstring name = path.filename().native();
  if (name.empty()) return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const wchar_t c = name[i];
    // A high surrogate passes only with a low one after it, as in D83D DE00. A lone half has no
    // UTF-8 form, so the name is refused.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return std::nullopt;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
  }
  return vl::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(name.data()), name.size()));
}

}  // namespace vl::reports
