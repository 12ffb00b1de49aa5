#pragma once
// The 2381-value feature vector of one file, exact to the bit: the model was trained
// on exactly these values, so every count, conversion and sum follows a fixed order
// in 32-bit floats (64-bit where noted), and logarithms come from vl::detmath so the
// Windows and Linux builds agree.
//
// Layout (half-open index ranges): byte histogram 0-256, byte-entropy histogram
// 256-512, strings 512-616, general 616-626, header 626-688, sections 688-943,
// imports 943-2223, exports 2223-2351, data directories 2351-2381.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/pe/pemin.h"

namespace vl::pe {

inline constexpr std::size_t kFeatureCount = 2381;
using FeatureVector = std::array<float, kFeatureCount>;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kByteHistogramAt = 0;
inline constexpr std::size_t kByteEntropyAt = 256;
inline constexpr std::size_t kStringsAt = 512;
inline constexpr std::size_t kGeneralAt = 616;
inline constexpr std::size_t kHeaderAt = 626;
inline constexpr std::size_t kSectionsAt = 688;
inline constexpr std::size_t kImportsAt = 943;
inline constexpr std::size_t kExportsAt = 2223;
inline constexpr std::size_t kDataDirectoriesAt = 2351;

// The whole vector; the file is parsed once. Never fails.
FeatureVector extract_features(Bytes bytes);

// The content groups. byte_features computes all three in one pass over the bytes; the
// others compute their own group alone. byte_features_portable is the same pass without
// vector instructions (the values are the same; tests compare the two).
std::vector<float> byte_features(Bytes bytes);  // 616: histogram, byte entropy, strings
std::vector<float> byte_features_portable(Bytes bytes);
std::vector<float> byte_histogram(Bytes bytes);          // 256
std::vector<float> byte_entropy_histogram(Bytes bytes);  // 256
std::vector<float> string_features(Bytes bytes);         // 104
std::vector<float> general_features(Bytes bytes, const pe::PeInfo* pe);  // 10
std::vector<float> general_features(Bytes bytes);

// Primitives.
std::vector<float> normalize(std::span<const std::uint64_t> counts);
float pairwise_sum(std::span<const float> values);

struct EntropyBin {
  unsigned row = 0;  // 0..15
  std::array<std::uint64_t, 16> nibbles{};
};
EntropyBin entropy_bin(Bytes block);

// The PE groups (all zeros when `pe` is null, i.e. the file is not a PE). The
// overloads without a record parse the bytes themselves.
std::vector<float> header_features(Bytes bytes, const pe::PeInfo* pe);          // 62
std::vector<float> section_features(Bytes bytes, const pe::PeInfo* pe);         // 255
// Work counters of the import and export groups, for bound checks: texts hashed and
// bytes of the file's names decoded for them.
struct NameHashWork {
  std::uint64_t texts = 0;
  std::uint64_t name_bytes = 0;
};
std::vector<float> import_features(Bytes bytes, const pe::PeInfo* pe,  // 1280
                                   NameHashWork* work = nullptr);
std::vector<float> export_features(Bytes bytes, const pe::PeInfo* pe,  // 128
                                   NameHashWork* work = nullptr);
std::vector<float> data_directory_features(Bytes bytes, const pe::PeInfo* pe);  // 30
std::vector<float> header_features(Bytes bytes);
std::vector<float> section_features(Bytes bytes);
std::vector<float> import_features(Bytes bytes);
std::vector<float> export_features(Bytes bytes);
std::vector<float> data_directory_features(Bytes bytes);

// Section entropy (bits per byte) of the file range a section's raw data covers.
double section_entropy(Bytes bytes, const pe::PeSection& section);
// That range (begin == end when it is empty), and the entropy of its byte counts.
struct ByteRange {
  std::uint64_t begin = 0, end = 0;
};
ByteRange section_entropy_range(Bytes bytes, const pe::PeSection& section);
double section_entropy_of(const std::array<std::uint64_t, 256>& counts, std::uint64_t length);
// The section group with the sections' entropies given (in table order).
std::vector<float> section_features(const pe::PeInfo* pe, std::span<const double> entropies);

// byte_features, also giving the counts of each byte value before each of `positions`
// (ascending, each at most the file's length), taken in the same pass.
using ByteCounts = std::array<std::uint64_t, 256>;
std::vector<float> byte_features(Bytes bytes, std::span<const std::uint64_t> positions,
                                 std::vector<ByteCounts>& counts_before);

// Work counter of the section-entropy pass: bytes counted, for bound checks in tests.
struct SectionEntropyWork {
  std::uint64_t bytes_counted = 0;
  std::uint64_t snapshots = 0;
};
// The entropies of all sections in table order, with bounded work: ranges that
// together cover at most twice the file are counted directly; otherwise one sweep over
// the file with running counts gives each range as the difference of two snapshots.
std::vector<double> section_entropies(Bytes bytes, std::span<const pe::PeSection> sections,
                                      SectionEntropyWork* work = nullptr);

}  // namespace vl::pe
