#include "response/journal/journal.h"

#include <fmt/format.h>

#include "common/case_fold.h"
#include "common/data_dir.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/process.h"
#include "common/sha256.h"
#include "common/stored_file.h"
#include "common/text.h"

namespace vl::response {
namespace {

// How many taken copy names in a row are stepped over before a copy fails.
constexpr int kMaxTakenNames = 64;

// The highest "{digits}.orig" number in the folder; 0 when none (or the folder is missing).
std::uint64_t highest_copy_number(FileOps& fs, const std::filesystem::path& dir) {
  auto names = fs.list(dir);
  std::uint64_t best = 0;
  if (!names) return 0;
  for (const auto& n : *names)
    if (auto s = seq_of_name(n, ".orig")) best = std::max(best, *s);
  return best;
}

// The folders a process may own, in the order they are taken.
std::vector<std::filesystem::path> journal_dir_candidates(const std::filesystem::path& root, std::uint32_t pid,
                                                          std::optional<std::uint64_t> start, std::string_view boot) {
  const std::string id = std::to_string(pid);
  const std::string started = id + "-" + (start ? std::to_string(*start) : std::string("unknown"));
  return {root / id, root / started, root / vl::path_from_utf8(started + "-" + std::string(boot))};
}

bool owned_by(FileOps& fs, const std::filesystem::path& dir, std::optional<std::uint64_t> start,
              std::string_view boot) {
  auto text = fs.read(dir / kJournalOwnerFile, 256);
  return text && *text == journal_owner_text(start, boot);
}

// A boot id as a part of a folder name: letters, digits and '-' only (anything else as '_').
std::string boot_name(std::string text) {
  for (char& c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) c = '_';
  return text.empty() ? std::string("unknown") : text;
}

bool is_whole_manifest_line(std::string_view line) {
  auto j = vl::parse_json(vl::trim(line));
  return j && j->is_object();
}

// Makes the manifest end with a whole line, so that the next append starts a line of its own:
// a last line without its line feed gets one when it is whole, and is cut off when it is torn.
// Ok(true) when the manifest now ends whole (or does not exist); Ok(false) when it cannot be
// read (too large, for one), so that its end is not known.
FsResult<bool> mend_manifest(FileOps& fs, const std::filesystem::path& manifest) {
  auto text = fs.read(manifest, kMaxManifestBytes);
  if (!text) return text.error().kind == FsErrorKind::NotFound;
  if (text->empty() || text->back() == '\n') return true;
  const std::size_t nl = text->rfind('\n');
  const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
  if (is_whole_manifest_line(std::string_view(*text).substr(start))) {
    if (auto fed = fs.append(manifest, "\n", false); !fed) return vl::Err<FsError>{fed.error()};
  } else if (auto cut = fs.truncate(manifest, start); !cut) {
    return vl::Err<FsError>{cut.error()};
  }
  return true;
}

}  // namespace

const char* journal_outcome_word(JournalOutcome o) {
  switch (o) {
    case JournalOutcome::Journaled: return "journaled";
    case JournalOutcome::Skip: return "journal-skip";
    case JournalOutcome::Fail: return "journal-FAIL";
  }
  return "journal-FAIL";
}

std::filesystem::path journal_root() { return vl::vellacort_dir() / "journal"; }

const std::string& journal_boot() {
  static const std::string boot = boot_name(vl::boot_id().value_or("unknown"));
  return boot;
}

std::string journal_owner_text(std::optional<std::uint64_t> start_time, std::string_view boot) {
  return fmt::format("{} {}\n", start_time ? std::to_string(*start_time) : std::string("unknown"), boot);
}

FsResult<std::filesystem::path> claim_journal_dir(FileOps& fs, const std::filesystem::path& root,
                                                  std::uint32_t pid, std::optional<std::uint64_t> start_time,
                                                  std::string_view boot) {
  for (const auto& dir : journal_dir_candidates(root, pid, start_time, boot)) {
    if (!fs.is_dir(dir)) {
      if (auto made = fs.create_dirs(dir, NewDirs::Private); !made) return vl::Err<FsError>{made.error()};
      auto marked = fs.write_new(dir / kJournalOwnerFile, journal_owner_text(start_time, boot), true);
      if (marked) {
        // The folder's name reaches the disk before anything is journaled in it.
        auto synced = fs.sync_dirs({dir.parent_path()});
        if (!synced.front()) return vl::Err<FsError>{synced.front().error()};
        return dir;
      }
      if (marked.error().kind != FsErrorKind::Exists) return vl::Err<FsError>{marked.error()};
    }
    if (owned_by(fs, dir, start_time, boot)) return dir;
  }
  return vl::Err<FsError>{{FsErrorKind::Exists, fmt::format("journal folders of pid {} belong to other processes", pid)}};
}

std::optional<std::filesystem::path> find_journal_dir(FileOps& fs, const std::filesystem::path& root,
                                                      std::uint32_t pid, std::optional<std::uint64_t> start_time,
                                                      std::string_view boot) {
  for (const auto& dir : journal_dir_candidates(root, pid, start_time, boot))
    if (owned_by(fs, dir, start_time, boot)) return dir;
  return std::nullopt;
}

std::string path_key(std::string_view path) { return vl::file_name_key(path); }

std::string seq_name(std::uint64_t seq, std::string_view extension) {
  return fmt::format("{:06}{}", seq, extension);
}

std::optional<std::uint64_t> seq_of_name(std::string_view name, std::string_view extension) {
  if (name.size() <= extension.size() || name.substr(name.size() - extension.size()) != extension)
    return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - extension.size());
  if (digits.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
  }
  return v;
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", unsigned(c));
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string format_manifest_line(const ManifestLine& l) {
  std::string owner;
  if (l.owner) owner = fmt::format(",\"uid\":{},\"gid\":{},\"mode\":{}", l.owner->uid, l.owner->gid, l.owner->mode);
  return fmt::format("{{\"seq\":{},\"orig\":{},\"file_id\":{},\"volume\":{},\"size\":{},\"sha256\":\"{}\"{}{}}}\n",
                     l.seq, json_escape(l.orig), l.file_id, l.volume, l.size, l.sha256, owner,
                     l.unheld ? ",\"unheld\":true" : "");
}

// ---- state --------------------------------------------------------------------------------
JournalState::JournalState(JournalConfig config)
    : config_(std::move(config)),
      root_(config_.root.empty() ? journal_root() : config_.root),
      boot_(config_.boot.empty() ? journal_boot() : boot_name(config_.boot)),
      fs_(config_.fs ? config_.fs : &system_file_ops()) {}

std::optional<PidJournal> JournalState::pid_journal(std::uint32_t pid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pids_.find(pid);
  if (it == pids_.end()) return std::nullopt;
  return it->second;
}

void JournalState::seed(std::uint32_t pid, PidJournal journal) {
  if (!journal.start_time) journal.start_time = start_time_of(pid);
  std::lock_guard<std::mutex> lock(mutex_);
  pids_[pid] = std::move(journal);
}

std::optional<std::string> JournalState::make_root() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (root_made_) return std::nullopt;
  auto failure = vl::create_service_folder(root_, vl::FolderAccess::owner_only);
  root_made_ = !failure;
  return failure;
}

