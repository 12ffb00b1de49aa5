/*
 * Appends variable-length records to a data file and, for each allow record, its 8-byte start
 * position to an index file. When the scan is over, select flushes both and reads the data file
 * through a stream of its own: once front to back for the non-allow records, then by jumps through
 * the index for a spread of allow records. The counters kept by add decide how many of each are
 * wanted. One mutex guards the counters and both files, and the first failed write makes select
 * return nothing from then on.
 */
#include "reports/scan/vector_spill.h"

#include <fmt/core.h>

#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

#include "common/text.h"

namespace vl::reports {
namespace fs = std::filesystem;

namespace {

// Record: a verdict byte, the hash length and the text length (32-bit little-endian), the hash,
// the text. No record of ours comes near these bounds; reading back stops at one that does.
constexpr std::uint32_t kMaxHashBytes = 256;
constexpr std::uint32_t kMaxTextBytes = 64u << 20;

// Code 0 is the one that matters later: add indexes the records that carry it and select skips
// them in its first pass. Unknown text becomes 3, which counts as non-allow and reads back as an
// empty verdict.
std::uint8_t verdict_code(std::string_view v) {
  if (v == "allow") return 0;
  if (v == "arbitrate") return 1;
  if (v == "block") return 2;
  return 3;
}

const char* verdict_text(std::uint8_t c) {
  switch (c) {
    case 0: return "allow";
    case 1: return "arbitrate";
    case 2: return "block";
    default: return "";
  }
}

void put32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = char((v >> (8 * i)) & 0xFF);
}
std::uint32_t get32(const char* p) {
  std::uint32_t v = 0;
  // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended into the
  // higher bytes where char is signed.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

struct Header {
  std::uint8_t verdict = 0;
  std::uint32_t hash_len = 0, text_len = 0;
};

// False at the end of the file, on a short read or on a length over the bounds, so read_body never
// allocates from a length that was not checked.
bool read_header(std::ifstream& in, Header& h) {
  char b[9];
  if (!in.read(b, sizeof b)) return false;
  h.verdict = static_cast<std::uint8_t>(b[0]);
  h.hash_len = get32(b + 1);
  h.text_len = get32(b + 5);
  return h.hash_len <= kMaxHashBytes && h.text_len <= kMaxTextBytes;
}

bool read_body(std::ifstream& in, const Header& h, ScanVector& v) {
  v.verdict = verdict_text(h.verdict);
  v.sha256.resize(h.hash_len);
  v.f32le_b64.resize(h.text_len);
  return bool(in.read(v.sha256.data(), std::streamsize(h.hash_len))) &&
         bool(in.read(v.f32le_b64.data(), std::streamsize(h.text_len)));
}

}  // namespace

vl::Result<std::unique_ptr<VectorSpill>> VectorSpill::create(const fs::path& dir) {
  std::random_device rd;
  const std::string stem = fmt::format("vl-scan-vectors-{:08x}{:08x}", rd(), rd());
  std::unique_ptr<VectorSpill> s(new VectorSpill);
  auto data = create_numbered_file(dir, stem, ".tmp");
  // On an early return the half-built object is destroyed, and its destructor removes whichever
  // file already has its path set.
  if (!data) return vl::err(data.error());
  s->data_path_ = data->path;
  s->data_ = std::move(data->file);
  auto index = create_numbered_file(dir, stem, ".idx.tmp");
  if (!index) return vl::err(index.error());
  s->index_path_ = index->path;
  s->index_ = std::move(index->file);
  return s;
}

VectorSpill::~VectorSpill() {
  // Both handles are closed before the removal, since Windows can refuse to delete a file that is
  // still open. A failed removal is ignored.
  data_.reset();
  index_.reset();
  std::error_code ec;
  if (!data_path_.empty()) fs::remove(data_path_, ec);
  if (!index_path_.empty()) fs::remove(index_path_, ec);
}

void VectorSpill::add(std::string_view sha256, std::string_view verdict, std::string_view b64) {
  std::lock_guard<std::mutex> lock(mu_);
  ++count_;
  if (failed_ || sha256.size() > kMaxHashBytes || b64.size() > kMaxTextBytes) {
    failed_ = true;
    return;
  }
  const std::uint8_t code = verdict_code(verdict);
  char head[9];
  head[0] = char(code);
  put32(head + 1, std::uint32_t(sha256.size()));
  put32(head + 5, std::uint32_t(b64.size()));
  bool ok = std::fwrite(head, 1, sizeof head, data_.get()) == sizeof head &&
            std::fwrite(sha256.data(), 1, sha256.size(), data_.get()) == sha256.size() &&
            std::fwrite(b64.data(), 1, b64.size(), data_.get()) == b64.size();
  // Index entries have a fixed size, so the start of allow record number n is found at byte n * 8
  // without reading the others.
  if (ok && code == 0) {
    char at[8];
    for (int i = 0; i < 8; ++i) at[i] = char((offset_ >> (8 * i)) & 0xFF);
    ok = std::fwrite(at, 1, sizeof at, index_.get()) == sizeof at;
    ++allow_count_;
  }
  if (!ok) failed_ = true;
  offset_ += sizeof head + sha256.size() + b64.size();
}

std::uint64_t VectorSpill::available() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

bool VectorSpill::write_failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

std::vector<ScanVector> VectorSpill::select(std::size_t max) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ScanVector> out;
  // The records may still sit in the stdio buffers, where the separate input streams below could
  // not see them.
  if (failed_ || std::fflush(data_.get()) != 0 || std::fflush(index_.get()) != 0) return out;
  std::ifstream data(data_path_, std::ios::binary);
  if (!data) return out;
  Header h;
  if (count_ <= max) {  // everything, in the order it came
    while (out.size() < count_ && read_header(data, h)) {
      ScanVector v;
      if (!read_body(data, h, v)) break;
      out.push_back(std::move(v));
    }
    return out;
  }
  // Every non-allow vector first, in order, up to the cap.
  const std::uint64_t others = count_ - allow_count_;
  for (std::uint64_t seen = 0; seen < count_ && out.size() < max && read_header(data, h); ++seen) {
    if (h.verdict == 0) {
      // Only the header of an allow record is read here; its hash and text are skipped, which
      // leaves the stream at the next header.
      data.seekg(std::streamoff(h.hash_len) + std::streamoff(h.text_len), std::ios::cur);
      continue;
    }
    ScanVector v;
    if (!read_body(data, h, v)) break;
    out.push_back(std::move(v));
  }
  // Then allow vectors spread evenly over the slots left.
  if (others < max && allow_count_ > 0) {
    std::ifstream index(index_path_, std::ios::binary);
    // With 1000 allow and 10 other vectors and a cap of 100, 90 slots remain and the step is
    // 11.11, so allow records 0, 11, 22 and so on up to 988 are taken.
    const std::size_t slots = max - std::size_t(others);
    double step = double(allow_count_) / double(slots);
    if (step < 1.0) step = 1.0;
    for (std::size_t i = 0; i < slots && index; ++i) {
      const auto at = static_cast<std::uint64_t>(double(i) * step);
      if (at >= allow_count_) continue;
      char b[8];
      index.seekg(std::streamoff(at * 8));
      if (!index.read(b, sizeof b)) break;
      std::uint64_t offset = 0;
      for (int k = 0; k < 8; ++k) offset |= std::uint64_t(static_cast<unsigned char>(b[k])) << (8 * k);
      // A seek has no effect on a stream in a failed state, so a read that failed in the first
      // pass must be cleared before jumping.
      data.clear();
      data.seekg(std::streamoff(offset));
      ScanVector v;
      if (!read_header(data, h) || !read_body(data, h, v)) break;
      out.push_back(std::move(v));
    }
  }
  if (out.size() > max) out.resize(max);
  return out;
}

}  // namespace vl::reports
