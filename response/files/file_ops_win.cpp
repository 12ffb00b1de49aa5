#include <windows.h>
#include <winternl.h>

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/os_error.h"
#include "common/stored_file.h"
#include "common/text.h"
#include "response/files/file_ops.h"
#include "response/files/testing/held_way_win.h"
#include "response/files/testing/replace_call_win.h"

// How the steps keep a path from being redirected while the service uses it. Every folder on the
// way is opened in turn relative to the one before it (NtCreateFile with the folder's handle as
// RootDirectory), never through a reparse point, and held open until the step ends with list
// access and without delete sharing: a folder held so cannot be renamed, deleted or replaced
// (Windows applies share modes only between handles with read, write or delete data access, so a
// handle with attribute access alone would not hold it). Files are then opened, created, linked,
// renamed and deleted relative to the held folder handle, so no name is looked up again after the
// check. ReplaceFileW is the one step that takes names: it runs while the folders of all three
// names are held.

namespace vl::response {
namespace {

// Not declared by the mingw headers for this build's _WIN32_WINNT.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1, kDispositionPosixSemantics = 0x2;
struct DispositionInfoEx {
  DWORD flags;
};
constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS kStatusInvalidOwner = static_cast<NTSTATUS>(0xC000005A);

FsError error_of(DWORD code) {
  FsErrorKind kind = FsErrorKind::Other;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = FsErrorKind::NotFound;
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) kind = FsErrorKind::Exists;
  return FsError{kind, vl::os_error_text(std::uint32_t(code))};
}
vl::Err<FsError> fail(DWORD code) { return vl::Err<FsError>{error_of(code)}; }
vl::Err<FsError> fail_last() { return fail(GetLastError()); }
DWORD code_of(NTSTATUS status) {
  // As CreateFileW says it for a name that is taken.
  return status == kStatusObjectNameCollision ? ERROR_FILE_EXISTS : RtlNtStatusToDosError(status);
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  // Closes the handle, saying whether the system did.
  bool close() {
    const bool ok = !valid() || CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A held folder: listing access (share modes apply to it) and no delete sharing.
constexpr ACCESS_MASK kHoldAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD kHoldShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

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

vl::Err<FsError> link_refused(const std::filesystem::path& where) {
  return vl::Err<FsError>{FsError{FsErrorKind::Other, "a link is not followed: " + vl::path_text(where)}};
}

// Whether the file open under `h` is a link: a reparse point that stands for another name
// (symbolic link, junction, mount point). Other reparse points, such as cloud placeholders, are
// the file itself.
bool is_link(HANDLE h, DWORD attributes) {
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return IsReparseTagNameSurrogate(tag.ReparseTag);
}

// How open_at opens a name.
struct OpenHow {
  ACCESS_MASK access = 0;
  ULONG share = 0;
  ULONG disposition = FILE_OPEN;  // FILE_OPEN, FILE_CREATE or FILE_OPEN_IF
  ULONG options = 0;              // FILE_DIRECTORY_FILE, FILE_NON_DIRECTORY_FILE or neither
  PSECURITY_DESCRIPTOR security = nullptr;  // of what is made now; none: inherited
};

// `name` (one name, or empty for the folder itself) in the folder open under `dir`, never through
// a reparse point under that name. `created`: whether it was made now.
FsResult<Handle> open_at(HANDLE dir, std::wstring_view name, const OpenHow& how, bool* created = nullptr) {
  if (name.size() > 32767) return fail(ERROR_FILENAME_EXCED_RANGE);
  UNICODE_STRING text{USHORT(name.size() * sizeof(wchar_t)), USHORT(name.size() * sizeof(wchar_t)),
                      const_cast<PWSTR>(name.data())};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, dir, how.security);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status =
      NtCreateFile(&h, how.access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, how.share,
                   how.disposition, how.options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (status < 0) {
    auto e = fail(code_of(status));
    SetLastError(code_of(status));  // for callers that tell the failures apart
    return e;
  }
  if (created) *created = io.Information == FILE_CREATED;
  return Handle(h);
}

// The security of a private folder made now: the administrators as owner where the account may
// give it, else the account itself.
struct PrivateSecurity {
  PSECURITY_DESCRIPTOR with_owner = nullptr, without_owner = nullptr;
  PrivateSecurity() {
    const std::wstring dacl(vl::kPrivateFolderSddl);
    ConvertStringSecurityDescriptorToSecurityDescriptorW((L"O:BA" + dacl).c_str(), SDDL_REVISION_1, &with_owner,
                                                         nullptr);
    ConvertStringSecurityDescriptorToSecurityDescriptorW(dacl.c_str(), SDDL_REVISION_1, &without_owner, nullptr);
  }
  ~PrivateSecurity() {
    if (with_owner) LocalFree(with_owner);
    if (without_owner) LocalFree(without_owner);
  }
};

// The part of a path that names its volume: "\\?\GLOBALROOT\Device\<name>\", "\\?\UNC\server\share\",
// "\\server\share\", "\\?\C:\", else the root path.
std::size_t volume_part(const std::wstring& text) {
  auto after_parts = [&](std::size_t from, int parts) {
    std::size_t at = from;
    for (int i = 0; i < parts; ++i) {
      std::size_t end = text.find(L'\\', at);
      if (end == std::wstring::npos) return text.size();
      at = end + 1;
    }
    return at;
  };
  if (text.starts_with(L"\\\\?\\GLOBALROOT\\Device\\")) return after_parts(22, 1);
  if (text.starts_with(L"\\\\?\\UNC\\")) return after_parts(8, 2);
  if (text.size() >= 7 && text.starts_with(L"\\\\?\\") && text[5] == L':' && text[6] == L'\\') return 7;
  if (text.starts_with(L"\\\\") && !text.starts_with(L"\\\\?\\") && !text.starts_with(L"\\\\.\\"))
    return after_parts(2, 2);
  return std::filesystem::path(text).root_path().native().size();
}

// Every folder on the way to a path, held as described at the top, the last one last.
struct HeldWay {
  std::vector<Handle> held;
  HANDLE last() const { return held.back().get(); }
};

std::atomic<vl::response::testing::HeldWayHook> g_held_way_hook{nullptr};

// The folder held open under `h` is a folder, and not a link.
FsResult<Done> check_folder(HANDLE h, const std::filesystem::path& where) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return fail_last();
  if (is_link(h, info.dwFileAttributes)) return link_refused(where);
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(ERROR_DIRECTORY);
  return Done{};
}

// Holds every folder of `dir`; with `create`, the missing ones are made as it says. A link or
// junction anywhere on the way fails the step.
FsResult<HeldWay> hold_way(const std::filesystem::path& dir, std::optional<NewDirs> create = std::nullopt) {
  HeldWay way;
  const std::wstring text = dir.native();
  std::size_t at = volume_part(text);
  const std::wstring root = at ? text.substr(0, at) : std::wstring(L".");
  way.held.emplace_back(CreateFileW(root.c_str(), kHoldAccess, kHoldShare, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!way.held.back().valid()) return fail_last();
  if (auto ok = check_folder(way.last(), root); !ok) return vl::Err<FsError>{ok.error()};
  static const PrivateSecurity private_security;
  while (at < text.size()) {
    std::size_t end = text.find_first_of(L"\\/", at);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring_view part(text.data() + at, end - at);
    at = end + 1;
    if (part.empty() || part == L".") continue;
    if (part == L"..") return fail(ERROR_BAD_PATHNAME);
    const std::filesystem::path prefix(text.substr(0, end));
    OpenHow how{kHoldAccess, kHoldShare, create ? ULONG(FILE_OPEN_IF) : ULONG(FILE_OPEN), FILE_DIRECTORY_FILE};
    const bool private_dirs = create == NewDirs::Private;
    if (private_dirs) how.security = private_security.with_owner;
    auto opened = open_at(way.last(), part, how);
    if (!opened && private_dirs && GetLastError() == RtlNtStatusToDosError(kStatusInvalidOwner)) {
      how.security = private_security.without_owner;
      opened = open_at(way.last(), part, how);
    }
    if (!opened) {
      // A file under the name: say so when it is a link.
      if (GetLastError() == ERROR_DIRECTORY) {
        if (auto other = open_at(way.last(), part, {FILE_READ_ATTRIBUTES, kShareAll})) {
          BY_HANDLE_FILE_INFORMATION info{};
          if (GetFileInformationByHandle(other->get(), &info) && is_link(other->get(), info.dwFileAttributes))
            return link_refused(prefix);
        }
      }
      return vl::Err<FsError>{opened.error()};
    }
    way.held.push_back(std::move(*opened));
    if (auto ok = check_folder(way.last(), prefix); !ok) return vl::Err<FsError>{ok.error()};
  }
  if (auto hook = g_held_way_hook.load()) hook(dir);
  return way;
}

// A file's held folders and its name in the last of them.
struct Place {
  HeldWay way;
  std::wstring name;
  HANDLE dir() const { return way.last(); }
};

FsResult<Place> place_of(const std::filesystem::path& file) {
  std::wstring name = file.filename().native();
  if (name.empty() || name == L"." || name == L"..") return fail(ERROR_BAD_PATHNAME);
  auto way = hold_way(file.parent_path());
  if (!way) return vl::Err<FsError>{way.error()};
  return Place{std::move(*way), std::move(name)};
}

// The file (never a folder) of a place, refused when it is a link.
FsResult<Handle> open_file(const Place& at, const std::filesystem::path& file, ACCESS_MASK access, ULONG share,
                           ULONG disposition = FILE_OPEN) {
  auto h = open_at(at.dir(), at.name, {access | FILE_READ_ATTRIBUTES, share, disposition, FILE_NON_DIRECTORY_FILE});
  if (!h) return h;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h->get(), &info)) return fail_last();
  if (is_link(h->get(), info.dwFileAttributes)) return link_refused(file);
  return h;
}

// What the system says of the file open under `h`.
FsResult<BY_HANDLE_FILE_INFORMATION> information_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return fail_last();
  return info;
}
FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileIdentity{info.dwVolumeSerialNumber, (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}
// The file open under `h`: its identity (a file saved over the name is another file), last write
// time and size; no owner (files carry an access list).
FsResult<FileStamp> stamp_of(HANDLE h) {
  auto info = information_of(h);
  if (!info) return vl::Err<FsError>{info.error()};
  FileStamp s;
  s.identity = identity_of(*info);
  s.modified = (std::uint64_t(info->ftLastWriteTime.dwHighDateTime) << 32) | info->ftLastWriteTime.dwLowDateTime;
  s.size = (std::uint64_t(info->nFileSizeHigh) << 32) | info->nFileSizeLow;
  return s;
}

// Deletes the file open under `h` (opened with DELETE): its name goes at once where the file
// system allows (POSIX semantics), else when the last handle closes.
bool delete_open_file(HANDLE h) {
  DispositionInfoEx ex{kDispositionDelete | kDispositionPosixSemantics};
  if (SetFileInformationByHandle(h, kFileDispositionInfoEx, &ex, sizeof ex)) return true;
  FILE_DISPOSITION_INFO classic{TRUE};
  return SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic);
}

