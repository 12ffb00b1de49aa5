#include "response/restore/restore.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/json.h"
#include "common/sha256.h"
#include "common/text.h"
#include "response/journal/journal.h"
#include "response/restore/records.h"

namespace vl::response {
namespace {

constexpr const char* kManifest = "manifest.jsonl";
constexpr const char* kUndoIndex = "replaced.jsonl";

std::string sha_hex(std::string_view bytes) { return vl::hex_lower(vl::sha256(bytes)); }

std::filesystem::path child(const std::filesystem::path& dir, const std::string& name) {
  return dir / vl::path_from_utf8(name);
}

constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Longest chain of renames followed (a loop in the names ends there too).
constexpr int kMaxRenameChain = 64;

// What a manifest line's copy is, given what the tree did to names.
enum class LineKind {
  Own,      // the original of its own name
  Renamed,  // the original of the name the file had before the tree renamed it (`home`)
  Created,  // the beginning of a file the tree created: nothing to put back
};
struct Meaning {
  LineKind kind = LineKind::Own;
  std::string home;  // where the copy's content belongs
};

// Follows a chain of the tree's renames through `links` (key of a name -> the next name) from a
// name; the last name reached and its key (the name itself when it has no link). A loop ends
// where it comes back to the start.
std::pair<std::string, std::string> follow(const std::map<std::string, std::string>& links, const std::string& name,
                                           const std::string& key) {
  std::string out = name, k = key;
  for (int i = 0; i < kMaxRenameChain; ++i) {
    auto it = links.find(k);
    if (it == links.end()) break;
    std::string next = path_key(it->second);
    if (next == k || next == key) break;
    k = std::move(next);
    out = it->second;
  }
  return {out, k};
}

// What the tree's name log says of files by their identity. A file number freed by one file may
// be given to the next one made, so an identity means a file only together with the names the
// log saw it under: the tree's file and a journalled original that had the same number are two.
class Identities {
 public:
  explicit Identities(const TreeNames& names) : names_(names) {
    for (const auto& [key, id] : names.created_ids) {
      made_[id].insert(key);
      seen_at_.insert(key);
    }
    for (const auto& [id, path] : names.moves) {
      if (path.empty()) continue;
      auto& keys = moved_[id];
      for (const auto& name : path) keys.insert(path_key(name));
      seen_at_.insert(keys.begin(), keys.end());
      // A file first seen under a name the tree created (the identity made there, or none read)
      // is the tree's file under every name it had.
      const std::string first = path_key(path.front());
      auto made_there = names.created_ids.find(first);
      if (names.created.count(first) && (made_there == names.created_ids.end() || made_there->second == id))
        made_[id].insert(keys.begin(), keys.end());
    }
  }
  // The tree brought about the file that has this identity under this name.
  bool made(const FileIdentity& id, const std::string& key) const { return has(made_, id, key); }
  // The tree made or renamed it: it may be replaced by an original that belongs there.
  bool tree_file(const FileIdentity& id, const std::string& key) const {
    return made(id, key) || has(moved_, id, key);
  }
  // The names the tree renamed the file through, its first name first; nothing when it did not.
  const std::vector<std::string>* moves(const FileIdentity& id, const std::string& key) const {
    if (!has(moved_, id, key)) return nullptr;
    return &names_.moves.at(id);
  }
  // The log followed the file at this name, as one the tree made or renamed.
  bool followed(const FileIdentity& id, const std::string& key) const { return tree_file(id, key); }
  // The log knows the identity of a file the tree made or renamed to this name.
  bool followed_at(const std::string& key) const { return seen_at_.count(key) != 0; }

 private:
  using Names = std::map<FileIdentity, std::set<std::string>>;
  static bool has(const Names& m, const FileIdentity& id, const std::string& key) {
    auto it = m.find(id);
    return it != m.end() && it->second.count(key) != 0;
  }
  const TreeNames& names_;
  Names made_, moved_;
  std::set<std::string> seen_at_;
};

Meaning meaning_of(const ManifestEntry& e, const std::string& key, const TreeNames& names, const Identities& ids) {
  if (e.identity) {
    if (ids.made(*e.identity, key)) return {LineKind::Created, e.orig};
    if (const auto* path = ids.moves(*e.identity, key)) {
      const std::string& first = path->front();
      if (path_key(first) != key && is_safe_target(first)) return {LineKind::Renamed, first};
      return {LineKind::Own, e.orig};
    }
    // The log followed what the tree brought to this name, and this file is none of it: it was
    // here before (whatever the tree renamed over it later).
    if (ids.followed_at(key)) return {LineKind::Own, e.orig};
  }
  auto [home, k] = follow(names.renamed_from, e.orig, key);
  bool renamed = k != key;
  // A created name's copy is its empty beginning; a non-empty one was taken before the tree
  // made the name (the file existed), so it is an original after all.
  if (names.created.count(k) && (renamed || e.sha256 == kEmptySha)) return {LineKind::Created, e.orig};
  if (renamed && is_safe_target(home)) return {LineKind::Renamed, home};
  return {LineKind::Own, e.orig};
}

// Whether the log followed the journalled file by its identity.
bool followed(const ManifestEntry& e, const Identities& ids) {
  return e.identity && ids.followed(*e.identity, path_key(e.orig));
}

// The name a file ended under after the tree's renames (its own name when it was not renamed):
// by its identity where the log followed it, else by the names.
std::string final_name(const ManifestEntry& e, const TreeNames& names, const Identities& ids) {
  if (followed(e, ids)) {
    const auto* path = ids.moves(*e.identity, path_key(e.orig));
    return path ? path->back() : e.orig;
  }
  return follow(names.renamed_to, e.orig, path_key(e.orig)).first;
}

// One manifest line of one source, as read.
struct Item {
  std::size_t source = 0;
  std::string_view raw;
  std::optional<ManifestEntry> entry;  // parsed and safe
  std::string problem;                 // the line for an entry that is not usable
  bool missing_field = false;
  std::uint64_t seq = 0;  // of a line missing a field
  std::string key;        // of the name its content goes back to
  Meaning meaning;
};

struct Source {
  std::optional<std::string> unreadable;  // "cannot read ..." line
  std::string text;
  std::vector<Item> items;
  bool truncated = false;
  // Copies taken after their write had gone through: a line of the seq carries "unheld":true
  // (written after the copy's first line, once the journal knew).
  std::set<std::uint64_t> unheld;
};

// Names tried for the file a replace displaces, before the step gives up.
constexpr int kMaxBackupNames = 16;

bool known_absent(FileOps& fs, const std::filesystem::path& p) {
  auto t = fs.modified_time(p);
  return !t && t.error().kind == FsErrorKind::NotFound;
}

// The first free name of "{seq:06}.backup", "{seq:06}.backup-2", ... in the folder: never a name
// an earlier failure left, which may hold a user's file.
std::optional<std::filesystem::path> free_backup_name(FileOps& fs, const std::filesystem::path& folder,
                                                      std::uint64_t seq) {
  for (int n = 1; n <= kMaxBackupNames; ++n) {
    auto p = child(folder, seq_name(seq, n == 1 ? std::string(".backup") : fmt::format(".backup-{}", n)));
    if (known_absent(fs, p)) return p;
  }
  return std::nullopt;
}

// Adds the folder unless it is listed already (a batch's folders are few).
void add_once(std::vector<std::filesystem::path>& folders, const std::filesystem::path& folder) {
  if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
}

// How a replace through a backup name ended.
struct ReplaceStep {
  FsResult<Done> result = Done{};
  // After a failure: the target is under its name and no backup is left, so the steps before
  // may be taken back. Otherwise whatever may hold the replaced file (the backup, the evidence,
  // the temporary file) stays.
  bool clean = true;
  bool target_in_place = true;
  std::optional<std::filesystem::path> backup_left;
  bool temp_left = false;  // the temporary name holds another file now (the replaced one)
};

// Puts `temp` in place of `target`, the replaced file passing through a free backup name in
// `folder`, which is removed after success (the caller holds its own copy by then). `expected`:
// the file the target must still be (FileOps::replace_if_unchanged). durable: as
// FileOps::replace.
ReplaceStep replace_through_backup(FileOps& fs, const std::filesystem::path& temp, const std::filesystem::path& target,
                                   const std::filesystem::path& folder, std::uint64_t seq,
                                   const std::optional<FileStamp>& expected, bool durable) {
  ReplaceStep step;
  std::optional<std::filesystem::path> backup;
  if (fs.replace_uses_backup()) {
    backup = free_backup_name(fs, folder, seq);
    if (!backup) {
      step.result = vl::Err<FsError>{
          FsError{FsErrorKind::Other, fmt::format("no free backup name in {}", vl::path_text(folder))}};
      return step;
    }
  }
  const std::filesystem::path backup_path = backup.value_or(std::filesystem::path());
  const auto temp_before = fs.stamp(temp);
  step.result = expected ? fs.replace_if_unchanged(temp, target, backup_path, *expected, durable)
                         : fs.replace(temp, target, backup_path, durable);
  const bool backup_free = !backup || known_absent(fs, *backup);
  if (step.result) {
    if (!backup_free) fs.remove(*backup);
    return step;
  }
  step.target_in_place = static_cast<bool>(fs.modified_time(target));
  if (!backup_free) step.backup_left = *backup;
  if (temp_before) {
    auto temp_now = fs.stamp(temp);
    step.temp_left = temp_now && !temp_now->same_unchanged(*temp_before);
  }
  step.clean = step.target_in_place && backup_free && !step.temp_left;
  return step;
}

using Recorded = std::map<std::uint64_t, std::string>;  // seq -> what the restore wrote ("" took it away)

// Restores go in batches, so that many files share each flush to the disk. Per batch:
//   1. every file's new content written to its temporary file, and the current content of every
//      file to replace linked (or copied) into evidence, none of it flushed yet;
//   2. the temporary files, the evidence copies and the evidence folder's new names flushed, all
//      together;
//   3. the batch's undo index lines appended in one write, and flushed;
//   4. one rename per file puts its original in place, then each target folder is flushed.
// A crash before 4 leaves every target as it was, with at most evidence and index lines for
// renames that did not happen (undo leaves such a target alone: it does not hold the restored
// content, and a second restore takes the evidence and line over); a crash within 4 leaves every
// target either as it was or restored, its displaced content in evidence and recorded.
constexpr std::size_t kBatchFiles = 512;
constexpr std::uint64_t kBatchBytes = 64ull << 20;

class Restorer {
 public:
  Restorer(FileOps& fs, bool dry_run) : fs_(fs), dry_(dry_run) {}

