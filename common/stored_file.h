#pragma once
// Whole-file reads with a byte cap and write-then-rename replacement: the file operations of
// the stored definitions. Errors are the system's text ("<text> (os error N)").
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vl::scanner {

enum class ReadStatus { ok, unreadable, too_large };

struct FileRead {
  ReadStatus status = ReadStatus::unreadable;
  std::string bytes;  // filled only when ok
};

// Reads a regular file whole. More than `cap` bytes gives too_large; at most cap + 1 bytes are
// ever held, whatever the file claims.
FileRead read_file_capped(const std::filesystem::path& file, std::uint64_t cap);

// Creates the folder and its missing parents; an existing folder is fine.
std::optional<std::string> create_folders(const std::filesystem::path& dir);

// Creates or truncates `file` and writes `bytes` to it, flushed to the disk.
std::optional<std::string> write_whole_file(const std::filesystem::path& file, std::string_view bytes);

// Renames `from` onto `to`, replacing an existing file.
std::optional<std::string> rename_replacing(const std::filesystem::path& from,
                                            const std::filesystem::path& to);

}  // namespace vl::scanner
