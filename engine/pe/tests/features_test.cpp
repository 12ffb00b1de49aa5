/*
 * Checks the feature extractor for PE files from single hashes and sums up to the whole vector.
 * PeBuilder or pseudo_random makes the input bytes, a feature group turns them into floats, and
 * the result is compared with hand-worked numbers or with a slow, plainly written reference in
 * this file. Many comparisons go through bits(), because the float results must match to the last
 * bit and not just closely; the references therefore add and round in the same order as the code
 * under test. slice() and bins_of() cut a group's vector into its blocks and rebuild the expected
 * hashed block from the texts that should be in it. The last part holds detmath's log2 and exp to
 * exact values and to the standard library.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "engine/pe/feature_vector.h"
#include "engine/pe/hashing.h"
#include "engine/pe/tests/pe_builder.h"
#include "common/detmath.h"

namespace vl::pe {
namespace {

using Buf = std::vector<std::uint8_t>;
using pe::testing::PeBuilder;

Buf text_bytes(const std::string& s) { return Buf(s.begin(), s.end()); }

// Compares floats by representation, so 0.0f and -0.0f count as different, which == would let
// pass. memcpy is the defined way to read the bytes of a float as an integer.
std::uint32_t bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Deterministic filler, the same on every platform.
Buf pseudo_random(std::size_t n, std::uint32_t seed) {
  Buf b(n);
  std::uint32_t x = seed;
  for (auto& v : b) {
    // The step is taken modulo 2^32 by unsigned wraparound. Multiplier and increment are both odd,
    // so the lowest bit of x merely alternates; the byte is taken from the top, where the sequence
    // is far less regular.
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// ---- primitives --------------------------------------------------------------

// The summation order written out independently: sequential below 8, eight lanes up
// to 128, halves cut at a multiple of 8 above.
float reference_sum(const std::vector<float>& a, std::size_t lo, std::size_t hi) {
  // Float addition is not associative, so this function fixes one exact order and pairwise_sum
  // must give the same bits. Changing a threshold or the grouping here changes the expected
  // values.
  const std::size_t n = hi - lo;
  if (n < 8) {
    float s = 0.0f;
    for (std::size_t i = lo; i < hi; ++i) s += a[i];
    return s;
  }
  if (n <= 128) {
    // The first eight values start the lanes and later full blocks of eight are added to them.
    // With n = 15 no second block fits, so the other seven values are added one by one after the
    // lanes are joined.
    std::vector<float> lane(a.begin() + lo, a.begin() + lo + 8);
    std::size_t i = lo + 8;
    for (; i + 8 <= hi; i += 8)
      for (int j = 0; j < 8; ++j) lane[j] += a[i + j];
    float s = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
    for (; i < hi; ++i) s += a[i];
    return s;
  }
  std::size_t half = n / 2;
  // Keeps the left half a whole number of lane blocks. For n = 1000 the half is 500, cut to 496,
  // leaving 504 on the right; for n = 129 the split is 64 and 65.
  half -= half % 8;
  return reference_sum(a, lo, lo + half) + reference_sum(a, lo + half, hi);
}

TEST(Primitives, PairwiseSumOrder) {
  // The sizes sit on both sides of the changes at 8 and 128, with and without a remainder after
  // the blocks of eight.
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 127u, 128u, 129u, 256u, 1000u}) {
    std::vector<float> a(n);
    std::uint32_t x = static_cast<std::uint32_t>(n) + 7;
    for (auto& v : a) {
      x = x * 1664525u + 1013904223u;
      // x >> 8 has at most 24 bits and so fits a float exactly. The exponent runs from -30 to 9,
      // which mixes large and small values so that a different order of addition is likely to
      // round differently.
      v = std::ldexp(static_cast<float>(x >> 8), static_cast<int>(x % 40) - 30);
    }
    EXPECT_EQ(bits(pairwise_sum(a)), bits(reference_sum(a, 0, n))) << n;
  }
  // The order matters: 2^24 plus eight ones.
  std::vector<float> a(9, 1.0f);
  // Above 2^24 floats are 2 apart, so adding a single 1 to 2^24 rounds back and the plain loop
  // gets nowhere. The lanes first gather the small values: 2^24 + 1 stays 2^24, adding 2 and then
  // 4 gives 2^24 + 6, and the ninth value makes a tie that rounds to the even 2^24 + 8.
  a[0] = 16777216.0f;
  float sequential = 0.0f;
  for (float v : a) sequential += v;
  EXPECT_EQ(sequential, 16777216.0f);
  EXPECT_EQ(pairwise_sum(a), 16777224.0f);
}

TEST(Primitives, Normalize) {
  // A total of zero has to give zeros; a plain division would give 0/0, which is NaN.
  const std::vector<std::uint64_t> zeros(5, 0);
  EXPECT_EQ(normalize(zeros), std::vector<float>(5, 0.0f));
  const std::vector<std::uint64_t> c = {1, 3, 0, 4};
  EXPECT_EQ(normalize(c), (std::vector<float>{0.125f, 0.375f, 0.0f, 0.5f}));
  // 64-bit counts convert straight to float (ties to even), not through double.
  const std::vector<std::uint64_t> big = {(1ull << 63) + (1ull << 39) + 1};
  EXPECT_EQ(normalize(big), std::vector<float>{1.0f});
  // Floats near 2^63 are 2^40 apart, so 2^39 is exactly half a step and the extra 1 tips the value
  // upwards. A double would drop that 1 first, leaving a tie that rounds down to 2^63.
  EXPECT_EQ(static_cast<float>((1ull << 63) + (1ull << 39) + 1), std::ldexp(1.0f, 63) + std::ldexp(1.0f, 40));
}

TEST(Primitives, Murmur3PublishedVectors) {
  struct Case {
    std::string data;
    std::uint32_t seed, hash;
  };
  // The lengths one to four exercise the partial last block as well as a full one. The key of four
  // zero bytes needs its explicit length, since a string built from the bare literal would end at
  // the first zero.
  const Case cases[] = {
      {"", 0, 0},
      {"", 1, 0x514E28B7},
      {"", 0xffffffff, 0x81F16F39},
      {std::string("\0\0\0\0", 4), 0, 0x2362F9DE},
      {"\xff\xff\xff\xff", 0, 0x76293B50},
      {"\x21\x43\x65\x87", 0, 0xF55B516B},
      {"\x21\x43\x65\x87", 0x5082EDEE, 0x2362F9DE},
      {"\x21\x43\x65", 0, 0x7E4A8634},
      {"\x21\x43", 0, 0xA0F7B07A},
      {"\x21", 0, 0x72661CF4},
      {"aaaa", 0x9747b28c, 0x5A97808A},
      {"aaa", 0x9747b28c, 0x283E0130},
      {"aa", 0x9747b28c, 0x5D211726},
      {"a", 0x9747b28c, 0x7FA09EA6},
      {"abcd", 0x9747b28c, 0xF0478627},
      {"abc", 0x9747b28c, 0xC84A62DD},
      {"ab", 0x9747b28c, 0x74875592},
      {"Hello, world!", 0x9747b28c, 0x24884CBA},
      {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2FA826CD},
  };
  for (const Case& c : cases) EXPECT_EQ(murmur3_32(c.data, c.seed), c.hash) << c.data;
  // Fed in pieces, the hash is the same.
  const std::string s = "The quick brown fox jumps over the lazy dog";
  // The cuts fall inside and on the edges of the hash's 4-byte blocks, so bytes left over from one
  // update must be joined with the next. Equal cuts also feed an empty middle piece, and cut1 = 0
  // an empty first one.
  for (std::size_t cut1 = 0; cut1 <= 9; ++cut1)
    for (std::size_t cut2 = cut1; cut2 <= 14; ++cut2) {
      Murmur3 m(0x9747b28c);
      m.update(std::string_view(s).substr(0, cut1)).update(std::string_view(s).substr(cut1, cut2 - cut1));
      m.update(std::string_view(s).substr(cut2));
      EXPECT_EQ(m.finish(), 0x2FA826CDu) << cut1 << " " << cut2;
    }
}

std::uint32_t inverse(std::uint32_t a) {  // modular inverse of an odd number mod 2^32
  std::uint32_t x = a;
  // Newton's step doubles the number of correct low bits. An odd a is its own inverse modulo 8, so
  // the start has 3 bits and the steps give 6, 12, 24 and then more than 32; once x is exact, a
  // further step multiplies it by 1.
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}
// r must lie between 1 and 31, because shifting a 32-bit value by 32 is undefined.
std::uint32_t rotr(std::uint32_t x, int r) { return (x >> r) | (x << (32 - r)); }

// The 4-byte key whose seed-0 MurmurHash3 is `h` (every step of the hash inverts).
std::string preimage4(std::uint32_t h) {
  // Undoes the final mixing, last step first. A right shift by 16 is half the word, so applying
  // the same xor again restores the value.
  h ^= h >> 16;
  h *= inverse(0xc2b2ae35);
  // A shift of 13 is less than half the word, so one xor does not undo it. The term shifted by 26
  // completes the inverse; the next would be shifted by 39 and is gone.
  h ^= (h >> 13) ^ (h >> 26);
  h *= inverse(0x85ebca6b);
  h ^= h >> 16;
  h ^= 4;  // length
  // With seed 0 the state before the only block is 0, so undoing the add, the multiply by 5 and
  // the rotation by 13 leaves the mixed key word itself.
  std::uint32_t k = rotr((h - 0xe6546b64) * inverse(5), 13);
  k = rotr(k * inverse(0x1b873593), 15) * inverse(0xcc9e2d51);
  // The hash reads its block as a little-endian word, so the lowest byte comes first. The braced
  // list keeps zero bytes that a C string would end at.
  return std::string{static_cast<char>(k), static_cast<char>(k >> 8), static_cast<char>(k >> 16),
                     static_cast<char>(k >> 24)};
}

TEST(Primitives, HashTrickAndTheMostNegativeHash) {
  // As a signed number this hash is -2^31, whose magnitude does not fit in 32 signed bits. Both
  // the bin and the sign must come out right without negating it in that type.
  const std::string key = preimage4(0x80000000u);
  ASSERT_EQ(murmur3_32(key), 0x80000000u);
  const std::vector<std::string> texts = {key};
  std::vector<float> want(10, 0.0f);
  want[8] = -1.0f;  // 2^31 mod 10 = 8
  EXPECT_EQ(hash_into_bins(texts, 10), want);
  // 128 divides 2^31, so the remainder is 0. The next check reads 0xFFFFFFFF as -1 and takes bin
  // 1, where the unsigned value modulo 10 would give 5.
  EXPECT_EQ(hash_bin(0x80000000u, 128), 0u);
  EXPECT_EQ(hash_bin(0xFFFFFFFFu, 10), 1u);  // -1
  // The empty text hashes to 0: +1.0 in bin 0; a text twice counts twice.
  const std::vector<std::string> twice = {"", ""};
  std::vector<float> zero_bin(10, 0.0f);
  zero_bin[0] = 2.0f;
  EXPECT_EQ(hash_into_bins(twice, 10), zero_bin);
}

TEST(Primitives, EntropyBinRows) {
  Buf uniform(2048);
  // Puts the sixteen values in the high half of the byte, because the counts are kept per high
  // nibble: 0x41 is counted under 4.
  for (std::size_t i = 0; i < uniform.size(); ++i) uniform[i] = static_cast<std::uint8_t>((i % 16) << 4);
  EXPECT_EQ(entropy_bin(uniform).row, 15u);  // 4 bits -> 16 -> 15
  EXPECT_EQ(entropy_bin(Buf(2048, 0x41)).row, 0u);
  EXPECT_EQ(entropy_bin(Buf(2048, 0x41)).nibbles[4], 2048u);
  Buf two(1000);
  for (std::size_t i = 0; i < two.size(); ++i) two[i] = i % 2 ? 0x10 : 0x20;
  // Each value has probability 500/1000, so the entropy is 1 bit, and times 4 that is row 4.
  // Dividing by the window size of 2048 instead would give about 3.97 and row 3.
  EXPECT_EQ(entropy_bin(two).row, 4u);  // 1 bit over its own length
  EXPECT_EQ(entropy_bin({}).row, 0u);
}

// ---- content groups -------------------------------------------------------------

TEST(Content, EmptyFileIsAllZeros) {
  const FeatureVector v = extract_features({});
  for (float f : v) ASSERT_EQ(bits(f), 0u);
}

// Windows written out the slow way: every window counted from scratch.
std::vector<float> reference_entropy_histogram(const Buf& b) {
  // The table is 16 entropy rows by 16 high nibbles. A window picks one row by its entropy and
  // adds its nibble counts there, so overlapping windows count the shared bytes again.
  std::vector<std::uint64_t> t(256, 0);
  auto add = [&](std::size_t from, std::size_t len) {
    std::array<std::uint64_t, 16> k{};
    for (std::size_t i = from; i < from + len; ++i) ++k[b[i] >> 4];
    float h = 0.0f;
    for (auto c : k)
      if (c) {
        // Empty nibbles are skipped because log2 of 0 is minus infinity and times 0 would give
        // NaN. The terms are subtracted in nibble order and in float, since the rounded sum
        // decides the row.
        const float p = static_cast<float>(c) / static_cast<float>(len);
        h = h - detmath::log2f(p) * p;
      }
    // Doubling twice multiplies by 4 without rounding, which maps 0 to 4 bits onto 0 to 16.
    // Exactly 4 bits would give row 16, hence the limit of 15.
    h = h + h;
    h = h + h;
    unsigned row = std::min(15u, static_cast<unsigned>(h));
    for (int j = 0; j < 16; ++j) t[16 * row + j] += k[j];
  };
  // A file shorter than a window is counted whole. Otherwise an unfilled last window is dropped:
  // 5000 bytes give windows at 0, 1024 and 2048, and the bytes from 4096 on are not counted.
  if (b.size() >= 2048)
    for (std::size_t s = 0; s + 2048 <= b.size(); s += 1024) add(s, 2048);
  else if (!b.empty())
    add(0, b.size());
  return normalize(t);
}

TEST(Content, EntropyWindows) {
  for (std::size_t n : {1u, 100u, 2047u, 2048u, 3071u, 3072u, 5000u, 70000u}) {
    Buf b = pseudo_random(n, static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n / 3; ++i) b[i] = 'A';  // some low-entropy windows too
    const auto got = byte_entropy_histogram(b);
    const auto want = reference_entropy_histogram(b);
    ASSERT_EQ(got.size(), 256u);
    for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << n << " " << i;
  }
  // Window counts: 3071 bytes is one window (2048 counted), 3072 two (4096 counted).
  auto counted = [](std::size_t n) {
    Buf b(n, 0x00);
    const auto h = byte_entropy_histogram(b);
    return h[0];  // everything lands in row 0, nibble 0
  };
  EXPECT_EQ(counted(3071), 1.0f);
  EXPECT_EQ(counted(3072), 1.0f);
}

TEST(Content, ByteHistogram) {
  const Buf b = {0, 0, 1, 255};
  const auto h = byte_histogram(b);
  EXPECT_EQ(h[0], 0.5f);
  EXPECT_EQ(h[1], 0.25f);
  EXPECT_EQ(h[255], 0.25f);
  EXPECT_EQ(std::accumulate(h.begin() + 2, h.end() - 1, 0.0f), 0.0f);
}

// One input and the five counts expected from it. numstrings needs a printable run of at least
// five bytes, while the other four are counted over the raw bytes, so the three bytes of "C:\" are
// a path but not a string.
struct StringCase {
  std::string bytes;
  float numstrings, paths, urls, registry, mz;
};

TEST(Content, StringPatterns) {
  // The near misses mark the limits of each pattern: a path needs a backslash, a URL allows one
  // optional s in either case, and HKEY_ and MZ match in capitals only. Literals are split after a
  // hex escape because a following letter such as a would be read as another hex digit.
  const StringCase cases[] = {
      {"abcd\n", 0, 0, 0, 0, 0},
      {"abcde", 1, 0, 0, 0, 0},  // a run that ends at the end of the file
      {"\x01" "abcd\x7f", 1, 0, 0, 0, 0},   // 0x7F is printable
      {"\x01" "abcd\x80", 0, 0, 0, 0, 0},   // 0x80 is not
      {"C:\\", 0, 1, 0, 0, 0},
      {"c:/", 0, 0, 0, 0, 0},
      {"xc:\\c:\\", 1, 2, 0, 0, 0},
      {"HTTPS://", 1, 0, 1, 0, 0},
      {"httpss://", 1, 0, 0, 0, 0},
      {"http:/", 1, 0, 0, 0, 0},
      {"hTtP://a http://", 1, 0, 2, 0, 0},
      {"MZMZ", 0, 0, 0, 0, 2},
      {"MMZ", 0, 0, 0, 0, 1},
      {"HKEY_", 1, 0, 0, 1, 0},
      {"hkey_", 1, 0, 0, 0, 0},
      {std::string("MZ\0\0HKEY_LOCAL", 14), 1, 0, 0, 1, 1},
  };
  for (const StringCase& c : cases) {
    const auto s = string_features(text_bytes(c.bytes));
    // The layout is the run count, the mean length and the total length, then 96 character shares
    // from index 3, the entropy at 99 and the four pattern counts from 100.
    ASSERT_EQ(s.size(), 104u);
    EXPECT_EQ(s[0], c.numstrings) << c.bytes;
    EXPECT_EQ(s[100], c.paths) << c.bytes;
    EXPECT_EQ(s[101], c.urls) << c.bytes;
    EXPECT_EQ(s[102], c.registry) << c.bytes;
    EXPECT_EQ(s[103], c.mz) << c.bytes;
  }
}

// Strings found byte by byte, for comparison with the word-at-a-time scan.
std::vector<float> reference_strings(const Buf& b) {
  std::uint64_t num = 0, total = 0;
  std::vector<std::uint64_t> hist(96, 0);
  std::size_t i = 0;
  while (i < b.size()) {
    std::size_t j = i;
    while (j < b.size() && b[j] >= 0x20 && b[j] <= 0x7F) ++j;
    if (j - i >= 5) {
      ++num;
      total += j - i;
      for (std::size_t k = i; k < j; ++k) ++hist[b[k] - 0x20];
    }
    // A run of no length means an unprintable byte, which is stepped over so that the loop moves
    // on. Otherwise the scan resumes at the byte that ended the run.
    i = j == i ? i + 1 : j;
  }
  // Without any counted run the mean is set to 0, since total / num would be 0/0.
  std::vector<float> out = {static_cast<float>(num), num ? static_cast<float>(total) / static_cast<float>(num) : 0.0f,
                            static_cast<float>(total)};
  const auto norm = normalize(hist);
  out.insert(out.end(), norm.begin(), norm.end());
  return out;
}

TEST(Content, StringRunsAcrossWordBoundaries) {
  for (std::size_t n : {0u, 4u, 5u, 63u, 64u, 65u, 127u, 128u, 129u, 200u, 4099u}) {
    // Where the low two bits of a byte are not both zero, about three times in four, it is mapped
    // into 0x20 to 0x7F. The rest keep their value and often break the run, giving short and long
    // runs at varying offsets.
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
      Buf b = pseudo_random(n, seed * 7919 + static_cast<std::uint32_t>(n));
      // Bias towards printable runs of every length.
      for (std::size_t i = 0; i < n; ++i)
        if ((b[i] & 3) != 0) b[i] = static_cast<std::uint8_t>(0x20 + (b[i] % 96));
      const auto got = string_features(b);
      const auto want = reference_strings(b);
      for (std::size_t k = 0; k < want.size(); ++k)
        ASSERT_EQ(bits(got[k]), bits(want[k])) << n << " " << seed << " " << k;
    }
  }
  Buf all_text(1000, 'a');
  EXPECT_EQ(string_features(all_text)[0], 1.0f);
  EXPECT_EQ(string_features(all_text)[2], 1000.0f);
}

TEST(Content, StringStatistics) {
  const auto s = string_features(text_bytes(std::string("aaaaa\x01" "abcdef\x02" "xy", 14)));
  // The counted runs are "aaaaa" and "abcdef", so the total is 5 + 6 = 11 and the mean 5.5. The
  // tail after 0x02 is under five characters and adds nothing, not even to the histogram; the
  // letter a occurs 5 + 1 = 6 times.
  EXPECT_EQ(s[0], 2.0f);
  EXPECT_EQ(s[1], 5.5f);
  EXPECT_EQ(s[2], 11.0f);
  EXPECT_EQ(s[3 + ('a' - 0x20)], 6.0f / 11.0f);
  float h = 0.0f;
  for (float c : {6.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}) {  // a, b, c, d, e, f in byte order
    const float p = c / 11.0f;
    h = h - detmath::log2f(p) * p;
  }
  EXPECT_EQ(bits(s[99]), bits(h));
}

// The four pattern counts byte by byte, each pattern scanned on its own.
std::vector<float> reference_patterns(const Buf& b) {
  // The bounds check comes before the read, so a pattern cut off by the end of the file does not
  // match.
  auto at = [&](std::size_t i, const char* s) {
    for (std::size_t k = 0; s[k]; ++k)
      if (i + k >= b.size() || b[i + k] != static_cast<std::uint8_t>(s[k])) return false;
    return true;
  };
  // s must be given in lower case, since only the file's byte is lowered.
  auto lower_at = [&](std::size_t i, const char* s) {
    for (std::size_t k = 0; s[k]; ++k)
      if (i + k >= b.size() || std::tolower(b[i + k]) != s[k]) return false;
    return true;
  };
  std::uint32_t paths = 0, urls = 0, registry = 0, mz = 0;
  // The increment sits in the condition so that it runs only on a match, where it yields a nonzero
  // count and lets the step of 3 follow. Stepping past the match keeps matches from overlapping.
  for (std::size_t i = 0; i < b.size();)
    if ((at(i, "c:\\") || at(i, "C:\\")) && ++paths) i += 3; else ++i;
  for (std::size_t i = 0; i < b.size();) {
    if (lower_at(i, "http")) {
      const std::size_t j = lower_at(i + 4, "s") ? i + 5 : i + 4;
      if (at(j, "://")) {
        ++urls;
        i = j + 3;
        continue;
      }
    }
    ++i;
  }
  for (std::size_t i = 0; i < b.size();)
    if (at(i, "HKEY_") && ++registry) i += 5; else ++i;
  for (std::size_t i = 0; i < b.size();)
    if (at(i, "MZ") && ++mz) i += 2; else ++i;
  return {static_cast<float>(paths), static_cast<float>(urls), static_cast<float>(registry), static_cast<float>(mz)};
}

// Files mixing text runs, binary runs and patterns at every offset against the 64-byte masks
// and the 1024-byte blocks of the one-pass scan: the pass, its portable form, the groups
// computed alone and the byte-by-byte references all agree to the bit.
TEST(Content, OnePassMatchesEachGroupAndTheReferences) {
  const char* const words[] = {"C:\\", "c:\\x", "http://", "HTTPS://", "httpss://", "hTtP:/", "HKEY_",
                               "MZ", "MMZ", "xc:", "Hello world", "abcd", "abcde"};
  for (std::size_t n : {0u, 1u, 5u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 2047u, 2048u, 2049u, 3071u, 3072u,
                        4103u, 70000u, 200003u}) {
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      Buf b = pseudo_random(n, seed * 104729u + static_cast<std::uint32_t>(n));
      std::uint32_t x = seed;
      auto next = [&] { return x = x * 1664525u + 1013904223u; };
      for (std::size_t i = 0; i < n;) {
        // Runs are 1 to 200 bytes long, or up to 3000 for the last seed, so that some cover whole
        // 1024-byte blocks. Kind 3 changes nothing and leaves the random bytes as they are.
        const std::size_t run = 1 + (next() >> 16) % (seed == 4 ? 3000 : 200);
        const unsigned kind = (next() >> 20) % 4;
        for (std::size_t k = i; k < std::min(n, i + run); ++k) {
          if (kind == 0) b[k] = static_cast<std::uint8_t>(0x20 + (next() >> 24) % 96);  // text
          if (kind == 1 && (next() >> 28) == 0) b[k] = 0;                                 // zero-heavy
          if (kind == 2) b[k] = 0x41;                                                      // one value
        }
        // About one run in eight gets a word written at its start. The word may be longer than the
        // run, in which case the next run can overwrite its end and leave a broken pattern.
        if ((next() >> 29) == 0) {
          const char* w = words[(next() >> 16) % std::size(words)];
          for (std::size_t k = 0; w[k] && i + k < n; ++k) b[i + k] = static_cast<std::uint8_t>(w[k]);
        }
        i += run;
      }
      const std::vector<float> one_pass = byte_features(b);
      const std::vector<float> portable = byte_features_portable(b);
      std::vector<float> alone = byte_histogram(b);
      for (const auto& part : {byte_entropy_histogram(b), string_features(b)})
        alone.insert(alone.end(), part.begin(), part.end());
      std::vector<float> want = byte_histogram(b);  // checked against a plain count below
      for (const auto& part : {reference_entropy_histogram(b), reference_strings(b)})
        want.insert(want.end(), part.begin(), part.end());
      {
        std::vector<std::uint64_t> counts(256, 0);
        for (std::uint8_t v : b) ++counts[v];
        const auto h = normalize(counts);
        // Replaces the first 256 values, taken from byte_histogram, with the plain count, so that
        // the byte histogram too is judged by an independent result.
        std::copy(h.begin(), h.end(), want.begin());
      }
      float entropy = 0.0f;  // the string entropy, from the reference histogram's counts
      {
        std::vector<std::uint64_t> hist(96, 0);
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < n;) {
          std::size_t j = i;
          while (j < n && b[j] >= 0x20 && b[j] <= 0x7F) ++j;
          if (j - i >= 5)
            for (std::size_t k = i; k < j; ++k) ++hist[b[k] - 0x20], ++total;
          i = j == i ? i + 1 : j;
        }
        // The terms must be taken in byte order to round the same way. If no run was long enough,
        // every count is 0, nothing is divided by the zero total and the entropy stays 0.
        for (auto h : hist)
          if (h) {
            const float p = static_cast<float>(h) / static_cast<float>(total);
            entropy = entropy - detmath::log2f(p) * p;
          }
      }
      // The order of these appends is the layout: 256 byte shares, 256 entropy cells, 99 string
      // values, this entropy and 4 patterns make 616.
      want.push_back(entropy);
      for (float f : reference_patterns(b)) want.push_back(f);
      ASSERT_EQ(want.size(), 616u);
      for (std::size_t i = 0; i < 616; ++i) {
        ASSERT_EQ(bits(one_pass[i]), bits(want[i])) << n << " " << seed << " " << i;
        ASSERT_EQ(bits(portable[i]), bits(want[i])) << n << " " << seed << " " << i;
        ASSERT_EQ(bits(alone[i]), bits(want[i])) << n << " " << seed << " " << i;
      }
    }
  }
}

TEST(Content, GeneralFeatures) {
  const auto not_pe = general_features(text_bytes("hello there"));
  // Index 0 is the file size and is filled even when the bytes are not a PE file; the other nine
  // values need a parsed header.
  EXPECT_EQ(not_pe[0], 11.0f);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(not_pe[i], 0.0f);

  PeBuilder pb;
  pb.add_section(".text", Buf(100, 0x90));
  pb.directories[2] = {0x5000, 4};          // resources
  pb.directories[4] = {0x200, 0x10};        // signature inside the file
  pb.directories[5] = {0x6000, 8};          // relocations
  pb.directories[6] = {0x7000, 0x1C};       // debug
  pb.directories[9] = {0x8000, 0x28};       // tls
  pb.pointer_to_symbol_table = 0x100;
  pb.number_of_symbols = 3;
  const Buf b = pb.build();
  const auto g = general_features(b);
  EXPECT_EQ(g[1], 8192.0f);  // 4096 + 100 raised to the alignment
  // Index 4 is the number of imported functions, 0 here as none were added. The ones at 2 and 5 to
  // 8 answer to the five directories set above, and the 3 at the end is the symbol count.
  EXPECT_EQ((std::vector<float>(g.begin() + 2, g.end())),
            (std::vector<float>{1, 0, 0, 1, 1, 1, 1, 3}));
  PeBuilder bad_sig = pb;
  // Being listed is not enough: a signature that does not fit in the file counts as absent, and so
  // do symbols whose table starts beyond its end.
  bad_sig.directories[4] = {0x200, 0x100000};  // runs past the end
  bad_sig.pointer_to_symbol_table = 0x7FFFFFFF;
  const auto g2 = general_features(bad_sig.build());
  EXPECT_EQ(g2[7], 0.0f);
  EXPECT_EQ(g2[9], 0.0f);
}

// ---- header group -------------------------------------------------------------

std::vector<float> bins_of(std::vector<std::string> texts, std::size_t n) { return hash_into_bins(texts, n); }
// at + n must not exceed v.size(), as the iterators are not checked.
std::vector<float> slice(const std::vector<float>& v, std::size_t at, std::size_t n) {
  return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + n));
}

TEST(Header, NameTablesAndFlags) {
  PeBuilder pb;
  pb.machine = 0x14C;
  pb.pe32_plus = false;
  pb.characteristics = 0x0102;
  pb.subsystem = 2;
  pb.dll_characteristics = 0x8160;
  pb.versions = {6, 1, 2, 3, 5, 4};
  pb.heap_commit = 0x1000;
  pb.time_date_stamp = 0x5F5E1234;
  const auto h = header_features(pb.build());
  EXPECT_EQ(h[0], static_cast<float>(0x5F5E1234u));
  EXPECT_EQ(slice(h, 1, 10), bins_of({"I386"}, 10));
  // 0x0102 is 0x0100 plus 0x0002, which gives these two names. The DLL characteristics below are
  // hashed as decimal numbers instead: 0x8160 splits into 32768, 256, 64 and 32.
  EXPECT_EQ(slice(h, 11, 10), bins_of({"EXECUTABLE_IMAGE", "NEED_32BIT_MACHINE"}, 10));
  EXPECT_EQ(slice(h, 21, 10), bins_of({"WINDOWS_GUI"}, 10));
  EXPECT_EQ(slice(h, 31, 10), bins_of({"32", "64", "256", "32768"}, 10));
  EXPECT_EQ(slice(h, 41, 10), bins_of({"PE32"}, 10));
  // The version pairs come out in another order than they went in: 2, 3 first, then 2, 38, which
  // this test does not set, then 6, 1 and 5, 4.
  EXPECT_EQ(slice(h, 51, 11), (std::vector<float>{2, 3, 2, 38, 6, 1, 5, 4, 0x200, 0x200, 0x1000}));

  pb.machine = 0x1D3;
  pb.subsystem = 4;
  pb.magic = 0x999;
  pb.characteristics = 0x40;  // the one unnamed bit
  const auto u = header_features(pb.build());
  // A value without a name must add no text at all. Hashing an empty text in its place would show
  // up as 1.0 in bin 0.
  for (std::size_t at : {1u, 11u, 21u, 41u}) EXPECT_EQ(slice(u, at, 10), std::vector<float>(10, 0.0f)) << at;

  pb.size_of_optional_header = 0;
  const auto no_opt = header_features(pb.build());
  // Everything from index 21 on comes from the optional header, so without one these 41 values are
  // 0, while the timestamp, machine and characteristics remain.
  EXPECT_EQ(slice(no_opt, 21, 41), std::vector<float>(41, 0.0f));
  EXPECT_EQ(header_features(text_bytes("not a pe")), std::vector<float>(62, 0.0f));
}

TEST(Header, FlagsSharingAnyBit) {
  PeBuilder pb;
  pb.add_section(".a", Buf(8, 1), 0x500000 | 0x20 | 0x20000000);
  pb.entry_point = 0x1000;
  const auto f = section_features(pb.build());
  // A name counts if its constant shares a bit with the flags, even for the alignment field, which
  // holds a number. 0x500000 has the bits 0x400000 and 0x100000, so only the constants for 2, 128
  // and 512 bytes, 0x200000, 0x800000 and 0xA00000, drop out.
  EXPECT_EQ(slice(f, 205, 50),
            bins_of({"CNT_CODE", "ALIGN_1BYTES", "ALIGN_4BYTES", "ALIGN_8BYTES", "ALIGN_16BYTES",
                     "ALIGN_32BYTES", "ALIGN_64BYTES", "ALIGN_256BYTES", "ALIGN_1024BYTES",
                     "ALIGN_2048BYTES", "ALIGN_4096BYTES", "ALIGN_8192BYTES", "MEM_EXECUTE"},
                    50));
}

// ---- section group --------------------------------------------------------------

double reference_entropy(const Buf& b, std::size_t from, std::size_t to) {
  // Uses double throughout, as the section entropies do. An empty range leaves every count at 0
  // and returns 0 without dividing.
  std::array<std::uint64_t, 256> c{};
  for (std::size_t i = from; i < to; ++i) ++c[b[i]];
  double h = 0.0;
  for (auto k : c)
    if (k) {
      const double p = static_cast<double>(k) / static_cast<double>(to - from);
      h = h - detmath::log2(p) * p;
    }
  return h;
}

TEST(Sections, EntropyRules) {
  Buf all(256);
  std::iota(all.begin(), all.end(), 0);
  pe::PeSection s;
  s.pointer_to_raw_data = 0;
  s.size_of_raw_data = 256;
  EXPECT_EQ(section_entropy(all, s), 8.0);
  s.virtual_size = 16;  // 0 < V < R: V bytes
  // The 256 bytes are all different, so N of them have log2(N) bits: 256 give 8, the first 16 give
  // 4, and further down 2 give 1 and the 128 left at the end of the file give 7.
  EXPECT_EQ(section_entropy(all, s), 4.0);
  s.virtual_size = 0;   // V = 0: R bytes
  s.size_of_raw_data = 2;
  EXPECT_EQ(section_entropy(all, s), 1.0);
  s.pointer_to_raw_data = 256;  // at the end of the file
  EXPECT_EQ(section_entropy(all, s), 0.0);
  s.pointer_to_raw_data = 128;  // runs past the end: only the bytes present
  s.size_of_raw_data = 1000;
  EXPECT_EQ(section_entropy(all, s), 7.0);
}

TEST(Sections, OverlappingSectionsAreCountedOnce) {
  const Buf file = pseudo_random(1 << 20, 3);
  std::vector<pe::PeSection> secs(4096);
  // Starts move up by 37 while ends move down, so the ranges are nested, and the first ones run
  // past the end of the file. Counted one by one, the 4096 sections would read more than three
  // billion bytes; the limit below is one pass over the file.
  for (std::size_t i = 0; i < secs.size(); ++i) {
    secs[i].pointer_to_raw_data = static_cast<std::uint32_t>(37 * i);
    secs[i].size_of_raw_data = static_cast<std::uint32_t>((1 << 20) - 100 * i + 5000);
    secs[i].virtual_size = i % 3 == 0 ? 0 : static_cast<std::uint32_t>((1 << 20) - 90 * i);
  }
  SectionEntropyWork work;
  const auto e = section_entropies(file, secs, &work);
  EXPECT_LE(work.bytes_counted, file.size());
  EXPECT_LE(work.snapshots, secs.size());
  // Checks a sample only, because section_entropy counts its range from scratch on each call.
  for (std::size_t i = 0; i < secs.size(); i += 97) EXPECT_EQ(e[i], section_entropy(file, secs[i])) << i;
  // Disjoint sections take the direct path and count each byte once.
  std::vector<pe::PeSection> disjoint(4);
  for (std::size_t i = 0; i < 4; ++i) {
    disjoint[i].pointer_to_raw_data = static_cast<std::uint32_t>(1000 * i);
    disjoint[i].size_of_raw_data = 1000;
  }
  const auto d = section_entropies(file, disjoint, &work);
  // The same work object was filled by the call before, so this expects the count of the second
  // call alone.
  EXPECT_EQ(work.bytes_counted, 4000u);
  EXPECT_EQ(d[2], reference_entropy(file, 2000, 3000));
}

TEST(Sections, CountsAndPairs) {
  PeBuilder pb;
  const Buf code = pseudo_random(300, 9);
  pb.add_section(".text", code, 0x60000020);
  pb.add_section("", Buf(10, 7), 0xC0000040);
  auto& bss = pb.add_section(".bss", {}, 0xC0000080);
  bss.virtual_size = 0x80;
  const Buf b = pb.build();
  const auto f = section_features(b);
  EXPECT_EQ(slice(f, 0, 5), (std::vector<float>{3, 1, 1, 1, 2}));
  const auto parsed = pe::pemin_parse(b);
  // Sums are kept in double and turned into float once at the end, as adding in float would round
  // after each section.
  std::array<double, 50> size{}, ent{}, vsize{};
  for (const auto& s : parsed->sections) {
    const std::uint32_t h = murmur3_32(s.name);
    const double sign = static_cast<std::int32_t>(h) < 0 ? -1.0 : 1.0;
    // The hash of the name picks the bin and its sign bit decides whether the value is added or
    // subtracted, so sections with equal names add up and different names in one bin may cancel.
    size[hash_bin(h, 50)] += sign * s.size_of_raw_data;
    ent[hash_bin(h, 50)] += sign * section_entropy(b, s);
    vsize[hash_bin(h, 50)] += sign * s.virtual_size;
  }
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(bits(f[5 + i]), bits(static_cast<float>(size[i])));
    EXPECT_EQ(bits(f[55 + i]), bits(static_cast<float>(ent[i])));
    EXPECT_EQ(bits(f[105 + i]), bits(static_cast<float>(vsize[i])));
  }
  // Entry point 0x1000 lies in ".text": five characters, one text each.
  EXPECT_EQ(slice(f, 155, 50), bins_of({".", "t", "e", "x", "t"}, 50));
  EXPECT_EQ(slice(f, 205, 50), bins_of({"CNT_CODE", "MEM_EXECUTE", "MEM_READ"}, 50));
}

TEST(Sections, EntrySectionCases) {
  {  // Entry outside every section: the first executable section.
    PeBuilder pb;
    pb.add_section("data", Buf(8, 1), 0xC0000040);
    pb.add_section("c\xC3\xA9", Buf(8, 2), 0x60000020);
    pb.entry_point = 0x90000;
    const auto f = section_features(pb.build());
    // The name is split into UTF-8 characters, not bytes: 0xC3 0xA9 is one character and gives one
    // text, so this three-byte name yields two.
    EXPECT_EQ(slice(f, 155, 50), bins_of({"c", "\xC3\xA9"}, 50));
  }
  {  // None executable: empty entry name; the flags of every unnamed section count.
    PeBuilder pb;
    pb.add_section("data", Buf(8, 1), 0xC0000040);
    pb.add_section("", Buf(8, 1), 0x40000040);
    pb.add_section("", Buf(8, 1), 0x02000000);
    pb.entry_point = 0x90000;
    const auto f = section_features(pb.build());
    EXPECT_EQ(slice(f, 155, 50), std::vector<float>(50, 0.0f));
    // The empty entry name equals the name of both unnamed sections, so their flags are joined.
    // MEM_WRITE from "data" is missing because that section has another name.
    EXPECT_EQ(slice(f, 205, 50), bins_of({"CNT_INITIALIZED_DATA", "MEM_READ", "MEM_DISCARDABLE"}, 50));
  }
  {  // Without an optional header the entry address is 0; sections sharing the entry name all count.
    PeBuilder pb;
    pb.add_section("A", Buf(8, 1), 0x40000040);
    pb.add_section("A", Buf(8, 1), 0x80000000);
    // Puts the first section at address 0 so that the entry address, 0 without an optional header,
    // falls inside it. The second section lies elsewhere but has the same name, which is why
    // MEM_WRITE is expected below.
    pb.sections[0].virtual_address = 0;
    pb.sections[1].virtual_address = 0x5000;
    pb.size_of_optional_header = 0;
    Buf b = pb.build();
    const auto parsed = pe::pemin_parse(b);
    ASSERT_FALSE(parsed->optional);
    ASSERT_EQ(parsed->sections.size(), 2u);
    const auto f = section_features(b);
    EXPECT_EQ(slice(f, 155, 50), bins_of({"A"}, 50));
    EXPECT_EQ(slice(f, 205, 50), bins_of({"CNT_INITIALIZED_DATA", "MEM_READ", "MEM_WRITE"}, 50));
  }
}

// ---- imports, exports, directories ------------------------------------------------

TEST(Imports, LibrariesAndFunctions) {
  PeBuilder pb;
  pb.add_imports({{"USER32.dll", {{"MessageBoxW", {}}}},
                  {"user32.DLL", {{"MessageBoxW", {}}, {"", 0}}},
                  {"KERNEL32.dll", {{"CreateFileW", {}}, {"", 17}}},
                  {"\xC3\x89T\xC3\x89.dll", {{"CamelCase", {}}}}});
  const auto f = import_features(pb.build());
  // Libraries count once after lowering, so the two spellings of user32.dll are one text, while
  // functions count per record and MessageBoxW appears twice. Only A to Z are lowered: the
  // two-byte capital letter stays, and function names keep their case.
  EXPECT_EQ(slice(f, 0, 256), bins_of({"user32.dll", "kernel32.dll", "\xC3\x89t\xC3\x89.dll"}, 256));
  EXPECT_EQ(slice(f, 256, 1024),
            bins_of({"user32.dll:MessageBoxW", "user32.dll:MessageBoxW", "user32.dll:ordinal0",
                     "kernel32.dll:CreateFileW", "kernel32.dll:ordinal17", "\xC3\x89t\xC3\x89.dll:CamelCase"},
                    1024));
}

TEST(Imports, UnreadableNamesAndTheLengthCut) {
  PeBuilder pb;
  const std::string n10000(10000, 'n'), n10001 = std::string(10000, 'm') + "X";
  pb.add_imports({{"a.dll", {{n10000, {}}, {n10001, {}}}}});
  Buf b = pb.build();
  auto parsed = pe::pemin_parse(b);
  const std::uint64_t d = parsed->sections[0].pointer_to_raw_data;
  // An import descriptor holds the address of its DLL name at offset 12, and the first descriptor
  // is at the start of this section. The unreadable name becomes an empty text that still counts
  // as a library and still prefixes its functions with a colon.
  pe::testing::put32(b, d + 12, 0x7FFFFFF0u);  // DLL name outside the file
  const auto f = import_features(b);
  EXPECT_EQ(slice(f, 0, 256), bins_of({""}, 256));
  EXPECT_EQ(slice(f, 256, 1024), bins_of({":" + n10000, ":" + std::string(10000, 'm')}, 1024));
}

// Descriptors sharing one thunk table under three DLL names (two of them equal once
// lowered), with ordinals and names that overlap each other: the table is walked once,
// and the result is what hashing every record's text on its own gives.
TEST(Imports, SharedThunkTableMatchesPerRecordHashing) {
  PeBuilder pb;
  const std::uint32_t descriptors = 60, entries = 5000;
  // The section holds 61 descriptors of 20 bytes, then 5001 entries of 8 bytes, then the names.
  // The extra descriptor and entry stay zero and end their lists, so the sizes must keep the + 1.
  const std::uint32_t va = 0x1000, thunks = (descriptors + 1) * 20, names = thunks + (entries + 1) * 8;
  const std::string dlls[] = {"AA.dll", "Aa.DLL", "b.dll"};
  Buf s(names + 4000, 0);
  for (std::uint32_t k = 0; k < descriptors; ++k) {
    pe::testing::put32(s, 20 * k, va + thunks);
    pe::testing::put32(s, 20 * k + 12, va + names + 3000 + (k % 3) * 8);
  }
  for (std::uint32_t i = 0; i < 3; ++i) pe::testing::put_bytes(s, names + 3000 + 8 * i, dlls[i]);
  for (std::uint32_t t = 0; t < entries; ++t) {
    // Every fifth entry has the top bit set and imports by ordinal t. The others point at 700
    // records only 2 bytes apart, so that one name is the tail of another.
    const std::uint64_t entry = t % 5 == 0 ? ((1ull << 63) | t) : va + names + 2 * (t % 700);
    pe::testing::put64(s, thunks + 8 * t, entry);
  }
  for (std::uint32_t i = 0; i < 1500; ++i) s[names + 2 + i] = static_cast<std::uint8_t>(i % 7 == 6 ? 0 : 'a' + i % 26);
  pb.add_section(".idata", s, 0xC0000040);
  pb.directories[1] = {va, 20};
  const Buf b = pb.build();

  std::set<std::string> libs;
  std::vector<std::string> functions;
  for (std::uint32_t k = 0; k < descriptors; ++k) {
    std::string lib = dlls[k % 3];
    for (char& c : lib)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    libs.insert(lib);
    for (std::uint32_t t = 0; t < entries; ++t) {
      // Skips the 2-byte hint in front of the name. A zero falls on every seventh byte, so some
      // entries start right on one and have an empty name; those are expected as "ordinal0".
      std::string name = t % 5 ? std::string(reinterpret_cast<const char*>(&s[names + 2 + 2 * (t % 700)])) : "";
      functions.push_back(lib + ":" + (name.empty() ? "ordinal" + std::to_string(t % 5 ? 0 : t) : name));
    }
  }
  const auto parsed = pe::pemin_parse(b);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->imports.truncated);
  EXPECT_EQ(parsed->imports.tables.size(), 1u);
  // 60 descriptors of 5000 entries count as 300000 imports although only one table was read.
  EXPECT_EQ(parsed->imports.count, std::uint64_t{descriptors} * entries);
  const auto f = import_features(b);
  EXPECT_EQ(slice(f, 0, 256), bins_of(std::vector<std::string>(libs.begin(), libs.end()), 256));
  EXPECT_EQ(slice(f, 256, 1024), bins_of(functions, 1024));
}

// Ordinary files with many imports or exports: every record counts. The reference
// hashes each imported function's text on its own, in a plain loop.
std::vector<float> per_record_imports(const std::vector<pe::testing::ImportDll>& dlls) {
  std::set<std::string> libraries;
  std::vector<std::string> functions;
  for (const auto& d : dlls) {
    std::string lib = d.dll;
    for (char& c : lib)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // A DLL with no functions adds no library text either.
    if (!d.functions.empty()) libraries.insert(lib);
    for (const auto& f : d.functions)
      functions.push_back(lib + ":" + (f.ordinal ? "ordinal" + std::to_string(*f.ordinal) : f.name));
  }
  std::vector<float> out = bins_of(std::vector<std::string>(libraries.begin(), libraries.end()), 256);
  const std::vector<float> fn = bins_of(functions, 1024);
  out.insert(out.end(), fn.begin(), fn.end());
  return out;
}

TEST(Imports, ManyImportsAreAllCounted) {
  using pe::testing::ImportDll;
  using pe::testing::ImportFn;
  struct Case {
    const char* what;
    bool pe32_plus;
    std::vector<ImportDll> dlls;
  };
  // Builds a DLL with n imports; named_every = 0 makes them all ordinals. The seed shifts names
  // and ordinals between DLLs, and i + seed must stay below 65536 to survive the cast: the largest
  // here is 19999 + 40000.
  auto dll = [](std::string name, std::uint32_t n, std::uint32_t named_every, std::uint32_t seed) {
    ImportDll d{std::move(name), {}};
    for (std::uint32_t i = 0; i < n; ++i) {
      if (named_every && i % named_every == 0)
        d.functions.push_back(ImportFn{"Fn" + std::to_string(seed) + "_" + std::to_string(i), {}});
      else
        d.functions.push_back(ImportFn{"", static_cast<std::uint16_t>(i + seed)});
    }
    return d;
  };
  const std::vector<Case> cases = {
      {"PE32, one descriptor of 30000 by ordinal", false, {dll("WS2_32.dll", 30000, 0, 1)}},
      {"PE32, four descriptors of 20000, every tenth by name",
       false,
       {dll("KERNEL32.dll", 20000, 10, 0), dll("USER32.dll", 20000, 10, 7), dll("a.dll", 20000, 10, 9),
        dll("b.dll", 20000, 10, 40000)}},
      {"PE32+, three descriptors of 20000 by ordinal", true,
       {dll("x.dll", 20000, 0, 0), dll("y.dll", 20000, 0, 3), dll("X.DLL", 20000, 0, 5)}},
  };
  for (const Case& c : cases) {
    PeBuilder pb;
    pb.pe32_plus = c.pe32_plus;
    pb.import_lookup_tables = false;  // one table per descriptor: about 4 or 8 bytes per import
    pb.add_section(".text", pseudo_random(4096, 3));
    pb.add_imports(c.dlls);
    const Buf b = pb.build();
    std::uint64_t total = 0;
    for (const auto& d : c.dlls) total += d.functions.size();
    EXPECT_EQ(general_features(b)[4], static_cast<float>(total)) << c.what;
    const std::vector<float> got = import_features(b), want = per_record_imports(c.dlls);
    // Counts the differing bins so that a failure prints one line per case rather than one per
    // bin.
    std::size_t differ = 0;
    for (std::size_t i = 0; i < got.size(); ++i) differ += bits(got[i]) != bits(want[i]);
    EXPECT_EQ(differ, 0u) << c.what << " (" << b.size() << " bytes)";
  }
}

TEST(Exports, ManyNamesSharingOneStringAreAllCounted) {
  // A 32 KB DLL whose 3000 export names all point at one 2000-byte string.
  PeBuilder pb;
  pb.characteristics = 0x2022;
  const std::string name(2000, 'e');
  std::vector<pe::testing::ExportName> names;
  for (std::uint16_t i = 0; i < 3000; ++i) names.push_back({name, i});
  // Sharing is what keeps the file small: separate copies of the name would take about 6 MB. The
  // hash still has to count the name 3000 times.
  pb.add_exports(3000, names, /*share_equal_names=*/true);
  const Buf b = pb.build();
  ASSERT_LT(b.size(), 34000u);
  const auto parsed = pe::pemin_parse(b);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->exports.named.size(), 3000u);
  EXPECT_EQ(export_features(b), bins_of(std::vector<std::string>(3000, name), 128));
}

