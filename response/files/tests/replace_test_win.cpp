// The Windows replace step when ReplaceFileW fails with each of its documented partial outcomes,
// made by a stand-in for the call that first does what Windows does in that case: the target or
// the file it held is always somewhere known, the failure is a failure, and a restore keeps
// every copy while the target is absent.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>

#include "common/hex.h"
#include "common/sha256.h"
#include "common/testing/file_text.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "response/files/file_ops.h"
#include "response/files/testing/replace_call_win.h"
#include "response/journal/journal.h"
#include "response/restore/records.h"
#include "response/restore/restore.h"

using namespace vl::response;
namespace fs = std::filesystem;

namespace {

using vl::testing::read_text;
void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
std::string content(const fs::path& p) { return fs::exists(p) ? read_text(p) : "-"; }

// What the stand-in does before it fails with `code`.
struct Failure {
  DWORD code = 0;
  bool to_backup = false;  // the replaced file renamed to the backup name (1177)
  bool hold = false;       // ... and held open without delete sharing, so it cannot be put back
};
Failure g_failure;
HANDLE g_held = INVALID_HANDLE_VALUE;

BOOL failing_replace(LPCWSTR replaced, LPCWSTR, LPCWSTR backup, DWORD) {
  if (g_failure.to_backup) MoveFileExW(replaced, backup, 0);
  if (g_failure.hold)
    g_held = CreateFileW(backup, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  SetLastError(g_failure.code);
  return FALSE;
}

struct Seam {
  explicit Seam(Failure f) {
    g_failure = f;
    vl::response::testing::set_replace_file_call(failing_replace);
  }
  ~Seam() {
    release();
    vl::response::testing::set_replace_file_call(nullptr);
  }
  static void release() {
    if (g_held != INVALID_HANDLE_VALUE) CloseHandle(g_held);
    g_held = INVALID_HANDLE_VALUE;
  }
};

struct Case {
  const char* name;
  Failure failure;
  std::string target;  // its content after the step; "-": absent
  bool backup_kept;
  std::string error_part;  // found in the error text
};
const std::string kOld = "the file as it is", kNew = "the restored content";
const std::vector<Case> kCases = {
    {"1175: the replaced file could not be removed", {ERROR_UNABLE_TO_REMOVE_REPLACED}, kOld, false, "1175"},
    {"1176: both files keep their names", {ERROR_UNABLE_TO_MOVE_REPLACEMENT}, kOld, false, "1176"},
    {"1177: the replaced file is put back under its name", {ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, true}, kOld, false,
     "the replaced file is back under its name"},
    {"1177: the replaced file cannot be put back and stays at the backup",
     {ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, true, true}, "-", true, "the replaced file is kept as "},
};

}  // namespace

TEST(ReplaceStep, TheRealCallReplacesAndLeavesTheBackup) {
  vl::testing::TempDir dir("vl-replace");
  fs::path target = dir.write("a.txt", kOld), temp = dir.write("a.txt.vl-restored", kNew);
  fs::create_directories(dir / "evidence");
  auto r = system_file_ops().replace(temp, target, dir / "evidence" / "000001.backup");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(read_text(target), kNew);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(read_text(dir / "evidence" / "000001.backup"), kOld);
  // A backup name that is taken is never written over.
  put(temp, "again");
  auto taken = system_file_ops().replace(temp, target, dir / "evidence" / "000001.backup");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, FsErrorKind::Exists);
  EXPECT_EQ(read_text(target), kNew);
  EXPECT_EQ(read_text(dir / "evidence" / "000001.backup"), kOld);
}

TEST(ReplaceStep, EveryDocumentedFailureLeavesTheFileFindable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    vl::testing::TempDir dir("vl-replace");
    fs::path target = dir.write("a.txt", kOld), temp = dir.write("a.txt.vl-restored", kNew);
    fs::path backup = dir / "evidence" / "000001.backup";
    fs::create_directories(backup.parent_path());
    Seam seam(c.failure);
    auto r = system_file_ops().replace(temp, target, backup);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find(c.error_part), std::string::npos) << r.error().text;
    if (c.backup_kept) {
      EXPECT_NE(r.error().text.find(vl::path_text(backup)), std::string::npos) << r.error().text;
    }
    EXPECT_EQ(content(target), c.target);
    EXPECT_EQ(content(backup), c.backup_kept ? kOld : "-");
    EXPECT_EQ(read_text(temp), kNew);
  }
}

