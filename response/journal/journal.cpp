#include "response/journal/journal.h"

#include <fmt/format.h>

#include "common/data_dir.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "common/stored_file.h"
#include "common/text.h"

namespace vl::response {
namespace {

// How many taken copy names in a row are stepped over before a copy fails.
constexpr int kMaxTakenNames = 64;

char32_t lower_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A: pairs, upper case even, except the ranges where it is odd.
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (odd_upper) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// The highest "{digits}.orig" number in the folder; 0 when none (or the folder is missing).
std::uint64_t highest_copy_number(FileOps& fs, const std::filesystem::path& dir) {
  auto names = fs.list(dir);
  std::uint64_t best = 0;
  if (!names) return 0;
  for (const auto& n : *names)
    if (auto s = seq_of_name(n, ".orig")) best = std::max(best, *s);
  return best;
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

std::string path_key(std::string_view path) {
  // Every letter folded here lies in the Basic Multilingual Plane: one UTF-16 unit each.
  std::u16string units = vl::utf8_to_utf16(path);
  for (auto& u : units) u = char16_t(lower_char(u));
  return vl::utf16_to_utf8(units);
}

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
  const std::filesystem::path dir = state.root_ / std::to_string(pid);

  // A pid met for the first time continues after the copies already in its folder.
  bool known;
  {
    std::lock_guard<std::mutex> lock(state.mutex_);
    known = state.pids_.count(pid) != 0;
  }
  std::uint64_t on_disk = known ? 0 : highest_copy_number(fs, dir);

  std::uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> lock(state.mutex_);
    auto [it, inserted] = state.pids_.try_emplace(pid);
    PidJournal& pj = it->second;
    if (inserted) pj.seq = on_disk;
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
  }

  if (auto failure = state.make_root()) {
    state.print(fmt::format("journal: cannot create {} ({})\n", vl::path_text(state.root_), *failure));
    journal_forget_path(state, pid, key);
    return JournalOutcome::Fail;
  }
  if (auto made = fs.create_dirs(dir); !made) {
    state.print(fmt::format("journal: cannot create {} ({})\n", vl::path_text(dir), made.error().text));
    journal_forget_path(state, pid, key);
    return JournalOutcome::Fail;
  }
  // The copy gets a name nobody holds: a taken name (left by an earlier run) is stepped over.
  std::filesystem::path copy;
  CopyDone copied;
  for (int attempt = 0;; ++attempt) {
    copy = dir / vl::path_from_utf8(seq_name(seq, ".orig"));
    auto made = fs.copy_new(open_path, copy, lim.max_file_bytes, state.config_.durable);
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
      PidJournal& pj = state.pids_[pid];
      pj.seq = std::max(pj.seq, seq) + 1;
      seq = pj.seq;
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
  std::lock_guard<std::mutex> lock(state.mutex_);
  auto it = state.pids_.find(pid);
  if (it != state.pids_.end()) it->second.bytes += copied.size;
  auto appended = fs.append(dir / "manifest.jsonl", line, state.config_.durable);
  if (!appended)
    state.print(fmt::format("journal: cannot append manifest ({})\n", appended.error().text));
  return JournalOutcome::Journaled;
}

}  // namespace vl::response
