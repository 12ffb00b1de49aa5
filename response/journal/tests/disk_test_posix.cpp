// The journal and the restore on real Linux file systems: a full disk while a manifest line is
// appended, a manifest holding a torn line, names that differ only in case, and the original's
// owner and mode in its manifest line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/testing/file_text.h"
#include "common/testing/test_env.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "response/journal/journal.h"
#include "response/restore/records.h"
#include "response/restore/restore.h"

using namespace vl::response;
namespace fs = std::filesystem;
using vl::testing::read_text;

namespace {

struct Journal {
  explicit Journal(const fs::path& root) {
    JournalConfig c;
    c.root = root;
    c.out = out;
    c.start_time_of = [](std::uint32_t) -> std::optional<std::uint64_t> { return 1; };
    state = std::make_unique<JournalState>(c);
  }
  ~Journal() { std::fclose(out); }
  JournalOutcome journal(std::uint32_t pid, const fs::path& file) {
    return journal_original(*state, pid, file, vl::path_text(file), 1, 2, fs::file_size(file));
  }
  std::string printed() { return vl::testing::file_text(out); }
  std::FILE* out = vl::testing::temp_file();
  std::unique_ptr<JournalState> state;
};

std::string restore_text(const fs::path& journal_dir) {
  RestoreSummary s = restore_from_journal(journal_dir, journal_dir / "evidence", false);
  return format_restore_summary(s);
}

// A small tmpfs of its own, mounted for the test (root only) and unmounted after it.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small tmpfs";
    fs::create_directories(mnt_);
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  // Fills the file system up, then frees one page: room for one small copy and no more.
  void fill_leaving_one_page() {
    const int fd = ::open((mnt_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string page(4096, 'f');
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(::ftruncate(fd, st.st_size - std::min<off_t>(st.st_size, 4096)), 0);
    ::close(fd);
  }
  vl::testing::TempDir dir_{"vl-journal-disk"};
  fs::path mnt_ = dir_ / "mnt";
  bool mounted_ = false;
};

}  // namespace

// Documents with long names (long manifest lines) are journaled onto a disk that is filled up
// before each one, with room for its copy only: the first whose line does not fit fails
// truthfully, leaves neither its copy nor a torn line, and is journaled once there is room again;
// every document is then restored.
TEST_F(FullDisk, ALineThatDoesNotFitFailsAndTheNextOneIsRestored) {
  fs::path docs = dir_ / "docs";
  for (int i = 0; i < 6; ++i) docs /= std::string(240, char('a' + i));
  fs::create_directories(docs);
  Journal j(mnt_ / "journal");
  const fs::path jdir = mnt_ / "journal" / "41";
  std::vector<fs::path> files;
  std::string failed_line;
  fs::path failed;
  for (int i = 0; i < 12 && failed.empty(); ++i) {
    const fs::path doc = docs / ("doc" + std::to_string(i) + ".txt");
    std::ofstream(doc, std::ios::binary) << "original " << i;
    files.push_back(doc);
    if (i > 0) fill_leaving_one_page();  // the first makes the folder, its owner file and the manifest
    const std::string before = read_text(jdir / "manifest.jsonl");
    if (j.journal(41, doc) == JournalOutcome::Journaled) continue;
    failed = doc;
    failed_line = j.printed();
    EXPECT_EQ(read_text(jdir / "manifest.jsonl"), before);  // no torn line stays
  }
  ASSERT_FALSE(failed.empty()) << "every line fitted";
  EXPECT_EQ(failed_line, "journal: cannot append manifest (No space left on device (os error 28))\n");
  for (const auto& name : vl::testing::names_in(jdir)) {
    auto seq = seq_of_name(name, ".orig");
    if (seq) {
      EXPECT_LT(*seq, files.size()) << "the failed copy stays: " << name;
    }
  }

  fs::remove(mnt_ / "filler");
  EXPECT_EQ(j.journal(41, failed), JournalOutcome::Journaled);  // its path was forgotten
  const std::string manifest = read_text(jdir / "manifest.jsonl");
  EXPECT_EQ(split_manifest_lines(manifest).lines.size(), files.size());
  for (const auto& doc : files) std::ofstream(doc, std::ios::binary | std::ios::trunc) << "ENCRYPTED";
  EXPECT_EQ(restore_text(jdir), "restored " + std::to_string(files.size()) +
                                    ", already-original 0, corrupt 0, missing-orig 0, failed 0");
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(read_text(files[i]), "original " + std::to_string(i));
}

// A manifest in which a line was appended to a torn one (as a journal that did not mend its
// manifest left it after a full disk): the torn line fails alone, the lines after it are restored.
TEST(JournalDisk, TheLinesAfterATornLineAreRestored) {
  vl::testing::TempDir dir{"vl-journal-torn"};
  Journal j(dir / "journal");
  std::vector<fs::path> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(dir.write("doc" + std::to_string(i) + ".txt", "original " + std::to_string(i)));
    ASSERT_EQ(j.journal(7, files.back()), JournalOutcome::Journaled);
  }
  const fs::path jdir = dir / "journal" / "7";
  const std::string text = read_text(jdir / "manifest.jsonl");
  auto lines = split_record_lines(text).lines;
  ASSERT_EQ(lines.size(), 3u);
  const std::string torn = "{\"seq\":9,\"orig\":\"" + vl::path_text(dir / "lost.txt") + "\",\"sha2";
  std::ofstream(jdir / "manifest.jsonl", std::ios::binary | std::ios::trunc)
      << lines[0] << "\n" << torn << lines[1] << "\n" << lines[2] << "\n";
  for (const auto& f : files) std::ofstream(f, std::ios::binary | std::ios::trunc) << "ENCRYPTED";
  RestoreSummary s = restore_from_journal(jdir, jdir / "evidence", false);
  EXPECT_EQ(format_restore_summary(s), "restored 3, already-original 0, corrupt 0, missing-orig 0, failed 1");
  EXPECT_EQ(std::count_if(s.lines.begin(), s.lines.end(),
                          [](const std::string& l) { return l.rfind("bad manifest line (", 0) == 0; }),
            1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_text(files[std::size_t(i)]), "original " + std::to_string(i));
}

