// A private folder on Windows: the protected access list of the administrators and the system
// account, whether the folder was made now or found with another one.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <string>

#include "common/stored_file.h"
#include "common/testing/test_temp_dir.h"

namespace {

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
    out = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

// Wine maps access lists of files onto Unix modes and gives back one of its own making.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TEST(PrivateFolder, AdministratorsAndSystemOnlyWhetherMadeOrFound) {
  vl::testing::TempDir dir("vl-private");
  const auto made = dir / "pd" / "Vellacort" / "updates";
  ASSERT_EQ(vl::scanner::create_private_folder(made), std::nullopt);
  const auto found = dir / "found";
  std::filesystem::create_directory(found);
  ASSERT_EQ(vl::scanner::create_private_folder(found), std::nullopt);
  if (under_wine()) GTEST_SKIP() << "Wine keeps no access lists on files";
  EXPECT_EQ(dacl_sddl(made), vl::scanner::kPrivateFolderSddl);
  EXPECT_EQ(dacl_sddl(found), vl::scanner::kPrivateFolderSddl);
}

}  // namespace