  // How a content step ended.
  enum class Step { Restored, Replaced, Failed };

  // Puts the copy's content back at `home`: the journaled name itself, or (foreign) the name a
  // renamed file had, which is only ever recreated, never taken from another file. `batched`: the
  // write may wait for the batch (the caller needs no step); otherwise it is done before this
  // returns, with the batch before it.
  Step restore_line(const ManifestEntry& e, const std::string& home, bool foreign, bool take_over,
                    const std::filesystem::path& journal_dir, const std::filesystem::path& evidence_dir,
                    RestoreSummary& s, bool batched) {
    if (!batched) flush();
    const std::uint64_t seq = e.seq;
    const std::string what = foreign ? fmt::format("{} (renamed by the tree to {})", home, e.orig) : e.orig;
    auto copy = fs_.read(child(journal_dir, seq_name(seq, ".orig")), kMaxRestoreBytes);
    if (!copy) {
      ++s.missing_orig;
      s.lines.push_back(fmt::format("seq {}: journaled original missing ({})", seq, copy.error().text));
      return Step::Failed;
    }
    if (sha_hex(*copy) != e.sha256) {
      ++s.corrupt;
      s.lines.push_back(fmt::format("seq {}: journaled copy fails its own hash -- NOT restoring {}", seq, what));
      return Step::Failed;
    }
    const std::filesystem::path target = restore_target_path(home);
    // Looked at before it is read: a save after this is found at the replace.
    auto before = fs_.stamp(target);
    auto current = fs_.read(target, kMaxRestoreBytes);
    if (current && !before) current = vl::Err<FsError>{before.error()};
    bool exists = true;
    if (!current) {
      if (current.error().kind != FsErrorKind::NotFound) {
        // Only a file that does not exist is recreated: one that is locked or denied is left.
        ++s.failed;
        s.lines.push_back(fmt::format("seq {}: current content cannot be read ({}) -- NOT restoring {}", seq,
                                      current.error().text, what));
        return Step::Failed;
      }
      exists = false;
    } else if (sha_hex(*current) == e.sha256) {
      ++s.already_original;
      s.lines.push_back(fmt::format("seq {}: already original, skipped {}", seq, what));
      return Step::Restored;
    } else if (foreign && !take_over) {
      ++s.failed;
      s.lines.push_back(fmt::format("seq {}: {} now belongs to another file -- NOT restoring the original of {} there",
                                    seq, home, e.orig));
      return Step::Failed;
    }
    if (dry_) {
      ++s.restored;
      s.lines.push_back(fmt::format("seq {}: WOULD {} {}", seq,
                                    exists ? "replace (current -> evidence)" : "recreate (target empty)", what));
      return exists ? Step::Replaced : Step::Restored;
    }

    // The line's place is kept; what it says is known once the batch is done.
    Pending p;
    p.summary = &s;
    p.line = s.lines.size();
    s.lines.emplace_back();
    p.seq = seq;
    p.orig = e.orig;
    p.restored_sha = e.sha256;
    p.what = what;
    p.target = target;
    p.temp = restore_temp_path(target);
    p.evidence_dir = evidence_dir;
    p.exists = exists;
    // The file keeps the owner and mode of the one it replaces; a recreated one gets those it had
    // when it was copied.
    const std::optional<FileOwnership> owner = exists ? before->owner : e.owner;
    // 1. The new content beside the target, and the current content into evidence.
    if (auto parent = target.parent_path(); !parent.empty()) {
      if (auto made = fs_.create_dirs(parent, NewDirs::Inherited); !made)
        return finish(p, write_failed(seq, made.error().text, what));
    }
    auto written = owner ? fs_.write_temp_as(p.temp, *copy, false, *owner) : fs_.write_temp(p.temp, *copy, false);
    if (!written) {
      fs_.remove(p.temp);
      return finish(p, write_failed(seq, written.error().text, what));
    }
    if (exists) {
      auto kept = link_evidence(target, *current, seq, evidence_dir, false, before->owner);
      if (!kept) {
        fs_.remove(p.temp);
        return finish(p, fmt::format("seq {}: {} -- NOT restoring {}", seq, kept.error(), what));
      }
      p.kept = std::move(*kept);
      // The file the replace must find: the one linked into evidence, or the one read.
      p.expected = p.kept.linked.value_or(*before);
    }
    batch_bytes_ += copy->size();
    batch_.push_back(std::move(p));
    if (!batched || batch_.size() >= kBatchFiles || batch_bytes_ >= kBatchBytes) flush();
    return last_step_;
  }

  // Takes a file the tree made out of the user's folder: its content into evidence (recorded in
  // the undo index, so that undo-restore can put it back), then the name removed. `created`: the
  // tree created the file (counted as removed); otherwise it is a user file the tree renamed,
  // whose original has gone back under its old name.
  void clear_name(std::uint64_t seq, const std::string& name, bool created, const std::filesystem::path& evidence_dir,
                  RestoreSummary& s) {
    if (!is_safe_target(name) || !cleared_.insert(path_key(name)).second) return;
    flush();
    const std::filesystem::path target = restore_target_path(name);
    // Looked at before it is read: a save after this is found before the name is removed.
    auto before = fs_.stamp(target);
    auto current = fs_.read(target, kMaxRestoreBytes);
    if (current && !before) current = vl::Err<FsError>{before.error()};
    if (!current) {
      if (current.error().kind != FsErrorKind::NotFound) {
        ++s.failed;
        s.lines.push_back(fmt::format("seq {}: {} cannot be read ({}) -- left in place", seq, name,
                                      current.error().text));
      } else if (created) {
        s.lines.push_back(fmt::format("seq {}: {}, which the tree created, is gone already", seq, name));
      }
      return;
    }
    if (dry_) {
      if (created) ++s.removed;
      s.lines.push_back(created ? fmt::format("seq {}: WOULD remove {} (created by the tree -> evidence)", seq, name)
                                : fmt::format("seq {}: WOULD move {} (renamed by the tree) to evidence", seq, name));
      return;
    }
    // What an earlier run wrote there (before it knew the tree made the name): the content it
    // displaced is in evidence already, under this seq.
    auto& rec = recorded(evidence_dir);
    auto earlier = rec.find(seq);
    bool ours = earlier != rec.end() && !earlier->second.empty() && earlier->second == sha_hex(*current);
    Kept kept;
    if (!ours) {
      auto linked = link_evidence(target, *current, seq, evidence_dir, true, before->owner);
      std::string why = linked ? std::string() : linked.error();
      if (linked && linked->needs_line) {
        auto appended = append_undo_index_line(evidence_dir, seq, name, linked->replaced_sha, "", fs_);
        if (appended) {
          linked->index_size = *appended;
          recorded(evidence_dir).emplace(seq, "");
        } else {
          if (linked->created) fs_.remove(child(evidence_dir, seq_name(seq, ".replaced")));
          why = fmt::format("undo index not written ({})", appended.error().text);
        }
      }
      if (!why.empty()) {
        ++s.failed;
        s.lines.push_back(fmt::format("seq {}: {} -- {} left in place", seq, why, name));
        return;
      }
      kept = std::move(*linked);
    }
    if (auto r = fs_.remove_if_unchanged(target, restore_temp_path(target), kept.linked.value_or(*before)); !r) {
      take_back(kept, evidence_dir, seq);
      ++s.failed;
      if (r.error().kind == FsErrorKind::Changed)
        s.lines.push_back(fmt::format("seq {}: saved again during the restore ({}) -- {} left in place", seq,
                                      r.error().text, name));
      else
        s.lines.push_back(fmt::format("seq {}: could not remove {} ({}) -- left in place", seq, name, r.error().text));
      return;
    }
    if (created) ++s.removed;
    if (ours) ++s.retracted;
    s.lines.push_back(created ? fmt::format("seq {}: removed {}, which the tree created (kept in evidence)", seq, name)
                              : fmt::format("seq {}: moved {} (renamed by the tree) to evidence", seq, name));
  }