// On Linux "Report.txt" and "report.txt" are two files: both are journaled and both come back.
TEST(JournalDisk, CaseTwinsAreJournaledAndRestoredAsTwoFiles) {
  vl::testing::TempDir dir{"vl-journal-twins"};
  const fs::path upper = dir.write("Report.txt", "upper original");
  const fs::path lower = dir.write("report.txt", "lower original");
  Journal j(dir / "journal");
  EXPECT_EQ(j.journal(8, upper), JournalOutcome::Journaled);
  EXPECT_EQ(j.journal(8, lower), JournalOutcome::Journaled);
  EXPECT_EQ(j.journal(8, upper), JournalOutcome::Skip);
  std::ofstream(upper, std::ios::binary | std::ios::trunc) << "ENCRYPTED 1";
  std::ofstream(lower, std::ios::binary | std::ios::trunc) << "ENCRYPTED 2";
  EXPECT_EQ(restore_text(dir / "journal" / "8"), "restored 2, already-original 0, corrupt 0, missing-orig 0, failed 0");
  EXPECT_EQ(read_text(upper), "upper original");
  EXPECT_EQ(read_text(lower), "lower original");
}

// The manifest line records the original's owner, group and permission bits.
TEST(JournalDisk, TheLineRecordsTheOriginalsOwnerAndMode) {
  vl::testing::TempDir dir{"vl-journal-owner"};
  const fs::path doc = dir.write("doc.txt", "original");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(doc.c_str(), 1000, 1001), 0);
  }
  ASSERT_EQ(::chmod(doc.c_str(), 0640), 0);
  Journal j(dir / "journal");
  ASSERT_EQ(j.journal(9, doc), JournalOutcome::Journaled);
  const std::string text = read_text(dir / "journal" / "9" / "manifest.jsonl");
  auto lines = split_manifest_lines(text).lines;
  ASSERT_EQ(lines.size(), 1u);
  auto entry = parse_manifest_entry(lines[0]);
  ASSERT_TRUE(entry);
  const FileOwnership want{root ? 1000u : std::uint32_t(::geteuid()), root ? 1001u : std::uint32_t(::getegid()), 0640};
  EXPECT_EQ(entry->owner, want);
  EXPECT_NE(std::string(lines[0]).find(",\"uid\":" + std::to_string(want.uid) + ",\"gid\":" +
                                       std::to_string(want.gid) + ",\"mode\":416}"),
            std::string::npos);
}

// The tree creates "budget.xlsx", then renames the user's "Budget.xlsx" away and encrypts it: on
// Linux those are two files, so the original goes back under its own name and only the tree's
// file is removed.
TEST(JournalDisk, ACaseTwinTheTreeCreatedIsNotTheUsersFile) {
  vl::testing::TempDir dir{"vl-journal-twin-names"};
  const fs::path user = dir.write("Budget.xlsx", "the user's budget");
  const fs::path locked = dir / "Budget.xlsx.locked";
  const fs::path made = dir.write("budget.xlsx", "");
  Journal j(dir / "journal");
  ASSERT_EQ(j.journal(6, made), JournalOutcome::Journaled);
  fs::rename(user, locked);
  ASSERT_EQ(j.journal(6, locked), JournalOutcome::Journaled);
  std::ofstream(made, std::ios::binary | std::ios::trunc) << "ENCRYPTED 1";
  std::ofstream(locked, std::ios::binary | std::ios::trunc) << "ENCRYPTED 2";

  TreeNames names;
  auto key = [](const fs::path& p) { return path_key(vl::path_text(p)); };
  names.created[key(made)] = vl::path_text(made);
  names.renamed_from[key(locked)] = vl::path_text(user);
  names.renamed_to[key(user)] = vl::path_text(locked);
  const fs::path jdir = dir / "journal" / "6";
  auto summaries = restore_from_journals({{jdir, jdir / "evidence"}}, false, system_file_ops(), names);
  ASSERT_FALSE(summaries.empty());
  EXPECT_EQ(format_restore_summary(summaries.front()),
            "restored 1, already-original 0, corrupt 0, missing-orig 0, failed 0, removed 1 file(s) the tree created");
  EXPECT_EQ(read_text(user), "the user's budget");
  EXPECT_FALSE(fs::exists(made));
  EXPECT_FALSE(fs::exists(locked));
}
