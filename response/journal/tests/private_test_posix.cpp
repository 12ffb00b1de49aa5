// What another user can do with the journal and the evidence: nothing. The service's folders are
// root's and closed to others; the checks run the probes as the unprivileged user "nobody".
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/data_dir.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "common/testing/file_text.h"
#include "common/testing/test_env.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "response/journal/journal.h"
#include "response/restore/restore.h"

using namespace vl::response;
namespace fs = std::filesystem;

namespace {

// Runs a shell command as "nobody"; true when it succeeds.
bool as_nobody(const std::string& command) {
  // The command sits inside single quotes, so it must hold none itself. A && in it runs wholly as
  // nobody, and false covers a failing runuser as well as a refused probe.
  const std::string line = "runuser -u nobody -- sh -c '" + command + "' >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

// Uses lstat, so a symbolic link is judged itself and not its target. The mask drops the file type
// but keeps the setuid, setgid and sticky bits: a folder's 040700 becomes 0700, while 041700 would
// not pass as 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The journal's defaults, with its lines going nowhere.
JournalConfig quiet_config() {
  JournalConfig config;
  config.out = nullptr;
  return config;
}

class OtherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run probes as another user";
    if (std::system("command -v runuser >/dev/null 2>&1") != 0) GTEST_SKIP() << "runuser is not installed";
    // nobody must be able to pass through this outer folder; otherwise the denied probes would
    // fail here and say nothing about the folders under test.
    fs::permissions(dir_.path(), fs::perms(0755));
    vl::testing::set_program_data(vl::path_text(dir_ / "pd"));
  }
  void TearDown() override { vl::testing::set_program_data(""); }
  vl::testing::TempDir dir_{"vl-journal-private"};
};

TEST_F(OtherUser, CannotReadACopyListEvidenceOrPlantAManifest) {
  const fs::path docs = dir_ / "docs";
  fs::create_directories(docs);
  fs::permissions(docs, fs::perms(0755));
  const fs::path file = docs / "letter.txt";
  std::ofstream(file) << "private words";

  JournalState state(quiet_config());
  ASSERT_EQ(journal_original(state, 42, file, vl::path_text(file), 1, 2, 13), JournalOutcome::Journaled);
  const fs::path journal = journal_root();
  const fs::path copy = journal / "42" / "000001.orig";
  ASSERT_EQ(vl::testing::read_text(copy), "private words");
  EXPECT_EQ(mode_of(journal), 0700u);
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_EQ(mode_of(vl::vellacort_dir()), 0755u);
  // as_nobody also returns false when the probe cannot run at all, so one success is needed before
  // the refusals below mean anything.
  EXPECT_TRUE(as_nobody("ls " + vl::path_text(vl::vellacort_dir()))) << "the probe itself works";
  EXPECT_FALSE(as_nobody("cat " + vl::path_text(copy)));

  // Changes the file after journaling, which gives the restore a version to set aside as
  // 000001.replaced.
  std::ofstream(file) << "encrypted";
  const fs::path evidence = journal / "42" / "evidence";
  ASSERT_EQ(restore_from_journal(journal / "42", evidence, false).restored, 1u);
  ASSERT_TRUE(fs::exists(evidence / "000001.replaced"));
  EXPECT_FALSE(as_nobody("ls " + vl::path_text(evidence)));
  EXPECT_FALSE(as_nobody("cat " + vl::path_text(evidence / "000001.replaced")));

  const fs::path planted = journal / "77";
  EXPECT_FALSE(as_nobody("mkdir " + vl::path_text(planted) + " && echo x > " + vl::path_text(planted / "manifest.jsonl")));
  // Renaming needs write permission on the parent folder, which mode 0755 leaves to its owner
  // alone. The journal's own 0700 would not prevent it.
  EXPECT_FALSE(as_nobody("mv " + vl::path_text(journal) + " " + vl::path_text(dir_ / "pd" / "Vellacort" / "old")));
  // The joined probe above fails when either step does, so this checks that mkdir did not get
  // through on its own.
  EXPECT_FALSE(fs::exists(planted));
}

TEST_F(OtherUser, EvidenceFoldersARestoreMakesAreClosedFromTheirCreation) {
  // The incident's folders do not exist yet: the restore makes them all, each closed to others,
  // before any incident record makes the incidents folder private.
  const fs::path docs = dir_ / "docs", journal = dir_ / "journal";
  fs::create_directories(docs);
  fs::create_directories(journal);
  std::ofstream(docs / "a.txt") << "scrambled";
  std::ofstream(journal / "000001.orig") << "original";
  // The entry's 1 matches 000001.orig; the 8 and the digest describe "original", the copy's
  // content, not the "scrambled" now in the file.
  std::ofstream(journal / "manifest.jsonl")
      << format_manifest_line({1, vl::path_text(docs / "a.txt"), 1, 2, 8, vl::hex_lower(vl::sha256("original"))});
  const fs::path incident = dir_ / "pd" / "incidents" / "20261214-150000-r42";
  ASSERT_EQ(restore_from_journal(journal, incident / "evidence" / "42", false).restored, 1u);
  // Each level is checked by itself, since a plain mkdir under the common umask 022 would leave a
  // folder at 0755.
  for (const fs::path& p : {incident.parent_path(), incident, incident / "evidence", incident / "evidence" / "42"})
    EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_FALSE(as_nobody("cat " + vl::path_text(incident / "evidence" / "42" / "000001.replaced")));
}

TEST_F(OtherUser, JournalFolderMadeByAnotherUserIsSetAsideWithItsManifest) {
  // A journal folder that someone else made before the service: what it holds is never restored.
  const fs::path vellacort = vl::vellacort_dir();
  fs::create_directories(vellacort);
  fs::create_directories(vellacort / "journal" / "77");
  std::ofstream(vellacort / "journal" / "77" / "manifest.jsonl") << "{}\n";
  // chown is not recursive: only the journal folder passes to uid 65534, while 77 and its manifest
  // stay root's. The top folder's owner is thus the only mark of foreign making.
  ASSERT_EQ(::chown((vellacort / "journal").c_str(), 65534, 65534), 0);

  const fs::path file = dir_ / "x.txt";
  std::ofstream(file) << "abc";
  JournalState state(quiet_config());
  ASSERT_EQ(journal_original(state, 5, file, vl::path_text(file), 1, 2, 3), JournalOutcome::Journaled);
  EXPECT_FALSE(fs::exists(journal_root() / "77"));
  EXPECT_TRUE(fs::exists(journal_root() / "5" / "000001.orig"));
  struct stat st {};
  ASSERT_EQ(::lstat(journal_root().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
