// Crash safety: `vlsvc restore --apply` killed at many points, at random moments and at each
// point between the steps of a batch. Afterwards every target holds its original or the content
// it had before the restore (never nothing, never a part), every target restored has its
// displaced content in evidence, every undo index line is whole and has its evidence, an undo
// puts back exactly the restored targets, and a second run completes the rest.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/sha256.h"
#include "response/files/testing/faulty_file_ops.h"
#include "response/journal/journal.h"
#include "response/restore/records.h"
#include "response/restore/restore.h"

extern char** environ;
using namespace vl::response;
using vl::response::testing::FsStep;
namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 60;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
std::string original(int i) { return "original document " + std::to_string(i) + std::string(2000 + i, 'o'); }
std::string encrypted(int i) { return "ENCRYPTED " + std::to_string(i) + std::string(3000 + i, 'x'); }

struct Scene {
  fs::path root;
  fs::path journal, docs;
  int files;
  explicit Scene(const fs::path& r, int n = kFiles)
      : root(r), journal(r / "journal" / "812"), docs(r / "docs"), files(n) {
    fs::remove_all(root);
    fs::create_directories(journal);
    fs::create_directories(docs);
    std::string manifest;
    for (int i = 1; i <= files; ++i) {
      put(journal / seq_name(i, ".orig"), original(i));
      put(target(i), encrypted(i));
      manifest += format_manifest_line({std::uint64_t(i), target(i).string(), 0, 0, original(i).size(),
                                        vl::hex_lower(vl::sha256(original(i)))});
    }
    put(journal / "manifest.jsonl", manifest);
  }
  fs::path target(int i) const { return docs / ("doc" + std::to_string(i) + ".txt"); }
};

pid_t start_restore(const fs::path& journal) {
  std::vector<std::string> args = {VLSVC_EXE, "restore", journal.string(), "--apply"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawn(&pid, VLSVC_EXE, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Every target is its original or its earlier content; the restored ones have evidence.
void check_invariant(const Scene& s, int* restored_out) {
  int restored = 0;
  for (int i = 1; i <= s.files; ++i) {
    ASSERT_TRUE(fs::exists(s.target(i))) << i;
    std::string now = slurp(s.target(i));
    if (now == original(i)) {
      ++restored;
      EXPECT_EQ(slurp(s.journal / "evidence" / seq_name(i, ".replaced")), encrypted(i)) << i;
    } else {
      ASSERT_EQ(now, encrypted(i)) << "target " << i << " holds neither its original nor its earlier content";
    }
  }
  *restored_out = restored;
}

}  // namespace

TEST(RestoreCrash, KilledAtManyPointsNeverLosesATarget) {
  fs::path base = fs::temp_directory_path() / ("vl-crash-" + std::to_string(::getpid()));
  // How long one whole run takes here, to spread the kills over it.
  auto t0 = std::chrono::steady_clock::now();
  {
    Scene s(base);
    ASSERT_EQ(wait_exit(start_restore(s.journal)), 0);
    int restored = 0;
    check_invariant(s, &restored);
    EXPECT_EQ(restored, kFiles);
  }
  auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::mt19937 rng(20261212);
  std::uniform_int_distribution<long long> at(0, std::max<long long>(full.count(), 1000));
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    Scene s(base);
    pid_t pid = start_restore(s.journal);
    std::this_thread::sleep_for(std::chrono::microseconds(at(rng)));
    ::kill(pid, SIGKILL);
    wait_exit(pid);
    int restored = 0;
    check_invariant(s, &restored);
    std::printf("round %d: killed with %d of %d restored\n", round, restored, kFiles);
    // A second run completes the rest, taking over evidence the killed run left.
    ASSERT_EQ(wait_exit(start_restore(s.journal)), 0);
    check_invariant(s, &restored);
    EXPECT_EQ(restored, kFiles);
    std::string index = slurp(s.journal / "evidence" / "replaced.jsonl");
    EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), kFiles);
  }
  fs::remove_all(base);
}

