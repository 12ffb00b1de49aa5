#pragma once
// The process table kept from the process session's events, the two event callbacks, and the
// table's housekeeping (pruning, cap, statistics line). Portable: the platform sessions deliver
// EventRecords, and every clock is passed in.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "response/events/event_record.h"
#include "response/events/event_sink.h"

namespace vl::response::events {

// An exited entry leaves the table this long after its stop event.
inline constexpr std::uint64_t kExitedKeepMs = 300000;
// The table holds at most this many entries after a housekeeping pass.
inline constexpr std::size_t kProcTableCap = 100000;

struct ProcInfo {
  std::uint32_t parent = 0;
  // The image path of the start event, or only the file name for a process found by the seeding.
  std::string image;
  // Tick milliseconds at its stop event; absent while it runs.
  std::optional<std::uint64_t> exit_ms;
};

struct ProcWatch {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, ProcInfo> procs;
  std::uint64_t starts = 0;
  std::uint64_t exits = 0;
  std::uint64_t capped = 0;
  std::uint64_t lost = 0;  // times the session said it lost events
};

// One running process, as the seeding and the re-reading after lost events see it.
struct SeedEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::string image;
};

// What the process callback works with; fixed at start.
struct ProcessContext {
  std::shared_ptr<ProcWatch> table;
  std::shared_ptr<EventSink> tracker;  // may be empty
  bool verbose = false;
  std::FILE* out = stdout;
  std::function<std::uint64_t()> tick_ms;  // GetTickCount64 or its stand-in
  // The running processes with their images' full paths where they can be read: after the
  // session lost events, the table is brought up to date from it. Empty: nothing is read.
  std::function<std::vector<SeedEntry>()> running;
};

// Process start (1) and stop (2), and the session's word that it lost events
// (kProcessEventsLost): counted, said, and the table brought up to date from `running` -- a
// process found running that the table does not know reaches the tracker as a start (parents
// before their children), and one the table has running that is gone as an exit. Other ids are
// ignored.
void on_process_event(const ProcessContext& ctx, const EventRecord& event);
// One file event: dropped at once unless the tracker watches its process.
void on_file_event(EventSink& tracker, const EventRecord& event);

// Inserts the seeded entries (a later entry of the same pid replaces an earlier one) and
// prints "etw: process watcher on '<session>', N processes seeded".
void seed_table(ProcWatch& table, const std::vector<SeedEntry>& entries, std::string_view session, std::FILE* out);

// One pass under the table's lock: prune exited entries at least kExitedKeepMs old, cap the
// table. Returns (live entries, all entries, starts + exits).
struct PassCounts {
  std::uint64_t live = 0;
  std::uint64_t tree = 0;
  std::uint64_t events = 0;
};
PassCounts prune_and_cap(ProcWatch& table, std::uint64_t now_ms);

// The statistics line, from totals since the housekeeping thread started.
struct StatsInput {
  std::uint64_t live = 0, tree = 0;
  std::uint64_t started = 0, exited = 0;  // since the previous line
  std::uint64_t capped = 0;
  std::uint64_t cpu_ms = 0;
  double wall_s = 0.0;
  std::uint64_t events = 0;
};
std::string stats_line(const StatsInput& in);

struct HousekeepingDeps {
  std::function<std::uint64_t()> tick_ms;
  // This process's kernel plus user time in milliseconds; nothing when it cannot be read.
  std::function<std::optional<std::uint64_t>()> cpu_ms;
  // Sleeps one period; false ends the loop (the product's never does).
  std::function<bool(std::chrono::seconds)> sleep;
  std::FILE* out = stdout;
};
// The housekeeping thread's body: every period, prune and cap, then print the statistics line.
void etw_housekeeping_loop(std::shared_ptr<ProcWatch> table, std::uint64_t period_s, const HousekeepingDeps& deps);

}  // namespace vl::response::events
