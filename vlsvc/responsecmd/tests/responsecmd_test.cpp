// The restore, undo-restore and kill-tree commands: what they print.
#include <gtest/gtest.h>

#include <fstream>

#include "common/hex.h"
#include "common/sha256.h"
#include "common/testing/test_env.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "response/journal/journal.h"
#include "vlsvc/responsecmd/responsecmd.h"

using namespace vl::response;
using namespace vl::svc;
namespace fs = std::filesystem;

namespace {

// Hands the command a temporary file and returns everything it wrote there. The flush and rewind
// must come before the read loop, which starts at the beginning and stops at the first empty read.
// The exit code is not returned, so a test that needs it stores it from inside the lambda.
std::string run(const std::function<void(std::FILE*)>& f) {
  std::FILE* out = vl::testing::temp_file();
  f(out);
  std::fflush(out);
  std::rewind(out);
  std::string s;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) s.append(buf, n);
  std::fclose(out);
  return s;
}

// A process table held in memory. terminate drops the entry whatever it answers, so a later
// snapshot no longer lists that pid; pid 12 is dropped too but reports OpenFailed. A test that
// wants both a dry run and a real one on the same table therefore has to do the dry run first.
class TableApi : public ProcessApi {
 public:
  std::vector<SnapshotEntry> table;
  std::vector<SnapshotEntry> snapshot() override { return table; }
  KillOutcome terminate(std::uint32_t pid, std::optional<std::uint64_t>) override {
    std::erase_if(table, [&](const SnapshotEntry& e) { return e.pid == pid; });
    return pid == 12 ? KillOutcome::OpenFailed : KillOutcome::Killed;
  }
  // A plain, case-sensitive prefix match, so the paths in the tables have to be spelled exactly
  // like this.
  bool in_system_folder(const std::string& p) const override { return p.starts_with("C:\\Windows\\System32\\"); }
  bool wait_ended(const std::vector<ProcessRef>&, std::chrono::milliseconds) override { return ends; }
  bool ends = true;  // whether the terminated processes are seen to end
};

}  // namespace

// The three commands share one folder, and each relies on what the one before left. The dry run
// leaves doc.txt encrypted, which is why the second run still counts it under restored and not
// under already-original.
TEST(RestoreCommand, DryRunThenApplyThenUndo) {
  vl::testing::TempDir dir{"vl-restore-cmd"};
  fs::path j = dir / "812";
  fs::create_directories(j);
  fs::path target = dir.write("doc.txt", "ENCRYPTED");
  std::string orig = vl::path_text(target);
  std::ofstream(j / "000001.orig", std::ios::binary) << "original";
  // Sequence number 1 belongs to the copy 000001.orig. The 8 is the length of "original" and the
  // hash is taken over the same text, so changing the copy means changing both.
  std::ofstream(j / "manifest.jsonl", std::ios::binary)
      << format_manifest_line({1, orig, 0, 0, 8, vl::hex_lower(vl::sha256(std::string_view("original")))});
  std::string jd = vl::path_text(j);
  EXPECT_EQ(run([&](std::FILE* o) { cmd_restore(jd, false, o); }),
            "  seq 1: WOULD replace (current -> evidence) " + orig + "\nDRY-RUN " + jd +
                ": restored 1, already-original 0, corrupt 0, missing-orig 0, failed 0\n"
                "(nothing changed; re-run with --apply to perform it)\n");
  EXPECT_EQ(run([&](std::FILE* o) { cmd_restore(jd, true, o); }),
            "  seq 1: restored " + orig + "\nRESTORE " + jd +
                ": restored 1, already-original 0, corrupt 0, missing-orig 0, failed 0\n");
  std::string ev = vl::path_text(j / "evidence");
  // This folder exists only because the applied restore above moved the encrypted content into it.
  EXPECT_EQ(run([&](std::FILE* o) { cmd_undo_restore(ev, true, o); }),
            "  seq 1: put back " + orig + "\nUNDO " + ev +
                ": undone 1, skipped-changed 0, missing-evidence 0, corrupt 0, failed 0\n");
}

