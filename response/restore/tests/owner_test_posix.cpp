// A user's file comes back as the user's: a restored file keeps the owner, group and permission
// bits of the file it replaces, a recreated one those it had when it was copied, a recreated
// folder those of the nearest folder that still exists; undo-restore the same. Runs as root
// (chown), with a user and group that need no account.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/sha256.h"
#include "common/testing/file_text.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "response/files/file_ops.h"
#include "response/journal/journal.h"
#include "response/restore/restore.h"

using namespace vl::response;
namespace fs = std::filesystem;

namespace {

using vl::testing::read_text;
constexpr std::uint32_t kUser = 4242, kGroup = 4243;

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
std::string sha(const std::string& s) { return vl::hex_lower(vl::sha256(s)); }

void own(const fs::path& p, std::uint32_t uid, std::uint32_t gid, mode_t mode) {
  ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}
// "uid:gid mode" of a file or folder.
std::string owner_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  return fmt::format("{}:{} {:04o}", st.st_uid, st.st_gid, st.st_mode & 07777);
}

struct Scene {
  vl::testing::TempDir dir{"vl-restore-owner"};
  fs::path journal = dir / "journal";
  fs::path evidence = journal / "evidence";
  fs::path home = dir / "home";
  Scene() {
    fs::create_directories(journal);
    fs::create_directories(home);
    own(home, kUser, kGroup, 0750);
  }
  // A journal copy; `owner`: the one the manifest line records.
  void journaled(std::uint64_t seq, const fs::path& target, const std::string& content,
                 std::optional<FileOwnership> owner = std::nullopt) const {
    put(journal / seq_name(seq, ".orig"), content);
    std::ofstream(journal / "manifest.jsonl", std::ios::binary | std::ios::app)
        << format_manifest_line({seq, vl::path_text(target), 1, 2, content.size(), sha(content), owner});
  }
  RestoreSummary restore() const { return restore_from_journal(journal, evidence, false, system_file_ops()); }
};

}  // namespace

TEST(RestoreOwner, AUsersFileComesBackAsTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files another owner";
  const std::string user = fmt::format("{}:{}", kUser, kGroup);
  Scene s;
  // Replaced: the encrypted file is the user's, private.
  const fs::path replaced = s.home / "notes.txt";
  s.journaled(1, replaced, "NOTES");
  put(replaced, "ENCRYPTED NOTES");
  own(replaced, kUser, kGroup, 0600);
  // Recreated: gone, the manifest says what it was.
  const fs::path recreated = s.home / "budget.xlsx";
  s.journaled(2, recreated, "BUDGET", FileOwnership{kUser, kGroup, 0640});
  // Recreated in folders that are gone too.
  const fs::path deep = s.home / "a" / "b" / "deep.txt";
  s.journaled(3, deep, "DEEP", FileOwnership{kUser, kGroup, 0604});

  RestoreSummary r = s.restore();
  EXPECT_EQ(format_restore_summary(r), "restored 3, already-original 0, corrupt 0, missing-orig 0, failed 0");
  EXPECT_EQ(read_text(replaced), "NOTES");
  EXPECT_EQ(owner_of(replaced), user + " 0600");
  EXPECT_EQ(read_text(recreated), "BUDGET");
  EXPECT_EQ(owner_of(recreated), user + " 0640");
  EXPECT_EQ(read_text(deep), "DEEP");
  EXPECT_EQ(owner_of(deep), user + " 0604");
  EXPECT_EQ(owner_of(s.home / "a"), user + " 0750");
  EXPECT_EQ(owner_of(s.home / "a" / "b"), user + " 0750");

  // Undo: the displaced file comes back with the same owner, in place or recreated.
  UndoSummary u = undo_restore(s.evidence, false, system_file_ops());
  EXPECT_EQ(format_undo_summary(u), "undone 1, skipped-changed 0, missing-evidence 0, corrupt 0, failed 0");
  EXPECT_EQ(read_text(replaced), "ENCRYPTED NOTES");
  EXPECT_EQ(owner_of(replaced), user + " 0600");
  ASSERT_EQ(s.restore().restored, 1u);
  fs::remove(replaced);
  u = undo_restore(s.evidence, false, system_file_ops());
  EXPECT_EQ(u.undone, 1u);
  EXPECT_EQ(read_text(replaced), "ENCRYPTED NOTES");
  EXPECT_EQ(owner_of(replaced), user + " 0600");
}

// A manifest line that does not say the owner: the recreated file is the service's, as before.
TEST(RestoreOwner, WithoutARecordedOwnerTheFileIsTheServices) {
  Scene s;
  const fs::path recreated = s.home / "old.txt";
  s.journaled(1, recreated, "OLD");
  EXPECT_EQ(s.restore().restored, 1u);
  EXPECT_EQ(owner_of(recreated).rfind(fmt::format("{}:{} ", ::geteuid(), ::getegid()), 0), 0u);
}
