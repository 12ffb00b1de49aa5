/*
 * Scans folder trees for portable executables and classifies them in three stages, all driven by
 * scan_folders. The calling thread first walks each root and keeps paths by extension, then reads
 * the headers of those paths to build a fixed target list. Worker threads then claim targets by an
 * atomic index, classify them and add to one summary under a mutex. One cancel flag and one
 * progress throttle run through all three stages; the flag is tested between items, so an item
 * already begun is finished.
 */
#include "engine/scan/scan_tree.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <thread>

#include "engine/scan/scan_fs.h"
#include "common/case_fold.h"
#include "common/data_dir.h"
#include "common/file_io.h"
#include "common/text.h"

namespace vl::scan {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 17> kSkippedFolders = {
    "Cache",     "Code Cache",    "GPUCache",       "ShaderCache",   "DawnCache", "GrShaderCache",
    "CacheStorage", "Service Worker", "IndexedDB", "Local Storage", "Session Storage", "INetCache",
    "WebCache",  "Temp",          "CrashDumps",     "Logs",          "History"};

constexpr std::array<std::string_view, 13> kScanExtensions = {"exe", "dll", "sys", "ocx",  "cpl", "scr",  "drv",
                                                              "efi", "node", "pyd", "ax", "tsp", "winmd"};

// The exclusions file is written by hand; anything this large is not one.
constexpr std::uint64_t kExclusionsMaxBytes = std::uint64_t(16) << 20;

// starts_with_ci alone would accept a longer first argument; equal sizes turn the prefix test into
// equality.
bool equal_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ci(a, b);
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

void emit(const ScanCallback& on_event, ScanProgress p) {
  if (on_event) on_event(p);
}

// A folder's own name; for a path that ends in a separator, the name before it.
std::string folder_name(const fs::path& p) {
  // A path such as "/srv/Temp/" has an empty filename(), so the name comes from its parent path,
  // here "Temp". A bare root has no relative part and keeps the empty name, which matches no
  // skipped folder.
  fs::path name = p.filename();
  if (name.empty() && p.has_relative_path()) name = p.parent_path().filename();
  return path_text(name);
}

// Relaxed order is enough because the flag only says stop and publishes no other data.
bool cancelled(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_relaxed); }

// Builds the value byte by byte, lowest first, so the result does not depend on the host's byte
// order: 40 00 00 00 in hex gives 64.
std::uint32_t le32(const unsigned char* b) {
  return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
}

}  // namespace

// ---- throttle ----

ProgressThrottle::ProgressThrottle(std::function<Clock::time_point()> now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
  // One second back is more than kInterval, so the first check is due at once.
  last_ = now_() - std::chrono::seconds(1);
}

bool ProgressThrottle::progress_due() {
  // Test and update share one lock, so when several threads ask together only one of them gets the
  // slot.
  std::lock_guard<std::mutex> lock(mutex_);
  Clock::time_point now = now_();
  if (now - last_ < kInterval) return false;
  last_ = now;
  return true;
}

// ---- names, extensions, exclusions ----

bool is_skipped_folder_name(std::string_view name) {
  // The longest table entry, "Session Storage", has 15 characters. Adding a longer one needs this
  // limit raised, or it would never match.
  if (name.size() > 15 || utf8_check(name)) return false;
  for (auto s : kSkippedFolders)
    if (equal_ci(name, s)) return true;
  return false;
}

bool has_scan_extension(const fs::path& path) {
  std::string name = path_text(path.filename());
  std::size_t dot = name.rfind('.');
  // A leading dot starts a name, not an extension, so ".exe" is refused. The last dot decides:
  // "archive.exe.bak" is tested as "bak".
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (utf8_check(ext)) return false;
  for (auto e : kScanExtensions)
    if (equal_ci(ext, e)) return true;
  return false;
}

std::optional<std::string> parse_exclusion_line(std::string_view line) {
  // A "#" starts the comment wherever it stands, even inside a folder name.
  std::size_t hash = line.find('#');
  if (hash != std::string_view::npos) line = line.substr(0, hash);
  line = trim(line);
  if (line.empty()) return std::nullopt;
  std::string lower = unicode_lower(line);
  // Either separator ends a folder prefix: "C:\Users\Public\" and "/srv/data/" alike.
  while (!lower.empty() && is_separator(lower.back())) lower.pop_back();
  // A line of separators alone ends up empty. Kept as a prefix, it would exclude every path that
  // begins with a separator.
  if (lower.empty()) return std::nullopt;
  return lower;
}

std::vector<std::string> parse_exclusions(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    // On the last line nl is npos, so substr takes all that is left and the next step empties the
    // text, which ends the loop.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto e = parse_exclusion_line(line)) out.push_back(std::move(*e));
  }
  return out;
}

fs::path exclusions_path() { return vellacort_dir() / "scan-exclusions.txt"; }