// Gives the file open under `h` a name in the folder open under `dir`: a rename (FileRenameInformation)
// or a second name (FileLinkInformation); over an existing file only with `replace`.
DWORD name_in(HANDLE h, HANDLE dir, const std::wstring& name, FILE_INFORMATION_CLASS what, bool replace = false) {
  static_assert(sizeof(FILE_RENAME_INFORMATION) == sizeof(FILE_LINK_INFORMATION));
  const std::size_t bytes = name.size() * sizeof(wchar_t);
  std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + bytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = replace;
  info->RootDirectory = dir;
  info->FileNameLength = ULONG(bytes);
  std::memcpy(info->FileName, name.data(), bytes);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = NtSetInformationFile(h, &io, info, ULONG(buffer.size()), what);
  return status < 0 ? code_of(status) : 0;
}

// Puts the names in the folder held under `dir` on the disk: the folder flushed (NTFS writes its
// log up to the folder's last change); where the file system cannot flush a folder, its whole
// volume is flushed. An error says that neither could be done.
FsResult<Done> flush_folder(HANDLE dir, const std::filesystem::path& path) {
  auto again = open_at(dir, L"", {FILE_ADD_FILE, kHoldShare, FILE_OPEN, FILE_DIRECTORY_FILE});
  if (again && FlushFileBuffers(again->get())) return Done{};
  const DWORD code = again ? GetLastError() : DWORD(ERROR_ACCESS_DENIED);
  wchar_t mount[MAX_PATH + 1], volume[64];
  if (GetVolumePathNameW(path.c_str(), mount, MAX_PATH + 1) &&
      GetVolumeNameForVolumeMountPointW(mount, volume, 64)) {
    std::wstring device(volume);
    if (device.ends_with(L'\\')) device.pop_back();
    Handle v(CreateFileW(device.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr));
    if (v.valid() && FlushFileBuffers(v.get())) return Done{};
  }
  return vl::Err<FsError>{FsError{FsErrorKind::Other, vl::os_error_text(std::uint32_t(code)) + "; the names in " +
                                                          vl::path_text(path) + " are not known to be on the disk"}};
}