// Hostile import tables: the hashing stays within what the parse read and charged.
// Texts hashed are at most the parse's function records, plus C / kImportRecordCost
// for tables reused under other DLL names, plus the libraries; name bytes decoded are
// at most the bytes the parse scanned for names plus the units C it charged.
TEST(Imports, AmplifiedTablesHashBoundedWork) {
  using pe::testing::Amplifier;
  const std::pair<const char*, Amplifier> layouts[] = {
      {"shared", {}},
      {"DLL names", {.overlapping_dll_names = true}},
      {"tables", {.overlapping_tables = true}},
      {"names", {.overlapping_names = true}},
      {"all", {true, true, true, false}},
  };
  for (bool plus : {false, true}) {
    for (const auto& [what, how] : layouts) {
      const Buf b = pe::testing::amplified_imports(plus, how);
      const auto parsed = pe::pemin_parse(b);
      ASSERT_TRUE(parsed);
      const pe::PeImports& im = parsed->imports;
      NameHashWork work;
      const auto f = import_features(b, &*parsed, &work);
      EXPECT_LE(work.texts, im.functions.size() + im.cost / pe::kImportRecordCost + im.descriptors.size()) << what;
      EXPECT_LE(work.name_bytes, im.work.name_bytes_read + im.cost) << what;
      if (std::string(what) == "shared") {  // exact: 4096 x 65536 records of one text
        const std::string lib(pe::kMaxNameBytes, 'a'), name(10000, 'A');
        std::vector<float> want = bins_of({lib + ":" + name}, 1024);
        // 4096 x 65536 is 2^28, so scaling the single 1.0 or -1.0 is exact. Adding 1.0 to a float
        // that often would stop growing at 2^24, so the repeats must be counted before they reach
        // the bin.
        for (float& v : want) v *= 4096.0f * 65536.0f;
        EXPECT_EQ(slice(f, 0, 256), bins_of({lib}, 256));
        EXPECT_EQ(slice(f, 256, 1024), want);
        EXPECT_EQ(work.texts, 2u);
      }
    }
  }
}

