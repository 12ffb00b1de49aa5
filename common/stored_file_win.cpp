#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstddef>
#include <cstring>
#include <vector>

#include "common/stored_file.h"
#include "common/os_error.h"
#include "common/text.h"

namespace vl {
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
  if (h == INVALID_HANDLE_VALUE) {
    out.error = last_error_text();
    return out;
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    out.error = "not a regular file";
    CloseHandle(h);
    return out;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, DWORD(sizeof buf), &n, nullptr)) {
      out.error = last_error_text();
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

namespace {

struct LocalSd {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~LocalSd() {
    if (sd) LocalFree(sd);
  }
};

struct FolderHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~FolderHandle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// The folder itself, never what a reparse point under its name leads to.
HANDLE open_folder_itself(const std::filesystem::path& dir, DWORD access) {
  return CreateFileW(dir.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool sid_is_process_user(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  alignas(TOKEN_USER) std::byte buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
                  EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, sid);
  CloseHandle(token);
  return ok;
}

// Why the folder open under `h` is not to be trusted; nothing when the system account, the
// administrators or the running user own it.
std::optional<std::string> distrust(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return last_error_text();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return std::string("a link or junction");
  PSID owner = nullptr;
  LocalSd sd;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd.sd) !=
          ERROR_SUCCESS ||
      !owner)
    return std::string("owner unreadable");
  if (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
      sid_is_process_user(owner))
    return std::nullopt;
  LPWSTR text = nullptr;
  std::string name = "another owner";
  if (ConvertSidToStringSidW(owner, &text)) {
    name = "owned by " + vl::path_text(std::filesystem::path(text));
    LocalFree(text);
  }
  return name;
}

std::wstring folder_sddl(FolderAccess access) {
  return std::wstring(access == FolderAccess::users_read ? kUsersReadFolderSddl : kPrivateFolderSddl);
}

// The folder's access list in the system's string form; empty when unreadable.
std::wstring dacl_text(HANDLE h) {
  LocalSd sd;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &sd.sd) !=
      ERROR_SUCCESS)
    return {};
  LPWSTR text = nullptr;
  std::wstring out;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    out = text;
    LocalFree(text);
  }
  return out;
}

// Creates the folder owned by the administrators with the access list; where the running account
// may not give the folder that owner, it owns it itself.
DWORD create_with_sddl(const std::filesystem::path& dir, const std::wstring& dacl) {
  for (const std::wstring& sddl : {L"O:BA" + dacl, dacl}) {
    LocalSd sd;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd.sd, nullptr))
      return GetLastError();
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.sd, FALSE};
    if (CreateDirectoryW(dir.c_str(), &sa)) return 0;
    const DWORD code = GetLastError();
    if (code != ERROR_INVALID_OWNER) return code;
  }
  return ERROR_INVALID_OWNER;
}

}  // namespace

std::filesystem::path set_aside_name(const std::filesystem::path& dir) {
  static std::atomic<unsigned> serial{0};
  std::filesystem::path aside = dir;
  aside += L".untrusted-" + std::to_wstring(std::time(nullptr)) + L"-" + std::to_wstring(GetCurrentProcessId()) +
           L"-" + std::to_wstring(++serial);
  return aside;
}

