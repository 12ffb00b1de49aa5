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

// Reads the permission bits with lstat, so a link is judged itself and not what it points to. The
// mask drops the file type bits, and a failed lstat is reported and gives 0 from the zeroed
// struct.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(PrivateFolder, OwnerOnlyWhetherMadeOrFound) {
  vl::testing::TempDir dir("vl-private");
  const auto made = dir / "pd" / "Vellacort" / "updates";
  // None of the three folders exists yet, so the call has to make the parents too; nullopt means
  // no error.
  ASSERT_EQ(vl::create_private_folder(made), std::nullopt);
  EXPECT_EQ(mode_of(made), 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "pd" / "Vellacort"));

  const auto found = dir / "found";
  // The mode is set by chmod afterwards, because the umask would take bits away from a folder just
  // created.
  std::filesystem::create_directory(found);
  ::chmod(found.c_str(), 0777);
  ASSERT_EQ(vl::create_private_folder(found), std::nullopt);
  EXPECT_EQ(mode_of(found), 0700u);
}

// The one folder set aside next to `dir`, or empty.
std::filesystem::path set_aside_of(const std::filesystem::path& dir) {
  // Matches on the name plus ".untrusted-", since the rest of the new name is not known here. A
  // second match is a test failure, as one call should set aside one folder.
  std::filesystem::path found;
  for (const auto& e : std::filesystem::directory_iterator(dir.parent_path()))
    if (e.path().filename().string().starts_with(dir.filename().string() + ".untrusted-")) {
      EXPECT_TRUE(found.empty()) << "two folders set aside";
      found = e.path();
    }
  return found;
}

TEST(PrivateFolder, LinkInItsPlaceIsSetAsideAndNothingGoesThroughIt) {
  vl::testing::TempDir dir("vl-private");
  const auto elsewhere = dir / "elsewhere";
  // Mode 0755 differs from the private 0700, so a chmod that went through the link would show up
  // below.
  std::filesystem::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  std::filesystem::create_directory_symlink(elsewhere, dir / "updates");
  ASSERT_EQ(vl::create_private_folder(dir / "updates"), std::nullopt);
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "updates"));
  EXPECT_EQ(mode_of(dir / "updates"), 0700u);
  const auto aside = set_aside_of(dir / "updates");
  // The link itself was renamed and is still a link; its target keeps both its mode and its
  // emptiness.
  EXPECT_TRUE(std::filesystem::is_symlink(aside)) << aside;
  EXPECT_EQ(mode_of(elsewhere), 0755u);
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // next check looks for it in the wrong folder.
  std::ofstream(dir / "updates" / "installer.exe") << "x";
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST(PrivateFolder, FolderOfAnotherOwnerIsSetAsideWithItsContent) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  vl::testing::TempDir dir("vl-private");
  const auto journal = dir / "journal";
  std::filesystem::create_directories(journal / "77");
  std::ofstream(journal / "77" / "manifest.jsonl") << "planted\n";
  // Just the folder changes hands; its content stays with root. The owner of the folder alone must
  // be enough to have it set aside.
  ASSERT_EQ(::chown(journal.c_str(), 65534, 65534), 0);
  ASSERT_EQ(vl::create_private_folder(journal), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::lstat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // A fresh, empty folder stands under the old name, so planted files are not taken for the
  // program's own, yet they remain readable in the folder set aside.
  EXPECT_EQ(mode_of(journal), 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(journal));
  EXPECT_TRUE(std::filesystem::exists(set_aside_of(journal) / "77" / "manifest.jsonl"));

  // Users may read and list a folder made for them to read, never change it.
  const auto reports = dir / "reports";
  ASSERT_EQ(vl::create_private_folder(reports, vl::FolderAccess::users_read), std::nullopt);
  EXPECT_EQ(mode_of(reports), 0755u);
}

}  // namespace

namespace {

// Both kinds of link count as a taken name. The dangling one matters because a plain create would
// follow it and make the file "nowhere".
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

// Unlike create_new, which refuses a taken name, write_whole_file succeeds here: the link gives
// way to a regular file with the new text, and the file it pointed to keeps "keep".
TEST(WriteWholeFile, ALinkUnderTheNameIsReplacedNotWrittenThrough) {
  vl::testing::TempDir dir("vl-whole");
  const auto victim = dir / "victim";
  { std::ofstream(victim) << "keep"; }
  const auto name = dir / "status.json.tmp";
  std::filesystem::create_symlink(victim, name);
  ASSERT_EQ(vl::write_whole_file(name, "new"), std::nullopt);
  EXPECT_FALSE(std::filesystem::is_symlink(name));
  std::ifstream in(victim);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "keep");
  std::ifstream again(name);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "new");
}
