// `vlsvc scan --path` over real PEs (the classifier benchmark's corpus: the mingw toolchain's DLLs
// and Wine's PE DLLs) with 1, 2, 4 and 8 threads, field reporting on (feature vectors spilled,
// the scan report written and handed to an accepting transport). Counters: files and bytes per
// second, and the process's peak resident memory after the run (run one thread count per process
// with --benchmark_filter for a peak of its own).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench/synthetic_model.h"
#include "common/testing/test_env.h"
#include "common/text.h"
#include "reports/scan/scan_command.h"

namespace fs = std::filesystem;

namespace {

class Accepting final : public vl::net::HttpsTransport {
 public:
  vl::Result<std::string, vl::net::UploadError> get(std::string_view, std::string_view, std::uint64_t) override {
    return vl::Err<vl::net::UploadError>{vl::net::UploadError::Status{404}};
  }
  vl::Result<vl::net::Posted, vl::net::UploadError> post_json(std::string_view, std::string_view,
                                                                     std::string_view) override {
    return vl::net::Posted{};
  }
};

struct Corpus {
  fs::path root = fs::temp_directory_path() / "vl-bench-scan";
  std::uint64_t files = 0, bytes = 0;
  Corpus() {
    fs::create_directories(root / "pe");
    fs::create_directories(root / "engine");
    for (const char* src : {"/usr/lib/gcc/x86_64-w64-mingw32/12-posix", "/usr/x86_64-w64-mingw32/lib",
                            "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"}) {
      std::error_code ec;
      for (auto& entry : fs::directory_iterator(src, ec)) {
        if (entry.path().extension() != ".dll" || files >= 310) continue;
        fs::copy_file(entry.path(), root / "pe" / entry.path().filename(), fs::copy_options::overwrite_existing, ec);
        if (ec) continue;
        ++files;
        bytes += fs::file_size(root / "pe" / entry.path().filename());
      }
    }
    std::ofstream(root / "engine" / "model-v4.txt") << vl::bench::synthetic_model(1000, 10, 7);
    std::ofstream(root / "engine" / "thresholds-v4.json") << R"({"t_block": 0.9, "t_allow": 0.1})";
    std::ofstream(root / "engine" / "disarm_mask-v4.json") << "[]";
    vl::testing::set_program_data((root / "data").string());
  }
};

void BM_ScanCommand(benchmark::State& state) {
  static Corpus corpus;
  std::FILE* sink = std::fopen("/dev/null", "w");
  vl::reports::ScanCommandDeps deps;
  deps.engine_dir = corpus.root / "engine";
  deps.https = std::make_shared<Accepting>();
  deps.report_home = [](bool) { return true; };
  deps.out = sink;
  deps.err = sink;
  const std::vector<std::string> args = {"--path", (corpus.root / "pe").string(), "--threads",
                                         std::to_string(state.range(0))};
  for (auto _ : state) {
    if (vl::reports::cmd_scan(args, deps) != 0) state.SkipWithError("scan failed");
  }
  std::fclose(sink);
  std::error_code ec;
  fs::remove_all(corpus.root / "data", ec);
  state.SetItemsProcessed(std::int64_t(state.iterations() * corpus.files));
  state.SetBytesProcessed(std::int64_t(state.iterations() * corpus.bytes));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = double(ru.ru_maxrss) / 1024.0;
  state.counters["files"] = double(corpus.files);
}
BENCHMARK(BM_ScanCommand)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
