// Restore and undo-restore never write through a link: not one under the temporary name, not one
// in place of the target, not one in place of a folder on the target's way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/hex.h"
#include "common/sha256.h"
#include "common/testing/file_text.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "response/files/file_ops.h"
#include "response/journal/journal.h"
#include "response/restore/records.h"
#include "response/restore/restore.h"

using namespace vl::response;
namespace fs = std::filesystem;

namespace {

using vl::testing::read_text;
void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Each test gets a temporary tree of its own: the journal with the evidence folder inside it, the
// docs that hold the targets, and two things a followed link would damage. A victim file that
// still reads VICTIM, or a system folder that is still empty, shows that nothing was written
// through a link.
struct Scene {
  vl::testing::TempDir dir{"vl-restore-links"};
  fs::path journal = dir / "journal";
  fs::path evidence = journal / "evidence";
  fs::path docs = dir / "docs";
  fs::path victim = dir / "victim";
  fs::path system = dir / "system";
  Scene() {
    fs::create_directories(journal);
    fs::create_directories(docs / "sub");
    fs::create_directories(system);
    put(victim, "VICTIM");
  }
  // The recorded size and hash match the copy, so the copy itself gives no reason to fail and only
  // the planted link can. The target is not created here; a test that wants one on disk puts it
  // there.
  void journaled(std::uint64_t seq, const fs::path& target, const std::string& content) const {
    put(journal / seq_name(seq, ".orig"), content);
    std::ofstream(journal / "manifest.jsonl", std::ios::binary | std::ios::app)
        << format_manifest_line({seq, vl::path_text(target), 1000 + seq, 2, content.size(),
                                 vl::hex_lower(vl::sha256(content))});
  }
  RestoreSummary restore() const { return restore_from_journal(journal, evidence, false, system_file_ops()); }
};

bool has_line(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

TEST(RestoreLinks, LinkUnderTheTemporaryNameIsNotWrittenThrough) {
  Scene s;
  const fs::path target = s.docs / "a.txt";
  s.journaled(1, target, "ORIGINAL");
  put(target, "ENCRYPTED");
  // The link has the exact name that restore writes the new content to before its rename. An
  // ordinary open for writing would follow it and truncate the victim.
  fs::create_symlink(s.victim, s.docs / "a.txt.vl-restored");
  RestoreSummary r = s.restore();
  EXPECT_EQ(format_restore_summary(r), "restored 0, already-original 0, corrupt 0, missing-orig 0, failed 1");
  EXPECT_TRUE(has_line(r.lines, "a link is not followed: " + vl::path_text(s.docs / "a.txt.vl-restored")))
      << r.lines.front();
  EXPECT_EQ(read_text(s.victim), "VICTIM");
  EXPECT_EQ(read_text(target), "ENCRYPTED");
}

TEST(RestoreLinks, FolderSwappedForALinkIsNotGoneThrough) {
  Scene s;
  const fs::path target = s.docs / "sub" / "lib.so";
  s.journaled(1, target, "ORIGINAL");
  // The folder has to go first because a link cannot be created over an existing name. lib.so does
  // not exist, so a restore that went through the link would recreate it inside the system folder.
  fs::remove_all(s.docs / "sub");
  fs::create_directory_symlink(s.system, s.docs / "sub");
  RestoreSummary r = s.restore();
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.restored, 0u);
  EXPECT_TRUE(has_line(r.lines, "a link is not followed: " + vl::path_text(s.docs / "sub"))) << r.lines.front();
  EXPECT_TRUE(fs::is_empty(s.system));
}

TEST(RestoreLinks, LinkInPlaceOfTheTargetIsLeftAlone) {
  Scene s;
  const fs::path target = s.docs / "c.txt";
  s.journaled(1, target, "ORIGINAL");
  fs::create_symlink(s.victim, target);
  RestoreSummary r = s.restore();
  EXPECT_EQ(r.failed, 1u);
  EXPECT_TRUE(has_line(r.lines, "a link is not followed: " + vl::path_text(target))) << r.lines.front();
  EXPECT_EQ(read_text(s.victim), "VICTIM");
  // The link itself must survive too: renaming new content over it would spare the victim but lose
  // the link.
  EXPECT_TRUE(fs::is_symlink(target));
}

TEST(RestoreLinks, UndoNeverWritesThroughALink) {
  Scene s;
  const fs::path a = s.docs / "a.txt";
  const fs::path b = s.docs / "sub" / "b.txt";
  s.journaled(1, a, "ORIGINAL A");
  s.journaled(2, b, "ORIGINAL B");
  put(a, "ENCRYPTED A");
  put(b, "ENCRYPTED B");
  ASSERT_EQ(s.restore().restored, 2u);

  // The links are planted after a good restore, so undo has two recorded entries to work on. One
  // link blocks the temporary name of a.txt; the other takes the place of the folder above b.txt,
  // whose real folder lives on as sub-moved.
  fs::create_symlink(s.victim, s.docs / "a.txt.vl-restored");
  fs::rename(s.docs / "sub", s.dir / "sub-moved");
  fs::create_directory_symlink(s.system, s.docs / "sub");
  UndoSummary u = undo_restore(s.evidence, false, system_file_ops());
  EXPECT_EQ(format_undo_summary(u), "undone 0, skipped-changed 0, missing-evidence 0, corrupt 0, failed 2");
  EXPECT_TRUE(has_line(u.lines, "a link is not followed: " + vl::path_text(s.docs / "a.txt.vl-restored")));
  EXPECT_TRUE(has_line(u.lines, "a link is not followed: " + vl::path_text(s.docs / "sub")));
  EXPECT_EQ(read_text(s.victim), "VICTIM");
  EXPECT_EQ(read_text(a), "ORIGINAL A");
  EXPECT_TRUE(fs::is_empty(s.system));
}

}  // namespace
