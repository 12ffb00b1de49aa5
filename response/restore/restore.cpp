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

namespace vlsvc {
namespace {

constexpr const char* kManifest = "manifest.jsonl";
constexpr const char* kUndoIndex = "replaced.jsonl";

std::string sha_hex(std::string_view bytes) { return vl::hex_lower(vl::sha256(bytes)); }

std::filesystem::path child(const std::filesystem::path& dir, const std::string& name) {
  return dir / vl::path_from_utf8(name);
}

// One manifest line of one source, as read.
struct Item {
  std::size_t source = 0;
  std::string_view raw;
  std::optional<ManifestEntry> entry;  // parsed and safe
  std::string problem;                 // the line for an entry that is not usable
  bool missing_field = false;
  std::uint64_t seq = 0;  // of a line missing a field
  std::string key;
};

struct Source {
  std::optional<std::string> unreadable;  // "cannot read ..." line
  std::string text;
  std::vector<Item> items;
  bool truncated = false;
};

// The seqs already recorded in an evidence folder's undo index.
std::set<std::uint64_t> recorded_seqs(const std::filesystem::path& evidence_dir, FileOps& fs) {
  std::set<std::uint64_t> seqs;
  auto text = fs.read(evidence_dir / kUndoIndex, kMaxRecordFileBytes);
  if (!text) return seqs;
  for (auto line : split_record_lines(*text).lines)
    if (auto e = parse_undo_entry(line)) seqs.insert(e->seq);
  return seqs;
}

class Restorer {
 public:
  Restorer(FileOps& fs, bool dry_run) : fs_(fs), dry_(dry_run) {}

  void restore_line(const ManifestEntry& e, const std::filesystem::path& journal_dir,
                    const std::filesystem::path& evidence_dir, RestoreSummary& s) {
    const std::uint64_t seq = e.seq;
    auto copy = fs_.read(child(journal_dir, seq_name(seq, ".orig")), kMaxRestoreBytes);
    if (!copy) {
      ++s.missing_orig;
      s.lines.push_back(fmt::format("seq {}: journaled original missing ({})", seq, copy.error().text));
      return;
    }
    if (sha_hex(*copy) != e.sha256) {
      ++s.corrupt;
      s.lines.push_back(fmt::format("seq {}: journaled copy fails its own hash -- NOT restoring {}", seq, e.orig));
      return;
    }
    const std::filesystem::path target = restore_target_path(e.orig);
    auto current = fs_.read(target, kMaxRestoreBytes);
    bool exists = true;
    if (!current) {
      if (current.error().kind != FsErrorKind::NotFound) {
        // Only a file that does not exist is recreated: one that is locked or denied is left.
        ++s.failed;
        s.lines.push_back(fmt::format("seq {}: current content cannot be read ({}) -- NOT restoring {}", seq,
                                      current.error().text, e.orig));
        return;
      }
      exists = false;
    } else if (sha_hex(*current) == e.sha256) {
      ++s.already_original;
      s.lines.push_back(fmt::format("seq {}: already original, skipped {}", seq, e.orig));
      return;
    }
    if (dry_) {
      ++s.restored;
      s.lines.push_back(fmt::format("seq {}: WOULD {} {}", seq,
                                    exists ? "replace (current -> evidence)" : "recreate (target empty)", e.orig));
      return;
    }

    // 1. The new content beside the target.
    const std::filesystem::path temp = restore_temp_path(target);
    if (auto parent = target.parent_path(); !parent.empty()) {
      if (auto made = fs_.create_dirs(parent); !made) return write_failed(s, seq, made.error().text, e.orig);
    }
    if (auto w = fs_.write_temp(temp, *copy); !w) {
      fs_.remove(temp);
      return write_failed(s, seq, w.error().text, e.orig);
    }
    if (!exists) {
      // 2. Nothing to keep: the temporary file takes the free name (never a file that appeared).
      if (auto m = fs_.move_new(temp, target); !m) {
        fs_.remove(temp);
        return write_failed(s, seq, m.error().text, e.orig);
      }
      ++s.restored;
      s.lines.push_back(fmt::format("seq {}: restored {}", seq, e.orig));
      return;
    }

    // 2. The current content into evidence, never over an existing evidence file.
    const std::filesystem::path evidence = child(evidence_dir, seq_name(seq, ".replaced"));
    std::string replaced_sha;
    bool created = false;
    auto undo_evidence = [&] {
      if (created) fs_.remove(evidence);
    };
    auto made = fs_.create_dirs(evidence_dir);
    if (!made) {
      fs_.remove(temp);
      return evidence_failed(s, seq, made.error().text, e.orig);
    }
    auto linked = fs_.link_new(target, evidence);
    if (!linked && linked.error().kind != FsErrorKind::Exists)
      linked = fs_.write_new(evidence, *current, true);  // no hard link here: a copy
    if (linked) {
      created = true;
      // The evidence is what the file held when it was linked: hash what it holds.
      auto kept = fs_.read(evidence, kMaxRestoreBytes);
      if (!kept) {
        undo_evidence();
        fs_.remove(temp);
        return evidence_failed(s, seq, kept.error().text, e.orig);
      }
      replaced_sha = sha_hex(*kept);
    } else if (linked.error().kind == FsErrorKind::Exists) {
      // Left by a restore that was interrupted: usable only when it holds exactly this content.
      auto kept = fs_.read(evidence, kMaxRestoreBytes);
      replaced_sha = sha_hex(*current);
      if (!kept || sha_hex(*kept) != replaced_sha) {
        fs_.remove(temp);
        ++s.failed;
        s.lines.push_back(fmt::format("seq {}: evidence {} already exists with other content -- NOT restoring {}",
                                      seq, vl::path_text(evidence), e.orig));
        return;
      }
    } else {
      fs_.remove(temp);
      return evidence_failed(s, seq, linked.error().text, e.orig);
    }

    // 3. Recorded before the target changes, so that an undo always finds it.
    std::optional<std::uint64_t> index_size;
    if (!created && recorded(evidence_dir).count(seq)) {
      // already in the index
    } else {
      auto appended = append_undo_index_line(evidence_dir, seq, e.orig, replaced_sha, e.sha256, fs_);
      if (!appended) {
        undo_evidence();
        fs_.remove(temp);
        ++s.failed;
        s.lines.push_back(fmt::format("seq {}: undo index not written ({}) -- NOT restoring {}", seq,
                                      appended.error().text, e.orig));
        return;
      }
      index_size = *appended;
      recorded(evidence_dir).insert(seq);
    }

    // 4. One rename puts the original in place.
    if (auto r = fs_.replace(temp, target); !r) {
      if (index_size) {
        fs_.truncate(evidence_dir / kUndoIndex, *index_size);
        recorded(evidence_dir).erase(seq);
      }
      undo_evidence();
      fs_.remove(temp);
      return write_failed(s, seq, r.error().text, e.orig);
    }
    ++s.restored;
    s.lines.push_back(fmt::format("seq {}: restored {}", seq, e.orig));
  }

