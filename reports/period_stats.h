#pragma once
// The two accumulators of one report period, each behind its own mutex: the scan side (the
// counters of the verdicts and the non-allow results) and the behavioural side (the detections
// and their incident items). The verdict and the incident record fill them; the report thread
// takes them over at the end of each period.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vl::reports {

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

// One behavioural detection of the period, built by the incident record.
struct IncidentItem {
  std::string trigger;     // file name of the image that triggered the detection; empty when unknown
  std::string sha256;      // that image's SHA-256, 64 lower-case hexadecimal digits; empty when unknown
  std::string confidence;  // "encrypted-content", "ransom-note", "vss-delete" or "none (held: mass-write only)"
  std::string outcome;     // "killed-and-restored", "would-kill-and-restore", "detected-held-no-amplifier", ...
  std::uint64_t files_touched = 0;
  double span_seconds = 0.0;

  bool operator==(const IncidentItem&) const = default;
};

struct IncidentCounts {
  std::uint64_t detections = 0;
  std::uint64_t would_kill = 0;
  std::uint64_t killed_restored = 0;
  std::uint64_t held = 0;

  bool operator==(const IncidentCounts&) const = default;
};

// The most incident items one period keeps; the counters go on counting beyond it.
inline constexpr std::size_t kMaxIncidentItems = 200;

struct PeriodIncidentStats {
  std::mutex mutex;
  std::vector<IncidentItem> items;  // at most kMaxIncidentItems, in the order kept
  IncidentCounts counts;
};

// Counts the detection (and its outcome: killed-and-restored, would-kill-and-restore or
// detected-held-no-amplifier; any other outcome counts only as a detection) and keeps the item
// while fewer than kMaxIncidentItems are kept. The caller holds the mutex.
inline void note_incident_item(PeriodIncidentStats& stats, IncidentItem item) {
  ++stats.counts.detections;
  if (item.outcome == "killed-and-restored") {
    ++stats.counts.killed_restored;
  } else if (item.outcome == "would-kill-and-restore") {
    ++stats.counts.would_kill;
  } else if (item.outcome == "detected-held-no-amplifier") {
    ++stats.counts.held;
  }
  if (stats.items.size() < kMaxIncidentItems) stats.items.push_back(std::move(item));
}

struct PeriodIncidentTaken {
  std::vector<IncidentItem> items;
  IncidentCounts counts;
};

inline PeriodIncidentTaken take_period_incident_stats(PeriodIncidentStats& stats) {
  std::lock_guard<std::mutex> lock(stats.mutex);
  PeriodIncidentTaken taken{std::move(stats.items), stats.counts};
  stats.items = {};
  stats.counts = {};
  return taken;
}

}  // namespace vl::reports
