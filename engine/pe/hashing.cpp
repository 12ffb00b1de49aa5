/*
 * Computes the 32-bit hash in pieces and folds hashes into signed bins. Murmur3::update mixes
 * whole 4-byte blocks and holds back up to three bytes, so the result does not depend on how the
 * input was split. The one-shot functions and hash_into_bins all go through that class.
 */
#include "engine/pe/hashing.h"

namespace vl::pe {
namespace {

constexpr std::uint32_t kC1 = 0xcc9e2d51;
constexpr std::uint32_t kC2 = 0x1b873593;

std::uint32_t rotl(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

std::uint32_t mix_block(std::uint32_t h1, std::uint32_t k1) {
  k1 *= kC1;
  k1 = rotl(k1, 15);
  k1 *= kC2;
  h1 ^= k1;
  h1 = rotl(h1, 13);
  return h1 * 5 + 0xe6546b64;
}

std::uint32_t fmix(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

}  // namespace

Murmur3& Murmur3::update(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t n = bytes.size();
  length_ += static_cast<std::uint32_t>(n);
  // Complete a pending block first.
  while (tail_len_ != 0 && n != 0) {
    tail_ |= std::uint32_t{*p++} << (8 * tail_len_);
    --n;
    if (++tail_len_ == 4) {
      h1_ = mix_block(h1_, tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  for (; n >= 4; n -= 4, p += 4)
    h1_ = mix_block(h1_, std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                             (std::uint32_t{p[3]} << 24));
  // The pending block is empty here whenever bytes remain, so at most three bytes are stored, the
  // first in the lowest position.
  for (; n != 0; --n) tail_ |= std::uint32_t{*p++} << (8 * tail_len_++);
  return *this;
}

// Works on copies of the state, so the object can still be updated or finished again afterwards.
std::uint32_t Murmur3::finish() const {
  std::uint32_t h1 = h1_;
  if (tail_len_ != 0) {
    std::uint32_t k1 = tail_;
    k1 *= kC1;
    k1 = rotl(k1, 15);
    k1 *= kC2;
    h1 ^= k1;
  }
  h1 ^= length_;
  return fmix(h1);
}

std::uint32_t murmur3_32(std::span<const std::uint8_t> data, std::uint32_t seed) {
  return Murmur3(seed)
      .update(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))
      .finish();
}

std::uint32_t murmur3_32(std::string_view text, std::uint32_t seed) {
  return Murmur3(seed).update(text).finish();
}

std::size_t hash_bin(std::uint32_t h, std::size_t n) {
  // h = 0xFFFFFFFB reads as -5, so its magnitude is 5 and with n = 50 it falls in bin 5. n must
  // not be zero.
  const std::uint32_t magnitude = static_cast<std::int32_t>(h) < 0 ? 0u - h : h;  // 2^31 stays 2^31
  return magnitude % n;
}

std::vector<float> hash_into_bins(std::span<const std::string> texts, std::size_t n) {
  std::vector<double> acc(n, 0.0);
  for (const std::string& t : texts) {
    const std::uint32_t h = murmur3_32(t, 0);
    acc[hash_bin(h, n)] += hash_sign(h);
  }
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(acc[i]);
  return out;
}

}  // namespace vl::pe