  // Takes a file the tree renamed out of the user's folder when its seq's evidence name holds
  // what the restore displaced at the file's first name: it is kept as "{seq:06}.renamed" in the
  // evidence folder (the undo index does not name it).
  void move_aside(std::uint64_t seq, const std::string& name, const std::filesystem::path& evidence_dir,
                  RestoreSummary& s) {
    if (!is_safe_target(name) || !cleared_.insert(path_key(name)).second) return;
    flush();
    const std::filesystem::path target = restore_target_path(name), kept = child(evidence_dir, seq_name(seq, ".renamed"));
    if (dry_) {
      s.lines.push_back(fmt::format("seq {}: WOULD move {} (renamed by the tree) to evidence", seq, name));
      return;
    }
    auto fail = [&](const std::string& why) {
      ++s.failed;
      s.lines.push_back(fmt::format("seq {}: could not move {} to evidence ({}) -- left in place", seq, name, why));
    };
    if (auto made = fs_.create_dirs(evidence_dir, NewDirs::Private); !made) return fail(made.error().text);
    auto linked = fs_.link_new(target, kept, true);
    if (!linked && linked.error().kind == FsErrorKind::Exists) {
      // Left by an earlier run: usable only when it holds exactly this content.
      auto here = fs_.read(target, kMaxRestoreBytes), there = fs_.read(kept, kMaxRestoreBytes);
      if (!here || !there || *here != *there)
        return fail(fmt::format("evidence {} already exists with other content", vl::path_text(kept)));
    } else if (!linked) {
      return fail(linked.error().text);
    }
    // The name goes only while it still holds the file now in evidence: a save there meanwhile stays.
    auto expected = fs_.stamp(kept);
    if (!expected) {
      if (linked) fs_.remove(kept);
      return fail(expected.error().text);
    }
    if (auto r = fs_.remove_if_unchanged(target, restore_temp_path(target), *expected); !r) {
      if (linked) fs_.remove(kept);
      ++s.failed;
      if (r.error().kind == FsErrorKind::Changed)
        s.lines.push_back(fmt::format("seq {}: saved again during the restore ({}) -- {} left in place", seq,
                                      r.error().text, name));
      else
        s.lines.push_back(fmt::format("seq {}: could not remove {} ({}) -- left in place", seq, name, r.error().text));
      return;
    }
    s.lines.push_back(
        fmt::format("seq {}: moved {} (renamed by the tree) to evidence as {}", seq, name, vl::path_text(kept)));
  }

  // A file the tree renamed of which no journal copy exists: nothing shows that it holds what it
  // held before, so it is never counted restored. It goes back to its first name (never over a
  // file that holds that name now), and the line says where it is. `id`: the file's identity,
  // when the log followed it.
  void rename_back(const std::string& from, const std::string& to, const std::optional<FileIdentity>& id,
                   RestoreSummary& s) {
    if (!cleared_.insert(path_key(from)).second) return;
    flush();
    const std::filesystem::path source = restore_target_path(from), target = restore_target_path(to);
    ++s.uncopied;
    constexpr std::string_view kNoCopy = "no journal copy shows it holds its original content -- not counted restored";
    if (id) {
      auto here = fs_.identity(source), there = fs_.identity(target);
      if (there && *there == *id) {
        s.lines.push_back(fmt::format("{} (renamed by the tree to {}) is back under its name; {}", to, from, kNoCopy));
        return;
      }
      if (!here || *here != *id) {
        s.lines.push_back(fmt::format("{} was renamed by the tree to {}, which no longer holds it, and no journal copy "
                                      "of it exists -- not restored",
                                      to, from));
        return;
      }
    }
    auto there = fs_.read(target, kMaxRestoreBytes);
    if (there || there.error().kind != FsErrorKind::NotFound) {
      s.lines.push_back(fmt::format("{} now belongs to another file -- NOT renaming {} back; {}", to, from, kNoCopy));
      return;
    }
    auto here = fs_.read(source, kMaxRestoreBytes);
    if (!here && here.error().kind == FsErrorKind::NotFound) {
      s.lines.push_back(fmt::format("{} was renamed by the tree to {}, which is gone, and no journal copy of it "
                                    "exists -- not restored",
                                    to, from));
      return;
    }
    if (dry_) {
      s.lines.push_back(fmt::format("WOULD rename {} back to {} (renamed by the tree); {}", from, to, kNoCopy));
      return;
    }
    if (auto m = fs_.move_new(source, target, true); !m) {
      s.lines.push_back(fmt::format("could not rename {} back to {} ({}); {}", from, to, m.error().text, kNoCopy));
      return;
    }
    s.lines.push_back(fmt::format("renamed {} back to {} (renamed by the tree); {}", from, to, kNoCopy));
  }

  // A file whose content is not restored for want of a copy, counted with its line.
  void uncopied(std::string line, RestoreSummary& s) {
    ++s.uncopied;
    s.lines.push_back(std::move(line));
  }

  // Makes `name` a second name of the file restored at `first` (the two were links of one file
  // before the tree): a link made beside it, renamed over it. Only a name that still holds the
  // file the tree changed (whose content is kept in evidence with the first name's line) or no
  // file at all is taken.
  void relink(std::uint64_t seq, const std::string& name, const std::string& first, const FileIdentity& was,
              const std::string& sha256, const std::filesystem::path& evidence_dir, RestoreSummary& s) {
    flush();
    const std::filesystem::path target = restore_target_path(name), source = restore_target_path(first);
    auto fail = [&](const std::string& why) {
      ++s.failed;
      s.lines.push_back(fmt::format("seq {}: {} -- NOT restoring {} as a link of {}", seq, why, name, first));
    };
    auto now = fs_.stamp(target);
    if (!now && now.error().kind != FsErrorKind::NotFound)
      return fail(fmt::format("current content cannot be read ({})", now.error().text));
    const bool exists = static_cast<bool>(now);
    if (dry_) {
      if (exists && now->identity != was) return fail(fmt::format("{} now belongs to another file", name));
      ++s.restored;
      s.lines.push_back(fmt::format("seq {}: WOULD link {} to {}", seq, name, first));
      return;
    }
    auto content = fs_.read(source, kMaxRestoreBytes);
    if (!content || sha_hex(*content) != sha256) return fail(fmt::format("{} does not hold the original", first));
    auto restored = fs_.identity(source);
    if (!restored) return fail(fmt::format("{} cannot be read ({})", first, restored.error().text));
    if (exists && now->identity == *restored) {
      ++s.already_original;
      s.lines.push_back(fmt::format("seq {}: already original, skipped {} (a link of {})", seq, name, first));
      return;
    }
    if (exists && now->identity != was) return fail(fmt::format("{} now belongs to another file", name));
    const std::filesystem::path temp = restore_temp_path(target);
    fs_.remove(temp);
    if (auto l = fs_.link_new(source, temp, false); !l) return fail(fmt::format("restore link failed ({})", l.error().text));
    if (exists) {
      // Only over the file looked at above: a file saved there meanwhile stays.
      ReplaceStep r = replace_through_backup(fs_, temp, target, evidence_dir, seq, *now, true);
      if (!r.result) {
        if (r.clean) fs_.remove(temp);
        if (r.result.error().kind == FsErrorKind::Changed)
          return fail(fmt::format("saved again during the restore ({})", r.result.error().text));
        return fail(fmt::format("restore link failed ({})", r.result.error().text));
      }
    } else if (auto m = fs_.move_new(temp, target, true); !m) {
      fs_.remove(temp);
      return fail(fmt::format("restore link failed ({})", m.error().text));
    }
    ++s.restored;
    s.lines.push_back(fmt::format("seq {}: restored {} as a link of {}", seq, name, first));
  }