TEST(Exports, NamesOnly) {
  PeBuilder pb;
  pb.add_exports(4, {{"Alpha", 0}, {"beta", 2}, {std::string(10001, 'z'), 3}});
  const auto f = export_features(pb.build());
  // The function at index 1 has no name and adds no text, and the 10001-character name is cut to
  // 10000. In the second file nothing is named, so the result is all zeros.
  EXPECT_EQ(f, bins_of({"Alpha", "beta", std::string(10000, 'z')}, 128));
  PeBuilder ord;
  ord.add_exports(4, {});
  EXPECT_EQ(export_features(ord.build()), std::vector<float>(128, 0.0f));
}

TEST(DataDirectories, FifteenUsed) {
  PeBuilder pb;
  for (std::uint32_t i = 0; i < 16; ++i) pb.directories[i] = {0x1000 * (i + 1), 0x10 + i};
  const auto all = data_directory_features(pb.build());
  ASSERT_EQ(all.size(), 30u);
  // Each directory gives its size first and then its address, so index 0 is 0x10 and index 1 is
  // 0x1000. Index 29 is the address of the fifteenth; the sixteenth is left out.
  EXPECT_EQ(all[0], 16.0f);
  EXPECT_EQ(all[1], 4096.0f);
  EXPECT_EQ(all[29], static_cast<float>(0x1000 * 15));
  // The header now declares two directories, so the entries after them must read as zero even
  // though the builder still holds values for them.
  pb.number_of_rva_and_sizes = 2;
  const auto two = data_directory_features(pb.build());
  EXPECT_EQ(slice(two, 0, 4), (std::vector<float>{16, 4096, 17, 8192}));
  EXPECT_EQ(slice(two, 4, 26), std::vector<float>(26, 0.0f));
  EXPECT_EQ(data_directory_features(text_bytes("x")), std::vector<float>(30, 0.0f));
}

