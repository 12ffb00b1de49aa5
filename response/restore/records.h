#pragma once
// The one-line records that restore reads from disk: journal manifest lines and undo index lines.
// Both files are untrusted input (anyone who can write the folder can write them): sizes, line
// counts and line lengths are capped, and every field is checked before it is used.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "response/files/file_ops.h"

namespace vl::response {

inline constexpr std::uint64_t kMaxRecordFileBytes = 64ull << 20;  // manifest or undo index
inline constexpr std::size_t kMaxRecordLines = 200000;
inline constexpr std::size_t kMaxRecordLineBytes = 128u << 10;

// The lines of a record file: a line feed ends a line, a carriage return before it is dropped,
// surrounding white space is trimmed and empty lines are left out. At most kMaxRecordLines;
// `truncated` says there were more.
struct RecordLines {
  std::vector<std::string_view> lines;
  bool truncated = false;
};
RecordLines split_record_lines(std::string_view text);
// The lines of a journal manifest: as above, and a line that was appended to a torn one (cut
// short by a failed append, before the journal mended its manifests) is a line of its own, the
// torn part another.
RecordLines split_manifest_lines(std::string_view text);

enum class RecordProblem {
  NotJson,       // text: the parser's message
  MissingField,  // a required text field is absent, empty or not a string
};
struct RecordError {
  RecordProblem problem = RecordProblem::NotJson;
  std::string text;
  std::uint64_t seq = 0;  // MissingField: the line's seq
};

struct ManifestEntry {
  std::uint64_t seq = 0;  // 0 when absent or not a non-negative integer
  std::string orig;
  std::string sha256;
  // The original's owner, group and permission bits ("uid", "gid", "mode"), when the line has
  // all three as numbers in range (journals written on Linux).
  std::optional<FileOwnership> owner = std::nullopt;
  bool unheld = false;  // "unheld":true: the copy was taken after the write went through
  // The journalled file's `volume` and `file_id`, when both are unsigned integers and the id is
  // not 0.
  std::optional<FileIdentity> identity = std::nullopt;
};
vl::Result<ManifestEntry, RecordError> parse_manifest_entry(std::string_view line);
// A manifest line as a sample of what a process wrote: only `orig` is required (`sha256` may be
// empty).
vl::Result<ManifestEntry, RecordError> parse_manifest_sample(std::string_view line);

struct UndoEntry {
  std::uint64_t seq = 0;
  std::string orig;
  std::string replaced_sha256;
  std::string restored_sha256;  // may be empty
};
vl::Result<UndoEntry, RecordError> parse_undo_entry(std::string_view line);
// {"orig":..,"replaced_sha256":..,"restored_sha256":..,"seq":..} and a line feed.
std::string format_undo_entry(const UndoEntry& e);

// Whether an `orig` may be written to: an absolute path (a "\Device\" path, or absolute on this
// system), no ".." component and no NUL character.
bool is_safe_target(std::string_view orig);

}  // namespace vl::response
