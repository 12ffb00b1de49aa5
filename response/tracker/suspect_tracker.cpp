/*
 * Follows processes whose image received a verdict, together with their descendants, and fires a
 * response when a tree changes enough different user files within a time window. A verdict waits
 * in a queue until a process start claims it and opens a new tree; later starts join through their
 * parent or the tree's container. File events are resolved to paths, logged per tree and counted
 * in the window. Tree state is guarded by mutex_, the verdict queue by queue_mutex_ and the links
 * by links_mutex_. A process start takes queue_mutex_ while holding mutex_, so the two must never
 * be nested the other way round.
 */
#include "response/tracker/suspect_tracker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "common/case_fold.h"
#include "common/process.h"
#include "common/text.h"
#include "response/journal/journal.h"

namespace vl::response::tracker {
namespace {

// Compared with lower-cased paths, so entries must be lower case. The separators on both sides
// make a needle match a whole folder name; the last has none at its end, so longer names that
// begin that way match too.
constexpr std::string_view kUserNeedles[] = {"\\documents\\", "\\desktop\\", "\\pictures\\", "\\downloads\\",
                                             "\\videos\\",    "\\music\\",   "\\onedrive"};
constexpr std::string_view kNoteExts[] = {"txt", "hta", "htm", "html"};
constexpr std::string_view kNoteWords[] = {"readme", "decrypt", "restore", "recover", "how_to",
                                           "how-to", "howto",   "unlock",  "ransom",  "_files"};
constexpr std::string_view kShadowTools[] = {"vssadmin.exe", "wbadmin.exe", "wmic.exe"};

bool contains_any(std::string_view text, const std::string_view* begin, const std::string_view* end) {
  for (auto it = begin; it != end; ++it) {
    if (text.find(*it) != std::string_view::npos) return true;
  }
  return false;
}

// Times may arrive out of order. Unsigned subtraction would turn now 100 and then 150 into a huge
// age and expire a fresh entry; here the age is 0.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

std::string_view kind_name(FileEventKind kind) {
  switch (kind) {
    case FileEventKind::Create: return "Create";
    case FileEventKind::Write: return "Write";
    case FileEventKind::Delete: return "Delete";
    case FileEventKind::Rename: return "Rename";
  }
  return "Create";
}

std::string lower_path(std::string_view text) { return vl::unicode_lower(text); }

// Accepts both separators. The result is a view into `path`, which must outlive it, and is empty
// when the path ends in a separator.
std::string_view file_name_of(std::string_view path) {
  auto pos = path.find_last_of("\\/");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

// Expects lower-case text and looks for the folder anywhere in the path, so
// "d:/old/documents/a.txt" counts as a user file as well.
bool is_user_file(std::string_view lower) {
  // The folder rules are written with "\"; a path with "/" separators is matched the same way.
  std::string back(lower);
  for (auto& c : back) {
    if (c == '/') c = '\\';
  }
  return contains_any(back, std::begin(kUserNeedles), std::end(kUserNeedles));
}

// Needs both a listed extension and a listed word. "how_to_decrypt.txt" has the extension "txt"
// and contains "how_to", so it matches; "notes.txt" has no listed word and does not.
bool is_ransom_note(std::string_view lower) {
  std::string_view name = file_name_of(lower);
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  bool note_ext = false;
  for (auto e : kNoteExts) note_ext = note_ext || ext == e;
  return note_ext && contains_any(name, std::begin(kNoteWords), std::end(kNoteWords));
}

// Compares the whole file name, so "wmic.exe" matches in any folder but "mywmic.exe" does not.
bool is_shadow_copy_tool(std::string_view lower_image) {
  std::string_view name = file_name_of(lower_image);
  for (auto t : kShadowTools) {
    if (name == t) return true;
  }
  return false;
}

SuspectTracker::SuspectTracker(TrackerConfig config) : config_(std::move(config)) {}

// A steady clock, so changes to the wall clock do not disturb ages. Its values serve for
// differences, not as dates.
std::uint64_t SuspectTracker::now() const {
  if (config_.tick_ms) return config_.tick_ms();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void SuspectTracker::print(std::string_view text) const {
  if (config_.print) {
    config_.print(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// ---- links ----

void SuspectTracker::set_file_session(std::shared_ptr<events::FileSession> session) {
  // The first value linked stays: a later call with another one changes nothing. The setters for
  // the other links follow the same rule.
  std::lock_guard lock(links_mutex_);
  if (!file_session_) file_session_ = std::move(session);
}
void SuspectTracker::set_respawn_set(std::shared_ptr<RespawnSet> set) {
  std::lock_guard lock(links_mutex_);
  if (!respawn_set_) respawn_set_ = std::move(set);
}
void SuspectTracker::set_incident_stats(std::shared_ptr<reports::PeriodIncidentStats> stats) {
  std::lock_guard lock(links_mutex_);
  if (!incident_stats_) incident_stats_ = std::move(stats);
}
void SuspectTracker::set_driver_commands(DriverCommandSender sender) {
  std::lock_guard lock(links_mutex_);
  if (!driver_commands_) driver_commands_ = std::move(sender);
}
void SuspectTracker::set_self_ref(std::weak_ptr<SuspectTracker> self) {
  std::lock_guard lock(links_mutex_);
  // A flag is needed because a weak_ptr that was never set and one whose object has gone look the
  // same through lock().
  if (!self_set_) {
    self_ref_ = std::move(self);
    self_set_ = true;
  }
}
std::shared_ptr<RespawnSet> SuspectTracker::respawn_set() const {
  std::lock_guard lock(links_mutex_);
  return respawn_set_;
}
std::shared_ptr<reports::PeriodIncidentStats> SuspectTracker::incident_stats() const {
  std::lock_guard lock(links_mutex_);
  return incident_stats_;
}
std::shared_ptr<SuspectTracker> SuspectTracker::self() const {
  std::lock_guard lock(links_mutex_);
  // Null before set_self_ref has been called and once the last owner has let go, so callers must
  // check the result.
  return self_ref_.lock();
}

void SuspectTracker::send(const DriverCommand& command) {
  // The lock is held during the send, so a sender must not call back into methods that take
  // links_mutex_. Without a sender the command is dropped.
  std::lock_guard lock(links_mutex_);
  if (driver_commands_) driver_commands_->send(command);  // a gone receiver is ignored
}

// ---- provider switch ----

void SuspectTracker::provider_on_after_watch() {
  // The pointer is copied out under the lock so that the provider call below runs without it.
  std::shared_ptr<events::FileSession> session;
  {
    std::lock_guard lock(links_mutex_);
    session = file_session_;
  }
  if (!session) return;
  // Of several threads that get here at once, the exchange lets one make the call. The test for a
  // session comes first, so the flag stays off until there is a provider to turn on.
  if (provider_on_.exchange(true)) return;
  std::uint32_t rc = session->enable_file_provider(true);
  if (rc != 0) {
    print(fmt::format("suspect: file-activity provider {} failed (error {})\n", "enable", rc));
  } else if (config_.verbose) {
    print("suspect: file-activity watching ON\n");
  }
}

// Does not check for idleness itself: on_watched_exit decides that under mutex_ and calls this
// after releasing it.
void SuspectTracker::provider_off_if_idle() {
  std::shared_ptr<events::FileSession> session;
  {
    std::lock_guard lock(links_mutex_);
    session = file_session_;
  }
  if (!session) return;
  if (!provider_on_.exchange(false)) return;
  std::uint32_t rc = session->enable_file_provider(false);
  if (rc != 0) {
    print(fmt::format("suspect: file-activity provider {} failed (error {})\n", "disable", rc));
  } else if (config_.verbose) {
    print("suspect: file-activity watching OFF\n");
  }
}

// ---- verdict queue ----

void SuspectTracker::prune_pending_locked(std::uint64_t t) {
  // The caller holds queue_mutex_. An entry exactly kVerdictMaxAgeMs old is removed, which matches
  // the strict "less than" in take_pending.
  std::erase_if(pending_, [&](const PendingVerdict& p) { return age(t, p.queued_ms) >= kVerdictMaxAgeMs; });
}

void SuspectTracker::note_verdict_event(std::string_view path, std::uint32_t requester_pid, std::string_view reason,
                                        double score, std::string_view sha256) {
  std::uint64_t t = now();
  // The path is stored in lower case because take_pending compares it for equality with the
  // lower-cased image of the new process.
  PendingVerdict entry{lower_path(path), std::string(sha256), reason, t, score, requester_pid};
  // Where the asker is the process that will run the image, held until this verdict is answered,
  // it goes into a container now: whatever it starts once let through is in it too.
  std::optional<ProcessRef> asker;
  // One already in a tree's container stays in it.
  if (config_.containers && config_.containers->asker_runs_image() && requester_pid != 0 &&
      !config_.containers->container_of(requester_pid))
    asker = ProcessRef{requester_pid, start_time_of(requester_pid)};
  // The container and start-time lookups above are done before the lock, so they do not hold up
  // other users of the queue.
  std::lock_guard lock(queue_mutex_);
  prune_pending_locked(t);
  // A full queue gives up its oldest verdict and counts the loss, which housekeeping prints.
  if (pending_.size() >= kMaxPending) {
    pending_.pop_front();
    ++pending_dropped_;
  }
  pending_.push_back(std::move(entry));
  // The key is pid plus start time, so a reused pid does not match an older process. An asker
  // already held keeps its container when it asks again.
  if (asker && !early_.count(*asker)) {
    if (auto c = config_.containers->create(fmt::format("{}-{}", asker->pid, asker->start_time.value_or(0)))) {
      if (c->add(*asker)) early_.emplace(*asker, std::move(c));
    }
  }
  // Pruning or the full queue may have removed the last verdict some held asker was waiting for;
  // its container is let go here.
  settle_early_locked();
}

// The caller holds queue_mutex_. An early container stays as long as a queued verdict names its
// pid as requester, so this must run after verdicts leave the queue.
void SuspectTracker::settle_early_locked() {
  for (auto it = early_.begin(); it != early_.end();) {
    bool asked = std::any_of(pending_.begin(), pending_.end(),
                             [&](const PendingVerdict& p) { return p.requester_pid == it->first.pid; });
    if (asked) {
      ++it;
      continue;
    }
    it->second->release();
    it = early_.erase(it);
  }
}

std::optional<PendingVerdict> SuspectTracker::take_pending(std::string_view lower_image, std::uint32_t parent,
                                                           std::uint64_t t, std::uint32_t pid,
                                                           std::optional<std::uint64_t> start,
                                                           std::shared_ptr<TreeContainer>& early) {
  std::lock_guard lock(queue_mutex_);
  // The age is tested here as well because this method does not prune the queue first.
  auto fits = [&](const PendingVerdict& p) { return age(t, p.queued_ms) < kVerdictMaxAgeMs && p.path == lower_image; };
  auto chosen = pending_.end();
  // The verdict requested by the parent is preferred, and failing that the oldest one for the same
  // image. With verdicts for one image from requesters 10 and 20, a start whose parent is 20 takes
  // the second.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (fits(*it) && it->requester_pid == parent) {
      chosen = it;
      break;
    }
  }
  if (chosen == pending_.end()) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (fits(*it)) {
        chosen = it;
        break;
      }
    }
  }
  if (chosen == pending_.end()) return std::nullopt;
  // Moved out before the erase, which invalidates the iterator.
  PendingVerdict taken = std::move(*chosen);
  pending_.erase(chosen);
  // Handed over only when the started process is itself the one that asked. This must come before
  // settle_early_locked: the verdict has left the queue, so that call could release the container
  // the new tree is about to use.
  if (auto it = early_.find({pid, start}); it != early_.end() && taken.requester_pid == pid) {
    early = std::move(it->second);
    early_.erase(it);
  }
  settle_early_locked();
  return taken;
}

std::vector<PendingVerdict> SuspectTracker::pending_snapshot() {
  std::lock_guard lock(queue_mutex_);
  return {pending_.begin(), pending_.end()};
}

std::uint64_t SuspectTracker::pending_dropped() {
  std::lock_guard lock(queue_mutex_);
  return pending_dropped_;
}

// ---- process starts and stops ----

bool SuspectTracker::parent_can_pass_watch(const WatchedProc& parent, std::uint64_t t) const {
  // An exited parent still passes its watch on for a short time, because a child's start may be
  // handled after the parent's exit.
  return !parent.exited_ms || age(t, *parent.exited_ms) < kParentExitGraceMs;
}

// Gives nothing when the identity cannot be read, for instance because the file is already gone;
// the name log then follows the file by name alone.
std::optional<FileIdentity> SuspectTracker::identity_of(const std::string& path) const {
  if (config_.identity_of) return config_.identity_of(path);
  auto id = system_file_ops().identity(restore_target_path(path));
  if (!id) return std::nullopt;
  return *id;
}

std::optional<std::uint64_t> SuspectTracker::start_time_of(std::uint32_t pid) const {
  return config_.start_time_of ? config_.start_time_of(pid) : vl::process_start_time(pid);
}

// The caller holds mutex_. A container taken over from the verdict queue is already entered for
// the tree, so in that case no second one is made.
void SuspectTracker::contain_locked(std::uint32_t pid, const WatchedProc& proc) {
  if (!config_.containers) return;
  auto it = state_.containers.find(proc.tree);
  if (it == state_.containers.end()) {
    // A tree gets its container with its root; a tree watched without one keeps the walk.
    if (proc.root != pid) return;
    // Pid 412 with start time 9000 gives the name "412-9000"; an unknown start time is written as
    // 0.
    auto made = config_.containers->create(fmt::format("{}-{}", pid, proc.start_time.value_or(0)));
    if (!made) return;
    // contained_tree_locked finds the tree through this name, so the entry must be made together
    // with the container's.
    state_.container_trees[made->name()] = proc.tree;
    it = state_.containers.emplace(proc.tree, std::move(made)).first;
  }
  (void)it->second->add({pid, proc.start_time});
}

// The caller holds mutex_. A process in no container, or in one that is not a tree's, gives
// nothing.
std::optional<std::uint64_t> SuspectTracker::contained_tree_locked(std::uint32_t pid) {
  if (!config_.containers || state_.containers.empty()) return std::nullopt;
  auto name = config_.containers->container_of(pid);
  if (!name) return std::nullopt;
  auto it = state_.container_trees.find(*name);
  if (it == state_.container_trees.end()) return std::nullopt;
  return it->second;
}

// The cases are tried in order: same process with a new image, child of a watched parent, member
// of a tree's container, and last a queued verdict. Returns false when the process ends up
// unwatched.
bool SuspectTracker::on_watched_start(std::uint32_t pid, std::uint32_t parent_pid, const std::string& image) {
  std::uint64_t t = now();
  std::string lower = lower_path(image);
  const std::optional<std::uint64_t> start = start_time_of(pid);
  std::string line;
  {
    std::lock_guard lock(mutex_);
    auto& watched = state_.watched;
    // The new process joins the tree of `like` (its parent, or a member of the container it is in).
    auto join_tree = [&](std::uint32_t child_pid, std::uint32_t parent, const WatchedProc& like) {
      WatchedProc child;
      child.label = image;
      child.sha256 = like.sha256;
      child.reason = like.reason;
      child.score = like.score;
      child.parent = parent;
      child.root = like.root;
      child.tree = like.tree;
      child.start_time = start;
      // Pid and start time are kept together, so a reused pid with another start time is a
      // separate member.
      state_.members[child.tree].insert({child_pid, start});
      // Replaces a remembered entry under the same pid, so the new process starts with its
      // counters at zero.
      watched[child_pid] = std::move(child);
    };
    auto parent_it = watched.find(parent_pid);
    // Such a start is recognised by a process being reported as its own parent while it is still
    // watched and running.
    bool exec_in_place = parent_pid == pid && parent_it != watched.end() && !parent_it->second.exited_ms;
    if (exec_in_place) {
      // The same process with a new image: it keeps its watch, its counters and its tree.
      parent_it->second.label = image;
    } else if (parent_it != watched.end() && parent_pid != pid && parent_can_pass_watch(parent_it->second, t)) {
      join_tree(pid, parent_pid, parent_it->second);
    } else if (auto tree = contained_tree_locked(pid)) {
      // In a tree's container, whatever its parent link says: a sibling made with CLONE_PARENT,
      // a process whose parent has gone, or one whose start was reported before its parent's.
      auto like = std::find_if(watched.begin(), watched.end(), [&](const auto& kv) { return kv.second.tree == *tree; });
      // The container is known but no member is watched any more, so there is no verdict data to
      // inherit.
      if (like == watched.end()) return false;
      join_tree(pid, parent_pid, like->second);
      line = fmt::format("suspect: watching pid {} {} (in the container of the tree of pid {})\n", pid,
                         file_name_of(image), like->second.root);
    } else {
      std::shared_ptr<TreeContainer> early;
      // This uses the verdict up: another start of the same image outside the tree needs a verdict
      // of its own.
      auto entry = take_pending(lower, parent_pid, t, pid, start, early);
      if (!entry) {
        // An unrelated process that reuses a remembered pid: forget the stale entry.
        watched.erase(pid);
        return false;
      }
      WatchedProc root;
      root.label = image;
      root.sha256 = entry->sha256;
      root.reason = entry->reason;
      root.score = entry->score;
      root.parent = parent_pid;
      root.root = pid;
      // A serial rather than the pid identifies the tree, because pids are reused and the tree's
      // logs outlive its processes.
      root.tree = state_.next_tree++;
      root.start_time = start;
      state_.members[root.tree].insert({pid, start});
      if (early) {
        // The name is read before the next line moves the pointer away.
        state_.container_trees[early->name()] = root.tree;
        state_.containers[root.tree] = std::move(early);
      }
      watched[pid] = std::move(root);
      line = fmt::format("suspect: watching pid {} {} ({} {:.6f})\n", pid, file_name_of(image), entry->reason,
                         entry->score);
    }
    const WatchedProc& me = watched[pid];
    if (!exec_in_place) contain_locked(pid, me);
    // True for processes that joined a tree and for a new image in a watched process, but not for
    // a root just opened by its own verdict. A shadow-copy tool thus counts against a tree that
    // started it, not merely because it was itself given a verdict.
    if (line.empty() || me.root != pid) {
      if (is_shadow_copy_tool(lower)) {
        // May create the activity before any file event. Its first_ms is then still 0 and is set
        // by the first event that counts.
        auto& act = state_.activity[me.tree];
        act.root = me.root;
        act.vss_delete = true;
      }
      if (line.empty())
        line = fmt::format("suspect: watching pid {} {} (inherited from pid {})\n", pid, file_name_of(image),
                           parent_pid);
    }
  }
  // From here on the lock is released. The process is already in the watched map, so file events
  // that start to arrive find it.
  print(line);
  provider_on_after_watch();
  send(DriverCommand::add_suspect(pid));
  return true;
}

// Watches a process without a verdict, as the root of a new tree. A remembered entry under the
// same pid is replaced.
void SuspectTracker::watch_pid(std::uint32_t pid, const std::string& label) {
  const std::optional<std::uint64_t> start = start_time_of(pid);
  {
    std::lock_guard lock(mutex_);
    WatchedProc w;
    w.label = label;
    w.reason = kReasonDevWatch;
    w.root = pid;
    w.tree = state_.next_tree++;
    w.start_time = start;
    state_.members[w.tree].insert({pid, start});
    // The assignment yields the stored entry, whose root is this pid, so contain_locked creates
    // the tree's container.
    contain_locked(pid, state_.watched[pid] = std::move(w));
  }
  provider_on_after_watch();
  send(DriverCommand::add_suspect(pid));
}

void SuspectTracker::on_watched_exit(std::uint32_t pid) {
  std::uint64_t t = now();
  bool any_running = false;
  {
    std::lock_guard lock(mutex_);
    auto it = state_.watched.find(pid);
    if (it != state_.watched.end()) {
      WatchedProc& w = it->second;
      // The entry is kept, not erased, so that late children and file events still find it until
      // housekeeping forgets it. A repeated exit does not extend that time.
      if (!w.exited_ms) w.exited_ms = t;
      print(fmt::format("suspect exit pid {} {}: {} creates, {} writes, {} renames, {} deletes\n", pid,
                        file_name_of(w.label), w.creates, w.writes, w.renames, w.deletes));
    }
    for (const auto& [p, w] : state_.watched) any_running = any_running || !w.exited_ms;
  }
  // Called after mutex_ is released, since turning the provider off may take time.
  if (!any_running) provider_off_if_idle();
  send(DriverCommand::remove_suspect(pid));
}

void TreeNameLog::note(FileEventKind kind, const std::string& path, const std::string* before,
                       const std::optional<FileIdentity>& id) {
  // The names written through fill a set of their own: many writes never stop the renames'.
  auto full = [this, kind] {
    // Calling this adds to `dropped` when the log is full, so the conditions below test it last,
    // after ruling out names already held. A non-zero count also stops the identity reads in
    // apply_file_event.
    bool over = kind == FileEventKind::Write
                    ? names.written.size() >= cap
                    : names.created.size() >= cap || names.renamed_from.size() >= cap || gone.size() >= cap ||
                          names.moves.size() >= cap;
    if (over) ++names.dropped;
    return over;
  };
  std::string key = path_key(path);
  switch (kind) {
    case FileEventKind::Write:
      if (!names.written.count(path) && !full()) names.written.insert(path);
      break;
    case FileEventKind::Create:
      // A name the tree deleted or renamed away earlier held something before, so creating it
      // again does not make it a new file of the tree.
      if (!gone.count(key) && !names.created.count(key) && !full()) {
        names.created.emplace(key, path);
        if (id) names.created_ids.emplace(key, *id);
      }
      break;
    case FileEventKind::Delete:
      if (!full()) gone.insert(key);
      break;
    case FileEventKind::Rename: {
      // Without the old name there is nothing to link the new one to, so the rename is not logged.
      if (!before) break;
      std::string old_key = path_key(*before);
      // Two names with the same key are the same name to the log, so such a rename moves nothing.
      if (old_key == key || full()) break;
      gone.insert(old_key);
      // A name that held something before (an original, a file of the tree, an earlier rename)
      // keeps what it was: its copies were taken from that.
      if (!gone.count(key) && !names.created.count(key) && !names.renamed_from.count(key))
        names.renamed_from[key] = *before;
      names.renamed_to[old_key] = path;
      if (id) {
        // The list for one file runs from its first name to its current one: renames a to b to c,
        // each with its identity read, give a, b, c.
        auto& moved = names.moves[*id];
        // A number freed by one file may be given to the next: a path that does not go on from
        // the name renamed now belongs to another file, which this one replaces in the log.
        if (!moved.empty() && path_key(moved.back()) != old_key) {
          followed_to.erase(path_key(moved.back()));
          moved.clear();
        }
        if (moved.empty()) {
          // A name the file reached by renames whose identity could not be read (it was renamed
          // again first): its path begins where that chain of names began.
          std::string first = *before;
          // If a to b was logged without an identity and b to c now has one, the walk goes from b
          // back to a, and the list becomes a, c. It is skipped when b is the current name of
          // another followed file, whose history is not this one's.
          if (!followed_to.count(old_key)) {
            std::string k = old_key;
            // The limit ends the walk even if the names form a loop, as after a to b and back to
            // a.
            for (std::size_t i = 0; i < kMaxRenameNames; ++i) {
              auto from = names.renamed_from.find(k);
              if (from == names.renamed_from.end() || path_key(from->second) == old_key) break;
              first = from->second;
              k = path_key(first);
            }
          }
          moved.push_back(first);
        } else {
          // The file has left this name, so the name no longer marks the end of its path.
          followed_to.erase(old_key);
        }
        // A full list keeps its first name and overwrites its last. With room for four, a, b, c, d
        // followed by a rename to e becomes a, b, c, e.
        if (moved.size() < kMaxRenameNames) moved.push_back(path);
        else moved.back() = path;
        followed_to[key] = *id;
      }
      break;
    }
  }
}

// A process that has exited still counts until housekeeping forgets it.
bool SuspectTracker::is_watched(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  return state_.watched.count(pid) != 0;
}

// ---- file events ----

void SuspectTracker::on_suspect_file_event(std::uint32_t pid, std::uint16_t event_id, std::optional<std::string> name,
                                           std::uint64_t file_object, std::uint64_t time_ms) {
  std::optional<Firing> fired;
  {
    std::lock_guard lock(mutex_);
    // The decision is made under the lock and leaves it as plain values, root and tree, which stay
    // valid once the lock is released.
    fired = apply_file_event(pid, event_id, std::move(name), file_object, time_ms);
  }
  if (!fired) return;
  // The response runs on this thread, without the lock; then the tree's member list goes.
  if (config_.respond) config_.respond(*this, fired->root, fired->tree, time_ms);
  // Taken again because the response ran without it and other threads may have changed the state
  // meanwhile.
  std::lock_guard lock(mutex_);
  state_.members.erase(fired->tree);
}

// The caller holds mutex_. The event is resolved to a path, counted for its process, logged for
// its tree and then weighed as a user-file change; a Firing comes back only for the event that
// first fills the window.
std::optional<SuspectTracker::Firing> SuspectTracker::apply_file_event(std::uint32_t pid, std::uint16_t event_id,
                                                                       std::optional<std::string> name,
                                                                       std::uint64_t file_object, std::uint64_t time_ms) {
  auto it = state_.watched.find(pid);
  if (it == state_.watched.end()) return std::nullopt;
  WatchedProc& proc = it->second;
  if (config_.raw) {
    print(fmt::format("  file-ev id={} obj={:#x} path={}\n", event_id, file_object, name ? *name : std::string("-")));
  }
  if ((event_id == events::kFileCreate || event_id == events::kFileCreateNewFile) && name) {
    // The whole map is cleared rather than trimmed. Events without a name for files opened earlier
    // then stay unresolved until the file is opened again.
    if (state_.name_map.size() > kNameMapLimit) {
      state_.name_map.clear();
      ++state_.name_map_overflows;
    }
    state_.name_map[file_object] = *name;
  }
  std::optional<std::string> path = name;
  const std::string* opened_as = nullptr;  // the name this file object was opened by
  if (auto known = state_.name_map.find(file_object); known != state_.name_map.end()) opened_as = &known->second;
  // An event that carries no name takes the one its file object was opened by.
  if (!path && opened_as) path = *opened_as;
  FileEventKind kind;
  // A plain open (kFileCreate) ends at the default: it has done its part by updating the name map.
  // The counters go up before the path is checked, so they include unresolved events.
  switch (event_id) {
    case events::kFileWrite: kind = FileEventKind::Write; ++proc.writes; break;
    case events::kFileDeletePath: kind = FileEventKind::Delete; ++proc.deletes; break;
    case events::kFileRenamePath: kind = FileEventKind::Rename; ++proc.renames; break;
    case events::kFileCreateNewFile: kind = FileEventKind::Create; ++proc.creates; break;
    default: return std::nullopt;
  }
  if (!path) {
    if (config_.verbose) print(fmt::format("  {} <unresolved obj {:#x}>\n", kind_name(kind), file_object));
    return std::nullopt;
  }
  if (config_.verbose) print(fmt::format("  {} {}\n", kind_name(kind), *path));
  if (proc.events.size() >= kMaxProcEvents) proc.events.pop_front();
  proc.events.push_back({time_ms, kind, *path});
  // What the name holds now: read as the event is handled, before the tree can rename the file
  // again in most cases (a file gone by then is followed by its names alone). Once the tree has
  // fired, the response may already have put an original there: the events that come after it
  // are followed by their names alone.
  std::optional<FileIdentity> id;
  // Looked up with find, so that merely asking does not create an activity for the tree.
  auto act_it = state_.activity.find(proc.tree);
  const bool fired = act_it != state_.activity.end() && act_it->second.fired;
  if ((kind == FileEventKind::Create || kind == FileEventKind::Rename) && !fired &&
      !state_.names[proc.tree].names.dropped)
    id = identity_of(*path);
  // On a rename that carries a name, that name is the new one and opened_as the old. Without it
  // the path itself came from opened_as, so no pair is known and null is passed.
  state_.names[proc.tree].note(kind, *path, kind == FileEventKind::Rename && name ? opened_as : nullptr, id);

  std::string lower = lower_path(*path);
  // A note counts on creation and in any folder, not just in the user's.
  bool note = kind == FileEventKind::Create && is_ransom_note(lower);
  bool user = is_user_file(lower);
  if (!note && !user) return std::nullopt;
  ProcActivity& act = state_.activity[proc.tree];
  act.root = proc.root;
  // Zero means no event has counted yet.
  if (act.first_ms == 0) act.first_ms = time_ms;
  act.last_ms = time_ms;
  if (note) ++act.ransom_notes;
  // A user file written, renamed or deleted is a change; a creation alone is not (its write is).
  if (!user || kind == FileEventKind::Create) return std::nullopt;
  if (kind == FileEventKind::Rename) {
    std::string_view fname = file_name_of(lower);
    auto dot = fname.rfind('.');
    // For a named event the path is the new name, so "a.docx.locked" is counted under "locked".
    if (dot != std::string_view::npos) ++act.rename_exts[std::string(fname.substr(dot + 1))];
  }
  // Files are told apart as the file system tells their names apart.
  std::string key = path_key(*path);
  // Drops the files that have left the sliding window before the current one is added.
  std::erase_if(act.window, [&](const auto& e) { return age(time_ms, e.first) >= kWindowMs; });
  bool present = false;
  for (const auto& e : act.window) present = present || e.second == key;
  // A file already in the window is neither added again nor given a new time, so a hundred writes
  // to one file count as one change, and it leaves the window by its first.
  if (!present) act.window.emplace_back(time_ms, std::move(key));
  // The peak keeps the highest count after the window shrinks and can still grow after firing; the
  // incident reports it as the number of files touched.
  if (act.window.size() > act.peak) act.peak = act.window.size();
  // One firing per tree: the event that brings the window to kFireFiles passes, and later ones
  // stop at the flag.
  if (act.window.size() < kFireFiles || act.fired) return std::nullopt;
  act.fired = true;
  return Firing{proc.root, proc.tree};
}

// ---- console snapshot and housekeeping ----

std::vector<WatchedTally> SuspectTracker::watched_tallies() {
  std::lock_guard lock(mutex_);
  std::vector<WatchedTally> out;
  // Includes processes that have exited but are not yet forgotten.
  for (const auto& [pid, w] : state_.watched) out.push_back({w.label, pid, w.creates, w.writes, w.renames, w.deletes});
  return out;
}

void SuspectTracker::housekeeping() {
  std::uint64_t t = now();
  std::uint64_t dropped;
  {
    // This lock is released before mutex_ is taken, which keeps clear of the order used by
    // on_watched_start.
    std::lock_guard qlock(queue_mutex_);
    prune_pending_locked(t);
    settle_early_locked();
    dropped = pending_dropped_;
  }
  std::lock_guard lock(mutex_);
  std::erase_if(state_.watched,
                [&](const auto& kv) { return kv.second.exited_ms && age(t, *kv.second.exited_ms) >= kExitedForgetMs; });
  // File object values can be used again for other files, so names from an earlier watch must not
  // resolve events of a later one.
  if (state_.watched.empty()) state_.name_map.clear();
  // A tree with no member left can neither fire nor be restored again: its name log and its
  // member list go.
  std::set<std::uint64_t> live_trees;
  for (const auto& [pid, w] : state_.watched) live_trees.insert(w.tree);
  std::erase_if(state_.names, [&](const auto& kv) { return !live_trees.count(kv.first); });
  std::erase_if(state_.members, [&](const auto& kv) { return !live_trees.count(kv.first); });
  std::erase_if(state_.containers, [&](const auto& kv) { return !live_trees.count(kv.first); });
  // Runs after the containers are pruned, because it keeps only names whose tree still has one.
  std::erase_if(state_.container_trees, [&](const auto& kv) { return !state_.containers.count(kv.second); });
  for (const auto& [pid, w] : state_.watched) {
    if (w.exited_ms) continue;
    print(fmt::format("suspect pid {} {} ({} {:.6f}): {} creates, {} writes, {} renames, {} deletes\n", pid,
                      file_name_of(w.label), w.reason, w.score, w.creates, w.writes, w.renames, w.deletes));
  }
  if (dropped != 0 || state_.name_map_overflows != 0) {
    print(fmt::format("suspect: pending dropped {} / name-map overflows {} (both should stay 0)\n", dropped,
                      state_.name_map_overflows));
  }
}

std::shared_ptr<SuspectTracker> start_suspect_tracker(TrackerConfig config) {
  bool thread = config.housekeeping_thread;
  auto tracker = std::make_shared<SuspectTracker>(std::move(config));
  // Cannot be done in the constructor, where no shared_ptr owns the object yet.
  tracker->set_self_ref(tracker);
  if (thread) {
    // The thread holds only a weak reference, so it does not keep the tracker alive. After the
    // last owner lets go, it ends at its next wake-up, up to one period later.
    std::weak_ptr<SuspectTracker> weak = tracker;
    std::thread([weak] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kHousekeepingPeriodMs));
        // Held for one pass only and dropped before the next sleep. If the other owners let go
        // during that pass, the tracker is destroyed on this thread.
        auto strong = weak.lock();
        if (!strong) return;
        strong->housekeeping();
      }
    }).detach();
  }
  return tracker;
}

}  // namespace vl::response::tracker
