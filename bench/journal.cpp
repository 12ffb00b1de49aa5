// Pre-write journal copy throughput, and restore of many small documents beside plain durable writes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "response/journal/journal.h"
#include "response/restore/restore.h"

namespace fs = std::filesystem;
using namespace vl::response;

namespace {

void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// journal_original on distinct paths of one file of range(0) bytes; range(1): durable copies.
void BM_JournalCopy(benchmark::State& state) {
  vl::testing::TempDir dir("vl-bench-journal");
  std::string content(std::size_t(state.range(0)), 'd');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = char(i * 131 + (i >> 7));
  fs::path file = dir.write("doc.bin", content);
  JournalConfig cfg;
  cfg.root = dir / "journal";
  cfg.durable = state.range(1) != 0;
  cfg.out = nullptr;
  JournalState journal(cfg);
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::uint32_t pid = std::uint32_t(1000 + n / 5000);  // within the per-pid file quota
    auto o = journal_original(journal, pid, file, "\\Device\\V\\doc" + std::to_string(n), 1, 1, content.size());
    if (o != JournalOutcome::Journaled) state.SkipWithError("not journaled");
    ++n;
  }
  state.SetBytesProcessed(std::int64_t(n) * state.range(0));
}
BENCHMARK(BM_JournalCopy)->Args({64 << 10, 1})->Args({1 << 20, 1})->Args({1 << 20, 0})->Unit(benchmark::kMicrosecond)->UseRealTime();

// A durable journal copy beside the plain way in the same run: read the file, write a new file,
// fsync it (speed_vs_ref = reference time / journal time).
void BM_JournalCopyVsReadWriteFsync(benchmark::State& state) {
  vl::testing::TempDir dir("vl-bench-journal");
  std::string content(std::size_t(state.range(0)), 'd');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = char(i * 131 + (i >> 7));
  fs::path file = dir.write("doc.bin", content);
  fs::create_directories(dir / "plain");
  JournalConfig cfg;
  cfg.root = dir / "journal";
  cfg.durable = true;
  cfg.out = nullptr;
  JournalState journal(cfg);
  std::uint64_t n = 0, plain_n = 0;
  std::string buf;
  auto reference = [&] {
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    buf.resize(content.size());
    std::size_t have = 0;
    while (have < buf.size()) {
      const ssize_t r = ::read(in, buf.data() + have, buf.size() - have);
      if (r <= 0) break;
      have += std::size_t(r);
    }
    ::close(in);
    const fs::path to = dir / "plain" / std::to_string(plain_n++);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) state.SkipWithError("reference copy not created");
    for (std::size_t done = 0; done < have;) {
      const ssize_t w = ::write(out, buf.data() + done, have - done);
      if (w <= 0) break;
      done += std::size_t(w);
    }
    ::fsync(out);
    ::close(out);
  };
  auto ours = [&] {
    const std::uint32_t pid = std::uint32_t(1000 + n / 5000);  // within the per-pid file quota
    if (journal_original(journal, pid, file, "\\Device\\V\\doc" + std::to_string(n), 1, 1, content.size()) !=
        JournalOutcome::Journaled)
      state.SkipWithError("not journaled");
    ++n;
  };
  vl::bench::paired(state, reference, ours, double(content.size()));
}
BENCHMARK(BM_JournalCopyVsReadWriteFsync)->Arg(64 << 10)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMicrosecond);

