// Windows: attributes and reparse tags come from FindFirstFileExW, which reports the entry
// itself and never opens or follows it, so placeholders are not recalled and links are not
// entered.
#include <windows.h>

#include <string>

#include "engine/scan/scan_fs.h"
#include "common/text.h"

namespace vl::scan {
namespace {

class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  ~FindHandle() {
    if (h_ != INVALID_HANDLE_VALUE) FindClose(h_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

FsAttributes attributes_of(const WIN32_FIND_DATAW& d) {
  FsAttributes a;
  a.attributes = d.dwFileAttributes;
  a.reparse_tag = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? d.dwReserved0 : 0;
  a.size = (std::uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  return a;
}

FsKind kind_of(const FsAttributes& a) {
  bool folder = (a.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (a.is_name_surrogate()) return folder ? FsKind::LinkToFolder : FsKind::LinkToFile;
  if (folder) return FsKind::Folder;
  if (a.attributes & FILE_ATTRIBUTE_DEVICE) return FsKind::Other;
  return FsKind::File;
}

bool dot_name(const wchar_t* n) { return n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0)); }

}  // namespace

std::optional<FsAttributes> fs_entry_attributes(const std::filesystem::path& path) {
  WIN32_FIND_DATAW d{};
  FindHandle h(FindFirstFileExW(path.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0));
  if (!h.ok()) {
    // A drive root ("C:\") has no entry of its own to find.
    WIN32_FILE_ATTRIBUTE_DATA fa{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &fa)) return std::nullopt;
    FsAttributes a;
    a.attributes = fa.dwFileAttributes;
    a.size = (std::uint64_t(fa.nFileSizeHigh) << 32) | fa.nFileSizeLow;
    return a;
  }
  return attributes_of(d);
}

FsKind fs_kind_followed(const std::filesystem::path& path) {
  // Opening with backup semantics follows links to their target, files and folders alike.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return FsKind::Missing;
    return (a & FILE_ATTRIBUTE_DIRECTORY) ? FsKind::Folder : FsKind::File;
  }
  FsKind kind = FsKind::Other;
  if (GetFileType(h) == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info))
      kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FsKind::Folder : FsKind::File;
    else
      kind = FsKind::Missing;
  }
  CloseHandle(h);
  return kind;
}

std::optional<std::vector<FsListed>> fs_list_folder(const std::filesystem::path& folder) {
  std::filesystem::path pattern = folder / L"*";
  WIN32_FIND_DATAW d{};
  FindHandle h(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH));
  if (!h.ok()) {
    // An empty folder (a drive root can be one) lists as nothing rather than as a failure.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<FsListed>{};
    return std::nullopt;
  }
  std::vector<FsListed> out;
  do {
    if (dot_name(d.cFileName)) continue;
    FsListed item;
    item.path = folder / d.cFileName;
    item.kind = kind_of(attributes_of(d));
    out.push_back(std::move(item));
  } while (FindNextFileW(h.get(), &d));
  return out;
}

std::vector<std::filesystem::path> fs_fixed_drives() {
  std::vector<std::filesystem::path> out;
  DWORD mask = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (DWORD(1) << i))) continue;
    wchar_t root[4] = {wchar_t(L'A' + i), L':', L'\\', 0};
    if (GetDriveTypeW(root) == DRIVE_FIXED) out.emplace_back(std::wstring(root));
  }
  return out;
}


}  // namespace vl::scan