  // Completes the restores waiting in the batch (steps 2 to 4 above) and says how each ended.
  void flush() {
    if (batch_.empty()) return;
    std::vector<Pending> batch = std::move(batch_);
    batch_.clear();
    batch_bytes_ = 0;

    // 2. Every new file's bytes and every new name in evidence on the disk.
    std::vector<std::filesystem::path> files;
    std::vector<std::pair<std::size_t, bool>> file_of;  // (item, is its evidence copy)
    std::vector<std::filesystem::path> evidence_dirs;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      files.push_back(batch[i].temp);
      file_of.push_back({i, false});
      if (!batch[i].kept.created) continue;
      if (batch[i].kept.copied) {
        files.push_back(child(batch[i].evidence_dir, seq_name(batch[i].seq, ".replaced")));
        file_of.push_back({i, true});
      }
      add_once(evidence_dirs, batch[i].evidence_dir);
    }
    auto synced = fs_.sync_files(files);
    for (std::size_t f = 0; f < files.size(); ++f) {
      Pending& p = batch[file_of[f].first];
      if (synced[f] || p.done) continue;
      p.done = true;
      p.result = file_of[f].second ? evidence_failed(p, synced[f].error().text)
                                   : write_failed(p.seq, synced[f].error().text, p.what);
    }
    auto dirs_synced = fs_.sync_dirs(evidence_dirs);
    for (std::size_t d = 0; d < evidence_dirs.size(); ++d) {
      if (dirs_synced[d]) continue;
      for (auto& p : batch)
        if (!p.done && p.kept.created && p.evidence_dir == evidence_dirs[d]) {
          p.done = true;
          p.result = evidence_failed(p, dirs_synced[d].error().text);
        }
    }

    // 3. The undo index lines of each evidence folder in one durable append.
    for (const auto& dir : evidence_dirs_of(batch)) {
      std::string text;
      std::vector<Pending*> lined;
      for (auto& p : batch) {
        if (p.done || !p.exists || !p.kept.needs_line || p.evidence_dir != dir) continue;
        p.index_line = format_undo_entry({p.seq, p.orig, p.kept.replaced_sha, p.restored_sha});
        text += p.index_line;
        lined.push_back(&p);
      }
      if (lined.empty()) continue;
      auto appended = append_undo_index_text(dir, text);
      std::uint64_t at = appended ? *appended : 0;
      for (Pending* p : lined) {
        if (!appended) {
          p->done = true;
          p->result = fmt::format("seq {}: undo index not written ({}) -- NOT restoring {}", p->seq,
                                  appended.error().text, p->what);
          continue;
        }
        p->kept.index_size = at;
        at += p->index_line.size();
        recorded(dir).emplace(p->seq, p->restored_sha);
      }
    }

    // 4. The renames, then their folders on the disk.
    std::vector<std::filesystem::path> target_dirs;
    for (auto& p : batch) {
      if (p.done) continue;
      p.done = true;
      if (p.exists) {
        ReplaceStep r = replace_through_backup(fs_, p.temp, p.target, p.evidence_dir, p.seq, p.expected, false);
        if (!r.result) {
          p.result = r.result.error().kind == FsErrorKind::Changed
                         ? saved_meanwhile(p.seq, r.result.error().text, p.what)
                         : write_failed(p.seq, r.result.error().text, p.what);
          if (!r.clean) {
            // The target may be gone: its content stays in evidence and in the undo index
            // (undo-restore puts it back), and nothing else is removed either.
            p.left_whole = true;
            const std::string evidence = vl::path_text(child(p.evidence_dir, seq_name(p.seq, ".replaced")));
            const std::string backup = r.backup_left ? " and " + vl::path_text(*r.backup_left) : "";
            const auto left = r.backup_left ? r.backup_left : r.temp_left ? std::optional(p.temp) : std::nullopt;
            // A newer file found there: its line says where it is kept.
            const bool saved = r.result.error().kind == FsErrorKind::Changed;
            if (!saved && r.target_in_place && left)
              p.also = fmt::format("seq {}: the replace left {} -- kept", p.seq, vl::path_text(*left));
            else if (!saved && !r.target_in_place)
              p.also = fmt::format("seq {}: WARNING {} is not in place -- what it held is kept as {}{}; "
                                   "undo-restore puts it back",
                                   p.seq, p.what, evidence, backup);
          }
          continue;
        }
      } else if (auto m = fs_.move_new(p.temp, p.target, false); !m) {
        // Nothing to keep: the temporary file takes the free name (never a file that appeared).
        p.result = write_failed(p.seq, m.error().text, p.what);
        continue;
      }
      p.renamed = true;
      p.result = fmt::format("seq {}: restored {}", p.seq, p.what);
      add_once(target_dirs, p.target.parent_path());
    }
    // A folder whose new names are not on the disk fails the lines renamed into it: the file is
    // in place, but a crash may still lose it (its evidence and index line stay for undo).
    auto targets_synced = fs_.sync_dirs(target_dirs);
    for (std::size_t d = 0; d < target_dirs.size(); ++d) {
      if (targets_synced[d]) continue;
      for (auto& p : batch) {
        if (!p.renamed || p.unflushed || p.target.parent_path() != target_dirs[d]) continue;
        p.unflushed = true;
        p.result = fmt::format("seq {}: restored {}, but its folder could not be flushed to the disk ({}) -- a crash "
                               "may still lose it",
                               p.seq, p.what, targets_synced[d].error().text);
      }
    }

    // What did not happen is taken back: index lines, evidence and temporary files.
    for (const auto& dir : evidence_dirs_of(batch)) drop_index_lines(batch, dir);
    for (auto& p : batch) {
      if (p.renamed || p.left_whole) continue;
      if (p.kept.created) fs_.remove(child(p.evidence_dir, seq_name(p.seq, ".replaced")));
      fs_.remove(p.temp);
    }
    // Backwards, so that a second line moves only lines already said.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      Pending& p = *it;
      if (p.renamed && !p.unflushed)
        ++p.summary->restored;
      else
        ++p.summary->failed;
      p.summary->lines[p.line] = std::move(p.result);
      if (!p.also.empty())
        p.summary->lines.insert(p.summary->lines.begin() + std::ptrdiff_t(p.line + 1), std::move(p.also));
    }
    const Pending& last = batch.back();
    last_step_ = !last.renamed ? Step::Failed : last.exists ? Step::Replaced : Step::Restored;
  }

 private:
  // The current content of a target in evidence.
  struct Kept {
    bool created = false;                     // this run made the evidence file
    bool copied = false;                      // as a copy (no second name for the file)
    bool needs_line = false;                  // the undo index has no line for it yet
    std::string replaced_sha;                 // of what the evidence holds
    std::optional<std::uint64_t> index_size;  // this run appended the index line (size before it)
    std::optional<FileStamp> linked;          // the file linked into evidence, as it was hashed
  };
  // A restore waiting for its batch.
  struct Pending {
    RestoreSummary* summary = nullptr;
    std::size_t line = 0;  // its place in the summary's lines
    std::uint64_t seq = 0;
    std::string orig, restored_sha, what;
    std::filesystem::path target, temp, evidence_dir;
    bool exists = false;  // a replace (else the target is recreated)
    std::optional<FileStamp> expected;  // a replace: the file it displaces
    Kept kept;
    std::string index_line;
    bool done = false;     // failed, or renamed
    bool renamed = false;
    bool left_whole = false;  // a failed replace that may have moved the target: nothing taken back
    bool unflushed = false;   // renamed, but its folder could not be flushed
    std::string result;       // its line
    std::string also;         // a second line ("" none)
  };

