#pragma once
// Restore puts the originals a journal folder saved back in place, each checked against its
// recorded SHA-256; what a file holds before that goes into an evidence folder first and is
// recorded in the undo index "replaced.jsonl". Undo-restore puts those displaced files back
// where the restored file has not changed since.
//
// A target is never absent or half written: the new content goes to "<target>.vl-restored",
// the current content is linked (or copied) to "{seq:06}.replaced" and recorded, and only then
// does one rename put the new content in place (on Windows ReplaceFileW, the replaced file
// passing through "{seq:06}.backup" in the evidence folder, removed after success); a failure
// that leaves the target in place undoes the steps before it. A failure that leaves it absent
// (the system could not put the replaced file back) removes nothing: the evidence copy and its
// undo-index line stay, so that undo-restore puts the file back, and the lines say where it is.
// Many files share each flush to the disk: they go in batches, whose files are written, flushed
// together, recorded in one flushed append, and only then renamed into place.
// Evidence is never overwritten. Of several copies of one path only the first one made is
// restored (the lowest seq in a folder; across folders the copy written first), because a later
// copy may already hold what the suspect wrote.
//
// What the tree did to names (TreeNames, from its file events) changes what a copy means: a copy
// of a name the tree gave a file by renaming it holds the original of the name before, and goes
// back there (never over a file that holds that name now); a copy of a name the tree created new
// is the empty beginning of the tree's own file, which is moved into evidence and removed instead
// of being "restored"; and a user file the tree renamed away is taken out of the name it ended
// under, into evidence.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "response/files/file_ops.h"

namespace vl::response {

struct RestoreSummary {
  std::vector<std::string> lines;
  std::uint64_t restored = 0, already_original = 0, corrupt = 0, missing_orig = 0, failed = 0;
  std::uint64_t removed = 0;  // files the tree created, moved into evidence and removed
  // Files an earlier run had restored under a name the tree made (it did not know then), taken
  // away again: that run's "restored" count was too high by this many.
  std::uint64_t retracted = 0;
  // Files the tree renamed, replaced or changed of which no journal copy exists (or that the
  // tree's full name log may have missed): not restored, each with a line that says where its
  // content is now.
  std::uint64_t uncopied = 0;
  // Lines that did not do their work (whatever their counter).
  std::uint64_t not_done() const { return corrupt + missing_orig + failed + uncopied; }
  // Adds another summary's counters and lines to this one.
  RestoreSummary& operator+=(RestoreSummary other);
};
// "restored {}, already-original {}, corrupt {}, missing-orig {}, failed {}", then
// ", removed {} file(s) the tree created" when there were such files, then
// ", not restored {} file(s) without a journal copy" when there were such files.
std::string format_restore_summary(const RestoreSummary& s);

// What a process tree did to names, as its file events told it. Keys are path_key() of a path.
// Where handling an event could read the identity of the file it named, the log follows the
// file by it: a name the tree renamed another file over keeps the file that was there before
// as its original, and a file the tree created is one whose identity the tree brought about,
// never one that merely has a name the tree used.
struct TreeNames {
  std::map<std::string, std::string> created;       // names the tree created new (key -> path)
  std::map<std::string, std::string> renamed_from;  // a name the tree gave -> the name before
  std::map<std::string, std::string> renamed_to;    // a name the tree renamed away -> the latest new one
  std::map<std::string, FileIdentity> created_ids;  // key of a created name -> the file made there
  // A file the tree renamed -> its names: the one it had before the tree's first rename of it,
  // then each name the tree gave it, in order.
  std::map<FileIdentity, std::vector<std::string>> moves;
  std::set<std::string> written;  // the names the tree wrote through, as its events gave them
  std::uint64_t dropped = 0;  // file events the full log did not record
  bool empty() const { return created.empty() && renamed_from.empty() && moves.empty() && written.empty() && !dropped; }
};

struct UndoSummary {
  std::vector<std::string> lines;
  std::uint64_t undone = 0, skipped_changed = 0, missing_evidence = 0, corrupt = 0, failed = 0;
};
// "undone {}, skipped-changed {}, missing-evidence {}, corrupt {}, failed {}"
std::string format_undo_summary(const UndoSummary& s);

// The largest copy, evidence or target content that restore handles.
inline constexpr std::uint64_t kMaxRestoreBytes = 1ull << 30;

// The path a manifest's `orig` is written through: "\\?\GLOBALROOT" before a "\Device\" path.
std::filesystem::path restore_target_path(const std::string& orig);
// <target>.vl-restored
std::filesystem::path restore_temp_path(const std::filesystem::path& target);

RestoreSummary restore_from_journal(const std::filesystem::path& journal_dir,
                                    const std::filesystem::path& evidence_dir, bool dry_run,
                                    FileOps& fs = system_file_ops(), const TreeNames& names = {});

// Several journal folders of one process tree, each into its own evidence folder; a path that
// several folders copied is restored once, from the copy that was written first (copy files'
// modification times, then seq, then folder order). One summary per source, in order, and one
// more when files the tree renamed without changing them (no copy anywhere) were named back.
struct JournalSource {
  std::filesystem::path journal_dir;
  std::filesystem::path evidence_dir;
};
std::vector<RestoreSummary> restore_from_journals(const std::vector<JournalSource>& sources, bool dry_run,
                                                  FileOps& fs = system_file_ops(), const TreeNames& names = {});

UndoSummary undo_restore(const std::filesystem::path& evidence_dir, bool dry_run,
                         FileOps& fs = system_file_ops());

// Writes `bytes` to the target through its temporary file and one rename. A target that does not
// exist (`replacing` empty) is created, never one that appeared meanwhile replaced, with `owner`
// when given and with its missing folders like their parents; an existing one is replaced only
// while it is still the file `replacing` describes (otherwise the error is Changed and the newer
// file is kept, FileOps::replace_if_unchanged), the new file taking its owner and mode, the
// replaced file passing through a free name "{seq:06}.backup" (or "-2", "-3", ...) in
// `backup_folder`, removed after success. On failure the temporary file is removed when the
// target is in place and no backup was left; otherwise nothing is removed, and the error says
// that the target is not in place and where the backup is.
FsResult<Done> write_restored_file(const std::filesystem::path& target, std::string_view bytes,
                                   const std::optional<FileStamp>& replacing, const std::optional<FileOwnership>& owner,
                                   const std::filesystem::path& backup_folder, std::uint64_t seq,
                                   FileOps& fs = system_file_ops());

// Appends one line to "replaced.jsonl" in the evidence folder; the file's size before it.
FsResult<std::uint64_t> append_undo_index_line(const std::filesystem::path& evidence_dir, std::uint64_t seq,
                                               const std::string& orig, const std::string& replaced_sha256,
                                               const std::string& restored_sha256,
                                               FileOps& fs = system_file_ops());

bool has_undo_index(const std::filesystem::path& dir, FileOps& fs = system_file_ops());
// The sub-folders of `dir` that hold an undo index, in byte order of their names.
std::vector<std::filesystem::path> undo_index_dirs(const std::filesystem::path& dir,
                                                   FileOps& fs = system_file_ops());

}  // namespace vl::response
