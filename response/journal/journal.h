#pragma once
// The pre-write journal: before a suspect process writes a file, the minifilter announces it
// (a kind-1 request) and the service copies the original into the process's journal folder,
// "<root>\<pid>\{seq:06}.orig", with one line per copy in "manifest.jsonl".
//
// One JournalState lives as long as the service (or the console protection mode): it is made
// once, before the first connection, and shared by every serving cycle, so a reconnect never
// renumbers. Copies are created exclusively: an existing file is never overwritten.
//
// A process is its pid and its start time. The bookkeeping is kept per process: a notification
// from a new process that reuses a pid starts afresh. Each folder names the process it belongs
// to in its owner file ("process"), written when the folder is made: its start time and the boot
// it ran in (start times repeat from one boot to the next). A process takes the folder "<pid>"
// when that is free or its own, else "<pid>-<start time>", else "<pid>-<start time>-<boot>". A
// folder left by an earlier process (or one without an owner file, or from another boot) is
// never taken for a later one, in this run or the next; a process met again after a restart
// continues after its highest copy number.
//
// A copy counts as journaled only once its manifest line is whole in the manifest (and, durable,
// on the disk); otherwise the notification fails, the copy is removed and its path forgotten, so
// that a later notification copies it again. A manifest whose last line lacks its line feed (an
// append cut short by a full disk or a crash) is mended before the next append: a whole line gets
// its line feed, a torn one is cut off.
#include <cstdint>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "response/files/file_ops.h"