TEST(Vector, GroupsInPlaceAndParsedOnce) {
  PeBuilder pb;
  pb.add_section(".text", pseudo_random(5000, 1));
  pb.add_imports({{"K.dll", {{"F", {}}}}});
  pb.add_exports(2, {{"E", 1}});
  const Buf b = pb.build();
  const FeatureVector v = extract_features(b);
  // The order of joining is the layout of the full vector, so a group that changes its length
  // moves all groups after it.
  std::vector<float> joined = byte_features(b);
  for (const auto& part : {general_features(b), header_features(b), section_features(b), import_features(b),
                           export_features(b), data_directory_features(b)})
    joined.insert(joined.end(), part.begin(), part.end());
  ASSERT_EQ(joined.size(), kFeatureCount);
  for (std::size_t i = 0; i < kFeatureCount; ++i) ASSERT_EQ(bits(v[i]), bits(joined[i])) << i;
}

// The whole vector takes the sections' entropies from its pass over the bytes (or, with many
// distinct range ends, lets the section group count them): the same values as the group alone,
// for ranges that overlap, start or end on block edges, run past the end of the file or are
// many.
TEST(Vector, SectionEntropiesFromTheSharedPass) {
  struct Layout {
    std::uint32_t pointer, size, virtual_size;
  };
  const std::vector<std::vector<Layout>> layouts = {
      {{0x400, 5000, 0}, {0x400, 2048, 0}, {0x1000, 3000, 100}},  // overlapping, one cut by its virtual size
      {{1024, 1024, 0}, {2048, 1, 0}, {3071, 2000, 0}},            // on and beside block edges
      {{0x600, 1u << 20, 0}, {9000, 0, 0}},                        // past the end of the file; empty
  };
  auto check = [](const Buf& b) {
    const FeatureVector v = extract_features(b);
    const auto alone = section_features(b);
    // In the joined order 616 byte values, 10 general ones and 62 header ones come first, which
    // puts the section group at 688.
    for (std::size_t i = 0; i < alone.size(); ++i) ASSERT_EQ(bits(v[kSectionsAt + i]), bits(alone[i])) << i;
  };
  for (const auto& layout : layouts) {
    PeBuilder pb;
    pb.add_section(".text", pseudo_random(12000, 3));
    for (std::size_t i = 0; i < layout.size(); ++i) {
      // Written straight into pb.sections so that the raw range can be chosen freely and point
      // into the data of ".text".
      pe::testing::SectionSpec s;
      s.name = ".s" + std::to_string(i);
      s.virtual_address = 0x100000 + 0x10000 * static_cast<std::uint32_t>(i);
      s.virtual_size = layout[i].virtual_size;
      s.raw_pointer = layout[i].pointer;
      s.raw_size = layout[i].size;
      pb.sections.push_back(s);
    }
    check(pb.build());
  }
  PeBuilder many;  // 400 distinct ranges: 800 ends
  many.add_section(".text", pseudo_random(40000, 4));
  for (std::uint32_t i = 0; i < 400; ++i) {
    pe::testing::SectionSpec s;
    // Only seven names for 400 sections, so many entropies add up in the same bin and one wrong
    // value shows in the sum.
    s.name = "m" + std::to_string(i % 7);
    s.virtual_address = 0x100000 + 0x1000 * i;
    s.raw_pointer = 0x400 + 37 * i;
    s.raw_size = 1000 + 13 * i;
    many.sections.push_back(s);
  }
  check(many.build());
}

}  // namespace
}  // namespace vl::pe