std::vector<std::string> load_exclusions() {
  auto text = read_file_text(exclusions_path(), kExclusionsMaxBytes);
  // A missing or unreadable file means no exclusions, and the scan still runs.
  if (!text) return {};
  return parse_exclusions(*text);
}

bool is_excluded(std::string_view lower_path, const std::vector<std::string>& exclusions) {
  // "\" and "/" name the same separator, as they do for the system.
  auto same = [](char a, char b) { return a == b || (is_separator(a) && is_separator(b)); };
  for (const auto& e : exclusions) {
    // The size test comes first because std::equal reads e.size() characters from lower_path.
    if (lower_path.size() < e.size() || !std::equal(e.begin(), e.end(), lower_path.begin(), same)) continue;
    if (lower_path.size() == e.size() || is_separator(lower_path[e.size()])) return true;
  }
  return false;
}

std::vector<fs::path> fixed_drives() { return fs_fixed_drives(); }

// ---- probe ----

bool probe_passes_over(std::uint32_t attributes, std::uint32_t reparse_tag, std::uint64_t size) {
  constexpr std::uint32_t kMask = kAttrDirectory | kAttrOffline | kAttrRecallOnOpen | kAttrRecallOnDataAccess;
  // The tag has meaning only while the reparse bit is set, so both are tested. Reparse points that
  // are not name-surrogates go on to the other checks.
  if ((attributes & kAttrReparsePoint) && (reparse_tag & kReparseTagNameSurrogate)) return true;
  if (attributes & kMask) return true;
  // The probe reads a 64-byte header, whose last four bytes hold e_lfanew.
  return size < 64;
}

std::optional<std::uint64_t> probe_pe(const fs::path& path, ScanWork* work) {
  // The attributes are checked before the open, since opening could follow a link or recall an
  // offline file.
  auto attrs = fs_entry_attributes(path);
  if (!attrs || probe_passes_over(attrs->attributes, attrs->reparse_tag, attrs->size)) return std::nullopt;
  if (work) ++work->probes_opened;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  unsigned char head[64];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
  if (head[0] != 'M' || head[1] != 'Z') return std::nullopt;
  // Held in 64 bits so that adding 4 cannot wrap, even for 0xFFFFFFFF. In a 1024-byte file 1020 is
  // the last offset that passes, as 1020 + 4 equals the size.
  std::uint64_t e_lfanew = le32(head + 60);
  if (e_lfanew + 4 > attrs->size) return std::nullopt;
  unsigned char sig[4];
  if (!in.seekg(std::streamoff(e_lfanew)) || !in.read(reinterpret_cast<char*>(sig), sizeof sig)) return std::nullopt;
  if (std::memcmp(sig, "PE\0\0", 4) != 0) return std::nullopt;
  return attrs->size;
}

// ---- enumeration ----

void collect_files(const fs::path& root, const std::vector<std::string>& exclusions, const std::atomic<bool>& cancel,
                   ProgressThrottle& throttle, const ScanCallback& on_event, std::vector<fs::path>& list,
                   std::uint64_t& found, ScanWork* work) {
  // Depth-first in listing order: a folder's entries go onto the work list in reverse.
  std::vector<FsListed> pending;
  FsListed first;
  first.path = root;
  first.kind = fs_kind_followed(root);  // the root itself may be a link
  pending.push_back(std::move(first));
  while (!pending.empty()) {
    if (cancelled(cancel)) return;
    FsListed item = std::move(pending.back());
    pending.pop_back();
    switch (item.kind) {
      case FsKind::Folder: {
        // Both filters run before the listing, so a folder they reject costs no listing and hides
        // everything below it.
        if (is_skipped_folder_name(folder_name(item.path))) break;
        if (!exclusions.empty() && is_excluded(unicode_lower(path_text(item.path)), exclusions)) break;
        auto entries = fs_list_folder(item.path);
        if (!entries) break;
        if (work) ++work->folders_listed;
        // With entries a, b, c the list receives c, b, a; a is popped next, and its whole subtree
        // is finished before b.
        for (auto it = entries->rbegin(); it != entries->rend(); ++it) pending.push_back(std::move(*it));
        if (work) work->max_pending = std::max<std::uint64_t>(work->max_pending, pending.size());
        break;
      }
      case FsKind::File:
      case FsKind::LinkToFile:
        ++found;
        // The count above includes files of every extension; only the path list is filtered.
        if (has_scan_extension(item.path)) list.push_back(std::move(item.path));
        // The modulo is tested first, so the throttle's lock and clock are touched once per 500
        // files and a slot is not used up without an event.
        if (found % 500 == 0 && throttle.progress_due()) emit(on_event, {ScanProgress::Enumerating{found}});
        break;
      case FsKind::LinkToFolder:
        // Not entered: a link may lead back up the tree, or into a folder scanned anyway.
        if (work) ++work->links_not_entered;
        break;
      case FsKind::Missing:
      case FsKind::Other:
        break;
    }
  }
}

// ---- workers ----