  static std::vector<std::filesystem::path> evidence_dirs_of(const std::vector<Pending>& batch) {
    std::vector<std::filesystem::path> dirs;
    for (const auto& p : batch)
      if (p.exists) add_once(dirs, p.evidence_dir);
    return dirs;
  }

  // Links (or copies) the target's content to "{seq}.replaced" in the evidence folder, never over
  // an existing evidence file unless it holds exactly this content (left by an interrupted run).
  // A copy gets `owner` when given. The failure's text on failure.
  vl::Result<Kept, std::string> link_evidence(const std::filesystem::path& target, const std::string& current,
                                              std::uint64_t seq, const std::filesystem::path& evidence_dir,
                                              bool durable, const std::optional<FileOwnership>& owner) {
    const std::filesystem::path evidence = child(evidence_dir, seq_name(seq, ".replaced"));
    auto failed = [](const std::string& why) { return vl::err(fmt::format("could not move current to evidence ({})", why)); };
    Kept k;
    auto made = fs_.create_dirs(evidence_dir, NewDirs::Private);
    if (!made) return failed(made.error().text);
    auto linked = fs_.link_new(target, evidence, durable);
    if (!linked && linked.error().kind != FsErrorKind::Exists) {
      linked = copy_evidence(evidence, current, durable, owner);  // no hard link here: a copy
      k.copied = true;
    }
    if (linked) {
      k.created = true;
      // The evidence is what the file held when it was linked: hash what it holds, and know that
      // file again at the replace.
      if (!k.copied) {
        auto stamped = fs_.stamp(evidence);
        if (!stamped) {
          fs_.remove(evidence);
          return failed(stamped.error().text);
        }
        k.linked = std::move(*stamped);
      }
      auto held = fs_.read(evidence, kMaxRestoreBytes);
      if (!held) {
        fs_.remove(evidence);
        return failed(held.error().text);
      }
      k.replaced_sha = sha_hex(*held);
    } else if (linked.error().kind == FsErrorKind::Exists) {
      // Left by a restore that was interrupted: usable only when it holds exactly this content.
      auto held = fs_.read(evidence, kMaxRestoreBytes);
      k.replaced_sha = sha_hex(current);
      if (!held || sha_hex(*held) != k.replaced_sha)
        return vl::err(fmt::format("evidence {} already exists with other content", vl::path_text(evidence)));
    } else {
      return failed(linked.error().text);
    }
    k.needs_line = k.created || !recorded(evidence_dir).count(seq);
    return k;
  }

  // A copy in evidence: written under a temporary name, then given its own, so that a copy cut
  // short never stands under the evidence name.
  // It keeps the file's owner and mode, which undo-restore gives a file it puts back.
  FsResult<Done> copy_evidence(const std::filesystem::path& evidence, const std::string& bytes, bool durable,
                               const std::optional<FileOwnership>& owner) {
    const std::filesystem::path temp = restore_temp_path(evidence);
    auto done = owner ? fs_.write_temp_as(temp, bytes, durable, *owner) : fs_.write_temp(temp, bytes, durable);
    if (done) done = fs_.move_new(temp, evidence, durable);
    if (!done) fs_.remove(temp);
    return done;
  }

  // Appends index lines to "replaced.jsonl" of the folder, durably; the file's size before them.
  // A line left half written by an interrupted append goes first: its restore never happened.
  FsResult<std::uint64_t> append_undo_index_text(const std::filesystem::path& evidence_dir, const std::string& text) {
    recorded(evidence_dir);  // reads the index, cutting a torn line off
    if (auto unmended = unmended_.find(evidence_dir); unmended != unmended_.end())
      return vl::Err<FsError>{{FsErrorKind::Other, unmended->second}};
    auto made = fs_.create_dirs(evidence_dir, NewDirs::Private);
    if (!made) return vl::Err<FsError>{made.error()};
    return fs_.append(evidence_dir / kUndoIndex, text, true);
  }

  // Takes the index lines of the batch's restores that did not happen out of the folder's index:
  // cut off when they are its end, otherwise the index is rewritten without them (a new file
  // renamed over it, so that it is always whole).
  void drop_index_lines(std::vector<Pending>& batch, const std::filesystem::path& dir) {
    std::vector<const Pending*> lined;
    for (const auto& p : batch)
      if (p.evidence_dir == dir && p.kept.index_size) lined.push_back(&p);
    auto dropped = [](const Pending* p) { return !p->renamed && !p->left_whole; };
    auto first_dropped = std::find_if(lined.begin(), lined.end(), dropped);
    if (first_dropped == lined.end()) return;
    for (const Pending* p : lined)
      if (dropped(p)) recorded(dir).erase(p->seq);
    const std::filesystem::path index = dir / kUndoIndex;
    if (std::all_of(first_dropped, lined.end(), dropped)) {
      fs_.truncate(index, *(*first_dropped)->kept.index_size);
      return;
    }
    auto text = fs_.read(index, kMaxRecordFileBytes);
    if (!text) return;
    std::string kept = text->substr(0, std::size_t(*lined.front()->kept.index_size));
    for (const Pending* p : lined)
      if (!dropped(p)) kept += p->index_line;
    kept += text->substr(std::min(text->size(), std::size_t(*lined.back()->kept.index_size + lined.back()->index_line.size())));
    const std::filesystem::path temp = restore_temp_path(index);
    fs_.remove(temp);
    if (!fs_.write_new(temp, kept, true)) {
      fs_.remove(temp);
      return;
    }
    // Where this fails the lines stay: a line whose rename did not happen is harmless to undo.
    ReplaceStep r = replace_through_backup(fs_, temp, index, dir, (*first_dropped)->seq, std::nullopt, true);
    if (!r.result && r.clean) fs_.remove(temp);
  }

  void take_back(const Kept& k, const std::filesystem::path& evidence_dir, std::uint64_t seq) {
    if (k.index_size) {
      fs_.truncate(evidence_dir / kUndoIndex, *k.index_size);
      recorded(evidence_dir).erase(seq);
    }
    if (k.created) fs_.remove(child(evidence_dir, seq_name(seq, ".replaced")));
  }

  static std::string write_failed(std::uint64_t seq, const std::string& why, const std::string& what) {
    return fmt::format("seq {}: restore write failed ({}) {}", seq, why, what);
  }
  // The replace found another file than the one linked into evidence (saved meanwhile).
  static std::string saved_meanwhile(std::uint64_t seq, const std::string& why, const std::string& what) {
    return fmt::format("seq {}: saved again during the restore ({}) -- NOT restoring {}", seq, why, what);
  }
  static std::string evidence_failed(const Pending& p, const std::string& why) {
    return fmt::format("seq {}: could not move current to evidence ({}) -- NOT restoring {}", p.seq, why, p.what);
  }
  // A restore that ended before its batch: its line said, and counted failed.
  Step finish(Pending& p, std::string line) {
    ++p.summary->failed;
    p.summary->lines[p.line] = std::move(line);
    return Step::Failed;
  }

  // The seqs recorded in the folder's undo index, read once per folder.
  Recorded& recorded(const std::filesystem::path& evidence_dir) {
    auto it = recorded_.find(evidence_dir);
    if (it != recorded_.end()) return it->second;
    Recorded seqs;
    const std::filesystem::path index = evidence_dir / kUndoIndex;
    if (auto text = fs_.read(index, kMaxRecordFileBytes)) {
      for (auto line : split_record_lines(*text).lines)
        if (auto e = parse_undo_entry(line)) seqs.emplace(e->seq, e->restored_sha256);
      if (!dry_ && !text->empty() && text->back() != '\n') {
        if (auto failed = mend_last_line(index, *text)) unmended_[evidence_dir] = *failed;
      }
    }
    return recorded_.emplace(evidence_dir, std::move(seqs)).first->second;
  }
  // An index whose last line has no line feed, so that the next append would run into it: a line
  // cut short by an interrupted append (its restore never happened) is cut off; a whole line gets
  // its line feed.
  // The failure's text when it cannot be mended: no line is appended to it then, since it would
  // run into the unfinished one.
  std::optional<std::string> mend_last_line(const std::filesystem::path& index, const std::string& text) {
    const std::size_t nl = text.rfind('\n');
    const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
    auto last = split_record_lines(std::string_view(text).substr(start)).lines;
    if (last.empty()) return std::nullopt;
    std::optional<FsError> failed;
    if (parse_undo_entry(last.front())) {
      if (auto added = fs_.append(index, "\n", true); !added) failed = added.error();
    } else if (auto cut = fs_.truncate(index, start); !cut) {
      failed = cut.error();
    }
    if (!failed) return std::nullopt;
    return fmt::format("its last line could not be mended: {}", failed->text);
  }

