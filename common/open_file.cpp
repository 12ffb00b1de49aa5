// The parts of an open file that are the same on every platform (open, read, rewind, close and
// the stamp are the platform's).
#include "common/open_file.h"

#include "common/os_error.h"

#include <algorithm>
#include <array>
#include <system_error>

namespace vl {

OpenFile::OpenFile(OpenFile&& other) noexcept : handle_(other.handle_), size_(other.size_) {
  other.handle_ = no_handle;
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    size_ = other.size_;
    other.handle_ = no_handle;
  }
  return *this;
}

OpenFile::~OpenFile() { close(); }

Result<std::string> OpenFile::read_to_end(std::uint64_t max_bytes,
                                          const std::function<void(std::string_view)>& on_chunk) {
  auto too_large = [&] { return err("file is larger than " + std::to_string(max_bytes) + " bytes"); };
  if (size_ > max_bytes) return too_large();
  constexpr std::size_t kChunk = std::size_t(1) << 20;
  // The size known at open is read straight into place. Only what lies beyond it (a file that
  // grew since, or one whose size the system does not know) passes through a small buffer: the
  // read that finds the end zeroes no room it will not fill.
  std::string out(std::size_t(size_), '\0');
  std::size_t have = 0;
  while (have < out.size()) {
    auto n = read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data() + have),
                                          std::min(kChunk, out.size() - have)));
    if (!n) return err(n.error());
    if (*n == 0) {  // the file shrank while being read
      out.resize(have);
      return out;
    }
    if (on_chunk) on_chunk(std::string_view(out.data() + have, *n));
    have += *n;
  }
  std::array<std::uint8_t, 16384> more;
  for (;;) {
    auto n = read(more);
    if (!n) return err(n.error());
    if (*n == 0) break;
    if (out.size() + *n > max_bytes) return too_large();  // the file grew while being read
    const std::string_view chunk(reinterpret_cast<const char*>(more.data()), *n);
    out += chunk;
    if (on_chunk) on_chunk(chunk);
  }
  return out;
}

Result<OpenFile> create_file_anew(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::remove(path, ec);  // a link is removed, not followed; failures show at the create
  auto file = OpenFile::create_new(path);
  if (!file) return err(file.error());
  if (auto w = file->write_all(bytes); !w) return err(w.error());
  if (!file->rewind()) return err(last_os_error_text());
  return file;
}

ContentWatch::ContentWatch(const OpenFile& file, std::int64_t now_ns) : first_(file.stamp()) {
  // A change time this recent may be shared by a write still to come; one from the future
  // (a clock set back) says nothing either.
  if (first_ && !(first_->change_ns <= now_ns - kSettledChangeNs)) first_.reset();
}

bool ContentWatch::unchanged(const OpenFile& file, std::uint64_t bytes_hashed) const {
  if (!first_ || first_->size != bytes_hashed) return false;
  std::optional<FileStamp> now = file.stamp();
  return now && *now == *first_;
}

}  // namespace vl
