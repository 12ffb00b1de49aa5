#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "common/os_error.h"
#include "common/text.h"
#include "response/files/file_ops.h"
#include "response/files/testing/replace_call_win.h"

namespace vl::response {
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

vl::Err<FsError> link_refused(const std::filesystem::path& where) {
  return vl::Err<FsError>{FsError{FsErrorKind::Other, "a link is not followed: " + vl::path_text(where)}};
}

// The part of a path that names its volume: "\\?\GLOBALROOT\Device\<name>\", else the root path.
std::size_t volume_part(const std::wstring& text) {
  const std::wstring global = L"\\\\?\\GLOBALROOT\\Device\\";
  if (text.starts_with(global)) {
    std::size_t end = text.find(L'\\', global.size());
    return end == std::wstring::npos ? text.size() : end + 1;
  }
  if (text.size() >= 7 && text.starts_with(L"\\\\?\\") && text[5] == L':' && text[6] == L'\\') return 7;
  return std::filesystem::path(text).root_path().native().size();
}

// Every folder on the way to a file, held open without following a reparse point and without
// sharing delete access, so that none of them can be renamed or swapped for a junction until the
// step is done; a reparse point on the way fails the step.
struct HeldWay {
  std::vector<HANDLE> held;
  HeldWay() = default;
  HeldWay(HeldWay&& o) noexcept : held(std::move(o.held)) { o.held.clear(); }
  HeldWay(const HeldWay&) = delete;
  HeldWay& operator=(const HeldWay&) = delete;
  ~HeldWay() {
    for (HANDLE h : held) CloseHandle(h);
  }
};

// Whether the file open under `h` is a link: a reparse point that stands for another name
// (symbolic link, junction, mount point). Other reparse points, such as cloud placeholders, are
// the file itself.
bool is_link(HANDLE h, DWORD attributes) {
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return IsReparseTagNameSurrogate(tag.ReparseTag);
}

// The file or folder itself, opened without following a reparse point: its attributes (with
// FILE_ATTRIBUTE_REPARSE_POINT kept only for a link), or the system error.
FsResult<DWORD> attributes_no_follow(const std::filesystem::path& p, HANDLE* keep = nullptr) {
  HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_last();
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info);
  const DWORD code = GetLastError();
  if (ok && !is_link(h, info.dwFileAttributes)) info.dwFileAttributes &= ~DWORD(FILE_ATTRIBUTE_REPARSE_POINT);
  if (keep && ok)
    *keep = h;
  else
    CloseHandle(h);
  if (!ok) return fail(code);
  return info.dwFileAttributes;
}

