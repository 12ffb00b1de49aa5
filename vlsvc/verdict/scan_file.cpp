// Ownership of the open file, the same on every platform (close() is the platform's).
#include "vlsvc/verdict/scan_file.h"

namespace vlsvc {

ScanFile::ScanFile(ScanFile&& other) noexcept : handle_(other.handle_), size_(other.size_) {
  other.handle_ = vl::no_file;
}

ScanFile& ScanFile::operator=(ScanFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    size_ = other.size_;
    other.handle_ = vl::no_file;
  }
  return *this;
}

ScanFile::~ScanFile() { close(); }

}  // namespace vlsvc