std::optional<std::uint64_t> JournalState::start_time_of(std::uint32_t pid) const {
  return config_.start_time_of ? config_.start_time_of(pid) : vl::process_start_time(pid);
}

void JournalState::print(const std::string& line) {
  if (!config_.out) return;
  std::fwrite(line.data(), 1, line.size(), config_.out);
  std::fflush(config_.out);
}

void journal_forget_path(JournalState& state, std::uint32_t pid, const std::string& key) {
  std::lock_guard<std::mutex> lock(state.mutex_);
  auto it = state.pids_.find(pid);
  if (it == state.pids_.end()) return;
  if (it->second.files > 0) --it->second.files;
  it->second.journaled_paths.erase(key);
}

JournalOutcome journal_original(JournalState& state, std::uint32_t pid, const std::filesystem::path& open_path,
                                std::string_view nt_path, std::uint64_t file_id, std::uint64_t volume,
                                std::uint64_t size_field, JournalCopy* copy_out) {
  const JournalLimits& lim = state.config_.limits;
  if (size_field > lim.max_file_bytes) return JournalOutcome::Skip;
  std::string key = path_key(nt_path);
  FileOps& fs = *state.fs_;
  // The writer is held in its write until the reply, so the process of this id is the writer.
  const std::optional<std::uint64_t> start = state.start_time_of(pid);

  // The first notification of a process claims its folder and continues after the copies
  // already in it (its own, from before a restart).
  std::unique_lock<std::mutex> claim(state.claim_mutex_, std::defer_lock);
  std::optional<FsResult<std::filesystem::path>> claimed;
  std::uint64_t on_disk = 0;
  {
    std::unique_lock<std::mutex> lock(state.mutex_);
    auto it = state.pids_.find(pid);
    bool known = it != state.pids_.end() && it->second.start_time == start && !it->second.dir.empty();
    lock.unlock();
    if (!known) {
      claim.lock();
      if (!state.make_root()) {  // a root that cannot be made private is said below
        claimed = claim_journal_dir(fs, state.root_, pid, start, state.boot_);
        if (*claimed) on_disk = highest_copy_number(fs, **claimed);
      }
    }
  }

  std::uint64_t seq = 0;
  std::filesystem::path dir;
  {
    std::lock_guard<std::mutex> lock(state.mutex_);
    auto [it, inserted] = state.pids_.try_emplace(pid);
    PidJournal& pj = it->second;
    if (!inserted && pj.start_time != start) pj = PidJournal{};  // another process had this id
    if (inserted || pj.start_time != start) pj.start_time = start;
    if (pj.dir.empty() && claimed && *claimed) {
      pj.dir = **claimed;
      pj.seq = std::max(pj.seq, on_disk);
    }
    if (pj.journaled_paths.count(key)) return JournalOutcome::Skip;
    if (pj.files >= lim.max_files || pj.bytes > lim.max_bytes) {
      if (!pj.quota_warned) {
        pj.quota_warned = true;
        state.print(fmt::format("journal: pid {} hit quota ({} files / {} bytes) -- further originals "
                                "NOT saved (rollback partial from here)\n",
                                pid, pj.files, pj.bytes));
      }
      return JournalOutcome::Skip;
    }
    pj.files += 1;
    pj.seq += 1;
    seq = pj.seq;
    pj.journaled_paths.insert(key);
    dir = pj.dir;
  }
  if (claim.owns_lock()) claim.unlock();

  if (auto failure = state.make_root()) {
    state.print(fmt::format("journal: cannot create {} ({})\n", vl::path_text(state.root_), *failure));
    journal_forget_path(state, pid, key);
    return JournalOutcome::Fail;
  }
  std::optional<FsError> unmade;
  if (dir.empty()) {
    dir = state.root_ / std::to_string(pid);
    unmade = claimed && !*claimed ? claimed->error() : FsError{FsErrorKind::Other, "no folder"};
  } else if (!claimed) {
    if (auto made = fs.create_dirs(dir, NewDirs::Private); !made) unmade = made.error();  // removed since the claim
  }
  if (unmade) {
    state.print(fmt::format("journal: cannot create {} ({})\n", vl::path_text(dir), unmade->text));
    journal_forget_path(state, pid, key);
    return JournalOutcome::Fail;
  }
  // The copy gets a name nobody holds: a taken name (left by an earlier run) is stepped over.
  std::filesystem::path copy;
  CopyDone copied;
  for (int attempt = 0;; ++attempt) {
    copy = dir / vl::path_from_utf8(seq_name(seq, ".orig"));
    // A durable copy is settled by the durable append of its manifest line, or alone below.
    auto made = fs.copy_new(open_path, copy, lim.max_file_bytes,
                            state.config_.durable ? CopySync::WithNextAppend : CopySync::None);
    if (made) {
      copied = *made;
      break;
    }
    const FsError& e = made.error().error;
    if (made.error().reading) {
      state.print(fmt::format("journal: cannot read original {} ({})\n", nt_path, e.text));
      journal_forget_path(state, pid, key);
      return JournalOutcome::Fail;
    }
    if (e.kind == FsErrorKind::Exists && attempt + 1 < kMaxTakenNames) {
      std::lock_guard<std::mutex> lock(state.mutex_);
      auto it = state.pids_.find(pid);
      if (it != state.pids_.end() && it->second.start_time == start) {
        it->second.seq = std::max(it->second.seq, seq) + 1;
        seq = it->second.seq;
      } else {
        ++seq;
      }
      continue;
    }
    if (e.kind != FsErrorKind::Exists) fs.remove(copy);  // no partial copy stays
    state.print(fmt::format("journal: cannot write {} ({})\n", vl::path_text(copy), e.text));
    journal_forget_path(state, pid, key);
    return JournalOutcome::Fail;
  }
  const std::string sha = vl::hex_lower(copied.sha256);

  ManifestLine record{seq, std::string(nt_path), file_id, volume, copied.size, sha, copied.owner};
  const std::string line = format_manifest_line(record);
  const std::filesystem::path manifest = dir / vl::path_from_utf8(kJournalManifest);
  bool line_kept = false;
  auto unappended = state.append_line(pid, start, manifest, line, copied.size, line_kept);
  if (!unappended && copy_out) *copy_out = JournalCopy{pid, start, manifest, std::move(record)};
  if (!unappended) return JournalOutcome::Journaled;
  // Not journaled: a later notification copies the file again, and no copy stays without its
  // line (a line that stays, with later ones after it, keeps its copy).
  state.print(fmt::format("journal: cannot append manifest ({})\n", unappended->text));
  if (!line_kept) fs.remove(copy);
  journal_forget_path(state, pid, key);
  return JournalOutcome::Fail;
}

