#pragma once
// The verdict for one scan request of the minifilter: reads and hashes the named file, then
// decides from, in this order, the respawn-deny set (while armed), the block lists, the allow
// lists, the Authenticode signature (with the per-hash trust cache), the size limit, the
// presence of a model, the "MZ" header and the tree model's score against the two thresholds.
// It counts its outcomes in the workers' and the period's statistics and queues every block and
// arbitrate verdict for the behaviour tracker. It never fails: an unreadable file is allowed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/trust/trust_cache.h"
#include "vlsvc/options/options.h"
#include "response/journal/journal.h"
#include "response/pending_verdict.h"
#include "reports/period_stats.h"
#include "vlsvc/serve/serve.h"
#include "engine/trust/trust.h"

namespace vl::svc {

// Size of the reads that hash a file (and of the one buffer they reuse).
inline constexpr std::size_t kScanChunkBytes = std::size_t(1) << 20;

// score_scaled of a hash-list or respawn block.
inline constexpr std::uint64_t kScoreScaledMax = ~std::uint64_t(0);

// Everything the verdict shares with other threads. The options and the statistics records are
// required; the rest may be left empty.
struct VerdictContext {
  std::shared_ptr<const ScanOptions> options;
  std::shared_ptr<vl::trust::TrustCache> trust_cache;
  std::shared_ptr<reports::PeriodScanStats> period;
  // The behaviour response's arm switch, written by the arm watcher; empty means never armed.
  std::shared_ptr<const std::atomic<bool>> armed;
  // The tracker's verdict queue; empty means the verdicts are not queued.
  std::shared_ptr<response::VerdictSink> sink;
  // The signature check; empty means the platform's own.
  std::shared_ptr<const vl::trust::TrustVerifier> verifier;
  // Monotonic microseconds for the elapsed times; empty means the steady clock.
  std::function<std::uint64_t()> now_us;
  // The pre-write journal, made once for the life of the process and shared by every serving
  // cycle; empty means kind-1 notifications are answered without a copy ("journal-skip").
  std::shared_ptr<response::JournalState> journal;
  // The file systems' clock (vl::file_clock_ns), which tells whether a file's last change is
  // old enough for its stamp to show the next one; empty means the system's.
  std::function<std::int64_t()> file_clock_ns;
};

// The verdict and score_scaled for one request (kind other than 1). The file is opened through
// file.open_path; messages name file.text. Lines go to env.io.out.
Decision decide_verdict(const VerdictContext& ctx, const fp::ScanRequest& request, const RequestFile& file,
                        WorkerEnv& env);

// Handlers for the scan server: decide_verdict over `ctx`, and the journal of ctx.journal.
ScanHandlers verdict_handlers(VerdictContext ctx);

// The scan server's kind-1 handler over a journal state: copies the original, returns the
// outcome word. A name that names no file exactly is a failed copy.
std::function<std::string(const fp::ScanRequest&, const RequestFile&, WorkerEnv&)> journal_handler(
    std::shared_ptr<response::JournalState> journal);

// s x 4294967295 truncated to 64 bits; NaN and negative scores give 0, scores past the range
// the largest value.
std::uint64_t scale_score(double s);
// Block when s >= t_block, else allow when s <= t_allow, else (NaN included) arbitrate.
fp::PortVerdict model_verdict(double s, double t_block, double t_allow);
// The score with nine decimals; "NaN", "inf" and "-inf" for the values that are not numbers.
std::string score_text(double s);

}  // namespace vl::svc
