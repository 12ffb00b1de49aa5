#include <windows.h>

#include "vlsvc/verdict/scan_file.h"
#include "common/os_error.h"

namespace vlsvc {
namespace {
HANDLE as_handle(vl::NativeFile f) { return reinterpret_cast<HANDLE>(f); }
}  // namespace

vl::Result<ScanFile> ScanFile::open(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return vl::err(vl::last_os_error_text());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) {
    std::string why = vl::last_os_error_text();
    CloseHandle(h);
    return vl::err(why);
  }
  return ScanFile(reinterpret_cast<vl::NativeFile>(h), std::uint64_t(size.QuadPart));
}

vl::Result<std::size_t> ScanFile::read(std::span<std::uint8_t> buffer) {
  DWORD want = buffer.size() > 0x40000000u ? 0x40000000u : DWORD(buffer.size());
  DWORD n = 0;
  if (!ReadFile(as_handle(handle_), buffer.data(), want, &n, nullptr)) return vl::err(vl::last_os_error_text());
  return std::size_t(n);
}

bool ScanFile::rewind() {
  LARGE_INTEGER zero{};
  return SetFilePointerEx(as_handle(handle_), zero, nullptr, FILE_BEGIN) != 0;
}

void ScanFile::close() {
  if (handle_ != vl::no_file) CloseHandle(as_handle(handle_));
  handle_ = vl::no_file;
}

}  // namespace vlsvc