 private:
  void write_failed(RestoreSummary& s, std::uint64_t seq, const std::string& why, const std::string& orig) {
    ++s.failed;
    s.lines.push_back(fmt::format("seq {}: restore write failed ({}) {}", seq, why, orig));
  }
  void evidence_failed(RestoreSummary& s, std::uint64_t seq, const std::string& why, const std::string& orig) {
    ++s.failed;
    s.lines.push_back(
        fmt::format("seq {}: could not move current to evidence ({}) -- NOT restoring {}", seq, why, orig));
  }
  std::set<std::uint64_t>& recorded(const std::filesystem::path& evidence_dir) {
    auto it = recorded_.find(evidence_dir);
    if (it == recorded_.end()) it = recorded_.emplace(evidence_dir, recorded_seqs(evidence_dir, fs_)).first;
    return it->second;
  }

  FileOps& fs_;
  bool dry_;
  std::map<std::filesystem::path, std::set<std::uint64_t>> recorded_;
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
  RecordLines lines = split_record_lines(src.text);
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
    src.items.push_back(std::move(item));
  }
  return src;
}

}  // namespace

std::string format_restore_summary(const RestoreSummary& s) {
  return fmt::format("restored {}, already-original {}, corrupt {}, missing-orig {}, failed {}", s.restored,
                     s.already_original, s.corrupt, s.missing_orig, s.failed);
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
                                                  FileOps& fs) {
  std::vector<Source> read;
  for (std::size_t i = 0; i < sources.size(); ++i) read.push_back(read_source(sources[i].journal_dir, i, fs));

  // The first copy of every path: the lowest seq of each folder, then the earliest written.
  struct Best {
    std::size_t source;
    std::uint64_t seq;
  };
  std::map<std::string, std::vector<Best>> per_key;  // one candidate per folder
  for (const auto& src : read)
    for (const auto& item : src.items) {
      if (!item.entry || item.key.empty()) continue;
      auto& cands = per_key[item.key];
      auto it = std::find_if(cands.begin(), cands.end(), [&](const Best& b) { return b.source == item.source; });
      if (it == cands.end())
        cands.push_back({item.source, item.entry->seq});
      else
        it->seq = std::min(it->seq, item.entry->seq);
    }
  std::map<std::string, Best> first;
  for (auto& [key, cands] : per_key) {
    if (cands.size() == 1) {
      first.emplace(key, cands.front());
      continue;
    }
    // A copy whose time cannot be read counts as the earliest: a later copy is never restored
    // in place of one that might be the first.
    auto time_of = [&](const Best& b) -> std::uint64_t {
      auto t = fs.modified_time(child(sources[b.source].journal_dir, seq_name(b.seq, ".orig")));
      return t ? *t : 0;
    };
    std::vector<std::pair<std::uint64_t, Best>> timed;
    for (const auto& b : cands) timed.push_back({time_of(b), b});
    auto win = std::min_element(timed.begin(), timed.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      if (a.second.seq != b.second.seq) return a.second.seq < b.second.seq;
      return a.second.source < b.second.source;
    });
    first.emplace(key, win->second);
  }

  std::vector<RestoreSummary> out(sources.size());
  Restorer restorer(fs, dry_run);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    RestoreSummary& s = out[i];
    const Source& src = read[i];
    if (src.unreadable) {
      s.failed = 1;
      s.lines.push_back(*src.unreadable);
      continue;
    }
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
      const Best& b = first.at(item.key);
      if (b.source != i || b.seq != e.seq) {
        if (b.source == i)
          s.lines.push_back(fmt::format("seq {}: a later copy of {} -- skipped (the first copy is seq {})", e.seq,
                                        e.orig, b.seq));
        else
          s.lines.push_back(fmt::format("seq {}: a later copy of {} -- skipped (the first copy is seq {} in {})",
                                        e.seq, e.orig, b.seq, vl::path_text(sources[b.source].journal_dir)));
        continue;
      }
      if (!done_seqs.insert(e.seq).second) {
        s.lines.push_back(fmt::format("seq {}: repeated line for {} -- skipped", e.seq, e.orig));
        continue;
      }
      restorer.restore_line(e, sources[i].journal_dir, sources[i].evidence_dir, s);
    }
    if (src.truncated) {
      ++s.failed;
      s.lines.push_back(fmt::format("more than {} manifest lines -- the rest is not read", kMaxRecordLines));
    }
  }
  return out;
}