FsResult<HeldWay> hold_way(const std::filesystem::path& dir, bool create_missing) {
  HeldWay way;
  const std::wstring text = dir.native();
  std::size_t at = volume_part(text);
  while (at < text.size()) {
    std::size_t end = text.find_first_of(L"\\/", at);
    if (end == std::wstring::npos) end = text.size();
    if (end > at) {
      const std::filesystem::path prefix(text.substr(0, end));
      HANDLE h = INVALID_HANDLE_VALUE;
      auto attrs = attributes_no_follow(prefix, &h);
      if (!attrs && attrs.error().kind == FsErrorKind::NotFound && create_missing) {
        if (!CreateDirectoryW(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return fail_last();
        attrs = attributes_no_follow(prefix, &h);
      }
      if (!attrs) return vl::Err<FsError>{attrs.error()};
      way.held.push_back(h);
      if (*attrs & FILE_ATTRIBUTE_REPARSE_POINT) return link_refused(prefix);
      if (!(*attrs & FILE_ATTRIBUTE_DIRECTORY)) return fail(ERROR_DIRECTORY);
    }
    at = end + 1;
  }
  return way;
}

// The folders on the way to `file` held, and the file itself no reparse point when it exists.
FsResult<HeldWay> hold_file_way(const std::filesystem::path& file) {
  auto way = hold_way(file.parent_path(), false);
  if (!way) return way;
  auto attrs = attributes_no_follow(file);
  if (attrs && (*attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return link_refused(file);
  return way;
}

enum class Presence { Absent, Present, Unknown };
Presence presence(const std::filesystem::path& p) {
  if (GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) return Presence::Present;
  DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Presence::Absent : Presence::Unknown;
}

// Whether the last folders of two held ways are on one volume (unknown counts as one).
bool same_volume(const HeldWay& a, const HeldWay& b) {
  if (a.held.empty() || b.held.empty()) return true;
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  if (!GetFileInformationByHandle(a.held.back(), &ia) || !GetFileInformationByHandle(b.held.back(), &ib)) return true;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber;
}

BOOL replace_file(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags) {
  return ReplaceFileW(replaced, replacement, backup, flags, nullptr, nullptr);
}
std::atomic<vl::response::testing::ReplaceFileCall> g_replace_call{replace_file};

// After ReplaceFileW failed, from where the files are now rather than from the code alone:
// 1177 leaves the replaced file under the backup name and the replacement under its own, so the
// replaced file goes back under the target's name; 1175, 1176 (with a backup) and the other
// codes leave both names as they were. A target that was gone before the step is recreated from
// the replacement, never over a file that appeared since.
FsResult<Done> after_failed_replace(DWORD code, const std::filesystem::path& temp,
                                    const std::filesystem::path& target, const std::filesystem::path& backup) {
  const Presence now = presence(target);
  if (now == Presence::Absent && presence(backup) == Presence::Present) {
    if (MoveFileExW(backup.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH))
      return vl::Err<FsError>{FsError{FsErrorKind::Other, vl::os_error_text(std::uint32_t(code)) +
                                                              "; the replaced file is back under its name"}};
    const DWORD again = GetLastError();
    return vl::Err<FsError>{FsError{
        FsErrorKind::Other, vl::os_error_text(std::uint32_t(code)) + "; the replaced file is kept as " +
                                vl::path_text(backup) + " (putting it back failed: " +
                                vl::os_error_text(std::uint32_t(again)) + ")"}};
  }
  if (now == Presence::Absent && code == ERROR_FILE_NOT_FOUND) {
    if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return fail_last();
    return Done{};
  }
  return fail(code);
}

// Removes a copy that failed (its folders are held by the caller).
void drop(const std::filesystem::path& file) { DeleteFileW(file.c_str()); }

vl::Err<CopyError> copy_error(bool reading, const FsError& e) { return vl::Err<CopyError>{CopyError{reading, e}}; }
vl::Err<CopyError> copy_too_large(std::uint64_t max_bytes) {
  return copy_error(true, FsError{FsErrorKind::Other, "file is larger than " + std::to_string(max_bytes) + " bytes"});
}

// The copy just made at `dest`, opened without following a link, for reading it back and
// flushing it: a copied read-only attribute is cleared first (a read-only file cannot be opened
// for writing, and FlushFileBuffers needs that).
FsResult<HANDLE> open_copy(const std::filesystem::path& dest) {
  {
    Handle a{CreateFileW(dest.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (a.h == INVALID_HANDLE_VALUE) return fail_last();
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(a.h, FileBasicInfo, &basic, sizeof basic)) return fail_last();
    if (is_link(a.h, basic.FileAttributes)) return link_refused(dest);
    if (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) {
      const DWORD rest = basic.FileAttributes & ~DWORD(FILE_ATTRIBUTE_READONLY);
      basic = FILE_BASIC_INFO{};  // times of 0 stay as they are
      basic.FileAttributes = rest ? rest : FILE_ATTRIBUTE_NORMAL;
      if (!SetFileInformationByHandle(a.h, FileBasicInfo, &basic, sizeof basic)) return fail_last();
    }
  }
  HANDLE h = CreateFileW(dest.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_last();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || is_link(h, info.dwFileAttributes)) {
    CloseHandle(h);
    return link_refused(dest);
  }
  return h;
}

class WinFileOps : public FileOps {
 public:
  // The source is opened as read() opens it, and held without delete sharing, so its name
  // cannot be renamed, replaced or turned into a link until the copy is made; CopyFileExW then
  // copies that file into a new file (never through a link at the destination, nor a link
  // found at the source). The copy is read back for its hash and flushed.
  vl::Result<CopyDone, CopyError> copy_new(const std::filesystem::path& source, const std::filesystem::path& dest,
                                           std::uint64_t max_bytes, CopySync sync) override {
    auto from_way = hold_way(source.parent_path(), false);
    if (!from_way) return copy_error(true, from_way.error());
    Handle in{CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (in.h == INVALID_HANDLE_VALUE) {
      // Someone holds the file with delete access: copy it through the handle read() opens.
      if (GetLastError() == ERROR_SHARING_VIOLATION) return FileOps::copy_new(source, dest, max_bytes, sync);
      return copy_error(true, error_of(GetLastError()));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(in.h, &info)) return copy_error(true, error_of(GetLastError()));
    if (is_link(in.h, info.dwFileAttributes)) return copy_error(true, link_refused(source).error);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return copy_error(true, error_of(ERROR_ACCESS_DENIED));
    if (((std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow) > max_bytes) return copy_too_large(max_bytes);
    auto to_way = hold_way(dest.parent_path(), false);
    if (!to_way) return copy_error(false, to_way.error());
    if (!CopyFileExW(source.c_str(), dest.c_str(), nullptr, nullptr, nullptr,
                     COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK)) {
      const DWORD code = GetLastError();
      FsError e = error_of(code);
      if (e.kind == FsErrorKind::Exists) return copy_error(false, e);  // nothing changed
      // A failure to open or read the source is a reading error; anything else a writing one.
      const bool reading = code == ERROR_FILE_NOT_FOUND || code == ERROR_SHARING_VIOLATION ||
                           code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
      drop(dest);  // no partial copy stays
      return copy_error(reading, e);
    }
    auto opened = open_copy(dest);
    if (!opened) {
      drop(dest);
      return copy_error(false, opened.error());
    }
    Handle out{*opened};
    CopyDone done;
    vl::Sha256 h;
    std::vector<char> buf(std::size_t(std::clamp<std::uint64_t>(max_bytes + 1, 4096, 1 << 20)));
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(out.h, buf.data(), DWORD(buf.size()), &n, nullptr)) {
        const DWORD code = GetLastError();
        CloseHandle(std::exchange(out.h, INVALID_HANDLE_VALUE));
        drop(dest);
        return copy_error(false, error_of(code));
      }
      if (n == 0) break;
      h.update(std::string_view(buf.data(), n));
      done.size += n;
      if (done.size > max_bytes) break;
    }
    if (done.size > max_bytes) {
      CloseHandle(std::exchange(out.h, INVALID_HANDLE_VALUE));
      drop(dest);
      return copy_too_large(max_bytes);
    }
    done.sha256 = h.finish();
    if (sync != CopySync::None && !FlushFileBuffers(out.h)) {
      const DWORD code = GetLastError();
      CloseHandle(std::exchange(out.h, INVALID_HANDLE_VALUE));
      drop(dest);
      return copy_error(false, error_of(code));
    }
    return done;
  }

  FsResult<Done> flush(const std::filesystem::path& file) override {
    auto way = hold_file_way(file);
    if (!way) return vl::Err<FsError>{way.error()};
    // Writes nothing itself, so it lets an append run beside it.
    Handle f{CreateFileW(file.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return fail_last();
    if (!FlushFileBuffers(f.h)) return fail_last();
    return Done{};
  }

  FsResult<std::string> read(const std::filesystem::path& file, std::uint64_t max_bytes) override {
    auto way = hold_way(file.parent_path(), false);
    if (!way) return vl::Err<FsError>{way.error()};
    Handle f{CreateFileW(file.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return fail_last();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(f.h, &info)) return fail_last();
    if (is_link(f.h, info.dwFileAttributes)) return link_refused(file);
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
    auto way = hold_way(dir, true);
    if (!way) return vl::Err<FsError>{way.error()};
    return Done{};
  }

  FsResult<Done> write_new(const std::filesystem::path& file, std::string_view bytes,
                           bool durable) override {
    auto way = hold_way(file.parent_path(), false);
    if (!way) return vl::Err<FsError>{way.error()};
    return write_with(file, bytes, CREATE_NEW, durable);
  }

  FsResult<Done> write_temp(const std::filesystem::path& file, std::string_view bytes, bool durable) override {
    auto way = hold_way(file.parent_path(), false);
    if (!way) return vl::Err<FsError>{way.error()};
    // A file left by an earlier attempt goes; a link under the name stays and the step fails.
    // The new file is then created new: a name taken again in between fails.
    if (auto attrs = attributes_no_follow(file)) {
      if (*attrs & FILE_ATTRIBUTE_REPARSE_POINT) return link_refused(file);
      if (!DeleteFileW(file.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return fail_last();
    }
    return write_with(file, bytes, CREATE_NEW, durable);
  }

  // Each file flushed in turn.
  std::vector<FsResult<Done>> sync_files(const std::vector<std::filesystem::path>& files) override {
    std::vector<FsResult<Done>> out;
    out.reserve(files.size());
    for (const auto& file : files) out.push_back(flush(file));
    return out;
  }

  // NTFS logs the changes of names in the order they are made: there is no folder to flush.
  std::vector<FsResult<Done>> sync_dirs(const std::vector<std::filesystem::path>& dirs) override {
    std::vector<FsResult<Done>> out;
    for (std::size_t i = 0; i < dirs.size(); ++i) out.emplace_back(Done{});
    return out;
  }

  FsResult<std::uint64_t> append(const std::filesystem::path& file, std::string_view bytes,
                                 bool durable) override {
    auto way = hold_file_way(file);
    if (!way) return vl::Err<FsError>{way.error()};
    // Write sharing lets a flush of the file (which needs write access) run beside the append.
    Handle f{CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return fail_last();
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f.h, &size)) return fail_last();
    if (DWORD e = write_all(f.h, bytes)) return fail(e);
    if (durable && !FlushFileBuffers(f.h)) return fail_last();
    return std::uint64_t(size.QuadPart);
  }

  FsResult<Done> truncate(const std::filesystem::path& file, std::uint64_t size) override {
    auto way = hold_file_way(file);
    if (!way) return vl::Err<FsError>{way.error()};
    Handle f{CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return fail_last();
    LARGE_INTEGER at{};
    at.QuadPart = LONGLONG(size);
    if (!SetFilePointerEx(f.h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(f.h)) return fail_last();
    return Done{};
  }

  FsResult<Done> link_new(const std::filesystem::path& existing, const std::filesystem::path& new_name,
                          bool /*durable*/) override {
    auto from = hold_file_way(existing);
    if (!from) return vl::Err<FsError>{from.error()};
    auto to = hold_way(new_name.parent_path(), false);
    if (!to) return vl::Err<FsError>{to.error()};
    if (!CreateHardLinkW(new_name.c_str(), existing.c_str(), nullptr)) return fail_last();
    return Done{};
  }

  FsResult<Done> replace(const std::filesystem::path& temp, const std::filesystem::path& target,
                         const std::filesystem::path& backup, bool /*durable*/) override {
    auto from = hold_file_way(temp);
    if (!from) return vl::Err<FsError>{from.error()};
    auto to = hold_file_way(target);
    if (!to) return vl::Err<FsError>{to.error()};
    auto kept = hold_way(backup.parent_path(), false);
    if (!kept) return vl::Err<FsError>{kept.error()};
    if (presence(backup) != Presence::Absent) return fail(ERROR_FILE_EXISTS);  // never over a kept file
    // ReplaceFileW moves the replaced file to the backup name, which must be on its volume; across
    // volumes one rename over the target (in its own folder) does the step.
    if (!same_volume(*to, *kept)) {
      if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail_last();
      return Done{};
    }
    testing::ReplaceFileCall call = g_replace_call.load();
    if (call(target.c_str(), temp.c_str(), backup.c_str(),
             REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS))
      return Done{};
    return after_failed_replace(GetLastError(), temp, target, backup);
  }
  bool replace_uses_backup() const override { return true; }

  FsResult<Done> move_new(const std::filesystem::path& temp, const std::filesystem::path& target,
                          bool /*durable*/) override {
    auto from = hold_file_way(temp);
    if (!from) return vl::Err<FsError>{from.error()};
    auto to = hold_way(target.parent_path(), false);
    if (!to) return vl::Err<FsError>{to.error()};
    if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return fail_last();
    return Done{};
  }

  FsResult<Done> remove(const std::filesystem::path& file) override {
    auto way = hold_way(file.parent_path(), false);
    if (!way) return vl::Err<FsError>{way.error()};
    if (!DeleteFileW(file.c_str())) return fail_last();
    return Done{};
  }

  FsResult<std::vector<std::string>> list(const std::filesystem::path& dir) override {
    auto way = hold_way(dir, false);
    if (!way) return vl::Err<FsError>{way.error()};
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

  bool is_dir(const std::filesystem::path& p) override { return static_cast<bool>(hold_way(p, false)); }

  FsResult<std::uint64_t> modified_time(const std::filesystem::path& file) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return fail_last();
    return (std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) |
           data.ftLastWriteTime.dwLowDateTime;
  }
};

}  // namespace

namespace testing {
void set_replace_file_call(ReplaceFileCall call) { g_replace_call.store(call ? call : replace_file); }
}  // namespace testing

FileOps& system_file_ops() {
  static WinFileOps ops;
  return ops;
}

}  // namespace vl::response
