// Crash safety of the journal: a process journaling many files is killed at many points.
// Afterwards every manifest line names a complete copy (its size and hash hold), a copy left
// without a line changes nothing for restore, and the next run goes on after the copies on disk.
// (A copy reaches the disk before its line is written; the line's durable append settles both.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/test_temp_dir.h"
#include "response/journal/journal.h"
#include "response/restore/restore.h"

using namespace vl::response;
namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 40;
constexpr std::uint32_t kPid = 4242;

JournalConfig config(const fs::path& root) {
  JournalConfig c;
  c.root = root;
  c.out = nullptr;
  c.start_time_of = [](std::uint32_t) -> std::optional<std::uint64_t> { return 1; };
  return c;
}

// Journals every file in a child process, killed after `after` (never, when empty).
void journal_all(const fs::path& root, const std::vector<fs::path>& files,
                 std::optional<std::chrono::microseconds> after) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    JournalState state(config(root));
    int failed = 0;
    for (int i = 0; i < kFiles; ++i)
      failed += journal_original(state, kPid, files[std::size_t(i)], files[std::size_t(i)].string(), 1, 1, 0) != JournalOutcome::Journaled;
    ::_exit(failed);
  }
  if (after) {
    std::this_thread::sleep_for(*after);
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (!after) {
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace

TEST(JournalCrash, KilledAtManyPointsEveryLineNamesACompleteCopy) {
  vl::testing::TempDir dir("vl-journal-crash");
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    std::string content(std::size_t(1000 + i * 7919 % 300000), char('a' + i % 26));
    for (std::size_t k = 0; k < content.size(); k += 97) content[k] = char(i + k);
    files.push_back(dir.write("doc" + std::to_string(i), content));
  }
  const fs::path late = dir.write("late", "written after the crash");
  // How long one whole run takes here, to spread the kills over it.
  const auto t0 = std::chrono::steady_clock::now();
  journal_all(dir / "whole", files, std::nullopt);
  const auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::mt19937 rng(20261213);
  std::uniform_int_distribution<long long> at(0, std::max<long long>(full.count(), 1000));
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const fs::path root = dir / ("round" + std::to_string(round));
    journal_all(root, files, std::chrono::microseconds(at(rng)));
    const fs::path folder = root / std::to_string(kPid);
    // Every line's copy is whole: restore finds nothing corrupt or missing (the targets are
    // still the originals, so a whole copy counts as already original).
    // (killed before its first line: no manifest yet)
    RestoreSummary before;
    if (fs::exists(folder / "manifest.jsonl")) before = restore_from_journal(folder, folder / "evidence", true);
    EXPECT_EQ(before.not_done(), 0u) << ::testing::PrintToString(before.lines);
    // The next run skips every copy on disk, lined or not, and journals after them.
    std::uint64_t highest = 0;
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder))
        highest = std::max(highest, seq_of_name(e.path().filename().string(), ".orig").value_or(0));
    JournalState next(config(root));
    ASSERT_EQ(journal_original(next, kPid, late, late.string(), 1, 1, 0), JournalOutcome::Journaled);
    // Killed after making its folder but before marking it as its own: the folder is not taken
    // over, and the next run journals into a folder of its own.
    const fs::path used = next.pid_journal(kPid)->dir;
    if (used != folder) {
      EXPECT_FALSE(fs::exists(folder / "manifest.jsonl"));
      EXPECT_EQ(next.pid_journal(kPid)->seq, 1u);
      before = {};
    } else {
      EXPECT_EQ(next.pid_journal(kPid)->seq, highest + 1);
    }
    RestoreSummary after = restore_from_journal(used, used / "evidence", true);
    EXPECT_EQ(after.not_done(), 0u) << ::testing::PrintToString(after.lines);
    EXPECT_EQ(after.already_original, before.already_original + 1);
  }
}