  FileOps& fs_;
  bool dry_;
  std::map<std::filesystem::path, Recorded> recorded_;
  std::map<std::filesystem::path, std::string> unmended_;  // undo indexes that take no line
  std::set<std::string> cleared_;  // keys of the names already taken out
  std::vector<Pending> batch_;
  std::uint64_t batch_bytes_ = 0;
  Step last_step_ = Step::Failed;
};

Source read_source(const std::filesystem::path& journal_dir, std::size_t index, FileOps& fs) {
  Source src;
  const std::filesystem::path manifest = journal_dir / kManifest;
  auto text = fs.read(manifest, kMaxRecordFileBytes);
  if (!text) {
    src.unreadable = fmt::format("cannot read {}: {}", vl::path_text(manifest), text.error().text);
    return src;
  }
  src.text = std::move(*text);
  RecordLines lines = split_manifest_lines(src.text);
  src.truncated = lines.truncated;
  for (auto raw : lines.lines) {
    Item item;
    item.source = index;
    item.raw = raw;
    auto e = parse_manifest_entry(raw);
    if (!e) {
      item.missing_field = e.error().problem == RecordProblem::MissingField;
      item.seq = e.error().seq;
      item.problem = e.error().text;
    } else if (!is_safe_target(e->orig)) {
      item.problem = e->orig;
      item.entry = std::move(*e);
      item.key.clear();
    } else {
      item.key = path_key(e->orig);
      item.entry = std::move(*e);
    }
    if (item.entry && item.entry->unheld) src.unheld.insert(item.entry->seq);
    src.items.push_back(std::move(item));
  }
  return src;
}

}  // namespace

RestoreSummary& RestoreSummary::operator+=(RestoreSummary other) {
  for (auto& l : other.lines) lines.push_back(std::move(l));
  restored += other.restored;
  already_original += other.already_original;
  corrupt += other.corrupt;
  missing_orig += other.missing_orig;
  failed += other.failed;
  removed += other.removed;
  retracted += other.retracted;
  uncopied += other.uncopied;
  return *this;
}

std::string format_restore_summary(const RestoreSummary& s) {
  std::string out = fmt::format("restored {}, already-original {}, corrupt {}, missing-orig {}, failed {}", s.restored,
                                s.already_original, s.corrupt, s.missing_orig, s.failed);
  if (s.removed) out += fmt::format(", removed {} file(s) the tree created", s.removed);
  if (s.uncopied) out += fmt::format(", not restored {} file(s) without a journal copy", s.uncopied);
  return out;
}

std::string format_undo_summary(const UndoSummary& s) {
  return fmt::format("undone {}, skipped-changed {}, missing-evidence {}, corrupt {}, failed {}", s.undone,
                     s.skipped_changed, s.missing_evidence, s.corrupt, s.failed);
}

std::filesystem::path restore_target_path(const std::string& orig) {
  if (orig.starts_with("\\Device\\")) return vl::path_from_utf8("\\\\?\\GLOBALROOT" + orig);
  return vl::path_from_utf8(orig);
}

std::filesystem::path restore_temp_path(const std::filesystem::path& target) {
  return vl::path_from_utf8(vl::path_text(target) + ".vl-restored");
}

