/*
 * Reads a whole file into a string through Win32 calls, with a size limit checked before and
 * during the reading.
 */
#include <windows.h>

#include "vl/file_io.h"
#include "vl/os_error.h"

namespace vl {

Result<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Full sharing lets others write, rename or delete the file while it is open here.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return err(last_os_error_text());
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return err(last_os_error_text());
  if (std::uint64_t(size.QuadPart) > max_bytes)
    return err("file is larger than " + std::to_string(max_bytes) + " bytes");
  std::string out;
  out.reserve(std::size_t(size.QuadPart));
  char buf[1 << 16];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return err(last_os_error_text());
    if (n == 0) break;
    // The file can grow after the size check, so the limit is applied to each block before it is
    // appended; exactly max_bytes is still accepted.
    if (out.size() + n > max_bytes)
      return err("file is larger than " + std::to_string(max_bytes) + " bytes");
    out.append(buf, n);
  }
  return out;
}

}  // namespace vl
