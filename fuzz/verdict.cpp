// The per-request verdict on arbitrary file contents: read and hash, size limit, "MZ" gate,
// features and the model's score. Every input ends in a verdict.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "vlsvc/verdict/verdict.h"

namespace {

const char* kModel =
    "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\nmax_feature_idx=2380\n"
    "objective=binary sigmoid:1\n\nTree=0\nnum_leaves=2\nnum_cat=0\nsplit_feature=0\nthreshold=0.5\n"
    "decision_type=2\nleft_child=-1\nright_child=-2\nleaf_value=-2 2\nshrinkage=1\n\nend of trees\n";

struct Setup {
  std::filesystem::path dir;
  std::filesystem::path file;
  std::FILE* sink = nullptr;
  Setup() {
    // The process id keeps fuzzers running in parallel from overwriting each other's input file.
    dir = std::filesystem::temp_directory_path() / ("vl-fuzz-verdict-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    file = dir / "input.bin";
    sink = std::fopen("/dev/null", "w");
  }
  ~Setup() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  static std::shared_ptr<const vl::model::LgbmModel> model = [] {
    auto m = vl::model::lgbm_parse(kModel);
    // Dereferenced without a check, so kModel must remain a text that lgbm_parse accepts.
    return std::make_shared<const vl::model::LgbmModel>(std::move(*m));
  }();
  if (size == 0) return 0;
  {
    // The inner scope closes the stream, so the bytes are on file before decide_verdict reads
    // them.
    std::ofstream out(setup.file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
  }
  auto options = std::make_shared<vl::svc::ScanOptions>();
  options->model = model;
  options->model_only = true;
  options->verbose = true;
  options->t_block = 0.85;
  options->t_allow = 0.15;
  // The first byte sets the limit from 0 to 16320 bytes; a value of 2 gives 128, so both sides of
  // the limit are reached.
  options->max_scan_bytes = std::uint64_t(data[0]) * 64;
  // 100000 lies beyond the model's highest feature index, 2380.
  options->mask = {0, 5, 100000};
  vl::svc::VerdictContext ctx;
  ctx.options = options;
  ctx.period = std::make_shared<vl::reports::PeriodScanStats>();
  vl::svc::ScanWorkerStats stats;
  vl::svc::ServeIo io{setup.sink, setup.sink};
  vl::svc::WorkerEnv env{0, stats, io, true};
  vl::port::ScanRequest req;
  req.size = size - 1;
  vl::svc::RequestFile file{setup.file.string(), setup.file};
  vl::svc::Decision d = vl::svc::decide_verdict(ctx, req, file, env);
  // A block must come with a nonzero score.
  if (d.verdict == vl::port::PortVerdict::Block && d.score_scaled == 0) __builtin_trap();
  return 0;
}
