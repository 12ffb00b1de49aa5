#pragma once
// Folder scan: enumerate folders (or whole fixed drives), keep executable files that pass a
// cheap header probe, and classify them on a pool of worker threads, reporting progress through
// a callback and returning a summary of counters.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/classify/classifier.h"

namespace vl::scan {

// One progress event. `event.index()` is the tag: 0 Enumerating, 1 Probing, 2 Scanning,
// 3 Classified.
struct ScanProgress {
  struct Enumerating {
    std::uint64_t found = 0;
  };
  struct Probing {
    std::uint64_t probed = 0;
    std::uint64_t to_probe = 0;
  };
  struct Scanning {
    std::uint64_t taken = 0;
    std::uint64_t targets = 0;
  };
  struct Classified {
    const classify::Verdict* verdict = nullptr;  // lent for the duration of the call
  };
  std::variant<Enumerating, Probing, Scanning, Classified> event;
};

struct ScanSummary {
  std::uint64_t files_found = 0;
  std::uint64_t pe_targets = 0;
  std::uint64_t examined = 0;
  std::uint64_t trusted_by_signature = 0;
  std::uint64_t scored_by_model = 0;
  std::uint64_t would_block = 0;
  std::uint64_t would_arbitrate = 0;
  std::uint64_t unreadable = 0;
  std::uint64_t too_large = 0;
  bool cancelled = false;
};

// Called from the caller's thread and from every worker, possibly at the same time.
using ScanCallback = std::function<void(const ScanProgress&)>;

// Files above this size are counted as too large and never read.
inline constexpr std::uint64_t kScanMaxFileBytes = std::uint64_t(128) << 20;

struct ScanTarget {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// One emission every 150 ms at most, shared by the enumeration, the probe and the workers.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kInterval = std::chrono::milliseconds(150);
  // `now` stands in for the steady clock in tests.
  explicit ProgressThrottle(std::function<Clock::time_point()> now = nullptr);
  bool progress_due();

 private:
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  Clock::time_point last_;
};

// Work counters of one scan, for tests of its bounds.
struct ScanWork {
  std::uint64_t folders_listed = 0;
  std::uint64_t links_not_entered = 0;   // links to folders below a root
  std::uint64_t probes_opened = 0;       // files whose header was read
  std::uint64_t max_pending = 0;         // most entries waiting in the enumeration's work list
};

// Enumerates `root` depth-first in listing order. Counts every file in `found` and appends
// only files with a scannable extension to `list` (the rest would be dropped by the filter
// anyway). Skipped folder names and exclusions apply to folders, the root included. Links to
// folders are followed for the root only, so a link cycle cannot make the walk endless; the
// walk keeps an explicit work list, so a deep tree cannot exhaust the stack.
void collect_files(const std::filesystem::path& root, const std::vector<std::string>& exclusions,
                   const std::atomic<bool>& cancel, ProgressThrottle& throttle, const ScanCallback& on_event,
                   std::vector<std::filesystem::path>& list, std::uint64_t& found, ScanWork* work = nullptr);

struct ScanShared;
// The body of one worker thread.
void scan_worker(ScanShared& shared);

// The most worker threads one scan starts; a larger count runs this many.
inline constexpr unsigned kMaxScanWorkers = 64;

// `exclusions` are lower-case folder prefixes; `options` is handed to every classify_file call;
// `now` stands in for the steady clock of the progress throttle in tests.
ScanSummary scan_folders(const classify::StaticClassifier& engine, const std::vector<std::filesystem::path>& roots,
                         unsigned workers, const std::vector<std::string>& exclusions,
                         const std::atomic<bool>& cancel, const ScanCallback& on_event,
                         const classify::ClassifyOptions& options = {}, ScanWork* work = nullptr,
                         std::function<ProgressThrottle::Clock::time_point()> now = nullptr);

// The root folders of all fixed drives.
std::vector<std::filesystem::path> fixed_drives();
// "<program data>\Vellacort\scan-exclusions.txt".
std::filesystem::path exclusions_path();
// The exclusion list from exclusions_path(); empty when the file cannot be read as UTF-8 text.
std::vector<std::string> load_exclusions();
// The lines of an exclusions text, each through parse_exclusion_line.
std::vector<std::string> parse_exclusions(std::string_view text);
std::optional<std::string> parse_exclusion_line(std::string_view line);
// Whether the lower-cased folder path text equals an exclusion or lies below one.
bool is_excluded(std::string_view lower_path, const std::vector<std::string>& exclusions);
// Whether a folder name is one of the cache, temporary and log folder names never entered.
bool is_skipped_folder_name(std::string_view name);

bool has_scan_extension(const std::filesystem::path& path);
// The file's size when it looks like a portable executable ("MZ", and "PE\0\0" at e_lfanew).
std::optional<std::uint64_t> probe_pe(const std::filesystem::path& path, ScanWork* work = nullptr);
// Whether an entry with these attributes is passed over without being opened: name-surrogate
// links, folders, offline and recall-on-access files, and files under 64 bytes.
bool probe_passes_over(std::uint32_t attributes, std::uint32_t reparse_tag, std::uint64_t size);

// Keeps at most `max` entries: every non-"allow" entry first (in order), then "allow" entries
// spread evenly over the rest. `word(entry)` gives an entry's verdict word.
template <class T, class Word>
std::vector<T> cap_vectors(std::vector<T> list, std::size_t max, Word word) {
  if (list.size() <= max) return list;
  std::vector<T> out, allow;
  for (auto& v : list) {
    if (std::string_view(word(v)) == "allow")
      allow.push_back(std::move(v));
    else
      out.push_back(std::move(v));
  }
  if (out.size() < max && !allow.empty()) {
    std::size_t slots = max - out.size();
    double step = double(allow.size()) / double(slots);
    if (step < 1.0) step = 1.0;
    for (std::size_t i = 0; i < slots; ++i) {
      auto at = static_cast<std::size_t>(double(i) * step);
      if (at < allow.size()) out.push_back(allow[at]);
    }
  }
  if (out.size() > max) out.erase(out.begin() + static_cast<std::ptrdiff_t>(max), out.end());
  return out;
}
// The same for entries with a `verdict` member.
template <class T>
std::vector<T> cap_vectors(std::vector<T> list, std::size_t max) {
  return cap_vectors(std::move(list), max, [](const T& v) -> std::string_view { return v.verdict; });
}

}  // namespace vl::scan
