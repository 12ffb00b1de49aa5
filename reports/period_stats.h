#pragma once
// The scan side of one report period: the counters of the verdicts and the non-allow results
// kept for the period report, behind one mutex. The verdict fills it; the report thread takes
// it over at the end of each period.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vlsvc {

// One kept non-allow scan result.
struct ScanEntry {
  std::string path;                   // as the producer saw it; redacted only when written out
  std::string sha256;                 // 64 lower-case hexadecimal digits
  std::optional<std::string> signer;  // the service's verdict never sets it
  std::string verdict;                // "block", "arbitrate", "block-hash-listed", "respawn-blocked", ...
  std::uint64_t size = 0;
  double score = 0.0;

  bool operator==(const ScanEntry&) const = default;
};

struct ScanCounts {
  std::uint64_t examined = 0;
  std::uint64_t trusted_by_signature = 0;
  std::uint64_t scored_by_model = 0;
  std::uint64_t too_large = 0;
  std::uint64_t would_block = 0;
  std::uint64_t would_arbitrate = 0;

  bool operator==(const ScanCounts&) const = default;
};

// The most entries one period keeps; the counters go on counting beyond it.
inline constexpr std::size_t kMaxScanEntries = 500;

struct PeriodScanStats {
  std::mutex mutex;
  std::vector<ScanEntry> entries;  // at most kMaxScanEntries, in the order kept
  ScanCounts counts;
};

// Keeps the entry while fewer than kMaxScanEntries are kept, else drops it. The caller holds
// the mutex and has already bumped the counters that apply; no counter is touched here.
inline void note_scan_entry(PeriodScanStats& stats, ScanEntry entry) {
  if (stats.entries.size() < kMaxScanEntries) stats.entries.push_back(std::move(entry));
}

// What one period collected.
struct PeriodScanTaken {
  std::vector<ScanEntry> entries;
  ScanCounts counts;
};

// Moves everything out under the mutex and leaves an empty record behind.
inline PeriodScanTaken take_period_scan_stats(PeriodScanStats& stats) {
  std::lock_guard<std::mutex> lock(stats.mutex);
  PeriodScanTaken taken{std::move(stats.entries), stats.counts};
  stats.entries = {};
  stats.counts = {};
  return taken;
}

}  // namespace vlsvc