enum class Presence { Absent, Present, Unknown };
// Whether the name of a place is taken (by anything, a link included).
Presence presence(const Place& at) {
  if (open_at(at.dir(), at.name, {FILE_READ_ATTRIBUTES, kShareAll})) return Presence::Present;
  const DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Presence::Absent : Presence::Unknown;
}

// Renames the file of one place to the name of another, both held, through the file's handle;
// over an existing file only with `replace`. flush: the file is flushed after, which puts the
// rename on the disk (what MOVEFILE_WRITE_THROUGH does), or the folder it went to where the file
// cannot be opened for writing (a read-only file). The system's error text on failure.
FsResult<Done> rename_place(const Place& from, const std::filesystem::path& from_path, const Place& to,
                            const std::filesystem::path& to_path, bool flush, bool replace = false) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  auto f = open_file(from, from_path, DELETE | (flush ? FILE_WRITE_DATA : 0), share);
  const bool writable = flush && f;
  if (!f && flush && GetLastError() == ERROR_ACCESS_DENIED) f = open_file(from, from_path, DELETE, share);
  if (!f) return vl::Err<FsError>{f.error()};
  if (DWORD e = name_in(f->get(), to.dir(), to.name, FileRenameInformation, replace)) return fail(e);
  if (!flush) return Done{};
  if (writable) {
    if (!FlushFileBuffers(f->get())) return fail_last();
    return Done{};
  }
  return flush_folder(to.dir(), to_path.parent_path());
}