std::vector<RestoreSummary> restore_from_journals(const std::vector<JournalSource>& sources, bool dry_run,
                                                  FileOps& fs, const TreeNames& names) {
  std::vector<Source> read;
  for (std::size_t i = 0; i < sources.size(); ++i) read.push_back(read_source(sources[i].journal_dir, i, fs));
  const Identities ids(names);

  // What each copy is, and the names whose content goes back somewhere: no leftover of the tree
  // is ever taken from one of them.
  std::set<std::string> homes;
  for (auto& src : read)
    for (auto& item : src.items) {
      if (!item.entry || item.key.empty()) continue;
      item.meaning = meaning_of(*item.entry, item.key, names, ids);
      if (item.meaning.kind != LineKind::Own) item.key = path_key(item.meaning.home);
      if (item.meaning.kind != LineKind::Created) homes.insert(item.key);
    }

  // The first copy of every name: the lowest seq of each folder, then the earliest written.
  struct Best {
    std::size_t source;
    std::uint64_t seq;
  };
  // A copy whose time cannot be read counts as the earliest: a later copy is never restored in
  // place of one that might be the first.
  auto time_of = [&](const Best& b) -> std::uint64_t {
    auto t = fs.modified_time(child(sources[b.source].journal_dir, seq_name(b.seq, ".orig")));
    return t ? *t : 0;
  };
  auto earlier = [&](const Best& a, const Best& b) {
    if (a.source == b.source) return a.seq < b.seq;
    const std::uint64_t ta = time_of(a), tb = time_of(b);
    if (ta != tb) return ta < tb;
    if (a.seq != b.seq) return a.seq < b.seq;
    return a.source < b.source;
  };
  // The tree's own files hold no original: they never take a name's first copy.
  std::map<std::string, std::vector<Best>> per_key;  // one candidate per folder
  for (const auto& src : read)
    for (const auto& item : src.items) {
      if (!item.entry || item.key.empty() || item.meaning.kind == LineKind::Created) continue;
      auto& cands = per_key[item.key];
      auto it = std::find_if(cands.begin(), cands.end(), [&](const Best& b) { return b.source == item.source; });
      if (it == cands.end())
        cands.push_back({item.source, item.entry->seq});
      else
        it->seq = std::min(it->seq, item.entry->seq);
    }
  std::map<std::string, Best> first;
  for (auto& [key, cands] : per_key)
    first.emplace(key, *std::min_element(cands.begin(), cands.end(), earlier));

  // Links: the copies of one file (one identity) that go back under several names, none of them a
  // name the tree gave it. The first copy of the file holds its original; every other name of it
  // becomes a link of that one again.
  struct FirstOfFile {
    Best best;
    const Item* item;
  };
  std::map<FileIdentity, FirstOfFile> first_of_file;
  for (const auto& src : read)
    for (const auto& item : src.items) {
      if (!item.entry || item.key.empty() || !item.entry->identity || item.meaning.kind == LineKind::Created) continue;
      const Best& b = first.at(item.key);
      if (b.source != item.source || b.seq != item.entry->seq) continue;
      auto [it, fresh] = first_of_file.try_emplace(*item.entry->identity, FirstOfFile{b, &item});
      if (!fresh && earlier(b, it->second.best)) it->second = FirstOfFile{b, &item};
    }
  auto link_target = [&](const Item& item) -> const Item* {
    if (!item.entry || item.key.empty()) return nullptr;
    if (!item.entry->identity || item.meaning.kind == LineKind::Created) return nullptr;
    auto it = first_of_file.find(*item.entry->identity);
    if (it == first_of_file.end() || it->second.item->key == item.key) return nullptr;
    // Links of one file are one file under both names still (the file the tree wrote through,
    // or the one an earlier run restored); two files that had one number at different times (a
    // number freed and given again) are not links.
    auto now = fs.identity(restore_target_path(item.meaning.home));
    auto first_now = fs.identity(restore_target_path(it->second.item->meaning.home));
    if (!now || !first_now || *now != *first_now) return nullptr;
    return it->second.item;
  };
  // Decided before anything changes a name.
  std::map<const Item*, const Item*> link_of;
  for (const auto& src : read)
    for (const auto& item : src.items)
      if (const Item* to = link_target(item)) link_of.emplace(&item, to);
  std::map<FileIdentity, std::uint64_t> names_of_file;  // journalled names of each file with links
  for (const auto& [item, to] : link_of) ++names_of_file[*item->entry->identity];
  // A file the tree changed that has more names than the journal knows: those keep the tree's
  // content, and nothing says where they are.
  auto unknown_links = [&](const ManifestEntry& e, const std::string& home, const std::filesystem::path& evidence,
                           RestoreSummary& s) {
    if (!e.identity) return;
    const std::filesystem::path target = restore_target_path(home);
    auto now = fs.identity(target);
    auto links = fs.link_count(target);
    if (!now || *now != *e.identity || !links) return;
    std::uint64_t known = 1 + names_of_file[*e.identity];
    // A name an interrupted run gave it in evidence.
    if (auto kept = fs.identity(child(evidence, seq_name(e.seq, ".replaced"))); kept && *kept == *e.identity) ++known;
    if (*links <= known) return;
    ++s.uncopied;
    s.lines.push_back(fmt::format("seq {}: {} has {} more name(s) the journal does not know; they keep the tree's "
                                  "content -- not restored",
                                  e.seq, home, *links - known));
  };
  struct Relink {
    std::size_t source;
    const Item* item;
    const Item* to;
  };
  std::vector<Relink> relinks;

  std::vector<RestoreSummary> out(sources.size());
  Restorer restorer(fs, dry_run);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    RestoreSummary& s = out[i];
    const Source& src = read[i];
    const std::filesystem::path& evidence = sources[i].evidence_dir;
    if (src.unreadable) {
      s.failed = 1;
      s.lines.push_back(*src.unreadable);
      continue;
    }
    // What the tree left of a journaled name: the name itself when the tree made it, or the
    // name the file ended under when the tree renamed it away; never a name some original goes
    // back to, nor (where the log followed the file) a name that holds another file now.
    auto leftover = [&](const ManifestEntry& e, LineKind kind, bool aside = false) {
      std::string last = final_name(e, names, ids);
      if (kind == LineKind::Own && path_key(last) == path_key(e.orig)) return;
      if (homes.count(path_key(last))) return;
      if (followed(e, ids)) {
        auto now = fs.identity(restore_target_path(last));
        if (now && *now != *e.identity) return;
        // The tree's file under a name it did not make: whatever that name held before was
        // replaced by a rename, and nothing of it was copied.
        if (now && kind == LineKind::Created && !names.created.count(path_key(last))) {
          restorer.uncopied(fmt::format("seq {}: {} holds a file the tree created as {} and renamed there; what it "
                                        "held before has no journal copy -- not restored, the tree's file is left "
                                        "there",
                                        e.seq, last, e.orig),
                            s);
          return;
        }
        if (aside) return restorer.move_aside(e.seq, last, evidence, s);
      }
      if (!aside) restorer.clear_name(e.seq, last, kind == LineKind::Created, evidence, s);
    };
    std::set<std::uint64_t> done_seqs;
    for (const auto& item : src.items) {
      if (!item.entry) {
        ++s.failed;
        if (item.missing_field)
          s.lines.push_back(fmt::format("seq {}: manifest missing orig/sha256", item.seq));
        else
          s.lines.push_back(fmt::format("bad manifest line ({})", item.problem));
        continue;
      }
      const ManifestEntry& e = *item.entry;
      if (item.key.empty()) {
        ++s.failed;
        s.lines.push_back(fmt::format("seq {}: refused target (not an absolute path, or has \"..\") -- NOT restoring {}",
                                      e.seq, e.orig));
        continue;
      }
      const LineKind kind = item.meaning.kind;
      if (kind == LineKind::Created) {
        leftover(e, kind);
        continue;
      }
      const Best& b = first.at(item.key);
      if (b.source != i || b.seq != e.seq) {
        const std::string& name = kind == LineKind::Own ? e.orig : item.meaning.home;
        if (b.source == i)
          s.lines.push_back(fmt::format("seq {}: a later copy of {} -- skipped (the first copy is seq {})", e.seq,
                                        name, b.seq));
        else
          s.lines.push_back(fmt::format("seq {}: a later copy of {} -- skipped (the first copy is seq {} in {})",
                                        e.seq, name, b.seq, vl::path_text(sources[b.source].journal_dir)));
        // The renamed file still leaves the user's folder; its original comes from the first copy.
        if (kind == LineKind::Renamed && done_seqs.insert(e.seq).second) leftover(e, kind);
        continue;
      }
      // A copy taken after its write went through may be the changed content: never put back.
      // Its lines count once, at the marked one.
      if (src.unheld.count(e.seq)) {
        if (e.unheld && done_seqs.insert(e.seq).second) {
          ++s.failed;
          s.lines.push_back(fmt::format("seq {}: copied after the write had gone through (unheld) -- NOT restoring {}",
                                        e.seq, e.orig));
        }
        continue;
      }
      if (!done_seqs.insert(e.seq).second) {
        s.lines.push_back(fmt::format("seq {}: repeated line for {} -- skipped", e.seq, e.orig));
        continue;
      }
      if (auto to = link_of.find(&item); to != link_of.end()) {
        relinks.push_back({i, &item, to->second});
        continue;
      }
      // The name a renamed file had may now hold a file the tree made or moved there: that one
      // goes to evidence like any current content.
      bool take_over = false;
      if (kind == LineKind::Renamed)
        if (auto now = fs.identity(restore_target_path(item.meaning.home)))
          take_over = ids.tree_file(*now, item.key) && (!e.identity || *now != *e.identity);
      unknown_links(e, item.meaning.home, evidence, s);
      // A line that only puts its own name back may wait for its batch.
      const bool batched = kind == LineKind::Own && path_key(final_name(e, names, ids)) == item.key;
      auto step = restorer.restore_line(e, item.meaning.home, kind == LineKind::Renamed, take_over,
                                        sources[i].journal_dir, evidence, s, batched);
      // After a replace the seq's evidence name is taken: a file the log followed to the name it
      // ended under goes aside under a name of its own; otherwise the name is the user's file.
      if (step == Restorer::Step::Restored) leftover(e, kind);
      if (step == Restorer::Step::Replaced && kind == LineKind::Renamed) leftover(e, kind, true);
    }
    restorer.flush();
    if (src.truncated) {
      ++s.failed;
      s.lines.push_back(fmt::format("more than {} manifest lines -- the rest is not read", kMaxRecordLines));
    }
  }
  // The other names of a file whose first copy is back, once every copy is in place.
  for (const Relink& r : relinks) {
    const ManifestEntry& e = *r.item->entry;
    restorer.relink(e.seq, r.item->meaning.home, r.to->meaning.home, *e.identity, r.to->entry->sha256,
                    sources[r.source].evidence_dir, out[r.source]);
  }

  // Files the tree renamed or changed that no journal copy covers: none is counted restored.
  std::set<std::string> copied;
  std::set<FileIdentity> copied_files, copied_moves;
  for (const auto& src : read)
    for (const auto& item : src.items)
      if (item.entry) {
        copied.insert(path_key(item.entry->orig));
        if (!item.key.empty()) copied.insert(item.key);
        if (!item.entry->identity) continue;
        copied_files.insert(*item.entry->identity);
        if (ids.moves(*item.entry->identity, path_key(item.entry->orig))) copied_moves.insert(*item.entry->identity);
      }
  RestoreSummary back;
  std::set<std::string> followed_names;  // first names of the files the log followed
  for (const auto& [id, path] : names.moves) {
    if (path.empty()) continue;
    followed_names.insert(path_key(path.front()));
    if (ids.made(id, path_key(path.front())) || copied_moves.count(id)) continue;
    const std::string &before = path.front(), &last = path.back();
    const std::string first_key = path_key(before), last_key = path_key(last);
    if (first_key == last_key || copied.count(first_key) || copied.count(last_key) || homes.count(first_key)) continue;
    if (!is_safe_target(before) || !is_safe_target(last)) continue;
    restorer.rename_back(last, before, id, back);
  }
  for (const auto& [key, before] : names.renamed_from) {
    std::string first_key = path_key(before);
    if (followed_names.count(first_key)) continue;
    if (names.renamed_from.count(first_key) || names.created.count(first_key)) continue;  // not a first name
    auto [last, last_key] = follow(names.renamed_to, before, first_key);
    if (last_key == first_key || copied.count(first_key) || copied.count(last_key) || homes.count(first_key)) continue;
    if (!is_safe_target(before) || !is_safe_target(last)) continue;
    restorer.rename_back(last, before, std::nullopt, back);
  }
  // Files the tree wrote in place with no copy (over a limit, outside the watched folders, a
  // journal failure): their content is what the tree left.
  std::set<FileIdentity> told;
  for (const auto& path : names.written) {
    const std::string key = path_key(path);
    if (names.created.count(key) || copied.count(key) || homes.count(key) || names.renamed_from.count(key) ||
        names.renamed_to.count(key) || ids.followed_at(key) || !is_safe_target(path))
      continue;
    auto now = fs.identity(restore_target_path(path));
    if (!now || ids.tree_file(*now, key) || copied_files.count(*now) || !told.insert(*now).second) continue;
    restorer.uncopied(fmt::format("{} was changed by the tree and no journal copy of it exists -- not restored (its "
                                  "content as the tree left it is there)",
                                  path),
                      back);
  }
  if (names.dropped) {
    back.uncopied += names.dropped;
    back.lines.push_back(fmt::format("the tree's name log was full: {} of its file events were not recorded -- a file "
                                     "they renamed or created is not followed, and not restored",
                                     names.dropped));
  }
  if (!back.lines.empty()) out.push_back(std::move(back));
  return out;
}

