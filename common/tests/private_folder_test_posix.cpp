// Linux file safety: a private folder (mode 0700 whether made now or found, a link in its place
// refused) and a new file never made through a link under its name.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/open_file.h"
#include "common/stored_file.h"
#include "common/testing/test_temp_dir.h"

namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(PrivateFolder, OwnerOnlyWhetherMadeOrFound) {
  vl::testing::TempDir dir("vl-private");
  const auto made = dir / "pd" / "Vellacort" / "updates";
  ASSERT_EQ(vl::scanner::create_private_folder(made), std::nullopt);
  EXPECT_EQ(mode_of(made), 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "pd" / "Vellacort"));

  const auto found = dir / "found";
  std::filesystem::create_directory(found);
  ::chmod(found.c_str(), 0777);
  ASSERT_EQ(vl::scanner::create_private_folder(found), std::nullopt);
  EXPECT_EQ(mode_of(found), 0700u);
}

TEST(PrivateFolder, LinkInItsPlaceIsRefusedAndItsTargetUntouched) {
  vl::testing::TempDir dir("vl-private");
  const auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  std::filesystem::create_directory_symlink(elsewhere, dir / "updates");
  auto failure = vl::scanner::create_private_folder(dir / "updates");
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->ends_with("(os error 20)")) << *failure;
  EXPECT_EQ(mode_of(elsewhere), 0755u);
}

}  // namespace

namespace {

TEST(OpenFileCreateNew, LinkUnderTheNameIsNotFollowed) {
  vl::testing::TempDir dir("vl-private");
  const auto target = dir.write("target", "untouched");
  std::filesystem::create_symlink(target, dir / "link");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_FALSE(vl::OpenFile::create_new(dir / "link").ok());
  EXPECT_FALSE(vl::OpenFile::create_new(dir / "dangling").ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");
}

}  // namespace