namespace {

std::string sha_of(const std::string& s) { return vl::hex_lower(vl::sha256(s)); }

// Every line of the undo index is whole and names a target of the scene whose evidence holds
// what the line says; the number of lines.
void check_index(const Scene& s, int* lines_out) {
  *lines_out = 0;
  const fs::path index = s.journal / "evidence" / "replaced.jsonl";
  if (!fs::exists(index)) return;
  const std::string text = slurp(index);
  ASSERT_TRUE(text.empty() || text.back() == '\n') << "a line cut short";
  for (auto line : split_record_lines(text).lines) {
    auto e = parse_undo_entry(line);
    ASSERT_TRUE(e) << line;
    const int i = int(e->seq);
    ASSERT_TRUE(i >= 1 && i <= s.files) << line;
    EXPECT_EQ(e->orig, s.target(i).string());
    EXPECT_EQ(e->replaced_sha256, sha_of(encrypted(i)));
    EXPECT_EQ(e->restored_sha256, sha_of(original(i)));
    EXPECT_EQ(slurp(s.journal / "evidence" / seq_name(e->seq, ".replaced")), encrypted(i)) << line;
    ++*lines_out;
  }
}

bool temp_files_left(const Scene& s) {
  for (auto& e : fs::directory_iterator(s.docs))
    if (e.path().string().ends_with(".vl-restored")) return true;
  return false;
}

constexpr int kEnded = 42;

// Restores the scene in a child process that ends itself just before the nth step of its kind;
// the child's exit status (kEnded when it got there).
int restore_until(const Scene& s, FsStep step, int nth) {
  pid_t pid = ::fork();
  if (pid == 0) {
    vl::response::testing::FaultyFileOps ops;
    int seen = 0;
    ops.before_each([&](FsStep st, const fs::path&) {
      if (st == step && ++seen == nth) ::_exit(kEnded);
    });
    restore_from_journal(s.journal, s.journal / "evidence", false, ops);
    ::_exit(0);
  }
  return wait_exit(pid);
}

}  // namespace

// The restore ended at each point between the steps of its batches: after the temporary files
// are written (before their flush), amid the links into evidence, before and after the index
// lines, amid the renames, before the renamed names are flushed, and the same in a later batch.
// One test per point, so that each stands alone in time and in its report.
struct EndPoint {
  const char* name;
  FsStep step;
  int nth;  // ends before the nth call of the step
};

class RestoreEndedAt : public ::testing::TestWithParam<EndPoint> {};

TEST_P(RestoreEndedAt, LosesNothingAndUndoAndSecondRunComplete) {
  constexpr int kMany = 700;  // more than one batch
  const EndPoint& p = GetParam();
  fs::path base = fs::temp_directory_path() / ("vl-crash-points-" + std::to_string(::getpid()));
  Scene s(base, kMany);
  const int status = restore_until(s, p.step, p.nth);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kEnded) << "the point was never reached";
  int restored = 0, lines = 0;
  check_invariant(s, &restored);
  check_index(s, &lines);
  EXPECT_GE(lines, restored);
  std::printf("%s: ended with %d of %d restored, %d index lines\n", p.name, restored, kMany, lines);

  // An undo now puts back exactly the restored targets; index lines of renames that never
  // happened leave their targets alone.
  UndoSummary undo = undo_restore(s.journal / "evidence", false);
  if (lines == 0) {
    EXPECT_EQ(undo.failed, 1u);  // nothing to undo
  } else {
    EXPECT_EQ(format_undo_summary(undo),
              fmt::format("undone {}, skipped-changed {}, missing-evidence 0, corrupt 0, failed 0", restored,
                          lines - restored));
  }
  for (int i = 1; i <= kMany; ++i) ASSERT_EQ(slurp(s.target(i)), encrypted(i)) << i;

  // A second run completes the restore, taking over the evidence and lines already there.
  ASSERT_EQ(wait_exit(start_restore(s.journal)), 0);
  check_invariant(s, &restored);
  EXPECT_EQ(restored, kMany);
  check_index(s, &lines);
  EXPECT_EQ(lines, kMany);
  EXPECT_FALSE(temp_files_left(s));
  fs::remove_all(base);
}

INSTANTIATE_TEST_SUITE_P(
    RestoreCrash, RestoreEndedAt,
    ::testing::Values(
        EndPoint{"TemporariesWrittenNotFlushed", FsStep::SyncFiles, 1},
        EndPoint{"AmidTheLinksIntoEvidence", FsStep::LinkNew, 200},
        EndPoint{"EvidenceFlushedBeforeTheIndexLines", FsStep::Append, 1},
        EndPoint{"IndexLinesFlushedBeforeTheRenames", FsStep::Replace, 1},
        EndPoint{"AmidTheRenames", FsStep::Replace, 250},
        EndPoint{"RenamesDoneFolderNotFlushed", FsStep::SyncDirs, 2},
        EndPoint{"SecondBatchBeforeItsIndexLines", FsStep::Append, 2},
        EndPoint{"SecondBatchAmidItsRenames", FsStep::Replace, 600}),
    [](const ::testing::TestParamInfo<EndPoint>& info) { return std::string(info.param.name); });