// Whether the last folders of two held ways are on one volume (unknown counts as one).
bool same_volume(const HeldWay& a, const HeldWay& b) {
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  if (!GetFileInformationByHandle(a.last(), &ia) || !GetFileInformationByHandle(b.last(), &ib)) return true;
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
// the replacement, never over a file that appeared since. The places are still held.
FsResult<Done> after_failed_replace(DWORD code, const Place& temp, const std::filesystem::path& temp_path,
                                    const Place& target, const std::filesystem::path& target_path, const Place& backup,
                                    const std::filesystem::path& backup_path) {
  const Presence now = presence(target);
  if (now == Presence::Absent && presence(backup) == Presence::Present) {
    auto again = rename_place(backup, backup_path, target, target_path, false);
    if (again)
      return vl::Err<FsError>{FsError{FsErrorKind::Other, vl::os_error_text(std::uint32_t(code)) +
                                                              "; the replaced file is back under its name"}};
    return vl::Err<FsError>{FsError{FsErrorKind::Other, vl::os_error_text(std::uint32_t(code)) +
                                                            "; the replaced file is kept as " + vl::path_text(backup_path) +
                                                            " (putting it back failed: " + again.error().text + ")"}};
  }
  if (now == Presence::Absent && code == ERROR_FILE_NOT_FOUND) {
    return rename_place(temp, temp_path, target, target_path, true);
  }
  return fail(code);
}

vl::Err<CopyError> copy_error(bool reading, const FsError& e) { return vl::Err<CopyError>{CopyError{reading, e}}; }
vl::Err<CopyError> copy_too_large(std::uint64_t max_bytes) {
  return copy_error(true, FsError{FsErrorKind::Other, "file is larger than " + std::to_string(max_bytes) + " bytes"});
}

class WinFileOps : public FileOps {
 public:
  // The main stream only, read through a handle that holds the source's name (no delete sharing)
  // and written into a new file made in the held destination folder, hashed on the way. Named
  // streams and extended attributes are not copied, so the size checked against max_bytes (and
  // counted by the journal's quotas) is all that is copied; a restore writes the main stream back
  // through ReplaceFileW, which keeps the named streams the file has then.
  vl::Result<CopyDone, CopyError> copy_new(const std::filesystem::path& source, const std::filesystem::path& dest,
                                           std::uint64_t max_bytes, CopySync sync) override {
    auto from = place_of(source);
    if (!from) return copy_error(true, from.error());
    auto in = open_file(*from, source, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!in) {
      // Someone holds the file with delete access: copy it through the handle read() opens.
      if (GetLastError() == ERROR_SHARING_VIOLATION) return FileOps::copy_new(source, dest, max_bytes, sync);
      return copy_error(true, in.error());
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(in->get(), &size)) return copy_error(true, error_of(GetLastError()));
    if (std::uint64_t(size.QuadPart) > max_bytes) return copy_too_large(max_bytes);
    auto to = place_of(dest);
    if (!to) return copy_error(false, to.error());
    auto out = open_file(*to, dest, GENERIC_WRITE | DELETE, 0, FILE_CREATE);
    if (!out) return copy_error(false, out.error());  // Exists: nothing changed
    // Anything but a whole copy is removed again.
    auto drop = [&](bool reading, const FsError& e) {
      delete_open_file(out->get());
      return copy_error(reading, e);
    };
    CopyDone done;
    vl::Sha256 h;
    std::vector<char> buf(std::size_t(std::clamp<std::uint64_t>(max_bytes + 1, 4096, 1 << 20)));
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(in->get(), buf.data(), DWORD(buf.size()), &n, nullptr)) return drop(true, error_of(GetLastError()));
      if (n == 0) break;
      done.size += n;
      if (done.size > max_bytes) {
        delete_open_file(out->get());
        return copy_too_large(max_bytes);
      }
      const std::string_view chunk(buf.data(), n);
      h.update(chunk);
      if (DWORD e = write_all(out->get(), chunk)) return drop(false, error_of(e));
    }
    done.sha256 = h.finish();
    if (sync != CopySync::None && !FlushFileBuffers(out->get())) return drop(false, error_of(GetLastError()));
    return done;
  }

  FsResult<Done> flush(const std::filesystem::path& file) override {
    auto at = place_of(file);
    if (!at) return vl::Err<FsError>{at.error()};
    // Writes nothing itself, so it lets an append run beside it.
    auto f = open_file(*at, file, GENERIC_WRITE, kShareAll);
    if (!f) return vl::Err<FsError>{f.error()};
    if (!FlushFileBuffers(f->get())) return fail_last();
    return Done{};
  }

  FsResult<std::string> read(const std::filesystem::path& file, std::uint64_t max_bytes) override {
    auto at = place_of(file);
    if (!at) return vl::Err<FsError>{at.error()};
    auto f = open_file(*at, file, GENERIC_READ, kShareAll);
    if (!f) return vl::Err<FsError>{f.error()};
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f->get(), &size)) return fail_last();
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
      if (!ReadFile(f->get(), out.data() + have, chunk, &n, nullptr)) return fail_last();
      if (n == 0) break;
      have += n;
    }
    out.resize(have);
    if (out.size() > max_bytes) return too_large();
    return out;
  }

  FsResult<Done> create_dirs(const std::filesystem::path& dir, NewDirs access) override {
    if (dir.empty()) return Done{};
    auto way = hold_way(dir, access);
    if (!way) return vl::Err<FsError>{way.error()};
    return Done{};
  }

  FsResult<Done> write_new(const std::filesystem::path& file, std::string_view bytes, bool durable) override {
    auto at = place_of(file);
    if (!at) return vl::Err<FsError>{at.error()};
    return write_created(*at, file, bytes, durable);
  }

  FsResult<Done> write_temp(const std::filesystem::path& file, std::string_view bytes, bool durable) override {
    auto at = place_of(file);
    if (!at) return vl::Err<FsError>{at.error()};
    // A file left by an earlier attempt goes; a link or a folder under the name stays and the
    // step fails. The new file is then created new: a name taken again in between fails.
    if (auto old = open_at(at->dir(), at->name, {DELETE | FILE_READ_ATTRIBUTES, kShareAll})) {
      BY_HANDLE_FILE_INFORMATION info{};
      if (!GetFileInformationByHandle(old->get(), &info)) return fail_last();
      if (is_link(old->get(), info.dwFileAttributes)) return link_refused(file);
      if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(ERROR_FILE_EXISTS);
      if (!delete_open_file(old->get())) return fail_last();
    }
    return write_created(*at, file, bytes, durable);
  }

  // Each file flushed in turn.
  std::vector<FsResult<Done>> sync_files(const std::vector<std::filesystem::path>& files) override {
    std::vector<FsResult<Done>> out;
    out.reserve(files.size());
    for (const auto& file : files) out.push_back(flush(file));
    return out;
  }

  std::vector<FsResult<Done>> sync_dirs(const std::vector<std::filesystem::path>& dirs) override {
    std::vector<FsResult<Done>> out;
    out.reserve(dirs.size());
    for (const auto& d : dirs) {
      auto way = hold_way(d);
      out.push_back(way ? flush_folder(way->last(), d) : FsResult<Done>(vl::Err<FsError>{way.error()}));
    }
    return out;
  }

  FsResult<std::uint64_t> append(const std::filesystem::path& file, std::string_view bytes, bool durable) override {
    auto at = place_of(file);
    if (!at) return vl::Err<FsError>{at.error()};
    // Write sharing lets a flush of the file (which needs write access) run beside the append.
    auto f = open_file(*at, file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF);
    if (!f) return vl::Err<FsError>{f.error()};
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f->get(), &size)) return fail_last();
    if (DWORD e = write_all(f->get(), bytes)) return fail(e);
    if (durable && !FlushFileBuffers(f->get())) return fail_last();
    return std::uint64_t(size.QuadPart);
  }

  FsResult<Done> truncate(const std::filesystem::path& file, std::uint64_t size) override {
    auto at = place_of(file);
    if (!at) return vl::Err<FsError>{at.error()};
    auto f = open_file(*at, file, GENERIC_WRITE, FILE_SHARE_READ);
    if (!f) return vl::Err<FsError>{f.error()};
    LARGE_INTEGER to{};
    to.QuadPart = LONGLONG(size);
    if (!SetFilePointerEx(f->get(), to, nullptr, FILE_BEGIN) || !SetEndOfFile(f->get())) return fail_last();
    return Done{};
  }

  FsResult<Done> link_new(const std::filesystem::path& existing, const std::filesystem::path& new_name,
                          bool durable) override {
    auto from = place_of(existing);
    if (!from) return vl::Err<FsError>{from.error()};
    auto f = open_file(*from, existing, FILE_WRITE_ATTRIBUTES, kShareAll);
    if (!f) return vl::Err<FsError>{f.error()};
    auto to = place_of(new_name);
    if (!to) return vl::Err<FsError>{to.error()};
    if (DWORD e = name_in(f->get(), to->dir(), to->name, FileLinkInformation)) return fail(e);
    if (!durable) return Done{};
    auto flushed = flush_folder(to->dir(), new_name.parent_path());
    if (!flushed) {
      // Not durable: the new name goes again, as if the step had not happened.
      if (auto made = open_at(to->dir(), to->name, {DELETE, kShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE}))
        delete_open_file(made->get());
    }
    return flushed;
  }

  FsResult<Done> replace(const std::filesystem::path& temp, const std::filesystem::path& target,
                         const std::filesystem::path& backup, bool durable) override {
    return replace_held(temp, target, backup, nullptr, durable);
  }
  // The same step with the three folders held throughout: the target looked at through its held
  // folder just before ReplaceFileW (across volumes, just before the one rename), and the file
  // ReplaceFileW left under the backup name looked at in the held backup folder after it.
  FsResult<Done> replace_if_unchanged(const std::filesystem::path& temp, const std::filesystem::path& target,
                                      const std::filesystem::path& backup, const FileStamp& expected,
                                      bool durable) override {
    return replace_held(temp, target, backup, &expected, durable);
  }
  bool replace_uses_backup() const override { return true; }

  // A rename through the file's handle into the held target folder, flushed when durable.
  FsResult<Done> move_new(const std::filesystem::path& temp, const std::filesystem::path& target,
                          bool durable) override {
    auto from = place_of(temp);
    if (!from) return vl::Err<FsError>{from.error()};
    auto to = place_of(target);
    if (!to) return vl::Err<FsError>{to.error()};
    return rename_place(*from, temp, *to, target, durable);
  }

  FsResult<Done> remove(const std::filesystem::path& file) override {
    auto at = place_of(file);
    if (!at) return vl::Err<FsError>{at.error()};
    auto f = open_at(at->dir(), at->name, {DELETE, kShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE});
    if (!f) return vl::Err<FsError>{f.error()};
    if (!delete_open_file(f->get())) return fail_last();
    return Done{};
  }

  // Compared and deleted through one handle that shares neither writing nor deleting, so that the
  // file looked at is the file deleted and nothing changes it in between; `aside` is not needed.
  // A file someone holds open for writing is not removed (a sharing error).
  FsResult<Done> remove_if_unchanged(const std::filesystem::path& file, const std::filesystem::path& /*aside*/,
                                     const FileStamp& expected) override {
    auto at = place_of(file);
    if (!at) return vl::Err<FsError>{at.error()};
    auto f = open_at(at->dir(), at->name,
                     {DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE});
    if (!f) return vl::Err<FsError>{f.error()};
    auto now = stamp_of(f->get());
    if (!now) return vl::Err<FsError>{now.error()};
    if (!now->same_unchanged(expected)) return changed(kNewerInPlace);
    if (!delete_open_file(f->get())) return fail_last();
    return Done{};
  }

  // The entries read through the held folder's handle.
  FsResult<std::vector<std::string>> list(const std::filesystem::path& dir) override {
    auto way = hold_way(dir);
    if (!way) return vl::Err<FsError>{way.error()};
    std::vector<std::string> names;
    std::vector<std::byte> buffer(64 * 1024);
    for (bool first = true;; first = false) {
      if (!GetFileInformationByHandleEx(way->last(), first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                        buffer.data(), DWORD(buffer.size()))) {
        if (GetLastError() == ERROR_NO_MORE_FILES) break;
        return fail_last();
      }
      for (std::size_t at = 0;;) {
        const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + at);
        std::u16string_view name(reinterpret_cast<const char16_t*>(e->FileName), e->FileNameLength / sizeof(wchar_t));
        if (name != u"." && name != u"..") names.push_back(vl::utf16_to_utf8(name));
        if (e->NextEntryOffset == 0) break;
        at += e->NextEntryOffset;
      }
    }
    return names;
  }

  bool is_dir(const std::filesystem::path& p) override { return static_cast<bool>(hold_way(p)); }

  // Through the held folder, of what is under the name itself (a link is described, never
  // followed).
  FsResult<FileStamp> stamp(const std::filesystem::path& file) override {
    auto at = place_of(file);
    if (!at) return vl::Err<FsError>{at.error()};
    auto f = open_at(at->dir(), at->name, {FILE_READ_ATTRIBUTES, kShareAll});
    if (!f) return vl::Err<FsError>{f.error()};
    return stamp_of(f->get());
  }

  FsResult<FileIdentity> identity(const std::filesystem::path& file) override {
    auto info = information(file);
    if (!info) return vl::Err<FsError>{info.error()};
    return identity_of(*info);
  }

  FsResult<std::uint64_t> link_count(const std::filesystem::path& file) override {
    auto info = information(file);
    if (!info) return vl::Err<FsError>{info.error()};
    return std::uint64_t(info->nNumberOfLinks);
  }

  FsResult<std::uint64_t> modified_time(const std::filesystem::path& file) override {
    auto info = information(file);
    if (!info) return vl::Err<FsError>{info.error()};
    return (std::uint64_t(info->ftLastWriteTime.dwHighDateTime) << 32) | info->ftLastWriteTime.dwLowDateTime;
  }

 private:
  // replace(); with `expected`, replace_if_unchanged().
  static FsResult<Done> replace_held(const std::filesystem::path& temp, const std::filesystem::path& target,
                                     const std::filesystem::path& backup, const FileStamp* expected, bool durable) {
    auto from = place_of(temp);
    if (!from) return vl::Err<FsError>{from.error()};
    if (auto f = open_file(*from, temp, FILE_READ_ATTRIBUTES, kShareAll); !f) return vl::Err<FsError>{f.error()};
    auto to = place_of(target);
    if (!to) return vl::Err<FsError>{to.error()};
    if (auto t = open_file(*to, target, FILE_READ_ATTRIBUTES, kShareAll); !t) {
      if (t.error().kind != FsErrorKind::NotFound) return vl::Err<FsError>{t.error()};
    } else if (expected) {
      if (auto now = stamp_of(t->get()); now && !now->same_unchanged(*expected)) return changed(kNewerInPlace);
    }
    auto kept = place_of(backup);
    if (!kept) return vl::Err<FsError>{kept.error()};
    if (presence(*kept) != Presence::Absent) return fail(ERROR_FILE_EXISTS);  // never over a kept file
    // ReplaceFileW moves the replaced file to the backup name, which must be on its volume; across
    // volumes one rename over the target (in its held folder) does the step.
    if (!same_volume(to->way, kept->way)) {
      return rename_place(*from, temp, *to, target, durable, true);
    }
    testing::ReplaceFileCall call = g_replace_call.load();
    if (!call(target.c_str(), temp.c_str(), backup.c_str(),
              REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS))
      return after_failed_replace(GetLastError(), *from, temp, *to, target, *kept, backup);
    FsResult<Done> done = Done{};
    if (durable) {
      // ReplaceFileW writes nothing through: the file under the target's name is flushed (its
      // rename with it), or its folder where the file cannot be opened for writing (read-only).
      if (auto f = open_file(*to, target, FILE_WRITE_DATA, kShareAll))
        done = FlushFileBuffers(f->get()) ? FsResult<Done>(Done{}) : FsResult<Done>(fail_last());
      else
        done = flush_folder(to->dir(), target.parent_path());
    }
    if (!done || !expected) return done;
    // A file saved over the target after the look above is what the backup name holds now.
    auto displaced = open_at(kept->dir(), kept->name, {FILE_READ_ATTRIBUTES, kShareAll});
    if (!displaced) return done;
    if (auto s = stamp_of(displaced->get()); !s || s->same_unchanged(*expected)) return done;
    return changed("a newer file was saved there meanwhile; it is kept as " + vl::path_text(backup));
  }

  static constexpr const char* kNewerInPlace = "a newer file was saved there meanwhile; it stays in place";
  static vl::Err<FsError> changed(std::string text) {
    return vl::Err<FsError>{FsError{FsErrorKind::Changed, std::move(text)}};
  }

  // A new file in its place holding `bytes`.
  static FsResult<Done> write_created(const Place& at, const std::filesystem::path& file, std::string_view bytes,
                                      bool durable) {
    auto f = open_file(at, file, GENERIC_WRITE, 0, FILE_CREATE);
    if (!f) return vl::Err<FsError>{f.error()};
    if (DWORD e = write_all(f->get(), bytes)) return fail(e);
    if (durable && !FlushFileBuffers(f->get())) return fail_last();
    if (!f->close()) return fail_last();
    return Done{};
  }

  // What the system says of the file under this name, read through its held folder (a reparse
  // point is itself, not followed).
  static FsResult<BY_HANDLE_FILE_INFORMATION> information(const std::filesystem::path& file) {
    auto at = place_of(file);
    if (!at) return vl::Err<FsError>{at.error()};
    auto f = open_at(at->dir(), at->name, {FILE_READ_ATTRIBUTES, kShareAll});
    if (!f) return vl::Err<FsError>{f.error()};
    return information_of(f->get());
  }
};

}  // namespace

namespace testing {
void set_replace_file_call(ReplaceFileCall call) { g_replace_call.store(call ? call : replace_file); }
void set_held_way_hook(HeldWayHook hook) { g_held_way_hook.store(hook); }
}  // namespace testing

FileOps& system_file_ops() {
  static WinFileOps ops;
  return ops;
}

}  // namespace vl::response