RestoreSummary restore_from_journal(const std::filesystem::path& journal_dir,
                                    const std::filesystem::path& evidence_dir, bool dry_run, FileOps& fs) {
  return std::move(restore_from_journals({{journal_dir, evidence_dir}}, dry_run, fs).front());
}

FsResult<Done> write_restored_file(const std::filesystem::path& target, std::string_view bytes,
                                   bool target_exists, FileOps& fs) {
  if (auto parent = target.parent_path(); !parent.empty()) {
    auto made = fs.create_dirs(parent);
    if (!made) return made;
  }
  const std::filesystem::path temp = restore_temp_path(target);
  auto w = fs.write_temp(temp, bytes);
  if (w) w = target_exists ? fs.replace(temp, target) : fs.move_new(temp, target);
  if (!w) fs.remove(temp);
  return w;
}

FsResult<std::uint64_t> append_undo_index_line(const std::filesystem::path& evidence_dir, std::uint64_t seq,
                                               const std::string& orig, const std::string& replaced_sha256,
                                               const std::string& restored_sha256, FileOps& fs) {
  auto made = fs.create_dirs(evidence_dir);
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
      auto current = fs.read(target, kMaxRestoreBytes);
      bool exists = true;
      if (!current) {
        if (current.error().kind != FsErrorKind::NotFound) {
          ++s.failed;
          s.lines.push_back(fmt::format("seq {}: current content cannot be read ({}) -- NOT undoing {}", e.seq,
                                        current.error().text, e.orig));
          continue;
        }
        exists = false;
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
      auto w = write_restored_file(target, *kept, exists, fs);
      if (!w) {
        ++s.failed;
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

}  // namespace vlsvc
