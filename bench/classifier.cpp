// classify_file over real PEs (the mingw toolchain's DLLs and up to 300 of Wine's PE DLLs,
// copied to a temporary folder) with
// 1, 2, 4 and 8 threads, and the cost of each stage (hashing, features, scoring) on one file.
#include <benchmark/benchmark.h>

#include "bench/synthetic_model.h"
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/classify/classifier.h"
#include "engine/pe/feature_vector.h"
#include "common/file_io.h"
#include "common/sha256.h"

namespace fs = std::filesystem;

namespace {

struct Corpus {
  vl::classify::StaticClassifier engine;
  fs::path dir;
  std::vector<fs::path> files;
  // Sum of the copied files' sizes, from which BM_ClassifyFolder derives its bytes per second.
  std::uint64_t bytes = 0;
  // BM_ClassifyFolder puts the address of this member in its options, so it must outlive the runs;
  // being part of a static Corpus ensures that.
  vl::trust::FakeTrustVerifier unsigned_{vl::trust::trust_not_signed()};

  Corpus() {
    auto e = vl::classify::load_static_classifier(vl::bench::synthetic_model(1000, 1024, 7), R"({"t_block": 0.9, "t_allow": 0.1})", std::nullopt,
                                        std::nullopt);
    // A throw here leaves the static in corpus() unbuilt, so the next call to corpus() runs this
    // constructor again.
    if (!e) throw std::runtime_error(e.error());
    engine = std::move(*e);
    dir = fs::temp_directory_path() / "vl-bench-classify";
    fs::create_directories(dir);
    for (const char* src : {"/usr/lib/gcc/x86_64-w64-mingw32/12-posix", "/usr/x86_64-w64-mingw32/lib",
                            "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"}) {
      // With an error code, a folder that does not exist yields an end iterator instead of an
      // exception, so a machine lacking one toolchain still uses the others.
      std::error_code ec;
      for (auto& entry : fs::directory_iterator(src, ec)) {
        // The cap counts successful copies over all three folders, taken in the order listed. The
        // extension test is case-sensitive.
        if (entry.path().extension() != ".dll" || files.size() >= 310) continue;
        fs::path dst = dir / entry.path().filename();
        // The folder has a fixed name and is not removed here, so a later run meets the earlier
        // copies. Without overwrite_existing each of those would be an error and be skipped below.
        fs::copy_file(entry.path(), dst, fs::copy_options::overwrite_existing, ec);
        if (ec) continue;
        files.push_back(dst);
        bytes += fs::file_size(dst);
      }
    }
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_ClassifyFolder(benchmark::State& state) {
  Corpus& c = corpus();
  if (c.files.empty()) {
    state.SkipWithError("no toolchain DLLs");
    return;
  }
  const int threads = int(state.range(0));
  vl::classify::ClassifyOptions o;
  o.verifier = &c.unsigned_;
  for (auto _ : state) {
    // A new counter per iteration makes each one cover the whole list.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        // fetch_add gives each index to one thread, so a thread that drew small files simply takes
        // more. Each thread stops at its first index past the end: 310 files and 8 threads leave
        // the counter at 318.
        for (std::size_t i; (i = next.fetch_add(1)) < c.files.size();)
          benchmark::DoNotOptimize(vl::classify::classify_file(c.engine, c.files[i], o));
      });
    for (auto& t : pool) t.join();
  }
  state.counters["files/s"] =
      benchmark::Counter(double(c.files.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(std::int64_t(c.bytes) * state.iterations());
}
// The work runs on pool threads, whose CPU time the default main-thread clock would miss, hence
// wall time.
BENCHMARK(BM_ClassifyFolder)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The stages on one file of about 1 MiB (libgomp-1.dll when present, else the first file).
const fs::path& one_file() {
  static fs::path p = [] {
    Corpus& c = corpus();
    for (auto& f : c.files)
      if (f.filename() == "libgomp-1.dll") return f;
    return c.files.empty() ? fs::path() : c.files.front();
  }();
  return p;
}

void BM_StageHash(benchmark::State& state) {
  auto bytes = vl::read_file_bytes(one_file());
  for (auto _ : state) benchmark::DoNotOptimize(vl::sha256(*bytes));
  state.SetBytesProcessed(std::int64_t(bytes->size()) * state.iterations());
}
BENCHMARK(BM_StageHash)->Unit(benchmark::kMicrosecond);

void BM_StageFeatures(benchmark::State& state) {
  auto bytes = vl::read_file_bytes(one_file());
  std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  for (auto _ : state) benchmark::DoNotOptimize(vl::pe::extract_features(b));
  state.SetBytesProcessed(std::int64_t(bytes->size()) * state.iterations());
}
BENCHMARK(BM_StageFeatures)->Unit(benchmark::kMicrosecond);

void BM_StageScore(benchmark::State& state) {
  auto bytes = vl::read_file_bytes(one_file());
  std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  auto features = vl::pe::extract_features(b);
  // The features are computed once above, so only scoring is timed; one_file() has already built
  // the corpus.
  for (auto _ : state) benchmark::DoNotOptimize(vl::model::lgbm_predict(corpus().engine.model, features));
}
BENCHMARK(BM_StageScore)->Unit(benchmark::kMicrosecond);

}  // namespace
