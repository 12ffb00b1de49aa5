// Pre-write journal copy throughput and restore of 1,000 small documents.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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

// restore_from_journal --apply of 1,000 documents of 2 KiB, every one replaced (current content
// into evidence, original back).
void BM_Restore1000Docs(benchmark::State& state) {
  vl::testing::TempDir dir("vl-bench-restore");
  fs::path journal = dir / "journal", docs = dir / "docs";
  fs::create_directories(journal);
  fs::create_directories(docs);
  constexpr int kDocs = 1000;
  std::string manifest;
  for (int i = 1; i <= kDocs; ++i) {
    std::string orig = "document " + std::to_string(i) + std::string(2048, 'o');
    put(journal / seq_name(i, ".orig"), orig);
    manifest += format_manifest_line({std::uint64_t(i), vl::path_text(docs / ("d" + std::to_string(i))), 0, 0,
                                      orig.size(), vl::hex_lower(vl::sha256(orig))});
  }
  put(journal / "manifest.jsonl", manifest);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(journal / "evidence");
    for (int i = 1; i <= kDocs; ++i) put(docs / ("d" + std::to_string(i)), "ENCRYPTED" + std::string(2048, 'x'));
    state.ResumeTiming();
    RestoreSummary s = restore_from_journal(journal, journal / "evidence", false);
    if (s.restored != kDocs) state.SkipWithError("not every document restored");
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kDocs);
}
BENCHMARK(BM_Restore1000Docs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
