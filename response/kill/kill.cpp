#include "response/kill/kill.h"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "common/case_fold.h"

namespace vl::response {
namespace {

constexpr int kRounds = 4;
// Walks that suspend new members; a tree still growing after this many is killed as it stands
// (each walk suspends everything it found, so only a member's start caught in flight can add
// one).
constexpr int kMaxSuspendWalks = 64;
// Looks for the children of the members just suspended, after each of those walks.
constexpr int kMaxFollows = 1024;

using Index = std::unordered_map<std::uint32_t, const SnapshotEntry*>;

Index index_of(const std::vector<SnapshotEntry>& snapshot) {
  Index idx;
  for (const auto& e : snapshot) idx.emplace(e.pid, &e);
  return idx;
}

// A child that started before its parent names a parent id that has been reused.
bool started_before_parent(const std::optional<std::uint64_t>& child, const std::optional<std::uint64_t>& parent) {
  return child && parent && *child < *parent;
}

// A root's start time: the recorded one, else that of the process now running with its id.
ProcessRef resolve(const ProcessRef& r, const Index& idx) {
  if (r.start_time) return r;
  auto it = idx.find(r.pid);
  if (it != idx.end()) return {r.pid, it->second->start_time};
  return r;
}

}  // namespace

const char* kill_outcome_name(KillOutcome o) {
  switch (o) {
    case KillOutcome::Killed: return "Killed";
    case KillOutcome::AlreadyExited: return "AlreadyExited";
    case KillOutcome::Protected: return "Protected";
    case KillOutcome::OpenFailed: return "OpenFailed";
    case KillOutcome::TerminateFailed: return "TerminateFailed";
  }
  return "OpenFailed";
}

bool is_protected_name(const std::string& exe_name) {
  static const char* const kNames[] = {"system",      "smss.exe",    "csrss.exe",    "lsass.exe",
                                       "wininit.exe", "svchost.exe", "winlogon.exe", "services.exe"};
  std::string lower = vl::unicode_lower(exe_name);
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return lower == n; });
}

bool is_protected(const SnapshotEntry& e, const ProcessApi& api) {
  if (!is_protected_name(e.exe_name)) return false;
  if (!e.image_path || e.image_path->empty()) return true;  // cannot tell: left alone
  return api.in_system_folder(*e.image_path);
}

std::vector<std::uint32_t> collect_tree(const ProcessRef& root, const std::vector<ProcessRef>& further,
                                        const std::vector<SnapshotEntry>& snapshot) {
  Index idx = index_of(snapshot);
  std::unordered_map<std::uint32_t, std::vector<const SnapshotEntry*>> children;
  for (const auto& e : snapshot) children[e.parent_pid].push_back(&e);

  std::set<std::uint32_t> visited, in_result;
  std::deque<ProcessRef> queue;  // with the start time its children must not precede
  auto push_root = [&](const ProcessRef& r) {
    if (visited.count(r.pid)) return;
    auto it = idx.find(r.pid);
    // A different process now holds the id: neither it nor its children are the tree's.
    if (it != idx.end() && r.start_time && it->second->start_time && *it->second->start_time != *r.start_time)
      return;
    visited.insert(r.pid);
    queue.push_back(r);
  };
  push_root(root);
  for (const auto& r : further) push_root(r);

  std::vector<std::uint32_t> result;
  while (!queue.empty()) {
    ProcessRef cur = queue.front();
    queue.pop_front();
    auto it = idx.find(cur.pid);
    std::optional<std::uint64_t> start = cur.start_time;
    if (it != idx.end()) {
      if (!start) start = it->second->start_time;
      if (cur.pid != 0 && cur.pid != 4 && in_result.insert(cur.pid).second) result.push_back(cur.pid);
    }
    auto ch = children.find(cur.pid);
    if (ch == children.end()) continue;
    for (const SnapshotEntry* c : ch->second) {
      if (visited.count(c->pid)) continue;
      if (started_before_parent(c->start_time, start)) continue;
      visited.insert(c->pid);
      queue.push_back({c->pid, c->start_time});
    }
  }
  return result;
}

