#pragma once
// The files of the reports and scans folders: new files that never replace an existing one,
// reports published whole (written under a temporary name and renamed), and waiting reports read
// with a size cap and without following links.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vl::reports {

// ---- platform edge (report_files_win.cpp / report_files_posix.cpp) ----

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Creates `path` for writing only when nothing of that name exists.
struct CreatedFile {
  FilePtr file;
  bool exists = false;  // the name was taken; `error` is empty then
  std::string error;    // the system's text
};
CreatedFile create_exclusive(const std::filesystem::path& path);

// Renames `from` to `to` only when nothing of that name exists (atomically).
struct RenameOutcome {
  bool ok = false;
  bool exists = false;
  std::string error;
};
RenameOutcome rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes the buffered bytes through to the disk; the system's text on failure.
std::optional<std::string> sync_file(std::FILE* f);

enum class ReportRead { ok, unreadable, too_large };
struct ReportBytes {
  ReportRead status = ReportRead::unreadable;
  std::string bytes;       // filled when ok
  std::uint64_t size = 0;  // the file's size when too_large
};
// A regular file's bytes; a link (or any reparse point) is not followed and reads as unreadable.
// Files larger than `cap` are not read.
ReportBytes read_regular_file_no_follow(const std::filesystem::path& path, std::uint64_t cap);

// The file name as UTF-8 when it is valid Unicode text (UTF-8 bytes, or UTF-16 without unpaired
// surrogates on Windows); empty otherwise.
std::optional<std::string> unicode_file_name(const std::filesystem::path& path);

// ---- portable ----

// "{stem}{ext}" for n = 1, else "{stem}_{n:03}{ext}": a report or results file of a second that
// already has one gets the next free number. "_" sorts after "-" and ".", so the numbered names of
// one second sort after the first one, oldest first.
std::string numbered_name(std::string_view stem, std::string_view ext, unsigned n);
inline constexpr unsigned kMaxNumberedNames = 999;

// Creates the first free numbered name in `dir` for writing.
struct NewFile {
  FilePtr file;
  std::filesystem::path path;
};
vl::Result<NewFile> create_numbered_file(const std::filesystem::path& dir, std::string_view stem,
                                         std::string_view ext);

// Writes `bytes` to a temporary file in `dir` (whose name ends ".tmp"), flushes it to the disk and
// renames it to the first free numbered name, so that a reader never sees a part-written file
// under the final name and no existing file is replaced.
struct PublishError {
  std::filesystem::path path;  // the name the file would have had
  std::string text;            // the system's text
};
// `taken` marks further names as used (a report's name once sent, say).
vl::Result<std::filesystem::path, PublishError> publish_file(
    const std::filesystem::path& dir, std::string_view stem, std::string_view ext, std::string_view bytes,
    const std::function<bool(const std::filesystem::path&)>& taken = nullptr);

}  // namespace vl::reports
