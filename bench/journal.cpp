// Pre-write journal copy throughput and restore of 1,000 small documents.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/hex.h"
#include "common/sha256.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "response/journal/journal.h"
#include "response/restore/restore.h"

namespace fs = std::filesystem;
using namespace vlsvc;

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