// The whole restore over the real file system: the failure is counted, and while the target is
// absent the evidence copy, its index line, the temporary file and the backup all stay, so that
// undo-restore puts the file back.
TEST(ReplaceStep, ARestoreKeepsEveryCopyWhileTheTargetIsAbsent) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    vl::testing::TempDir dir("vl-replace");
    fs::path journal = dir / "journal", evidence = journal / "evidence";
    fs::create_directories(journal);
    put(journal / seq_name(3, ".orig"), kNew);
    fs::path target = dir.write("a.txt", kOld);
    put(journal / "manifest.jsonl", format_manifest_line({3, vl::path_text(target), 1, 2, kNew.size(),
                                                          vl::hex_lower(vl::sha256(kNew))}));
    RestoreSummary s;
    {
      Seam seam(c.failure);
      s = restore_from_journal(journal, evidence, false);
      EXPECT_EQ(format_restore_summary(s), "restored 0, already-original 0, corrupt 0, missing-orig 0, failed 1");
      ASSERT_GE(s.lines.size(), 1u);
      EXPECT_EQ(s.lines[0].rfind("seq 3: restore write failed (", 0), 0u) << s.lines[0];
      EXPECT_EQ(content(target), c.target);
      if (c.target == "-") {
        ASSERT_EQ(s.lines.size(), 2u);
        EXPECT_EQ(s.lines[1].rfind("seq 3: WARNING " + vl::path_text(target) + " is not in place", 0), 0u) << s.lines[1];
        EXPECT_EQ(read_text(evidence / "000003.replaced"), kOld);
        EXPECT_EQ(read_text(evidence / "000003.backup"), kOld);
        EXPECT_EQ(read_text(restore_temp_path(target)), kNew);
        EXPECT_NE(read_text(evidence / "replaced.jsonl").find("\"seq\":3"), std::string::npos);
      } else {
        EXPECT_EQ(s.lines.size(), 1u);
        EXPECT_FALSE(fs::exists(evidence / "000003.replaced"));
        EXPECT_FALSE(fs::exists(evidence / "000003.backup"));
        EXPECT_FALSE(fs::exists(restore_temp_path(target)));
      }
    }
    if (c.target != "-") continue;
    auto undone = undo_restore(evidence, false);
    EXPECT_EQ(format_undo_summary(undone), "undone 1, skipped-changed 0, missing-evidence 0, corrupt 0, failed 0");
    EXPECT_EQ(read_text(target), kOld);
  }
}

TEST(ReplaceStep, ARestoreWithTheRealCallLeavesNoBackup) {
  vl::testing::TempDir dir("vl-replace");
  fs::path journal = dir / "journal", evidence = journal / "evidence";
  fs::create_directories(journal);
  put(journal / seq_name(3, ".orig"), kNew);
  fs::path target = dir.write("a.txt", kOld);
  put(journal / "manifest.jsonl",
      format_manifest_line({3, vl::path_text(target), 1, 2, kNew.size(), vl::hex_lower(vl::sha256(kNew))}));
  auto s = restore_from_journal(journal, evidence, false);
  EXPECT_EQ(format_restore_summary(s), "restored 1, already-original 0, corrupt 0, missing-orig 0, failed 0");
  EXPECT_EQ(read_text(target), kNew);
  EXPECT_EQ(read_text(evidence / "000003.replaced"), kOld);
  EXPECT_FALSE(fs::exists(evidence / "000003.backup"));
}

// A file saved over the target while ReplaceFileW runs (after the look before it): the backup
// then holds that newer file, not the one linked into evidence; it is kept there and the line
// fails saying where it is.
namespace {
BOOL saving_replace(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags) {
  const std::wstring saved = std::wstring(replaced) + L".save";
  put(fs::path(saved), "saved meanwhile");
  if (!MoveFileExW(saved.c_str(), replaced, MOVEFILE_REPLACE_EXISTING)) return FALSE;
  return ReplaceFileW(replaced, replacement, backup, flags, nullptr, nullptr);
}
}  // namespace

TEST(ReplaceStep, AFileSavedDuringTheReplaceIsKeptAsTheBackup) {
  vl::testing::TempDir dir("vl-replace");
  fs::path journal = dir / "journal", evidence = journal / "evidence";
  fs::create_directories(journal);
  put(journal / seq_name(3, ".orig"), kNew);
  fs::path target = dir.write("a.txt", kOld);
  put(journal / "manifest.jsonl",
      format_manifest_line({3, vl::path_text(target), 1, 2, kNew.size(), vl::hex_lower(vl::sha256(kNew))}));
  vl::response::testing::set_replace_file_call(saving_replace);
  auto s = restore_from_journal(journal, evidence, false);
  vl::response::testing::set_replace_file_call(nullptr);
  EXPECT_EQ(format_restore_summary(s), "restored 0, already-original 0, corrupt 0, missing-orig 0, failed 1");
  EXPECT_EQ(s.lines, std::vector<std::string>{"seq 3: saved again during the restore (a newer file was saved there "
                                              "meanwhile; it is kept as " +
                                              vl::path_text(evidence / "000003.backup") + ") -- NOT restoring " +
                                              vl::path_text(target)});
  EXPECT_EQ(read_text(evidence / "000003.backup"), "saved meanwhile");
  EXPECT_EQ(read_text(evidence / "000003.replaced"), kOld);
}
