#include "response/tracker/detection_response.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "common/detmath.h"
#include "common/file_io.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "common/text.h"
#include "engine/trust/trust.h"
#include "response/incident_paths.h"
#include "response/journal/journal.h"
#include "response/restore/records.h"
#include "response/restore/restore.h"
#include "response/tracker/incident_record.h"

namespace vl::response::tracker {
namespace {

constexpr std::chrono::milliseconds kMemberPoll{2};

constexpr std::string_view kHeldDetail =
    "armed, but did NOT kill: mass-write volume only, with no ransomware amplifier (no extension churn, ransom note, "
    "or shadow-copy deletion) -- the profile of a legitimate bulk edit. Detection recorded; nothing terminated or "
    "restored.";

std::optional<double> entropy_of_head(const std::filesystem::path& path) {
  auto head = read_file_head(path);
  if (!head) return std::nullopt;
  return shannon_entropy(*head);
}

// The SHA-256 of a whole file as 64 lower-case hexadecimal digits; nothing when it cannot be read.
std::optional<std::string> hash_whole_file(const std::string& image) {
  std::ifstream in(vl::path_from_utf8(image), std::ios::binary);
  if (!in) return std::nullopt;
  vl::Sha256 h;
  std::vector<char> buf(std::size_t(1) << 20);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    std::streamsize n = in.gcount();
    if (n > 0) h.update(std::string_view(buf.data(), std::size_t(n)));
  }
  if (in.bad()) return std::nullopt;
  vl::Digest256 d = h.finish();
  return vl::hex_lower(std::span<const std::uint8_t>(d.data(), d.size()));
}

struct KillCounts {
  std::uint64_t killed = 0, exited = 0, protect = 0, failed = 0;
};

KillCounts count_outcomes(const KillReport& report) {
  KillCounts c;
  for (const auto& e : report.entries) {
    switch (e.outcome) {
      case KillOutcome::Killed: ++c.killed; break;
      case KillOutcome::AlreadyExited: ++c.exited; break;
      case KillOutcome::Protected: ++c.protect; break;
      case KillOutcome::OpenFailed:
      case KillOutcome::TerminateFailed: ++c.failed; break;
    }
  }
  return c;
}

// Hashes the untrusted images (no lock held), then adds them under one exclusive lock; whether
// any hash was new.
bool deny_respawn(SuspectTracker& tracker, RespawnSet& set, const std::vector<std::string>& images,
                  const ResponseEnv& env) {
  std::vector<std::string> hashes;
  for (const auto& image : images) {
    bool trusted = env.is_trusted ? env.is_trusted(image) : is_trusted_image(image);
    if (trusted) {
      if (tracker.verbose()) {
        tracker.print(fmt::format("respawn-denial: NOT blocklisting trusted OS image {}{}(the tree is killed; the "
                                  "interpreter stays usable)\n",
                                  image, std::string(34, ' ')));
      }
      continue;
    }
    if (auto h = hash_whole_file(image)) hashes.push_back(std::move(*h));
  }
  return set.insert_all(hashes) > 0;
}

struct RestoreTotals {
  std::uint64_t restored = 0, corrupt = 0, missing = 0, failed = 0, removed = 0, retracted = 0, journals = 0;
  std::uint64_t uncopied = 0;  // files the tree renamed or changed with no journal copy
  std::uint64_t not_done() const { return missing + corrupt + failed + uncopied; }
};

// Every journal folder, each into the evidence folder of its own name. A path copied by several
// processes of the tree is restored once, from the copy made first; what the tree did to names
// decides where each copy goes back.
RestoreTotals restore_tree(const std::vector<std::filesystem::path>& dirs, const std::filesystem::path& evidence,
                           bool dry_run, const TreeNames& names) {
  std::vector<JournalSource> sources;
  for (const auto& dir : dirs) {
    std::error_code ec;
    (void)std::filesystem::status(dir / "manifest.jsonl", ec);
    if (ec) continue;
    sources.push_back({dir, evidence / dir.filename()});
  }
  RestoreTotals t;
  t.journals = sources.size();
  if (sources.empty() && names.empty()) return t;
  RestoreSummary all;
  for (RestoreSummary& s : restore_from_journals(sources, dry_run, system_file_ops(), names)) all += std::move(s);
  t.restored = all.restored;
  t.corrupt = all.corrupt;
  t.missing = all.missing_orig;
  t.failed = all.failed;
  t.removed = all.removed;
  t.retracted = all.retracted;
  t.uncopied = all.uncopied;
  return t;
}

std::size_t names_seen(const TreeNameLog& log) {
  const TreeNames& n = log.names;
  return n.created.size() + n.renamed_to.size() + n.moves.size() + n.written.size() + n.dropped;
}

// ", not restored {} file(s) without a journal copy" when there were such files.
std::string uncopied_text(const RestoreTotals& t) {
  return t.uncopied ? fmt::format(", not restored {} file(s) without a journal copy", t.uncopied) : std::string();
}

// The "restored" action's detail: the counts every reader knows, then what did not go as planned.
std::string restored_detail(const RestoreTotals& t) {
  return fmt::format("restored {} file(s) from {} journal(s) (missing-orig {}, corrupt {}{}{}); encrypted copies kept "
                     "in the incident's evidence folder{}",
                     t.restored, t.journals, t.missing, t.corrupt,
                     t.failed ? fmt::format(", failed {}", t.failed) : std::string(), uncopied_text(t),
                     t.removed ? fmt::format("; removed {} file(s) the tree created, kept there too", t.removed)
                               : std::string());
}

// The finalisation's second restore: the tree's file events after the firing one may have told
// of names it made (a file created or renamed while the response ran); with them the restore
// puts those originals back under their names and clears the tree's files. The "restored"
// action then says what both runs did; what is still not done is what the story tells. What it
// needs is read, and what it did stored, under the tracker lock; the restore itself runs without
// it, so that process starts and file events never wait for it.
void restore_again(SuspectTracker& tracker, std::uint64_t tree) {
  struct Pending {
    RestoreRun run;
    TreeNames names;
  };
  std::optional<Pending> pending = tracker.with_state([&](TrackerState& state) -> std::optional<Pending> {
    auto run_it = state.restore_runs.find(tree);
    if (run_it == state.restore_runs.end()) return std::nullopt;
    RestoreRun run = std::move(run_it->second);
    state.restore_runs.erase(run_it);
    auto names_it = state.names.find(tree);
    auto act_it = state.activity.find(tree);
    if (names_it == state.names.end() || names_seen(names_it->second) == run.names_seen ||
        act_it == state.activity.end() || !act_it->second.response)
      return std::nullopt;
    return Pending{std::move(run), names_it->second.names};
  });
  if (!pending) return;
  const RestoreRun& run = pending->run;
  RestoreTotals t = restore_tree(run.journal_dirs, run.evidence, false, pending->names);
  t.restored = run.restored + t.restored - std::min(run.restored + t.restored, t.retracted);
  t.removed += run.removed;
  t.journals = run.journals;
  std::string detail = restored_detail(t);
  bool stored = tracker.with_state([&](TrackerState& state) {
    auto act_it = state.activity.find(tree);
    if (act_it == state.activity.end() || !act_it->second.response) return false;
    ResponseResult& result = *act_it->second.response;
    bool told = false;
    for (TimelineItem& a : result.actions) {
      if (a.kind != "restored") continue;
      a.detail = detail;
      told = true;
    }
    result.not_restored = t.not_done();
    return told;
  });
  if (stored) tracker.print(fmt::format("    DONE: restored (after the tree's last file events) -- {}\n", detail));
}

// The walk's report after the container's: each process once, the images of both.
void merge_reports(KillReport& into, KillReport more) {
  for (std::size_t i = 0; i < more.entries.size(); ++i) {
    const KillEntry& e = more.entries[i];
    bool known = std::any_of(into.entries.begin(), into.entries.end(), [&](const KillEntry& k) { return k.pid == e.pid; });
    if (known) continue;
    into.entries.push_back(e);
    if (i < more.lines.size()) into.lines.push_back(std::move(more.lines[i]));
  }
  std::set<std::string> images(into.images.begin(), into.images.end());
  images.insert(more.images.begin(), more.images.end());
  into.images.assign(images.begin(), images.end());
  into.all_ended = into.all_ended && more.all_ended;
}

bool spawn_detached(std::function<void()> f) {
  try {
    std::thread(std::move(f)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

double shannon_entropy(std::string_view bytes) {
  if (bytes.empty()) return 0.0;
  std::array<std::uint64_t, 256> counts{};
  for (unsigned char c : bytes) ++counts[c];
  const double n = static_cast<double>(bytes.size());
  double h = 0.0;
  for (std::uint64_t c : counts) {
    if (c == 0) continue;
    double p = static_cast<double>(c) / n;
    h -= p * vl::detmath::log2(p);
  }
  return h;
}

std::optional<std::string> read_file_head(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string buf(kSampleBytes, '\0');
  in.read(buf.data(), std::streamsize(buf.size()));
  if (in.bad()) return std::nullopt;
  buf.resize(std::size_t(in.gcount()));
  if (buf.empty()) return std::nullopt;
  return buf;
}

bool is_trusted_image(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(vl::path_from_utf8(path), ec)) return false;
  return vl::trust::verify_file(path, vl::trust::no_file).status == vl::trust::TrustStatus::Valid;
}

TreeMembers tree_members(const TrackerState& state, std::uint32_t root, std::uint64_t tree) {
  TreeMembers t;
  if (auto it = state.members.find(tree); it != state.members.end()) t.members = it->second;
  for (const auto& [pid, w] : state.watched) {
    if (w.tree != tree) continue;
    t.members.insert({pid, w.start_time});
    if (!w.exited_ms) t.running.push_back({pid, w.start_time});
    if (pid == root) t.root = &w;
  }
  return t;
}

std::vector<std::filesystem::path> journal_dirs_of(const std::set<ProcessRef>& processes,
                                                   const std::filesystem::path& journal_root) {
  std::vector<std::filesystem::path> dirs;
  for (const ProcessRef& p : processes) {
    auto dir = find_journal_dir(system_file_ops(), journal_root, p.pid, p.start_time);
    if (dir && std::find(dirs.begin(), dirs.end(), *dir) == dirs.end()) dirs.push_back(std::move(*dir));
  }
  return dirs;
}

bool encrypted_content(const std::vector<std::filesystem::path>& journal_dirs,
                       const std::vector<std::string>& rename_paths) {
  std::size_t samples = 0, structured = 0;
  std::uint64_t hits = 0;
  for (const auto& dir : journal_dirs) {
    if (samples >= kMaxSamples) break;
    auto text = vl::read_file_bytes(dir / "manifest.jsonl", kMaxRecordFileBytes);
    if (!text) continue;
    for (std::string_view line : split_manifest_lines(*text).lines) {
      if (samples >= kMaxSamples) break;
      auto entry = parse_manifest_sample(line);
      if (!entry) continue;
      auto original = entropy_of_head(dir / seq_name(entry->seq, ".orig"));
      if (!original) continue;
      bool is_structured = *original < kStructuredBelow;
      auto current = entropy_of_head(restore_target_path(entry->orig));
      if (current && is_structured && *current > kRandomAbove && ++hits >= kEncryptedHits) return true;
      ++samples;
      if (is_structured) ++structured;
    }
  }
  if (samples == 0 || rename_paths.empty() || 2 * structured < samples) return false;
  std::size_t measured = 0, high = 0;
  for (const auto& path : rename_paths) {
    if (measured >= kMaxSamples) break;
    auto e = entropy_of_head(restore_target_path(path));
    if (!e) continue;
    ++measured;
    if (*e > kRandomAbove) ++high;
  }
  return high >= kEncryptedHits;
}

void respond_to_detection(SuspectTracker& tracker, std::uint32_t root, std::uint64_t tree, std::uint64_t time_ms,
                          const ResponseEnv& env) {
  const std::filesystem::path journals = env.journal_root.empty() ? journal_root() : env.journal_root;

  // 1-3. Measure, name the root, look for the amplifiers the tracker collected; with the tree's
  // members and rename paths, all read under the tracker lock, which the rest does not hold.
  struct Seen {
    std::uint64_t files = 0;
    double span = 0.0;
    std::string root_name;
    bool tracker_amp = false;
    std::set<ProcessRef> members;
    std::vector<ProcessRef> running;
    std::vector<std::string> renames;
    std::shared_ptr<TreeContainer> container;
  };
  Seen seen = tracker.with_state([&](TrackerState& state) {
    Seen v;
    auto act_it = state.activity.find(tree);
    const ProcActivity* act = act_it == state.activity.end() ? nullptr : &act_it->second;
    TreeMembers tm = tree_members(state, root, tree);
    v.files = act ? act->peak : 0;
    v.span = act ? static_cast<double>(time_ms > act->first_ms ? time_ms - act->first_ms : 0) / 1000.0 : 0.0;
    v.root_name = tm.root ? std::string(file_name_of(tm.root->label)) : std::string();
    v.tracker_amp = act && (act->ransom_notes > 0 || act->vss_delete);
    v.members = tm.members;
    v.running = tm.running;
    if (auto c = state.containers.find(tree); c != state.containers.end()) v.container = c->second;
    for (const auto& [pid, w] : state.watched) {
      if (w.tree != tree) continue;
      for (const FileEvent& e : w.events) {
        if (e.kind == FileEventKind::Rename) v.renames.push_back(e.path);
      }
    }
    // What the tree wrote under names it made: the user files it created (say, the encrypted
    // twin of a document it then deleted) are judged like renamed ones.
    if (auto log = state.names.find(tree); log != state.names.end())
      for (const auto& [key, path] : log->second.names.created)
        if (is_user_file(lower_path(path))) v.renames.push_back(path);
    return v;
  });
  std::uint64_t files = seen.files;
  double span = seen.span;
  const std::string& root_name = seen.root_name;
  bool tracker_amp = seen.tracker_amp;

  // 4. Encrypted content, only without those.
  bool encrypted = !tracker_amp && encrypted_content(journal_dirs_of(seen.members, journals), seen.renames);

  // 5, 6. Decide and say so.
  bool amplified = tracker_amp || encrypted;
  bool armed = tracker.armed.load();
  bool acting = armed && amplified;
  std::string_view mode = acting ? "KILLING + ROLLING BACK"
                          : !armed ? "WOULD KILL + ROLL BACK (shadow)"
                                   : "HOLDING (mass-write only, no ransomware amplifier)";
  std::string_view suffix = tracker_amp ? " [amplifier]" : encrypted ? " [encrypted content]" : "";
  tracker.print(fmt::format("*** BEHAVIOURAL DETECTION ({}) *** tree root pid {} ({}): {} user files in {:.1f}s -- {}{}\n",
                            armed ? "ARMED" : "shadow", root, root_name, files, span, mode, suffix));

  // 7. The incident id.
  vl::LocalTime lt = env.local_time ? env.local_time() : vl::local_now();
  std::string id = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-r{}", lt.year, lt.month, lt.day, lt.hour, lt.minute,
                               lt.second, root);

  // 8, 9. Kill (or list) the tree. A contained tree is ended whole: frozen, its members listed
  // (the report's entries), killed, and seen empty. The running members the container does not
  // hold (watched before it was made, or when none could be had) are killed by the walk, each by
  // the identity recorded when it came under watch, so that an id now held by another process is
  // left alone. A member that has exited (the root included, or a root the tracker has
  // forgotten) is not handed over; its journal is still restored below. The killed images are
  // denied a relaunch as soon as they are known, before the wait for the processes to end, then
  // one purge of the driver's verdict cache follows when a hash was new.
  KillReport report;
  auto deny = [&](const KillReport& r) {
    if (!acting) return;
    if (auto set = tracker.respawn_set()) {
      if (deny_respawn(tracker, *set, r.images, env)) tracker.send(DriverCommand::purge_cache());
    }
  };
  KillOptions options;
  options.dry_run = !acting;
  options.wait_for_end = env.kill_wait;
  options.before_wait = deny;
  if (seen.container) report = kill_container(*seen.container, options);
  std::vector<ProcessRef> outside;
  for (const ProcessRef& p : seen.running) {
    bool held = std::any_of(report.entries.begin(), report.entries.end(), [&](const KillEntry& e) {
      return e.pid == p.pid && (!e.start_time || !p.start_time || *e.start_time == *p.start_time);
    });
    if (!held) outside.push_back(p);
  }
  if (!outside.empty()) {
    auto first_it = std::find_if(outside.begin(), outside.end(), [&](const ProcessRef& p) { return p.pid == root; });
    ProcessRef first = first_it != outside.end() ? *first_it : outside.front();
    std::vector<ProcessRef> further;
    for (const ProcessRef& p : outside) {
      if (!(p == first)) further.push_back(p);
    }
    // Members the tracker learns of while the kill runs (a child whose parent has gone).
    options.more_roots = [&tracker, root, tree] {
      return tracker.with_state([&](TrackerState& s) { return tree_members(s, root, tree).running; });
    };
    merge_reports(report, kill_tree(first, further, env.processes ? *env.processes : system_process_api(), options));
  } else if (!seen.container) {
    deny(report);
  }
  // An ended container goes; the tree's later processes, if any, are known by their parents.
  if (seen.container && acting && report.all_ended) {
    tracker.with_state([&](TrackerState& state) {
      state.containers.erase(tree);
      std::erase_if(state.container_trees, [&](const auto& kv) { return kv.second == tree; });
    });
    seen.container.reset();
  }

  // 10. Restore (or count) the tree's journals into the incident's evidence folder, by what
  // the tree did to names up to its kill: of the members seen at the start, those the kill
  // found, and every member the tracker knows by now. A killed process's end reaches the tracker
  // after every child it started (process events come in order), so once those ends are in, a
  // child that changed a file and ended before the kill could find it is a member too.
  std::set<ProcessRef> restore_set = seen.members;
  for (const auto& e : report.entries) restore_set.insert({e.pid, e.start_time});
  auto members_now = [&] {
    return tracker.with_state([&](TrackerState& state) {
      bool ends_pending = false;
      for (const auto& e : report.entries) {
        auto w = state.watched.find(e.pid);
        ends_pending = ends_pending || (e.outcome == KillOutcome::Killed && w != state.watched.end() &&
                                        w->second.tree == tree && !w->second.exited_ms);
      }
      return std::make_pair(tree_members(state, root, tree).members, ends_pending);
    });
  };
  auto [members, ends_pending] = members_now();
  for (auto until = std::chrono::steady_clock::now() + env.kill_wait;
       acting && ends_pending && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(kMemberPoll);
    std::tie(members, ends_pending) = members_now();
  }
  restore_set.insert(members.begin(), members.end());
  TreeNameLog names = tracker.with_state([&](TrackerState& state) {
    auto log = state.names.find(tree);
    return log == state.names.end() ? TreeNameLog{} : log->second;
  });
  std::filesystem::path incidents = env.incidents_dir.empty() ? incidents_dir() : env.incidents_dir;
  const std::vector<std::filesystem::path> restore_dirs = journal_dirs_of(restore_set, journals);
  RestoreTotals restored = restore_tree(restore_dirs, incidents / id / "evidence", !acting, names.names);
  if (acting) {
    tracker.with_state([&](TrackerState& state) {
      state.restore_runs[tree] = RestoreRun{restore_dirs, incidents / id / "evidence", names_seen(names),
                                            restored.restored, restored.removed, restored.journals};
    });
  }

  // 11, 12. The actions.
  KillCounts kc = count_outcomes(report);
  std::string summary = fmt::format("killed {}, already-exited {}, protected-skipped {}, failed {}", kc.killed,
                                    kc.exited, kc.protect, kc.failed);
  std::vector<std::string> pid_texts;
  for (const auto& e : report.entries) pid_texts.push_back(std::to_string(e.pid));
  std::string pid_list = fmt::format("{}", fmt::join(pid_texts, ", "));
  std::size_t count = report.entries.size();
  // What did not go as planned is said, after the counts every reader knows.
  std::string not_ended = acting && !report.all_ended
                              ? fmt::format("; some had not ended after {} ms", env.kill_wait.count())
                              : std::string();
  std::string failed = restored.failed ? fmt::format(", failed {}", restored.failed) : std::string();
  std::vector<TimelineItem> actions;
  if (acting) {
    actions.push_back({time_ms, "killed",
                       fmt::format("terminated {} process(es) [{}] and blocklisted their images \u2014 {}{}", count,
                                   pid_list, summary, not_ended)});
    actions.push_back({time_ms, "restored", restored_detail(restored)});
  } else {
    if (armed) actions.push_back({time_ms, "held", std::string(kHeldDetail)});
    actions.push_back({time_ms, "would-kill",
                       fmt::format("shadow: would terminate {} process(es) [{}] \u2014 {}", count, pid_list, summary)});
    actions.push_back({time_ms, "would-restore",
                       fmt::format("shadow: would restore {} file(s) from {} journal(s) (missing-orig {}, corrupt {}{}{}){} "
                                   "\u2014 nothing changed",
                                   restored.restored, restored.journals, restored.missing, restored.corrupt, failed,
                                   uncopied_text(restored),
                                   restored.removed
                                       ? fmt::format("; would remove {} file(s) the tree created", restored.removed)
                                       : std::string())});
  }

  // 13. Print them.
  for (const auto& a : actions)
    tracker.print(fmt::format("    {}: {} -- {}\n", acting ? "DONE" : "plan", a.kind, a.detail));

  // 14, 15. The outcome, kept for the incident record.
  std::string_view outcome = acting ? kOutcomeKilled : armed ? kOutcomeHeld : kOutcomeWouldKill;
  tracker.with_state([&](TrackerState& state) {
    auto act = state.activity.find(tree);
    if (act == state.activity.end()) return;
    if (encrypted) act->second.encrypted = true;
    ResponseResult result{std::move(actions), outcome};
    if (acting) {
      result.not_restored = restored.not_done();
      result.not_stopped = kc.protect + kc.failed + (report.all_ended ? 0 : 1);
    }
    act->second.response = std::move(result);
    act->second.incident_id = id;
  });

  // 16. The incident record, a few seconds from now on a thread of its own.
  bool scheduled = false;
  if (auto self = tracker.self()) {
    auto run = [self, tree, env]() mutable { finalize_incident_later(std::move(self), tree, env); };
    scheduled = env.spawn ? env.spawn(std::move(run)) : spawn_detached(std::move(run));
  }
  if (!scheduled) tracker.print(fmt::format("suspect: could not schedule incident finalize for root {}\n", root));
}

DetectionResponse make_detection_response(ResponseEnv env) {
  return [env = std::move(env)](SuspectTracker& tracker, std::uint32_t root, std::uint64_t tree, std::uint64_t time_ms) {
    respond_to_detection(tracker, root, tree, time_ms, env);
  };
}

void finalize_incident_later(std::shared_ptr<SuspectTracker> tracker, std::uint64_t tree, const ResponseEnv& env) {
  if (env.sleep) {
    env.sleep(kFinalizeDelay);
  } else {
    std::this_thread::sleep_for(kFinalizeDelay);
  }
  restore_again(*tracker, tree);
  build_incident(*tracker, tree, env.incidents_dir.empty() ? incidents_dir() : env.incidents_dir);
  tracker.reset();
}

}  // namespace vl::response::tracker
