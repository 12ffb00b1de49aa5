#pragma once
// The file a scan request names, opened for reading while other openers keep reading, writing
// and deleting it. The handle stays open while the verdict is decided, so the signature check
// reads the same file.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "common/result.h"
#include "engine/trust/trust.h"

namespace vlsvc {

class ScanFile {
 public:
  // Opens a regular file; the error is the system's text ("<text> (os error N)").
  static vl::Result<ScanFile> open(const std::filesystem::path& path);

  ScanFile(ScanFile&& other) noexcept;
  ScanFile& operator=(ScanFile&& other) noexcept;
  ScanFile(const ScanFile&) = delete;
  ScanFile& operator=(const ScanFile&) = delete;
  ~ScanFile();

  // The file's size when it was opened.
  std::uint64_t size_at_open() const { return size_; }
  // Reads up to buffer.size() bytes at the current position; 0 at the end of the file.
  vl::Result<std::size_t> read(std::span<std::uint8_t> buffer);
  // Moves the position back to the start (before the handle is lent to another reader).
  bool rewind();
  // The handle for the signature check.
  vl::NativeFile native() const { return handle_; }

 private:
  ScanFile(vl::NativeFile handle, std::uint64_t size) : handle_(handle), size_(size) {}
  void close();

  vl::NativeFile handle_ = vl::no_file;
  std::uint64_t size_ = 0;
};

}  // namespace vlsvc