struct ScanShared {
  // The references point into scan_folders' frame and arguments, which outlive the workers because
  // it joins them before returning. Workers read the targets without a lock, so the list must not
  // change while they run.
  const classify::StaticClassifier& engine;
  const classify::ClassifyOptions& options;
  const std::vector<ScanTarget>& targets;
  const std::atomic<bool>& cancel;
  const ScanCallback& on_event;
  ProgressThrottle& throttle;
  // Next index to claim. It can run past the end, since each finishing worker draws one index too
  // many; taken counts only real targets.
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> taken{0};
  std::mutex mutex;
  ScanSummary summary;
};

namespace {

void count(ScanShared& s, std::uint64_t ScanSummary::*field) {
  std::lock_guard<std::mutex> lock(s.mutex);
  ++(s.summary.*field);
}

}  // namespace

void scan_worker(ScanShared& s) {
  const std::uint64_t n = s.targets.size();
  for (;;) {
    if (cancelled(s.cancel)) return;
    // fetch_add gives each index to exactly one worker, so no target is classified twice.
    std::uint64_t i = s.next.fetch_add(1);
    if (i >= n) return;
    std::uint64_t taken = s.taken.fetch_add(1) + 1;
    const ScanTarget& t = s.targets[i];
    // An exception that left a thread's function would end the process, so one thrown by the
    // callback is dropped here.
    try {
      if (s.throttle.progress_due()) emit(s.on_event, {ScanProgress::Scanning{taken, n}});
    } catch (...) {
    }
    if (t.size > kScanMaxFileBytes) {
      count(s, &ScanSummary::too_large);
      continue;
    }
    std::optional<classify::Verdict> verdict;
    try {
      // An error result and an exception both leave the verdict empty, and the file is then
      // counted as unreadable.
      auto r = classify::classify_file(s.engine, t.path, s.options);
      if (r) verdict = std::move(*r);
    } catch (...) {
      // Out of memory on one file: that file is unreadable, the scan goes on.
    }
    if (!verdict) {
      count(s, &ScanSummary::unreadable);
      continue;
    }
    {
      // The lock ends with this block, before the callback runs, so a slow callback does not hold
      // up the other workers' counters.
      std::lock_guard<std::mutex> lock(s.mutex);
      auto& sum = s.summary;
      ++sum.examined;
      if (verdict->source.size() >= 10 && verdict->source.compare(0, 10, "reputation") == 0)
        ++sum.trusted_by_signature;
      if (verdict->source == "model") ++sum.scored_by_model;
      if (verdict->decision == classify::Decision::Block) ++sum.would_block;
      if (verdict->decision == classify::Decision::Arbitrate) ++sum.would_arbitrate;
    }
    try {
      emit(s.on_event, {ScanProgress::Classified{&*verdict}});
    } catch (...) {
    }
  }
}

ScanSummary scan_folders(const classify::StaticClassifier& engine, const std::vector<fs::path>& roots, unsigned workers,
                         const std::vector<std::string>& exclusions, const std::atomic<bool>& cancel,
                         const ScanCallback& on_event, const classify::ClassifyOptions& options, ScanWork* work,
                         std::function<ProgressThrottle::Clock::time_point()> now) {
  ProgressThrottle throttle(std::move(now));
  std::uint64_t found = 0;
  std::vector<fs::path> kept;
  for (const auto& root : roots) {
    if (cancelled(cancel)) break;
    collect_files(root, exclusions, cancel, throttle, on_event, kept, found, work);
  }

  std::vector<ScanTarget> targets;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (cancelled(cancel)) break;
    // The first event skips the throttle, so a probe stage with any files announces itself.
    if (i == 0 || throttle.progress_due()) emit(on_event, {ScanProgress::Probing{i, kept.size()}});
    if (auto size = probe_pe(kept[i], work)) targets.push_back({std::move(kept[i]), *size});
  }
  // Swapping with an empty vector releases the storage; clear() would keep the capacity.
  std::vector<fs::path>().swap(kept);

  // Sent even with no targets or after a cancel, and before any worker starts, so the callback
  // learns the total first.
  emit(on_event, {ScanProgress::Scanning{0, targets.size()}});

  ScanShared shared{engine, options, targets, cancel, on_event, throttle, {}, {}, {}, {}};
  // Zero workers becomes 1, and 100 becomes 64.
  const unsigned count = workers == 0 ? 1 : std::min(workers, kMaxScanWorkers);
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    try {
      threads.emplace_back([&shared] { scan_worker(shared); });
    } catch (...) {
      break;  // the system refused another thread: the ones running share the work
    }
  }
  // If no thread could be started, the calling thread does all the work.
  if (threads.empty()) scan_worker(shared);
  // After the joins nobody else writes the summary, so it is copied without the lock.
  for (auto& t : threads) t.join();

  ScanSummary out = shared.summary;
  out.files_found = found;
  out.pe_targets = targets.size();
  out.cancelled = cancelled(cancel);
  return out;
}

}  // namespace vl::scan
