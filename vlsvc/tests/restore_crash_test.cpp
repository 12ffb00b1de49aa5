// Crash safety: `vlsvc restore --apply` killed at many points. Afterwards every target holds its
// original or the content it had before the restore (never nothing, never a part), every
// target restored has its displaced content in evidence, and a second run completes the rest.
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

#include "common/hex.h"
#include "common/sha256.h"
#include "response/journal/journal.h"

extern char** environ;
using namespace vl::response;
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
  explicit Scene(const fs::path& r) : root(r), journal(r / "journal" / "812"), docs(r / "docs") {
    fs::remove_all(root);
    fs::create_directories(journal);
    fs::create_directories(docs);
    std::string manifest;
    for (int i = 1; i <= kFiles; ++i) {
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
  for (int i = 1; i <= kFiles; ++i) {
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