namespace vl::response {

enum class JournalOutcome : std::uint8_t { Journaled = 0, Skip = 1, Fail = 2 };
// "journaled", "journal-skip", "journal-FAIL"
const char* journal_outcome_word(JournalOutcome o);

struct JournalLimits {
  std::uint64_t max_file_bytes = 268435456;  // a larger size field is skipped
  std::uint64_t max_files = 10000;           // a new copy is refused at this many
  std::uint64_t max_bytes = 2147483647;      // a new copy is refused above this many
};

// The bookkeeping of one process.
struct PidJournal {
  std::optional<std::uint64_t> start_time;  // of the process it belongs to (unknown: none)
  std::filesystem::path dir;                // its folder, once claimed
  std::set<std::string> journaled_paths;  // path_key() of the NT paths copied or being copied
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t seq = 0;  // the last number handed out; never reused
  bool quota_warned = false;
  bool manifest_whole = false;  // its manifest is known to end with a whole line
};

struct JournalConfig {
  std::filesystem::path root;  // empty: journal_root()
  JournalLimits limits;
  bool durable = true;          // copies and manifest lines reach the disk before the reply
  FileOps* fs = nullptr;        // empty: the real file system
  std::FILE* out = stdout;      // where the journal's lines go
  // The start time of the running process with an id; empty: vl::process_start_time.
  std::function<std::optional<std::uint64_t>(std::uint32_t)> start_time_of = nullptr;
  std::string boot = {};  // the boot the owner files name; empty: journal_boot()
};

struct JournalCopy;

class JournalState {
 public:
  explicit JournalState(JournalConfig config = {});
  JournalState(const JournalState&) = delete;
  JournalState& operator=(const JournalState&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const JournalLimits& limits() const { return config_.limits; }

  // A copy of a pid's bookkeeping (tests and diagnostics).
  std::optional<PidJournal> pid_journal(std::uint32_t pid) const;
  // Sets a pid's bookkeeping as if that much had been journaled (tests of the quotas); without
  // a start time, for the process now running with that id.
  void seed(std::uint32_t pid, PidJournal journal);

 private:
  friend JournalOutcome journal_original(JournalState&, std::uint32_t, const std::filesystem::path&,
                                         std::string_view, std::uint64_t, std::uint64_t, std::uint64_t,
                                         JournalCopy*);
  friend bool journal_mark_unheld(JournalState&, const JournalCopy&);
  friend void journal_forget_path(JournalState&, std::uint32_t, const std::string&);
  void print(const std::string& line);
  // Appends a copy's manifest line for the process (pid, start), mending the manifest first when
  // its end is not known to be whole, and counts the copy's bytes; durable: flushed too. The
  // error when the line is not journaled; `line_kept` then says that it stays in the manifest
  // all the same (its flush failed after later lines were appended).
  std::optional<FsError> append_line(std::uint32_t pid, std::optional<std::uint64_t> start,
                                     const std::filesystem::path& manifest, const std::string& line,
                                     std::uint64_t copy_bytes, bool& line_kept);
  // Makes the root a private folder of the service once (a root found untrusted is set aside);
  // the error when it cannot be.
  std::optional<std::string> make_root();
  std::optional<std::uint64_t> start_time_of(std::uint32_t pid) const;

  JournalConfig config_;
  bool root_made_ = false;
  std::filesystem::path root_;
  std::string boot_;
  FileOps* fs_;
  std::mutex claim_mutex_;  // one folder claim at a time (taken before mutex_, never inside it)
  mutable std::mutex mutex_;
  std::map<std::uint32_t, PidJournal> pids_;
};

// Copies the original of a file that `pid` is about to write. `open_path` is the path the file
// is opened by; `nt_path` the name as the driver sent it (written into the manifest). When the
// outcome is journaled and `copy` is given, it receives the copy's record.
JournalOutcome journal_original(JournalState& state, std::uint32_t pid, const std::filesystem::path& open_path,
                                std::string_view nt_path, std::uint64_t file_id, std::uint64_t volume,
                                std::uint64_t size_field, JournalCopy* copy = nullptr);

// Takes back the reservation of a copy that failed (the number stays used).
void journal_forget_path(JournalState& state, std::uint32_t pid, const std::string& key);

// ProgramData\Vellacort\journal
std::filesystem::path journal_root();

// The manifest of a journal folder, and the most of it that is read to mend its last line.
inline constexpr std::string_view kJournalManifest = "manifest.jsonl";
inline constexpr std::uint64_t kMaxManifestBytes = 64ull << 20;

// This system's boot as owner files name it: vl::boot_id(), "unknown" when it cannot be read.
const std::string& journal_boot();
// The owner file of a journal folder and its content for a process's start time and boot:
// "<start time> <boot>" and a line feed ("unknown" for a start time that is not known).
inline constexpr std::string_view kJournalOwnerFile = "process";
std::string journal_owner_text(std::optional<std::uint64_t> start_time, std::string_view boot = journal_boot());
// The folder of the process (pid, start time) of that boot, made with its owner file when it has
// none yet.
FsResult<std::filesystem::path> claim_journal_dir(FileOps& fs, const std::filesystem::path& root,
                                                  std::uint32_t pid, std::optional<std::uint64_t> start_time,
                                                  std::string_view boot = journal_boot());
// The folder that holds the journal of the process (pid, start time) of that boot, when there is one.
std::optional<std::filesystem::path> find_journal_dir(FileOps& fs, const std::filesystem::path& root,
                                                      std::uint32_t pid, std::optional<std::uint64_t> start_time,
                                                      std::string_view boot = journal_boot());

// The key under which a path names one file: as the file system compares names
// (vl::file_name_key: case folded on Windows, byte for byte on Linux).
std::string path_key(std::string_view path);

// "{:06}" of a copy or evidence number.
std::string seq_name(std::uint64_t seq, std::string_view extension);
// The number of a "{digits}.<extension>" name, when it is one.
std::optional<std::uint64_t> seq_of_name(std::string_view name, std::string_view extension);

// ---- manifest lines -----------------------------------------------------------------------
// JSON string of the text: quote and backslash escaped, every character below U+0020 as \u00xx,
// everything else unchanged.
std::string json_escape(std::string_view text);

struct ManifestLine {
  std::uint64_t seq = 0;
  std::string orig;
  std::uint64_t file_id = 0;
  std::uint64_t volume = 0;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<FileOwnership> owner = std::nullopt;  // the original's, where the system has one
  // The copy was taken while the write it precedes was no longer held (the reply to its
  // notification came after the driver had let the write through): it may hold the changed
  // content, and restore never puts it back.
  bool unheld = false;
};
// {"seq":..,"orig":..,"file_id":..,"volume":..,"size":..,"sha256":".."} and a line feed; with an
// owner, "uid", "gid" and "mode" (decimal) follow "sha256", so that a restore that recreates the
// file gives it back its owner and permissions; a copy marked unheld ends with ,"unheld":true
// (always the last key). Readers skip keys they do not know.
std::string format_manifest_line(const ManifestLine& line);

// A copy as journal_original recorded it: enough to write its manifest line again.
struct JournalCopy {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start_time;  // of the process it belongs to
  std::filesystem::path manifest;
  ManifestLine line;
};
// Records that a copy's hold was not in force when it was taken: its manifest line is appended
// again, marked "unheld" (the first line was written before the reply, as every line is).
// Readers take a seq with a marked line as unheld. False when the line could not be written.
bool journal_mark_unheld(JournalState& state, const JournalCopy& copy);

}  // namespace vl::response
