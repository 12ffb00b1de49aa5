#pragma once
// MurmurHash3 (x86, 32-bit) and the signed hashing trick of the feature vector.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::pe {

// The published MurmurHash3_x86_32.
std::uint32_t murmur3_32(std::span<const std::uint8_t> data, std::uint32_t seed);
std::uint32_t murmur3_32(std::string_view text, std::uint32_t seed = 0);

// The same hash fed in pieces: the state after a common prefix can be copied and
// continued with different suffixes.
class Murmur3 {
 public:
  explicit Murmur3(std::uint32_t seed = 0) : h1_(seed) {}
  Murmur3& update(std::string_view bytes);
  std::uint32_t finish() const;

 private:
  std::uint32_t h1_;
  std::uint32_t tail_ = 0;     // pending bytes, little-endian
  std::uint32_t tail_len_ = 0; // 0..3
  std::uint32_t length_ = 0;   // total length modulo 2^32
};

// The bin of a hash among n bins (|h| mod n with h read as signed 32-bit and
// |-2^31| = 2^31) and its sign (+1 for h >= 0, -1 below).
std::size_t hash_bin(std::uint32_t h, std::size_t n);
inline double hash_sign(std::uint32_t h) { return static_cast<std::int32_t>(h) < 0 ? -1.0 : 1.0; }

// The signed hashing trick: each text adds +1.0 or -1.0 to its bin (64-bit
// accumulators), converted to 32-bit floats at the end.
std::vector<float> hash_into_bins(std::span<const std::string> texts, std::size_t n);

}  // namespace vl::pe