KillReport kill_tree(const ProcessRef& root_in, const std::vector<ProcessRef>& further_in, ProcessApi& api,
                     const KillOptions& options) {
  KillReport report;
  std::set<std::string> images;
  std::set<std::uint32_t> handled;
  std::map<std::uint32_t, std::optional<std::uint64_t>> started;  // first start time seen per member
  std::vector<ProcessRef> terminated;

  ProcessRef root = root_in;
  std::vector<ProcessRef> further = further_in;
  bool resolved = false;
  // One walk: a fresh snapshot and the tree over it, with the roots learnt meanwhile.
  auto walk = [&](std::vector<SnapshotEntry>& snap, Index& idx) {
    snap = api.snapshot();
    idx = index_of(snap);
    if (!resolved) {
      root = resolve(root, idx);
      for (auto& r : further) r = resolve(r, idx);
      resolved = true;
    }
    if (options.more_roots) {
      for (ProcessRef r : options.more_roots()) {
        r = resolve(r, idx);
        if (std::find(further.begin(), further.end(), r) == further.end()) further.push_back(r);
      }
    }
    return collect_tree(root, further, snap);
  };
  // The member's start time as first seen; nothing when the id now names a later process.
  auto member_start = [&](const SnapshotEntry& e) -> std::optional<std::optional<std::uint64_t>> {
    auto [at, fresh] = started.try_emplace(e.pid, e.start_time);
    if (!fresh && at->second && e.start_time && *e.start_time != *at->second) return std::nullopt;
    return at->second;
  };

  std::vector<SnapshotEntry> snap;
  Index idx;
  std::vector<std::uint32_t> tree = walk(snap, idx);
  if (!options.dry_run) {
    // Stop the tree from growing: suspend what each walk finds, until one finds nothing new.
    std::set<std::uint32_t> suspended;
    // Adds a member to `out` unless it is protected, already suspended, or a later process that
    // has its id.
    auto add_unsuspended = [&](const SnapshotEntry& e, std::vector<ProcessRef>& out) {
      if (is_protected(e, api)) return;
      auto start = member_start(e);
      if (start && suspended.insert(e.pid).second) out.push_back({e.pid, *start});
    };
    // A suspended process starts nothing more: what the tree started since the walk is a child of
    // a member just suspended. Those are followed before the next whole walk.
    auto follow = [&](std::vector<ProcessRef> fresh) {
      for (int f = 0; f < kMaxFollows && !fresh.empty(); ++f) {
        auto found = api.started_by(fresh);
        if (!found) return;
        std::map<std::uint32_t, std::optional<std::uint64_t>> parents;
        for (const ProcessRef& p : fresh) parents.emplace(p.pid, p.start_time);
        std::vector<ProcessRef> next;
        for (const SnapshotEntry& e : *found) {
          auto parent = parents.find(e.parent_pid);
          if (parent != parents.end() && !started_before_parent(e.start_time, parent->second))
            add_unsuspended(e, next);
        }
        if (!next.empty()) api.suspend(next, options.wait_for_suspend);
        fresh = std::move(next);
      }
    };
    for (int w = 0; w < kMaxSuspendWalks && !tree.empty(); ++w) {
      std::vector<ProcessRef> fresh;
      for (std::uint32_t pid : tree) add_unsuspended(*idx.at(pid), fresh);
      if (fresh.empty()) break;
      api.suspend(fresh, options.wait_for_suspend);
      follow(std::move(fresh));
      tree = walk(snap, idx);
    }
  }

  for (int round = 0; round < (options.dry_run ? 1 : kRounds); ++round) {
    if (round > 0) tree = walk(snap, idx);
    if (tree.empty()) break;
    bool terminated_any = false;
    for (std::uint32_t pid : tree) {
      const SnapshotEntry& e = *idx.at(pid);
      if (e.image_path && !e.image_path->empty()) images.insert(*e.image_path);
      bool prot = is_protected(e, api);
      if (options.dry_run) {
        report.lines.push_back(fmt::format("{} pid {} {}", prot ? "WOULD SKIP (protected)" : "WOULD kill", pid, e.exe_name));
        report.entries.push_back({e.exe_name, pid, prot ? KillOutcome::Protected : KillOutcome::Killed, e.start_time});
        continue;
      }
      if (prot) {
        if (handled.insert(pid).second) {
          report.lines.push_back(fmt::format("skipped protected pid {} {}", pid, e.exe_name));
          report.entries.push_back({e.exe_name, pid, KillOutcome::Protected, e.start_time});
        }
        continue;
      }
      // The id now names a process that started later than the member first seen: not ours.
      auto start = member_start(e);
      if (!start) continue;
      KillOutcome outcome = api.terminate(pid, *start);
      terminated_any = true;
      if (outcome == KillOutcome::Killed) terminated.push_back({pid, *start});
      if (handled.insert(pid).second) {
        report.lines.push_back(fmt::format("round {}: {} pid {} {}", round, kill_outcome_name(outcome), pid, e.exe_name));
        report.entries.push_back({e.exe_name, pid, outcome, *start});
      }
    }
    if (!options.dry_run && !terminated_any) break;
  }
  report.images.assign(images.begin(), images.end());
  if (options.before_wait) options.before_wait(report);
  if (!options.dry_run && !terminated.empty()) {
    std::sort(terminated.begin(), terminated.end());
    terminated.erase(std::unique(terminated.begin(), terminated.end()), terminated.end());
    report.all_ended = api.wait_ended(terminated, options.wait_for_end);
  }
  return report;
}

}  // namespace vl::response