namespace vl::pe {
namespace {

double ulps(double got, double want) {
  // Equal values are settled first, which also covers equal infinities, whose difference would be
  // NaN. Otherwise the error is measured in steps between neighbouring doubles just above |want|.
  if (got == want) return 0;
  const double u = std::nextafter(std::fabs(want), INFINITY) - std::fabs(want);
  return std::fabs(got - want) / u;
}

TEST(Math, ExactCasesAndAccuracy) {
  // Covers the powers of two from the smallest subnormal, 2^-1074 for double and 2^-149 for float,
  // up to the largest finite one; their logarithms are whole numbers and must be exact.
  for (int k = -1074; k <= 1023; ++k) ASSERT_EQ(detmath::log2(std::ldexp(1.0, k)), k) << k;
  for (int k = -149; k <= 127; ++k) ASSERT_EQ(detmath::log2f(std::ldexp(1.0f, k)), static_cast<float>(k)) << k;
  EXPECT_EQ(detmath::log2(1.0), 0.0);
  EXPECT_TRUE(std::isinf(detmath::log2(0.0)) && detmath::log2(0.0) < 0);
  EXPECT_TRUE(std::isnan(detmath::log2(-1.0)));
  EXPECT_EQ(detmath::exp(0.0), 1.0);
  EXPECT_EQ(detmath::exp(1.0), 2.7182818284590455);  // one unit above e's nearest double, as fdlibm gives
  EXPECT_EQ(detmath::exp(-1000.0), 0.0);
  EXPECT_TRUE(std::isinf(detmath::exp(1000.0)));
  std::uint64_t x = 12345;
  for (int i = 0; i < 100000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // The top 52 bits of x fill the mantissa and the remainder modulo 64 sets the exponent, so v
    // runs from 2^-48 to just under 2^16. For exp, 53 bits give a number in [0, 1), which is moved
    // to [-40, 40), well clear of overflow.
    const double v = std::ldexp(1.0 + static_cast<double>(x >> 12) * 0x1p-52, static_cast<int>(x % 64) - 48);
    ASSERT_LT(ulps(detmath::log2(v), std::log2(v)), 1.5) << v;
    const double y = (static_cast<double>(x >> 11) * 0x1p-53 - 0.5) * 80;
    ASSERT_LT(ulps(detmath::exp(y), std::exp(y)), 1.5) << y;
  }
}

}  // namespace
}  // namespace vl::pe