std::optional<std::string> create_private_folder(const std::filesystem::path& dir, FolderAccess access) {
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto e = create_folders(parent)) return e;
  }
  const std::wstring sddl = folder_sddl(access);
  {
    FolderHandle found{open_folder_itself(dir, READ_CONTROL)};
    if (found.h != INVALID_HANDLE_VALUE) {
      if (auto why = distrust(found.h)) {
        CloseHandle(found.h);
        found.h = INVALID_HANDLE_VALUE;
        // Found but not ours: moved aside whole (a junction is moved, never followed), made anew.
        const std::filesystem::path aside = set_aside_name(dir);
        if (!MoveFileExW(dir.c_str(), aside.c_str(), 0))
          return vl::path_text(dir) + " is not trusted (" + *why + ") and cannot be set aside: " + last_error_text();
      }
    }
  }
  if (DWORD code = create_with_sddl(dir, sddl); code != 0 && code != ERROR_ALREADY_EXISTS)
    return vl::os_error_text(code);
  // Made now or found: checked again through a handle of the folder itself, and its access list
  // replaced (inherited entries dropped) when it is not already the private one.
  FolderHandle h{open_folder_itself(dir, READ_CONTROL | WRITE_DAC)};
  if (h.h == INVALID_HANDLE_VALUE) return last_error_text();
  if (auto why = distrust(h.h)) return vl::path_text(dir) + " is not trusted (" + *why + ")";
  if (BY_HANDLE_FILE_INFORMATION info{}; !GetFileInformationByHandle(h.h, &info)) {
    return last_error_text();
  } else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return vl::os_error_text(ERROR_DIRECTORY);  // a file of ours under the name stays
  }
  if (dacl_text(h.h) == sddl) return std::nullopt;
  LocalSd sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd.sd, nullptr))
    return last_error_text();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd.sd, &present, &dacl, &defaulted);
  DWORD rc = SetSecurityInfo(h.h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return vl::os_error_text(rc);
  return std::nullopt;
}

std::optional<std::string> write_whole_file(const std::filesystem::path& file, std::string_view bytes) {
  // Created new: whatever holds the name (an earlier file, or a link planted there) is removed
  // first, never written through.
  if (!DeleteFileW(file.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return last_error_text();
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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

namespace {

// FileRenameInfoEx (Windows 10 1607 and later): mingw-w64 declares it only for _WIN32_WINNT
// 0x0A000002 and above, which this build does not set.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames `from` to `name` in its own folder with POSIX semantics: an existing file of that name
// is replaced even while others have it open (sharing delete access), and they keep reading the
// old file. Gives the system's error code, 0 on success.
DWORD rename_in_folder_posix(const std::filesystem::path& from, const std::wstring& name) {
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  const std::size_t name_bytes = name.size() * sizeof(wchar_t);
  std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;  // a bare name: the same folder
  info->FileNameLength = DWORD(name_bytes);
  std::memcpy(info->FileName, name.data(), name_bytes);
  DWORD code = SetFileInformationByHandle(h, kFileRenameInfoEx, info, DWORD(buffer.size()))
                   ? 0
                   : GetLastError();
  CloseHandle(h);
  return code;
}

// Codes by which a system or file system says it has no POSIX rename (before Windows 10 1709,
// FAT volumes, Wine).
bool posix_rename_unsupported(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_FUNCTION || code == ERROR_CALL_NOT_IMPLEMENTED ||
         code == ERROR_INVALID_LEVEL;
}

// Without POSIX renames a file that others have open cannot be renamed over, whatever they
// share; when they share delete access it can still be moved aside. So `to` goes to a name of its
// own (its readers keep reading it), `from` takes its place and the old file is deleted (it goes
// when they close it). For that moment the name is free: a reader that must never find the file
// missing waits for the writer's lock, as the settings readers do. Empty when `to` could not be
// moved aside (it is not a file, or a reader does not share delete access): nothing has changed.
// Else the outcome: no text on success, or why `from` could not take the place (the old file is
// then put back).
std::optional<std::optional<std::string>> replace_open_file(const std::filesystem::path& from,
                                                            const std::filesystem::path& to) {
  const DWORD attributes = GetFileAttributesW(to.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  static std::atomic<std::uint32_t> serial{0};
  std::filesystem::path aside = to;
  aside += L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial) + L".old";
  if (!MoveFileExW(to.c_str(), aside.c_str(), 0)) return std::nullopt;
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    std::string e = last_error_text();
    MoveFileExW(aside.c_str(), to.c_str(), 0);
    return std::optional<std::string>(std::move(e));
  }
  DeleteFileW(aside.c_str());
  return std::optional<std::string>();
}

}  // namespace

std::optional<std::string> rename_replacing(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  if (from.parent_path() == to.parent_path() && !to.filename().empty()) {
    DWORD code = rename_in_folder_posix(from, to.filename().wstring());
    if (code == 0) return std::nullopt;
    if (!posix_rename_unsupported(code)) return vl::os_error_text(code);
  }
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::nullopt;
  const DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION)
    if (auto moved = replace_open_file(from, to)) return *moved;
  return vl::os_error_text(code);
}

}  // namespace vl