RestoreSummary restore_from_journal(const std::filesystem::path& journal_dir,
                                    const std::filesystem::path& evidence_dir, bool dry_run, FileOps& fs,
                                    const TreeNames& names) {
  return std::move(restore_from_journals({{journal_dir, evidence_dir}}, dry_run, fs, names).front());
}

FsResult<Done> write_restored_file(const std::filesystem::path& target, std::string_view bytes,
                                   const std::optional<FileStamp>& replacing, const std::optional<FileOwnership>& owner,
                                   const std::filesystem::path& backup_folder, std::uint64_t seq, FileOps& fs) {
  if (auto parent = target.parent_path(); !parent.empty()) {
    auto made = fs.create_dirs(parent, NewDirs::Inherited);
    if (!made) return made;
  }
  const std::filesystem::path temp = restore_temp_path(target);
  const std::optional<FileOwnership> as = replacing ? replacing->owner : owner;
  auto w = as ? fs.write_temp_as(temp, bytes, true, *as) : fs.write_temp(temp, bytes, true);
  if (!w || !replacing) {
    if (w) w = fs.move_new(temp, target, true);
    if (!w) fs.remove(temp);
    return w;
  }
  ReplaceStep r = replace_through_backup(fs, temp, target, backup_folder, seq, replacing, true);
  if (r.result || r.clean) {
    if (!r.result) fs.remove(temp);
    return r.result;
  }
  if (r.result.error().kind == FsErrorKind::Changed && !r.temp_left) return r.result;
  std::string text = r.result.error().text;
  if (!r.target_in_place) text += fmt::format("; {} is not in place", vl::path_text(target));
  if (r.backup_left) text += fmt::format("; what it held is kept as {}", vl::path_text(*r.backup_left));
  return vl::Err<FsError>{FsError{FsErrorKind::Other, std::move(text)}};
}

FsResult<std::uint64_t> append_undo_index_line(const std::filesystem::path& evidence_dir, std::uint64_t seq,
                                               const std::string& orig, const std::string& replaced_sha256,
                                               const std::string& restored_sha256, FileOps& fs) {
  auto made = fs.create_dirs(evidence_dir, NewDirs::Private);
  if (!made) return vl::Err<FsError>{made.error()};
  return fs.append(evidence_dir / kUndoIndex, format_undo_entry({seq, orig, replaced_sha256, restored_sha256}),
                   true);
}

bool has_undo_index(const std::filesystem::path& dir, FileOps& fs) {
  if (!fs.is_dir(dir)) return false;
  auto names = fs.list(dir);
  return names && std::find(names->begin(), names->end(), kUndoIndex) != names->end();
}

std::vector<std::filesystem::path> undo_index_dirs(const std::filesystem::path& dir, FileOps& fs) {
  std::vector<std::string> names;
  if (auto listed = fs.list(dir))
    for (auto& n : *listed)
      if (has_undo_index(child(dir, n), fs)) names.push_back(std::move(n));
  std::sort(names.begin(), names.end());
  std::vector<std::filesystem::path> out;
  for (const auto& n : names) out.push_back(child(dir, n));
  return out;
}

UndoSummary undo_restore(const std::filesystem::path& evidence_dir, bool dry_run, FileOps& fs) {
  UndoSummary s;
  std::vector<std::filesystem::path> dirs;
  if (has_undo_index(evidence_dir, fs)) dirs.push_back(evidence_dir);
  for (auto& d : undo_index_dirs(evidence_dir, fs)) dirs.push_back(std::move(d));
  if (dirs.empty()) {
    s.failed = 1;
    s.lines.push_back(fmt::format(
        "no {} under {} -- nothing to undo. An incident recorded before the undo index existed cannot be undone "
        "automatically; its displaced files are still in the evidence folder as <seq>.replaced, matched by seq "
        "to the journal manifest.",
        kUndoIndex, vl::path_text(evidence_dir)));
    return s;
  }
  for (const auto& dir : dirs) {
    const std::filesystem::path index = dir / kUndoIndex;
    auto text = fs.read(index, kMaxRecordFileBytes);
    if (!text) {
      ++s.failed;
      s.lines.push_back(fmt::format("cannot read {}: {}", vl::path_text(index), text.error().text));
      continue;
    }
    RecordLines lines = split_record_lines(*text);
    for (auto raw : lines.lines) {
      auto parsed = parse_undo_entry(raw);
      if (!parsed) {
        ++s.failed;
        if (parsed.error().problem == RecordProblem::MissingField)
          s.lines.push_back(fmt::format("seq {}: index line missing orig/replaced_sha256", parsed.error().seq));
        else
          s.lines.push_back(fmt::format("bad {} line ({})", kUndoIndex, parsed.error().text));
        continue;
      }
      const UndoEntry& e = *parsed;
      if (!is_safe_target(e.orig)) {
        ++s.failed;
        s.lines.push_back(fmt::format("seq {}: refused target (not an absolute path, or has \"..\") -- NOT undoing {}",
                                      e.seq, e.orig));
        continue;
      }
      auto kept = fs.read(child(dir, seq_name(e.seq, ".replaced")), kMaxRestoreBytes);
      if (!kept) {
        ++s.missing_evidence;
        s.lines.push_back(fmt::format("seq {}: evidence copy missing ({}) -- cannot undo {}", e.seq,
                                      kept.error().text, e.orig));
        continue;
      }
      if (sha_hex(*kept) != e.replaced_sha256) {
        ++s.corrupt;
        s.lines.push_back(fmt::format("seq {}: evidence copy fails its own hash -- NOT undoing {}", e.seq, e.orig));
        continue;
      }
      const std::filesystem::path target = restore_target_path(e.orig);
      // Looked at before it is read: a save after this is found at the replace.
      auto before = fs.stamp(target);
      auto current = fs.read(target, kMaxRestoreBytes);
      if (current && !before) current = vl::Err<FsError>{before.error()};
      if (!current) {
        if (current.error().kind != FsErrorKind::NotFound) {
          ++s.failed;
          s.lines.push_back(fmt::format("seq {}: current content cannot be read ({}) -- NOT undoing {}", e.seq,
                                        current.error().text, e.orig));
          continue;
        }
        before = vl::Err<FsError>{current.error()};
      } else if (e.restored_sha256.empty() || sha_hex(*current) != e.restored_sha256) {
        // Without the restored hash nothing proves the file unchanged: it is left alone too.
        ++s.skipped_changed;
        s.lines.push_back(fmt::format("seq {}: changed since the restore -- leaving it alone {}", e.seq, e.orig));
        continue;
      }
      if (dry_run) {
        ++s.undone;
        s.lines.push_back(fmt::format("seq {}: WOULD put back {}", e.seq, e.orig));
        continue;
      }
      // A file put back where none is now takes the owner and mode of the displaced file (the
      // evidence is a second name of it, unless it had to be copied).
      std::optional<FileStamp> replacing;
      std::optional<FileOwnership> owner;
      if (before)
        replacing = std::move(*before);
      else if (auto held = fs.stamp(child(dir, seq_name(e.seq, ".replaced"))); held)
        owner = held->owner;
      auto w = write_restored_file(target, *kept, replacing, owner, dir, e.seq, fs);
      if (!w) {
        ++s.failed;
        if (w.error().kind == FsErrorKind::Changed)
          s.lines.push_back(fmt::format("seq {}: saved again during the undo ({}) -- NOT putting back {}", e.seq,
                                        w.error().text, e.orig));
        else
          s.lines.push_back(fmt::format("seq {}: undo write failed ({}) {}", e.seq, w.error().text, e.orig));
        continue;
      }
      ++s.undone;
      s.lines.push_back(fmt::format("seq {}: put back {}", e.seq, e.orig));
    }
    if (lines.truncated) {
      ++s.failed;
      s.lines.push_back(fmt::format("more than {} index lines -- the rest is not read", kMaxRecordLines));
    }
  }
  return s;
}

}  // namespace vl::response
