// scan_folders over a folder of real PEs (up to 240 of Wine's x86-64 DLLs, copied into a
// temporary tree of 8 subfolders beside a few non-PE files) with 1, 2 and 4 worker threads, and
// the enumeration with the header probe on its own.
#include <benchmark/benchmark.h>

#include "bench/synthetic_model.h"
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/testing/test_temp_dir.h"
#include "engine/scan/scan_tree.h"

namespace fs = std::filesystem;

namespace {

// Fixture shared by both benchmarks: the copied DLLs, a classifier loaded from a synthetic model
// of 200 trees, and a fake verifier built with the not-signed result. files and bytes count the
// copied DLLs only.
struct Tree {
  vl::testing::TempDir dir{"vl-bench-scan-tree"};
  vl::classify::StaticClassifier engine;
  vl::trust::FakeTrustVerifier unsigned_{vl::trust::trust_not_signed()};
  std::uint64_t files = 0, bytes = 0;

  Tree() {
    auto e = vl::classify::load_static_classifier(vl::bench::synthetic_model(200, 256, 11), R"({"t_block": 0.9, "t_allow": 0.1})", std::nullopt,
                                        std::nullopt);
    if (!e) throw std::runtime_error(e.error());
    engine = std::move(*e);
    std::error_code ec;
    // With the error-code overload a missing folder gives an empty loop instead of an exception,
    // so files stays 0 and BM_ScanFolders skips itself.
    for (auto& entry : fs::directory_iterator("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows", ec)) {
      if (entry.path().extension() != ".dll" || files >= 240) continue;
      // files advances only after a successful copy, so the DLLs go round the folders evenly: the
      // 1st goes to folder0, the 8th to folder7, the 9th to folder0 again.
      fs::path sub = dir.path() / fmt::format("folder{}", files % 8);
      fs::create_directories(sub, ec);
      fs::copy_file(entry.path(), sub / entry.path().filename(), fs::copy_options::overwrite_existing, ec);
      if (ec) continue;
      ++files;
      bytes += fs::file_size(entry.path());
      if (files % 4 == 0) dir.write(fmt::format("folder{}/notes{}.txt", files % 8, files), "not a program");
    }
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_ScanFolders(benchmark::State& state) {
  Tree& t = tree();
  if (t.files == 0) {
    state.SkipWithError("no Wine DLLs found");
    return;
  }
  vl::classify::ClassifyOptions o;
  o.verifier = &t.unsigned_;
  std::atomic<bool> cancel{false};
  vl::scan::ScanSummary sum;
  for (auto _ : state) {
    // sum is replaced on each iteration, so the counters below describe the last scan, not a
    // total.
    sum = vl::scan::scan_folders(t.engine, {t.dir.path()}, unsigned(state.range(0)), {}, cancel, nullptr, o);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(t.bytes));
  state.counters["files"] = double(sum.examined);
  // kIsRate divides by the elapsed time, so the count has to cover all iterations: 240 files
  // examined in each of 5 iterations over 2 s show as 600 files/s.
  state.counters["files/s"] = benchmark::Counter(double(sum.examined) * double(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
// CPU time would cover the main thread only and miss the workers, so wall time is used.
BENCHMARK(BM_ScanFolders)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Enumeration and header probe only: what a scan costs before any file is read whole.
void BM_CollectAndProbe(benchmark::State& state) {
  Tree& t = tree();
  std::atomic<bool> cancel{false};
  std::uint64_t targets = 0;
  for (auto _ : state) {
    vl::scan::ProgressThrottle throttle;
    std::vector<fs::path> list;
    std::uint64_t found = 0;
    vl::scan::collect_files(t.dir.path(), {}, cancel, throttle, nullptr, list, found);
    // Reset so that the counter holds the matches of one pass, not their sum over the iterations.
    targets = 0;
    for (const auto& p : list) targets += vl::scan::probe_pe(p).has_value();
    benchmark::DoNotOptimize(targets);
  }
  state.counters["targets"] = double(targets);
}
BENCHMARK(BM_CollectAndProbe)->Unit(benchmark::kMicrosecond);

}  // namespace