// restore_from_journal --apply of range(0) documents of range(1) bytes, every one replaced (current
// content into evidence, original back), timed in the same run as two plain ways of writing the
// same documents durably: per file a temporary written, fsynced and renamed over the document
// ("fsync+rename"), and every document overwritten in place then one sync of the file system
// ("cp+sync"). Each round times the three on fresh copies of the encrypted documents, in turn
// order, with the file system synced before each; the counters are medians over the rounds:
// documents per second of each, and ours against each (our rate / theirs).
void BM_RestoreVsReferences(benchmark::State& state) {
  vl::testing::TempDir dir("vl-bench-restore");
  const int docs_n = int(state.range(0));
  const std::size_t size = std::size_t(state.range(1));
  fs::path journal = dir / "journal";
  fs::create_directories(journal);
  auto name = [](int i) { return "d" + std::to_string(i); };
  auto original = [&](int i) {
    std::string s = "document " + std::to_string(i) + " ";
    s.resize(size, 'o');
    return s;
  };
  auto encrypted = [&](int i) {
    std::string s = "ENCRYPTED " + std::to_string(i) + " ";
    s.resize(size, 'x');
    return s;
  };
  const fs::path docs = dir / "docs", plain = dir / "plain", copied = dir / "copied";
  std::string manifest;
  for (int i = 1; i <= docs_n; ++i) {
    put(journal / seq_name(std::uint64_t(i), ".orig"), original(i));
    manifest += format_manifest_line({std::uint64_t(i), vl::path_text(docs / name(i)), 0, 0, size,
                                      vl::hex_lower(vl::sha256(original(i)))});
  }
  put(journal / "manifest.jsonl", manifest);
  auto sync_all = [&] {
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::syncfs(fd);
    ::close(fd);
  };
  auto encrypt = [&](const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (int i = 1; i <= docs_n; ++i) put(folder / name(i), encrypted(i));
  };
  auto write_file = [](const fs::path& p, const std::string& bytes, int flags) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w <= 0) break;
      done += std::size_t(w);
    }
    return fd;
  };
  // The originals are in memory for the references (ours reads them from the journal).
  std::vector<std::string> originals;
  for (int i = 1; i <= docs_n; ++i) originals.push_back(original(i));
  auto fsync_rename = [&] {
    for (int i = 1; i <= docs_n; ++i) {
      const fs::path target = plain / name(i), temp = plain / (name(i) + ".tmp");
      int fd = write_file(temp, originals[std::size_t(i - 1)], O_TRUNC);
      ::fsync(fd);
      ::close(fd);
      ::rename(temp.c_str(), target.c_str());
    }
  };
  auto cp_sync = [&] {
    for (int i = 1; i <= docs_n; ++i) ::close(write_file(copied / name(i), originals[std::size_t(i - 1)], O_TRUNC));
    sync_all();
  };
  bool all_restored = true;
  auto ours = [&] {
    RestoreSummary s = restore_from_journal(journal, journal / "evidence", false);
    all_restored = all_restored && s.restored == std::uint64_t(docs_n);
  };
  using Clock = std::chrono::steady_clock;
  std::vector<double> t_ours, t_plain, t_copied;
  int round = 0;
  for (auto _ : state) {
    fs::remove_all(journal / "evidence");
    encrypt(docs);
    encrypt(plain);
    encrypt(copied);
    double t[3] = {};
    for (int k = 0; k < 3; ++k) {
      const int which = (k + round) % 3;
      sync_all();
      const auto t0 = Clock::now();
      if (which == 0) ours();
      if (which == 1) fsync_rename();
      if (which == 2) cp_sync();
      t[which] = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    ++round;
    t_ours.push_back(t[0]);
    t_plain.push_back(t[1]);
    t_copied.push_back(t[2]);
    state.SetIterationTime(t[0]);
  }
  if (!all_restored) state.SkipWithError("not every document restored");
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double o = median(t_ours), p = median(t_plain), c = median(t_copied);
  state.counters["ours_docs_s"] = docs_n / o;
  state.counters["fsync_rename_docs_s"] = docs_n / p;
  state.counters["cp_sync_docs_s"] = docs_n / c;
  state.counters["ours_vs_fsync_rename"] = p / o;
  state.counters["ours_vs_cp_sync"] = c / o;
}
BENCHMARK(BM_RestoreVsReferences)
    ->Args({2000, 10000})
    ->Args({1000, 2048})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