std::optional<FsError> JournalState::append_line(std::uint32_t pid, std::optional<std::uint64_t> start,
                                                 const std::filesystem::path& manifest, const std::string& line,
                                                 std::uint64_t copy_bytes, bool& line_kept) {
  FileOps& fs = *fs_;
  line_kept = false;
  auto journal_of = [&]() -> PidJournal* {
    auto it = pids_.find(pid);
    return it != pids_.end() && it->second.start_time == start ? &it->second : nullptr;
  };
  std::uint64_t at = 0;  // where the line begins
  {
    // The line is appended whole under the lock; it reaches the disk outside it, so that the
    // flushes of several workers share the file system's commits. The flush settles the copy too.
    std::lock_guard<std::mutex> lock(mutex_);
    PidJournal* pj = journal_of();
    bool whole = pj && pj->manifest_whole;
    if (!whole) {
      auto mended = mend_manifest(fs, manifest);
      if (!mended) return mended.error();
      whole = *mended;
    }
    // A manifest too large to look at gets a line feed first: an empty line where its end was whole.
    const std::string text = whole ? line : "\n" + line;
    auto appended = fs.append(manifest, text, false);
    if (!appended) {
      mend_manifest(fs, manifest);  // what was written of the line is cut off again
      if (pj) pj->manifest_whole = false;
      return appended.error();
    }
    at = *appended + (text.size() - line.size());
    if (pj) {
      pj->manifest_whole = true;
      pj->bytes += copy_bytes;
    }
  }
  if (!config_.durable) return std::nullopt;
  auto flushed = fs.flush(manifest);
  if (flushed && at == 0) {  // a new manifest's name reaches the disk with its folder
    auto synced = fs.sync_dirs({manifest.parent_path()});
    if (!synced.front()) flushed = vl::Err<FsError>{synced.front().error()};
  }
  if (flushed) return std::nullopt;
  // The line may not be on the disk: it is taken back while it is the manifest's last; when later
  // lines follow, it stays, and so does its copy, which it names.
  std::lock_guard<std::mutex> lock(mutex_);
  auto text = fs.read(manifest, kMaxManifestBytes);
  const bool last = text && text->size() == at + line.size() && std::string_view(*text).substr(std::size_t(at)) == line;
  if (last && fs.truncate(manifest, at)) {
    if (PidJournal* pj = journal_of()) pj->bytes -= std::min(pj->bytes, copy_bytes);
  } else {
    line_kept = true;
  }
  return flushed.error();
}

}  // namespace vl::response

namespace vl::response {

bool journal_mark_unheld(JournalState& state, const JournalCopy& copy) {
  ManifestLine marked = copy.line;
  marked.unheld = true;
  const std::string line = format_manifest_line(marked);
  // Appended as every line is (whole, mended after a torn end, durable); it adds no bytes.
  bool line_kept = false;
  auto unappended = state.append_line(copy.pid, copy.start_time, copy.manifest, line, 0, line_kept);
  if (unappended) {
    state.print(fmt::format("journal: cannot append manifest ({})\n", unappended->text));
    return false;
  }
  state.print(fmt::format("journal: pid {} copy {} was taken after the driver had let the write through "
                          "(the reply came too late) -- marked unheld, restore will not put it back\n",
                          copy.pid, copy.line.seq));
  return true;
}

}  // namespace vl::response
