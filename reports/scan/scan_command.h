#pragma once
// `vlsvc scan`: classify the executable files of the fixed drives (or of the folders given with
// --path), write one result line per classified file into the scans folder, print progress and a
// summary, and when field reporting is on write the scan report (counts, non-allow entries and
// feature vectors) and run the pending-report sender.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/local_time.h"
#include "engine/classify/classifier.h"
#include "engine/scan/scan_tree.h"
#include "net/https.h"
#include "reports/period_stats.h"
#include "reports/report_files.h"
#include "reports/scan/vector_spill.h"

namespace vl::reports {

inline constexpr const char* kScanUsage =
    "usage: vlsvc scan [--full | --path <dir> ...] [--scheduled] [--max-vectors N] [--threads N]\n";
inline constexpr std::uint64_t kDefaultMaxVectors = 1000;
inline constexpr unsigned kDefaultScanThreads = 2;
// Bytes of the results file's buffer.
inline constexpr std::size_t kResultsBuffer = 8192;

struct ScanCommandOptions {
  std::vector<std::string> paths;
  bool scheduled = false;
  std::uint64_t max_vectors = kDefaultMaxVectors;
  // As given; the scan runs at most vl::kMaxScanWorkers of them.
  std::uint64_t threads = kDefaultScanThreads;
};

// The options, or the error line ("--threads needs a number", "unknown scan option --x", ...).
vl::Result<ScanCommandOptions> parse_scan_command(std::span<const std::string> args);

// What the progress callback of one scan works with; every part has its own lock.
struct ScanContext {
  bool quiet = false;
  std::FILE* out = stdout;  // progress lines
  std::mutex out_mutex;
  std::FILE* results = nullptr;  // the results file, buffered
  std::mutex results_mutex;
  std::vector<ScanEntry> entries;  // at most kMaxScanEntries
  std::mutex entries_mutex;
  VectorSpill* vectors = nullptr;  // null when no vector is kept
};

// One result line: the verdict as a compact object with sorted keys, and "\n".
std::string result_line(const vl::classify::Verdict& v);

// The folder scan's progress callback: progress lines (unless quiet), and for each classified
// file its result line, its entry (non-allow verdicts) and its feature vector.
void on_scan_event(ScanContext& ctx, const vl::scan::ScanProgress& event);

nlohmann::json vector_items_to_json(const std::vector<ScanVector>& vectors);

// The roots as the roots line shows them: ["C:\\", "D:\\data"].
std::string roots_text(const std::vector<std::filesystem::path>& roots);

// What the command takes from its surroundings; tests replace any part.
struct ScanCommandDeps {
  // Where the engine files lie; empty for the folder of the running program (else ".").
  std::filesystem::path engine_dir;
  // The folder of the default log, which holds "scans" and "reports"; empty for the product's
  // ("C:\ProgramData\Vellacort" on Windows, whatever --log says).
  std::filesystem::path base_dir;
  std::shared_ptr<vl::net::HttpsTransport> https;  // the system's when null
  std::function<vl::LocalTime()> local_now;           // the file stamp
  std::function<std::chrono::steady_clock::time_point()> now;  // elapsed time and progress pace
  std::function<std::vector<std::filesystem::path>()> fixed_drives;
  std::function<bool(bool)> report_home;  // the report_home setting with a default
  std::function<void()> lower_priority;   // for --scheduled
  vl::classify::ClassifyOptions classify;           // the signature check
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The exit code: 0 done (or the report written, whatever the upload did), 1 failure, 2 usage.
int cmd_scan(std::span<const std::string> args, const ScanCommandDeps& deps = {});

}  // namespace vl::reports
