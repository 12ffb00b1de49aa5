#pragma once
// A file held open for reading while other openers keep reading, writing and deleting it, so
// that a check handed its handle later reads the same file as the hash did; and a stamp of the
// file's content read through that handle, which tells whether it was written in between.
// Also a file made new under its name and written through the handle that created it, so that a
// check handed that handle reads the bytes written, not a file planted under the name.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vl {

// An open read handle: a Win32 HANDLE on Windows, a file descriptor elsewhere.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle no_handle = -1;

// What a write to a file moves: its size, and its change time (nanoseconds since 1970 on the
// file system's clock; every write sets it, and so do metadata changes).
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t change_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The clock the file systems stamp changes with, in nanoseconds since 1970.
std::int64_t file_clock_ns();

class OpenFile {
 public:
  // Opens a regular file for reading, sharing read, write and delete with other openers. The
  // error is the system's text ("<text> (os error N)"); directories, devices and pipes fail.
  static Result<OpenFile> open(const std::filesystem::path& path);
  // Creates a new regular file for reading and writing. Fails when anything already has the
  // name, a symbolic link included (it is never followed). Until the handle is closed, other
  // openers may read the file but not write or delete it (Windows).
  static Result<OpenFile> create_new(const std::filesystem::path& path);

  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  // The file's size when it was opened.
  std::uint64_t size_at_open() const { return size_; }
  // Reads up to buffer.size() bytes at the current position; 0 at the end of the file.
  Result<std::size_t> read(std::span<std::uint8_t> buffer);
  // Reads from the current position to the end in chunks of up to 1 MiB, handing each chunk to
  // `on_chunk` (when given) as it arrives. A file larger than `max_bytes`, when opened or as
  // read, gives "file is larger than <max_bytes> bytes".
  Result<std::string> read_to_end(std::uint64_t max_bytes,
                                  const std::function<void(std::string_view)>& on_chunk = nullptr);
  // Writes all of `bytes` at the current position.
  Result<bool> write_all(std::string_view bytes);
  // Moves the position back to the start (before the handle is lent to another reader).
  bool rewind();
  // The size and change time now, read through the handle; nothing when the system gives none.
  std::optional<FileStamp> stamp() const;
  // The handle, still owned by this object.
  NativeHandle native() const { return handle_; }

 private:
  OpenFile(NativeHandle handle, std::uint64_t size) : handle_(handle), size_(size) {}
  void close();

  NativeHandle handle_ = no_handle;
  std::uint64_t size_ = 0;
};

// Deletes whatever file or link has the name (a link itself, never its target), then creates
// the file anew with OpenFile::create_new and writes `bytes` through it; the handle comes back
// at the start of the file. The error is the system's text; a name taken again between the
// delete and the create fails as "exists".
Result<OpenFile> create_file_anew(const std::filesystem::path& path, std::string_view bytes);

// A change time at least this old is set apart from the writes still to come. It is above the
// coarsest step of any file system's change time (two seconds), so a later write always shows
// as a different time; a file changed more recently than that can be written again without its
// stamp moving.
inline constexpr std::int64_t kSettledChangeNs = 2'000'000'000;

// Watches an open file from before it is hashed to after another reader (the signature check)
// went through it, to tell whether that reader saw the bytes that were hashed.
class ContentWatch {
 public:
  // Takes the first stamp. `now_ns` is file_clock_ns() read just before.
  ContentWatch(const OpenFile& file, std::int64_t now_ns);
  // True only when the first stamp was settled (its change time at least kSettledChangeNs
  // before `now_ns`), showed the size that was hashed, and is still the file's stamp.
  bool unchanged(const OpenFile& file, std::uint64_t bytes_hashed) const;

 private:
  std::optional<FileStamp> first_;
};

}  // namespace vl
