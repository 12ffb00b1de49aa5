#include <windows.h>

#include <algorithm>

#include "common/stored_file.h"
#include "common/os_error.h"

namespace vl::scanner {
namespace {

std::string last_error_text() { return vl::os_error_text(static_cast<std::uint32_t>(GetLastError())); }

bool is_folder(const std::filesystem::path& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

FileRead read_file_capped(const std::filesystem::path& file, std::uint64_t cap) {
  FileRead out;
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return out;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return out;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, DWORD(sizeof buf), &n, nullptr)) {
      CloseHandle(h);
      return out;
    }
    if (n == 0) break;
    if (bytes.size() + std::uint64_t(n) > cap) {
      CloseHandle(h);
      out.status = ReadStatus::too_large;
      return out;
    }
    bytes.append(buf, n);
  }
  CloseHandle(h);
  out.status = ReadStatus::ok;
  out.bytes = std::move(bytes);
  return out;
}

std::optional<std::string> create_folders(const std::filesystem::path& dir) {
  if (dir.empty() || is_folder(dir)) return std::nullopt;
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto e = create_folders(parent)) return e;
  }
  if (!CreateDirectoryW(dir.c_str(), nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS && is_folder(dir)) return std::nullopt;
    return vl::os_error_text(code);
  }
  return std::nullopt;
}

std::optional<std::string> write_whole_file(const std::filesystem::path& file, std::string_view bytes) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error_text();
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = DWORD(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) {
      std::string e = last_error_text();
      CloseHandle(h);
      return e;
    }
    done += n;
  }
  if (!FlushFileBuffers(h)) {
    std::string e = last_error_text();
    CloseHandle(h);
    return e;
  }
  CloseHandle(h);
  return std::nullopt;
}

std::optional<std::string> rename_replacing(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_error_text();
  return std::nullopt;
}

}  // namespace vl::scanner
