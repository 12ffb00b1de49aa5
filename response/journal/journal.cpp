#include "response/journal/journal.h"

#include <fmt/format.h>

#include "common/case_fold.h"
#include "common/data_dir.h"
#include "common/hex.h"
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
                                                          std::optional<std::uint64_t> start) {
  std::string id = std::to_string(pid);
  return {root / id, root / (id + "-" + (start ? std::to_string(*start) : std::string("unknown")))};
}

bool owned_by(FileOps& fs, const std::filesystem::path& dir, std::optional<std::uint64_t> start) {
  auto text = fs.read(dir / kJournalOwnerFile, 64);
  return text && *text == journal_owner_text(start);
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

std::string journal_owner_text(std::optional<std::uint64_t> start_time) {
  return (start_time ? std::to_string(*start_time) : std::string("unknown")) + "\n";
}

FsResult<std::filesystem::path> claim_journal_dir(FileOps& fs, const std::filesystem::path& root,
                                                  std::uint32_t pid, std::optional<std::uint64_t> start_time) {
  for (const auto& dir : journal_dir_candidates(root, pid, start_time)) {
    if (!fs.is_dir(dir)) {
      if (auto made = fs.create_dirs(dir); !made) return vl::Err<FsError>{made.error()};
      auto marked = fs.write_new(dir / kJournalOwnerFile, journal_owner_text(start_time), true);
      if (marked) return dir;
      if (marked.error().kind != FsErrorKind::Exists) return vl::Err<FsError>{marked.error()};
    }
    if (owned_by(fs, dir, start_time)) return dir;
  }
  return vl::Err<FsError>{{FsErrorKind::Exists, fmt::format("journal folders of pid {} belong to other processes", pid)}};
}

std::optional<std::filesystem::path> find_journal_dir(FileOps& fs, const std::filesystem::path& root,
                                                      std::uint32_t pid, std::optional<std::uint64_t> start_time) {
  for (const auto& dir : journal_dir_candidates(root, pid, start_time))
    if (owned_by(fs, dir, start_time)) return dir;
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
  return fmt::format("{{\"seq\":{},\"orig\":{},\"file_id\":{},\"volume\":{},\"size\":{},\"sha256\":\"{}\"}}\n",
                     l.seq, json_escape(l.orig), l.file_id, l.volume, l.size, l.sha256);
}

// ---- state --------------------------------------------------------------------------------
JournalState::JournalState(JournalConfig config)
    : config_(std::move(config)),
      root_(config_.root.empty() ? journal_root() : config_.root),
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
                                std::uint64_t size_field) {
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
        claimed = claim_journal_dir(fs, state.root_, pid, start);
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
    if (auto made = fs.create_dirs(dir); !made) unmade = made.error();  // removed since the claim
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

  std::string line = format_manifest_line({seq, std::string(nt_path), file_id, volume,
                                           copied.size, sha});
  // The line is appended whole under the lock; it reaches the disk outside it, so that the
  // flushes of several workers share the file system's commits. The flush settles the copy too.
  const std::filesystem::path manifest = dir / "manifest.jsonl";
  std::optional<FsError> unappended;
  {
    std::lock_guard<std::mutex> lock(state.mutex_);
    auto it = state.pids_.find(pid);
    if (it != state.pids_.end() && it->second.start_time == start) it->second.bytes += copied.size;
    auto appended = fs.append(manifest, line, false);
    if (!appended) unappended = appended.error();
  }
  if (!unappended && state.config_.durable) {
    if (auto flushed = fs.flush(manifest); !flushed) unappended = flushed.error();
  }
  if (!unappended) return JournalOutcome::Journaled;
  state.print(fmt::format("journal: cannot append manifest ({})\n", unappended->text));
  // The copy stays without its line, and it too is on the disk before the answer.
  if (state.config_.durable) {
    if (auto flushed = fs.flush(copy); !flushed) {
      state.print(fmt::format("journal: cannot write {} ({})\n", vl::path_text(copy), flushed.error().text));
      journal_forget_path(state, pid, key);
      return JournalOutcome::Fail;
    }
  }
  return JournalOutcome::Journaled;
}

}  // namespace vl::response
