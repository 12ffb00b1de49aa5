#include <windows.h>

#include "common/os_error.h"
#include "common/text.h"
#include "response/files/file_ops.h"

namespace vlsvc {
namespace {

FsError error_of(DWORD code) {
  FsErrorKind kind = FsErrorKind::Other;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = FsErrorKind::NotFound;
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) kind = FsErrorKind::Exists;
  return FsError{kind, vl::os_error_text(std::uint32_t(code))};
}
vl::Err<FsError> fail(DWORD code) { return vl::Err<FsError>{error_of(code)}; }
vl::Err<FsError> fail_last() { return fail(GetLastError()); }

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

DWORD write_all(HANDLE h, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = DWORD(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) return GetLastError();
    if (n == 0) return ERROR_WRITE_FAULT;
    done += n;
  }
  return 0;
}

FsResult<Done> write_with(const std::filesystem::path& file, std::string_view bytes, DWORD disposition,
                          bool durable) {
  Handle f{CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return fail_last();
  if (DWORD e = write_all(f.h, bytes)) return fail(e);
  if (durable && !FlushFileBuffers(f.h)) return fail_last();
  HANDLE h = f.h;
  f.h = INVALID_HANDLE_VALUE;
  if (!CloseHandle(h)) return fail_last();
  return Done{};
}

class WinFileOps : public FileOps {
 public:
  FsResult<std::string> read(const std::filesystem::path& file, std::uint64_t max_bytes) override {
    Handle f{CreateFileW(file.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return fail_last();
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f.h, &size)) return fail_last();
    auto too_large = [&] {
      return vl::Err<FsError>{
          FsError{FsErrorKind::Other, "file is larger than " + std::to_string(max_bytes) + " bytes"}};
    };
    if (std::uint64_t(size.QuadPart) > max_bytes) return too_large();
    std::string out;
    out.resize(std::size_t(size.QuadPart));
    std::size_t have = 0;
    for (;;) {
      if (have == out.size()) {
        if (out.size() >= max_bytes + 1) break;
        out.resize(std::size_t(std::min<std::uint64_t>(out.size() + 65536, max_bytes + 1)));
      }
      DWORD chunk = DWORD(std::min<std::size_t>(out.size() - have, 1u << 30));
      DWORD n = 0;
      if (!ReadFile(f.h, out.data() + have, chunk, &n, nullptr)) return fail_last();
      if (n == 0) break;
      have += n;
    }
    out.resize(have);
    if (out.size() > max_bytes) return too_large();
    return out;
  }

  FsResult<Done> create_dirs(const std::filesystem::path& dir) override {
    if (dir.empty()) return Done{};
    DWORD attrs = GetFileAttributesW(dir.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Done{};
      return fail(ERROR_DIRECTORY);
    }
    std::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      auto r = create_dirs(parent);
      if (!r) return r;
    }
    if (!CreateDirectoryW(dir.c_str(), nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_ALREADY_EXISTS) {
        DWORD a = GetFileAttributesW(dir.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return Done{};
      }
      return fail(code);
    }
    return Done{};
  }

  FsResult<Done> write_new(const std::filesystem::path& file, std::string_view bytes,
                           bool durable) override {
    return write_with(file, bytes, CREATE_NEW, durable);
  }

  FsResult<Done> write_temp(const std::filesystem::path& file, std::string_view bytes) override {
    return write_with(file, bytes, CREATE_ALWAYS, true);
  }

  FsResult<std::uint64_t> append(const std::filesystem::path& file, std::string_view bytes,
                                 bool durable) override {
    Handle f{CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return fail_last();
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f.h, &size)) return fail_last();
    if (DWORD e = write_all(f.h, bytes)) return fail(e);
    if (durable && !FlushFileBuffers(f.h)) return fail_last();
    return std::uint64_t(size.QuadPart);
  }

  FsResult<Done> truncate(const std::filesystem::path& file, std::uint64_t size) override {
    Handle f{CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return fail_last();
    LARGE_INTEGER at{};
    at.QuadPart = LONGLONG(size);
    if (!SetFilePointerEx(f.h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(f.h)) return fail_last();
    return Done{};
  }

  FsResult<Done> link_new(const std::filesystem::path& existing,
                          const std::filesystem::path& new_name) override {
    if (!CreateHardLinkW(new_name.c_str(), existing.c_str(), nullptr)) return fail_last();
    return Done{};
  }

  FsResult<Done> replace(const std::filesystem::path& temp,
                         const std::filesystem::path& target) override {
    // ReplaceFileW keeps the target's attributes and security; when it cannot (or the target is
    // gone), one MoveFileExW over the target does the same step.
    if (ReplaceFileW(target.c_str(), temp.c_str(), nullptr,
                     REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr))
      return Done{};
    DWORD code = GetLastError();
    // 1176: the target is untouched and the temporary file still in place.
    if (code != ERROR_UNABLE_TO_MOVE_REPLACEMENT && code != ERROR_FILE_NOT_FOUND &&
        code != ERROR_UNABLE_TO_REMOVE_REPLACED && code != ERROR_CALL_NOT_IMPLEMENTED)
      return fail(code);
    if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return fail_last();
    return Done{};
  }

  FsResult<Done> move_new(const std::filesystem::path& temp,
                          const std::filesystem::path& target) override {
    if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return fail_last();
    return Done{};
  }

  FsResult<Done> remove(const std::filesystem::path& file) override {
    if (!DeleteFileW(file.c_str())) return fail_last();
    return Done{};
  }

  FsResult<std::vector<std::string>> list(const std::filesystem::path& dir) override {
    WIN32_FIND_DATAW data{};
    std::filesystem::path pattern = dir / L"*";
    HANDLE h = FindFirstFileW(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return fail_last();
    std::vector<std::string> names;
    do {
      std::string n = vl::utf16_to_utf8(reinterpret_cast<const char16_t*>(data.cFileName));
      if (n != "." && n != "..") names.push_back(std::move(n));
    } while (FindNextFileW(h, &data));
    FindClose(h);
    return names;
  }

  bool is_dir(const std::filesystem::path& p) override {
    DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
  }

  FsResult<std::uint64_t> modified_time(const std::filesystem::path& file) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return fail_last();
    return (std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) |
           data.ftLastWriteTime.dwLowDateTime;
  }
};

}  // namespace

FileOps& system_file_ops() {
  static WinFileOps ops;
  return ops;
}

}  // namespace vlsvc