// A command whose lines partly failed ends with 1; a file left alone because it changed since
// the restore is no failure.
TEST(RestoreCommand, ExitCodeSaysWhetherEveryLineDidItsWork) {
  vl::testing::TempDir dir{"vl-restore-cmd"};
  fs::path j = dir / "812";
  fs::create_directories(j);
  std::string good = vl::path_text(dir.write("good.txt", "ENC"));
  std::string manifest = format_manifest_line({1, good, 0, 0, 8, vl::hex_lower(vl::sha256(std::string_view("original")))});
  std::ofstream(j / "000001.orig", std::ios::binary) << "original";
  std::string jd = vl::path_text(j), ev = vl::path_text(j / "evidence");
  std::ofstream(j / "manifest.jsonl", std::ios::binary) << manifest;
  // Starts at -1, so a command that never assigned its result could not pass for a success.
  int rc = -1;
  run([&](std::FILE* o) { rc = cmd_restore(jd, true, o); });
  EXPECT_EQ(rc, 0);
  // A dry undo: it must leave the evidence where it is, because the later undo steps need it.
  run([&](std::FILE* o) { rc = cmd_undo_restore(ev, false, o); });
  EXPECT_EQ(rc, 0);
  // A second line whose copy is gone: the good line is done, the command still fails.
  std::ofstream(j / "manifest.jsonl", std::ios::binary | std::ios::app)
      << format_manifest_line({2, vl::path_text(dir / "lost.txt"), 0, 0, 1, "ab"});
  // Changing the restored file gives the first line work to do again. The second line has no
  // 000002.orig in the folder, so it is the one that fails.
  std::ofstream(dir / "good.txt", std::ios::binary) << "ENC again";
  // A missing copy shows without writing anything, so the dry run must end with 1 as well. The
  // kill-tree dry run further down differs: it ends with 0.
  for (bool apply : {false, true}) {
    run([&](std::FILE* o) { rc = cmd_restore(jd, apply, o); });
    EXPECT_EQ(rc, 1) << apply;
  }
  // Undo: a changed file is skipped (0); a missing evidence copy fails (1).
  run([&](std::FILE* o) { rc = cmd_undo_restore(ev, true, o); });
  EXPECT_EQ(rc, 0);
  fs::remove(j / "evidence" / "000001.replaced");
  std::string out = run([&](std::FILE* o) { rc = cmd_undo_restore(ev, true, o); });
  EXPECT_EQ(rc, 1) << out;
  // A folder that does not exist counts as a failure, not as an undo with nothing to do.
  run([&](std::FILE* o) { rc = cmd_undo_restore(vl::path_text(dir / "nothing"), true, o); });
  EXPECT_EQ(rc, 1);
}

TEST(KillTreeCommand, SummaryAndImageLists) {
  TableApi api;
  // Pids 11, 12 and 13 are children of pid 10. They cover the cases: cmd.exe is killed although
  // trusted, svchost.exe is protected, and x.exe has no path, so it is killed but appears in
  // neither image list.
  api.table = {{"evil.exe", std::string("C:\\Users\\u\\evil.exe"), 10, 1, 5},
               {"cmd.exe", std::string("C:\\Windows\\System32\\cmd.exe"), 11, 10, 6},
               {"x.exe", std::nullopt, 12, 10, 6},
               {"svchost.exe", std::string("C:\\Windows\\System32\\svchost.exe"), 13, 10, 6}};
  // evil.exe gets no entry here, and so ends up as the one image that would be blocklisted.
  vl::trust::FakeTrustVerifier verifier;
  verifier.set("C:\\Windows\\System32\\cmd.exe", vl::trust::trust_valid("catalog", "Microsoft Windows"));
  verifier.set("C:\\Windows\\System32\\svchost.exe", vl::trust::trust_valid("catalog", "Microsoft Windows"));
  KillTreeDeps deps{&api, &verifier, {}};
  int rc = -1;
  EXPECT_EQ(run([&](std::FILE* o) { rc = cmd_kill_tree(10, false, o, deps); }),
            "  WOULD kill pid 10 evil.exe\n  WOULD kill pid 11 cmd.exe\n  WOULD kill pid 12 x.exe\n"
            "  WOULD SKIP (protected) pid 13 svchost.exe\n"
            "DRY-RUN tree rooted at pid 10: killed 3, already-exited 0, protected-skipped 1, failed 0\n"
            "  images (1) that would be blocklisted to deny respawn:\n    C:\\Users\\u\\evil.exe\n"
            "  images (2) NOT blocklisted (trusted OS binaries -- killing the tree is enough):\n"
            "    C:\\Windows\\System32\\cmd.exe\n    C:\\Windows\\System32\\svchost.exe\n"
            "(nothing killed; re-run with --apply to perform it)\n");
  EXPECT_EQ(rc, 0);  // a dry run plans, whatever would fail
  // A member that could not be terminated fails the command.
  std::string real = run([&](std::FILE* o) { rc = cmd_kill_tree(10, true, o, deps); });
  EXPECT_EQ(rc, 1);
  // The plan said 3 killed; pid 12 now answers OpenFailed and moves to failed. The four members
  // still add up: 2 + 0 + 1 + 1.
  EXPECT_NE(real.find("KILL tree rooted at pid 10: killed 2, already-exited 0, protected-skipped 1, failed 1\n"),
            std::string::npos)
      << real;
  EXPECT_EQ(real.find("(nothing killed"), std::string::npos);
  // With an empty table the root pid is not found. That is no failure: the counts are zero, no
  // image list is printed and the exit code is 0.
  TableApi empty;
  KillTreeDeps none{&empty, &verifier, {}};
  EXPECT_EQ(run([&](std::FILE* o) { rc = cmd_kill_tree(5, true, o, none); }),
            "KILL tree rooted at pid 5: killed 0, already-exited 0, protected-skipped 0, failed 0\n");
  EXPECT_EQ(rc, 0);
  // Every member terminated, but one not seen to end: the command fails too.
  TableApi lingering;
  lingering.table = {{"evil.exe", std::string("C:\\Users\\u\\evil.exe"), 20, 1, 5}};
  // terminate still answers Killed, so the summary shows failed 0 while the exit code is 1. The
  // code therefore cannot be worked out from the printed counts alone.
  lingering.ends = false;
  KillTreeDeps slow{&lingering, &verifier, {}};
  real = run([&](std::FILE* o) { rc = cmd_kill_tree(20, true, o, slow); });
  EXPECT_EQ(rc, 1) << real;
  EXPECT_NE(real.find("killed 1, already-exited 0, protected-skipped 0, failed 0\n"), std::string::npos) << real;
}
