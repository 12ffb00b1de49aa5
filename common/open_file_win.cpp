/*
 * Implements OpenFile on Win32 handles and supplies the clock its stamps are compared with. A
 * handle is kept as an integer in the object that owns it and turned back into a HANDLE for each
 * call, so reads, writes and stamps reach the opened file whatever happens to its name. System
 * failures come back as the text of the last error.
 */
#include <windows.h>

#include "common/open_file.h"
#include "common/os_error.h"

namespace vl {
namespace {

HANDLE as_handle(NativeHandle f) { return reinterpret_cast<HANDLE>(f); }

// 100-nanosecond units since 1601 to nanoseconds since 1970.
constexpr std::int64_t kEpochDifference = 116444736000000000;
// kEpochDifference itself gives 0 and one unit more gives 100. The clock and the stamps both pass
// through here, so they can be subtracted from each other.
std::int64_t unix_ns(std::int64_t filetime) { return (filetime - kEpochDifference) * 100; }

}  // namespace

std::int64_t file_clock_ns() {
  FILETIME ft{};
  GetSystemTimePreciseAsFileTime(&ft);
  // The high half is widened before the shift, which would otherwise lose it.
  return unix_ns((std::int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

Result<OpenFile> OpenFile::open(const std::filesystem::path& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS this call fails on a directory.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return err(last_os_error_text());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) {
    // Taken before CloseHandle, which may replace the last error.
    std::string why = last_os_error_text();
    CloseHandle(h);
    return err(why);
  }
  return OpenFile(reinterpret_cast<NativeHandle>(h), std::uint64_t(size.QuadPart));
}

Result<OpenFile> OpenFile::create_new(const std::filesystem::path& path) {
  // CREATE_NEW fails on any existing name, a link included; FILE_FLAG_OPEN_REPARSE_POINT keeps
  // a link planted in between from being followed.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return err(last_os_error_text());
  return OpenFile(reinterpret_cast<NativeHandle>(h), 0);
}

Result<bool> OpenFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length, so a round writes at most 1 GiB: 2.5 GiB goes out as 1, 1
    // and 0.5.
    DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : DWORD(bytes.size());
    DWORD n = 0;
    if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &n, nullptr)) return err(last_os_error_text());
    bytes.remove_prefix(n);
  }
  return true;
}

Result<std::size_t> OpenFile::read(std::span<std::uint8_t> buffer) {
  // A larger buffer is filled only in part; callers must go on until a read gives 0.
  DWORD want = buffer.size() > 0x40000000u ? 0x40000000u : DWORD(buffer.size());
  DWORD n = 0;
  if (!ReadFile(as_handle(handle_), buffer.data(), want, &n, nullptr)) return err(last_os_error_text());
  return std::size_t(n);
}

bool OpenFile::rewind() {
  LARGE_INTEGER zero{};
  return SetFilePointerEx(as_handle(handle_), zero, nullptr, FILE_BEGIN) != 0;
}

std::optional<FileStamp> OpenFile::stamp() const {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(as_handle(handle_), FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(as_handle(handle_), FileStandardInfo, &standard, sizeof standard))
    return std::nullopt;
  // A file system that keeps no change time reports 0: no stamp to compare.
  if (basic.ChangeTime.QuadPart == 0) return std::nullopt;
  return FileStamp{std::uint64_t(standard.EndOfFile.QuadPart), unix_ns(basic.ChangeTime.QuadPart)};
}

void OpenFile::close() {
  // no_handle has the same value as INVALID_HANDLE_VALUE, and a moved-from object holds it, so a
  // handle is closed once.
  if (handle_ != no_handle) CloseHandle(as_handle(handle_));
  handle_ = no_handle;
}

}  // namespace vl
