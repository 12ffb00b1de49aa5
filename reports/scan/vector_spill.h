#pragma once
// The feature vectors of one scan, kept on disk while the scan runs. Which vectors the scan
// report carries depends on counts known only at the end (the non-allow ones first, then allow
// ones spread evenly), so every vector goes to a temporary file as it comes, and the choice is
// read back from it at the end: memory holds counters only, however many files the scan finds.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "reports/report_files.h"

namespace vl::reports {

// The feature vector of one classified file.
struct ScanVector {
  std::string sha256;
  std::string verdict;    // "allow", "arbitrate" or "block"
  std::string f32le_b64;  // base64 of the values as little-endian 32-bit floats

  bool operator==(const ScanVector&) const = default;
};

class VectorSpill {
 public:
  // Two temporary files in `dir` (the records, and the positions of the allow records); they are
  // removed when the spill is destroyed.
  static vl::Result<std::unique_ptr<VectorSpill>> create(const std::filesystem::path& dir);
  ~VectorSpill();
  VectorSpill(const VectorSpill&) = delete;
  VectorSpill& operator=(const VectorSpill&) = delete;

  // Appends one vector; safe to call from several threads. A failed write is remembered and the
  // vector counted all the same.
  void add(std::string_view sha256, std::string_view verdict, std::string_view b64);
  std::uint64_t available() const;
  bool write_failed() const;

  // The vectors that cap_vectors would keep of everything added, in the same order; reads the
  // chosen records back from the files. Call once every add has returned.
  std::vector<ScanVector> select(std::size_t max);

 private:
  VectorSpill() = default;

  mutable std::mutex mu_;
  std::filesystem::path data_path_, index_path_;
  FilePtr data_, index_;
  std::uint64_t offset_ = 0;  // where the next record starts
  std::uint64_t count_ = 0, allow_count_ = 0;
  bool failed_ = false;
};

}  // namespace vl::reports
