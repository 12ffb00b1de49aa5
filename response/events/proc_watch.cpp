/*
 * Keeps a table of processes current from start and stop events, passes the same changes to an
 * optional tracker, and prunes and reports on the table at intervals. Callbacks and housekeeping
 * share the table through its mutex, and the tracker is told of starts and exits only after that
 * lock is released. Seeding fills the table without moving the counters or telling the tracker.
 * The statistics come from those running counters, compared with the values kept from the previous
 * line.
 */
#include "response/events/proc_watch.h"

#include <fmt/format.h>

#include <cstdio>
#include <unordered_set>

#include "common/numfmt.h"
#include "common/text.h"

namespace vl::response::events {
namespace {

// Reads the table without locking, so the caller must hold its mutex, and the returned view has to
// be used before the entry changes.
std::string_view parent_name(const ProcWatch& t, std::uint32_t parent) {
  auto it = t.procs.find(parent);
  return it == t.procs.end() ? std::string_view("?") : base_name(it->second.image);
}

// Brings the table up to date after lost events, and tells the tracker what it missed.
void catch_up(const ProcessContext& ctx) {
  ProcWatch& t = *ctx.table;
  // Listed before the lock is taken, so the mutex is not held while the processes are read.
  std::vector<SeedEntry> now = ctx.running ? ctx.running() : std::vector<SeedEntry>();
  std::vector<SeedEntry> started;
  std::vector<std::uint32_t> ended;
  std::uint64_t lost = 0;
  const std::uint64_t tick = ctx.tick_ms();
  {
    std::lock_guard lock(t.mutex);
    lost = ++t.lost;
    std::unordered_set<std::uint32_t> running;
    for (const SeedEntry& e : now) running.insert(e.pid);
    for (auto& [pid, info] : t.procs) {
      // An entry already marked keeps its first exit time and is not counted twice. Without a
      // `running` callback the list is empty and proves nothing, which is why the next test asks
      // for the callback too.
      if (info.exit_ms) continue;
      // Gone. (A parent id that differs now is no sign of a new process: an orphan's parent
      // becomes the reaper.)
      if (ctx.running && !running.count(pid)) {
        info.exit_ms = tick;
        ended.push_back(pid);
      }
    }
    for (const SeedEntry& e : now) {
      auto it = t.procs.find(e.pid);
      // A listed pid whose entry has an exit time is a new process under a reused id, so it
      // replaces the entry and counts as a start. A pid listed twice is taken once, because the
      // second finds the entry just inserted.
      if (it != t.procs.end() && !it->second.exit_ms) continue;
      started.push_back(e);
      t.procs[e.pid] = ProcInfo{e.parent, e.image, std::nullopt};
    }
    t.starts += started.size();
    t.exits += ended.size();
  }
  vl::print_flushed(ctx.out, fmt::format("etw: process events lost ({} time(s) so far); the process table read again: "
                                         "{} start(s) and {} exit(s) found unseen\n",
                                         lost, started.size(), ended.size()));
  if (!ctx.tracker) return;
  for (std::uint32_t pid : ended) ctx.tracker->on_watched_exit(pid);
  // Parents before their children, so that a watch passes down a chain started unseen.
  std::unordered_map<std::uint32_t, std::size_t> pending;
  for (std::size_t i = 0; i < started.size(); ++i) pending[started[i].pid] = i;
  std::vector<bool> done(started.size(), false);
  // Each pass reports the entries whose parent is not still waiting. With 30 (parent 20), 20
  // (parent 10) and 10 (parent 1) in that order, the passes report 10, then 20, then 30, and a
  // fourth finds nothing and ends the loop.
  for (bool progress = true; progress;) {
    progress = false;
    for (std::size_t i = 0; i < started.size(); ++i) {
      if (done[i]) continue;
      auto parent = pending.find(started[i].parent);
      // A parent outside `started` holds nothing back, and neither does a process listed as its
      // own parent.
      if (parent != pending.end() && parent->second != i && !done[parent->second]) continue;
      done[i] = true;
      progress = true;
      ctx.tracker->on_watched_start(started[i].pid, started[i].parent, started[i].image);
    }
  }
  // A loop of parent links (ids reused while the table was read): the rest in table order.
  for (std::size_t i = 0; i < started.size(); ++i)
    if (!done[i]) ctx.tracker->on_watched_start(started[i].pid, started[i].parent, started[i].image);
}

}  // namespace

void on_process_event(const ProcessContext& ctx, const EventRecord& event) {
  ProcWatch& t = *ctx.table;
  if (event.id() == kProcessEventsLost) {
    catch_up(ctx);
    return;
  }
  if (event.id() == kProcessStop) {
    auto pid_bytes = event.property("ProcessID");
    auto pid = pid_bytes ? le_u32(*pid_bytes) : std::nullopt;
    if (!pid) return;
    std::uint64_t now = ctx.tick_ms();
    {
      std::lock_guard lock(t.mutex);
      // Counted even when the pid is not in the table, so this follows events and not entries.
      t.exits += 1;
      auto it = t.procs.find(*pid);
      if (it != t.procs.end()) {
        // Marked and not erased, so children that start later can still show their parent's name
        // until pruning removes it.
        it->second.exit_ms = now;
        if (ctx.verbose) vl::print_flushed(ctx.out, fmt::format("proc exit  {} {}\n", *pid, base_name(it->second.image)));
      }
    }
    if (ctx.tracker) ctx.tracker->on_watched_exit(*pid);
    return;
  }
  if (event.id() != kProcessStart) return;
  auto pid_bytes = event.property("ProcessID");
  auto parent_bytes = event.property("ParentProcessID");
  auto pid = pid_bytes ? le_u32(*pid_bytes) : std::nullopt;
  auto parent = parent_bytes ? le_u32(*parent_bytes) : std::nullopt;
  // Both ids are required, while a missing image is accepted as an empty string.
  if (!pid || !parent) return;
  auto image_bytes = event.property("ImageName");
  std::string image = image_bytes ? property_string(*image_bytes) : std::string();
  {
    std::lock_guard lock(t.mutex);
    t.starts += 1;
    // Printed before the entry is replaced: when a process starts again as its own parent, the
    // parent name shown is still its old image.
    if (ctx.verbose)
      vl::print_flushed(ctx.out, fmt::format("proc start {} {} <- {} {}\n", *pid, base_name(image), *parent,
                                     parent_name(t, *parent)));
    // Replaces any entry of the same pid and clears its exit time, so a reused id is live again.
    t.procs[*pid] = ProcInfo{*parent, image, std::nullopt};
  }
  if (ctx.tracker) ctx.tracker->on_watched_start(*pid, *parent, image);
}

void on_file_event(EventSink& tracker, const EventRecord& event) {
  std::uint32_t pid = event.process_id();
  if (!tracker.is_watched(pid)) return;
  std::uint16_t id = event.id();
  std::optional<std::string> name;
  const char* name_prop = (id == kFileDeletePath || id == kFileRenamePath)   ? "FilePath"
                          : (id == kFileCreate || id == kFileCreateNewFile) ? "FileName"
                                                                             : nullptr;
  if (name_prop) {
    if (auto bytes = event.property(name_prop)) name = property_string(*bytes);
  }
  std::uint64_t object = 0;
  if (auto bytes = event.property("FileObject")) object = le_u64(*bytes).value_or(0);
  // The timestamp counts units of 100 ns, so 10000 of them make the millisecond passed on.
  tracker.on_suspect_file_event(pid, id, std::move(name), object, event.timestamp() / 10000);
}

void seed_table(ProcWatch& table, const std::vector<SeedEntry>& entries, std::string_view session, std::FILE* out) {
  std::lock_guard lock(table.mutex);
  for (const SeedEntry& e : entries) table.procs[e.pid] = ProcInfo{e.parent, e.image, std::nullopt};
  // The number is the table's size, so duplicate pids count once and entries already present are
  // included.
  vl::print_flushed(out, fmt::format("etw: process watcher on '{}', {} processes seeded\n", session, table.procs.size()));
}

PassCounts prune_and_cap(ProcWatch& t, std::uint64_t now_ms) {
  std::lock_guard lock(t.mutex);
  // An exit later than `now_ms` has age 0 and does not wrap to a huge one. An exit at 5000 stays
  // at 304999 and goes at 305000.
  std::erase_if(t.procs, [&](const auto& kv) {
    const auto& exit = kv.second.exit_ms;
    return exit && (now_ms > *exit ? now_ms - *exit : 0) >= kExitedKeepMs;
  });
  if (t.procs.size() > kProcTableCap) {
    std::size_t extra = t.procs.size() - kProcTableCap;
    // Map order is arbitrary, so running processes can be dropped too.
    for (std::size_t i = 0; i < extra; ++i) t.procs.erase(t.procs.begin());
    t.capped += extra;
  }
  PassCounts c;
  c.tree = t.procs.size();
  for (const auto& [pid, info] : t.procs)
    if (!info.exit_ms) ++c.live;
  c.events = t.starts + t.exits;
  return c;
}

std::string stats_line(const StatsInput& in) {
  std::string capped = in.capped ? fmt::format(", CAPPED {} (should be 0)", in.capped) : std::string();
  // Without events the rate is 0, not a division by zero; 30 ms over 1200 events gives 0.0250.
  double per_event = in.events ? double(in.cpu_ms) / double(in.events) : 0.0;
  return fmt::format(
      "etw: procs live {} (tree {}), started +{} exited +{}{} | agent-weight: {} ms CPU over {}s wall ({} events, "
      "{:.4f} ms/event)\n",
      in.live, in.tree, in.started, in.exited, capped, in.cpu_ms, vl::plain_number(in.wall_s), in.events, per_event);
}

void etw_housekeeping_loop(std::shared_ptr<ProcWatch> table, std::uint64_t period_s, const HousekeepingDeps& deps) {
  const std::uint64_t cpu_base = deps.cpu_ms().value_or(0);
  const std::uint64_t wall_base = deps.tick_ms();
  // Starting from 0 makes the first line include whatever was counted before the loop began.
  std::uint64_t prev_starts = 0, prev_exits = 0;
  while (deps.sleep(std::chrono::seconds(period_s))) {
    std::uint64_t now = deps.tick_ms();
    PassCounts c = prune_and_cap(*table, now);
    // A failed read counts as 0, like the baseline.
    std::uint64_t cpu_now = deps.cpu_ms().value_or(0);
    StatsInput in;
    in.live = c.live;
    in.tree = c.tree;
    in.cpu_ms = cpu_now > cpu_base ? cpu_now - cpu_base : 0;
    in.wall_s = double(now > wall_base ? now - wall_base : 0) / 1000.0;
    in.events = c.events;
    // The mutex is not recursive, so prune_and_cap must have returned before this. Differences and
    // new previous values are taken under one lock, so no event falls between two lines: 120
    // starts, then 150, prints +30.
    std::lock_guard lock(table->mutex);
    in.started = table->starts - prev_starts;
    in.exited = table->exits - prev_exits;
    in.capped = table->capped;
    vl::print_flushed(deps.out, stats_line(in));
    prev_starts = table->starts;
    prev_exits = table->exits;
  }
}

}  // namespace vl::response::events
