#include <windows.h>

#include "common/file_io.h"
#include "common/os_error.h"

namespace vl {

Result<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes,
                                    const std::function<void(std::string_view)>& on_chunk) {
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
  constexpr std::size_t kChunk = std::size_t(1) << 20;
  std::string out;
  out.reserve(std::size_t(size.QuadPart) + kChunk);  // room for the read that finds the end
  for (;;) {
    std::size_t old = out.size();
    out.resize(old + kChunk);
    DWORD n = 0;
    if (!ReadFile(h, out.data() + old, DWORD(kChunk), &n, nullptr)) return err(last_os_error_text());
    out.resize(old + n);
    if (n == 0) break;
    if (out.size() > max_bytes)
      return err("file is larger than " + std::to_string(max_bytes) + " bytes");
    if (on_chunk) on_chunk(std::string_view(out.data() + old, n));
  }
  return out;
}

}  // namespace vl
