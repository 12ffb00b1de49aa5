// A private folder on Windows: the protected access list of the administrators and the system
// account, whether the folder was made now or found with another one.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/stored_file.h"
#include "common/testing/test_temp_dir.h"

namespace {

// Gives the access list as SDDL text, so that a mismatch shows up readably in the test output. On
// failure it returns words in brackets, which match no real descriptor, so a comparison fails
// instead of passing by accident.
std::wstring dacl_sddl(const std::filesystem::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring name = p.wstring();
  if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                            nullptr, &sd) != ERROR_SUCCESS)
    return L"(unreadable)";
  LPWSTR text = nullptr;
  std::wstring out = L"(unconvertible)";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    // The text is copied before it is freed: the system allocates both it and the descriptor, and
    // the caller must release each with LocalFree.
    out = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

// Wine maps access lists of files onto Unix modes and gives back one of its own making.
bool under_wine() {
  // Wine's ntdll exports this function and that of Windows does not. The module is loaded in every
  // process, and GetModuleHandleW takes no reference that would need releasing.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Gives the owner as a SID string. The owner pointer leads into the descriptor, so it is not freed
// by itself, and the descriptor must live until the conversion is done.
std::wstring owner_sddl(const std::filesystem::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID owner = nullptr;
  std::wstring name = p.wstring();
  if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &sd) != ERROR_SUCCESS)
    return L"(unreadable)";
  LPWSTR text = nullptr;
  std::wstring out = L"(unconvertible)";
  if (ConvertSidToStringSidW(owner, &text)) {
    out = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

// Gives the folder the users group as its owner; false when the system does not keep it.
bool give_to_users(const std::filesystem::path& p) {
  PSID users = nullptr;
  // S-1-5-32-545 is the well-known SID of the built-in users group, the same on each machine
  // whatever the group is called in the local language.
  if (!ConvertStringSidToSidW(L"S-1-5-32-545", &users)) return false;
  std::wstring name = p.wstring();
  DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, users, nullptr, nullptr,
                                   nullptr);
  LocalFree(users);
  // A success code is not enough: the owner is read back, because a system may accept the call and
  // not keep the change.
  return rc == ERROR_SUCCESS && owner_sddl(p) == L"S-1-5-32-545";
}

// Returns an empty path when nothing was set aside; with several matches the last one listed wins.
std::filesystem::path set_aside_of(const std::filesystem::path& dir) {
  std::filesystem::path found;
  for (const auto& e : std::filesystem::directory_iterator(dir.parent_path()))
    if (e.path().filename().wstring().starts_with(dir.filename().wstring() + L".untrusted-")) found = e.path();
  return found;
}

// Three folders take the three routes: made now with its parents, found with an inherited access
// list, and made for users to read. The owner is checked loosely first, and the exact owner and
// lists follow where the system keeps them.
TEST(PrivateFolder, AdministratorsAndSystemOnlyWhetherMadeOrFound) {
  vl::testing::TempDir dir("vl-private");
  const auto made = dir / "pd" / "Vellacort" / "updates";
  ASSERT_EQ(vl::create_private_folder(made), std::nullopt);
  const auto found = dir / "found";
  std::filesystem::create_directory(found);
  ASSERT_EQ(vl::create_private_folder(found), std::nullopt);
  const auto readable = dir / "reports";
  ASSERT_EQ(vl::create_private_folder(readable, vl::FolderAccess::users_read), std::nullopt);
  // Made now: the administrators own it (or the running account, where it may not give it away).
  const std::wstring owner = owner_sddl(made);
  // The accepted owners are the administrators group, the system account, or an account of this
  // machine or its domain, whose SIDs start with S-1-5-21-.
  EXPECT_TRUE(owner == L"S-1-5-32-544" || owner == L"S-1-5-18" || owner.starts_with(L"S-1-5-21-")) << owner;
  if (under_wine()) GTEST_SKIP() << "Wine keeps no access lists on files";
  EXPECT_EQ(owner, L"S-1-5-32-544");
  EXPECT_EQ(dacl_sddl(made), vl::kPrivateFolderSddl);
  EXPECT_EQ(dacl_sddl(found), vl::kPrivateFolderSddl);
  EXPECT_EQ(dacl_sddl(readable), vl::kUsersReadFolderSddl);
}

TEST(PrivateFolder, FolderOfAnotherOwnerIsSetAside) {
  vl::testing::TempDir dir("vl-private");
  const auto journal = dir / "journal";
  std::filesystem::create_directories(journal / "77");
  std::ofstream(journal / "77" / "manifest.jsonl") << "planted\n";
  // Giving a folder away can also fail for want of rights, and without a foreign owner there is
  // nothing to test.
  if (!give_to_users(journal)) GTEST_SKIP() << "the system does not keep a folder's owner (Wine)";
  ASSERT_EQ(vl::create_private_folder(journal), std::nullopt);
  // The name now belongs to a new, empty folder with another owner, while the old one kept its
  // content under the name it was set aside with.
  EXPECT_NE(owner_sddl(journal), L"S-1-5-32-545");
  EXPECT_TRUE(std::filesystem::is_empty(journal));
  EXPECT_TRUE(std::filesystem::exists(set_aside_of(journal) / "77" / "manifest.jsonl"));
}

TEST(PrivateFolder, LinkInItsPlaceIsSetAsideAndNothingGoesThroughIt) {
  vl::testing::TempDir dir("vl-private");
  const auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  const auto updates = dir / "updates";
  // The flag lets an account without the link privilege make links when developer mode is on;
  // elsewhere the call fails and the test is skipped.
  if (!CreateSymbolicLinkW(updates.c_str(), elsewhere.c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "no symbolic links here";
  // GetFileAttributesW describes the link itself, not its target, so the reparse bit tells whether
  // the name is still a link.
  const DWORD attributes = GetFileAttributesW(updates.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "the link is not shown as a reparse point (Wine)";
  ASSERT_EQ(vl::create_private_folder(updates), std::nullopt);
  // This also fails if the folder is gone: INVALID_FILE_ATTRIBUTES has all bits set, the reparse
  // bit among them.
  EXPECT_FALSE(GetFileAttributesW(updates.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_FALSE(set_aside_of(updates).empty());
  std::ofstream(updates / "installer.exe") << "x";
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

}  // namespace
