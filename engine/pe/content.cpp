// The content groups (byte histogram, byte-entropy histogram, strings) in one pass over the
// file: each 1024-byte block (half an entropy window) is counted into small per-block tables
// while it is in the cache, and the strings and pattern scans read the same block through
// 64-bit masks, one bit per byte. Every value is an integer count until `normalize`, so the
// vector instructions (SSE2, part of every x86-64 processor) and the portable code give the
// same bits.
#include <algorithm>
#include <bit>
#include <cstring>

#include "common/detmath.h"
#include "engine/pe/feature_vector.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VL_CONTENT_SSE2 1
#else
#define VL_CONTENT_SSE2 0
#endif

namespace vl::pe {
namespace {

// p * log2(p) for p = k / 2048 (the full window), k = 0..2048, computed exactly as
// entropy_bin does for a block of 2048 bytes.
struct WindowTerms {
  std::array<float, 2049> term{};
  WindowTerms() {
    for (unsigned k = 1; k <= 2048; ++k) {
      const float p = static_cast<float>(k) / 2048.0f;
      term[k] = detmath::log2f(p) * p;
    }
  }
};

const WindowTerms& window_terms() {
  static const WindowTerms terms;
  return terms;
}

template <class Count>
unsigned entropy_row(const std::array<Count, 16>& k, std::uint64_t m) {
  float h = 0.0f;
  if (m == 2048) {
    const WindowTerms& w = window_terms();
    for (unsigned j = 0; j < 16; ++j)
      if (k[j] != 0) h = h - w.term[k[j]];
  } else {
    const float total = static_cast<float>(m);
    for (unsigned j = 0; j < 16; ++j) {
      if (k[j] == 0) continue;
      const float p = static_cast<float>(k[j]) / total;
      h = h - (detmath::log2f(p) * p);
    }
  }
  h = h + h;
  h = h + h;
  const auto row = static_cast<unsigned>(h);  // h >= 0: truncation toward zero
  return row >= 16 ? 15 : row;
}

void nibble_counts(Bytes block, std::array<std::uint64_t, 16>& k) {
  std::array<std::uint32_t, 16> a{}, b{};
  std::size_t i = 0;
  for (; i + 2 <= block.size(); i += 2) {
    ++a[block[i] >> 4];
    ++b[block[i + 1] >> 4];
  }
  if (i < block.size()) ++a[block[i] >> 4];
  for (unsigned j = 0; j < 16; ++j) k[j] += std::uint64_t{a[j]} + b[j];
}

// ---- patterns ---------------------------------------------------------------------------

// Bytes that can begin a pattern: c, C, h, H, M.
constexpr std::array<bool, 256> kPatternStart = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'c', 'C', 'h', 'H', 'M'}) t[c] = true;
  return t;
}();
std::uint8_t lower(std::uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b + 32) : b; }

// Leftmost non-overlapping matches of each pattern, each scanned on its own: the scan visits
// the positions holding a pattern's first byte in increasing order.
struct PatternScan {
  std::uint32_t paths = 0, urls = 0, registry = 0, mz = 0;
  std::size_t next_path = 0, next_url = 0, next_reg = 0, next_mz = 0;

  void at(Bytes b, std::size_t i) {
    const std::size_t n = b.size();
    const std::uint8_t x = b[i];
    switch (x) {
      case 'c':
      case 'C':
        if (i >= next_path && i + 3 <= n && b[i + 1] == ':' && b[i + 2] == '\\') {
          ++paths;
          next_path = i + 3;
        }
        break;
      case 'h':
      case 'H':
        if (i >= next_url && i + 4 <= n && lower(b[i + 1]) == 't' && lower(b[i + 2]) == 't' &&
            lower(b[i + 3]) == 'p') {
          std::size_t j = i + 4;
          if (j < n && lower(b[j]) == 's') ++j;
          if (j + 3 <= n && b[j] == ':' && b[j + 1] == '/' && b[j + 2] == '/') {
            ++urls;
            next_url = j + 3;
          }
        }
        if (x == 'H' && i >= next_reg && i + 5 <= n && b[i + 1] == 'K' && b[i + 2] == 'E' &&
            b[i + 3] == 'Y' && b[i + 4] == '_') {
          ++registry;
          next_reg = i + 5;
        }
        break;
      case 'M':
        if (i >= next_mz && i + 2 <= n && b[i + 1] == 'Z') {
          ++mz;
          next_mz = i + 2;
        }
        break;
      default:
        break;
    }
  }
};

// ---- the pass ---------------------------------------------------------------------------

enum Part : unsigned { kHistogram = 1, kEntropy = 2, kStrings = 4, kAllParts = 7 };

constexpr std::size_t kBlock = 1024;  // half an entropy window
constexpr std::size_t kChunk = 64;    // bytes per mask
constexpr std::size_t kChunksPerBlock = kBlock / kChunk;
// The 32-bit running tables are added into the 64-bit counts after this many blocks (1 GiB),
// before any of them could overflow.
constexpr std::size_t kFlushBlocks = std::size_t{1} << 20;

struct ContentCounts {
  std::array<std::uint64_t, 256> histogram{};
  std::array<std::uint64_t, 256> entropy{};  // [row][nibble]
  std::uint64_t numstrings = 0, total_length = 0;
  std::array<std::uint64_t, 96> strings{};  // bytes inside strings, by value - 0x20
  PatternScan patterns;
};

// Bit j: byte j of the chunk is printable (0x20..0x7F) / can begin a pattern / can be a
// pattern's second byte (':', t, T, K, Z).
struct ChunkMasks {
  std::uint64_t printable = 0, pattern_start = 0, pattern_second = 0;
};

constexpr std::array<bool, 256> kPatternSecond = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {':', 't', 'T', 'K', 'Z'}) t[c] = true;
  return t;
}();

// Without a population-count instruction in the baseline x86-64 set, the compiler would call
// a library routine for std::popcount.
inline std::uint64_t bit_count(std::uint64_t x) {
#if defined(__POPCNT__)
  return static_cast<std::uint64_t>(std::popcount(x));
#else
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return (x * 0x0101010101010101ull) >> 56;
#endif
}

template <bool Simd>
ChunkMasks chunk_masks(const std::uint8_t* p, std::size_t len) {
#if VL_CONTENT_SSE2
  if constexpr (Simd) {
    if (len == kChunk) {
      const __m128i above_1f = _mm_set1_epi8(0x1F), case_bit = _mm_set1_epi8(0x20);
      const __m128i c = _mm_set1_epi8('c'), h = _mm_set1_epi8('h'), m = _mm_set1_epi8('M');
      const __m128i colon = _mm_set1_epi8(':'), t = _mm_set1_epi8('t'), k = _mm_set1_epi8('K'),
                    z = _mm_set1_epi8('Z');
      ChunkMasks r;
      for (unsigned q = 0; q < 4; ++q) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q));
        // As signed bytes, 0x20..0x7F are exactly the values above 0x1F.
        const __m128i printable = _mm_cmpgt_epi8(v, above_1f);
        const __m128i folded = _mm_or_si128(v, case_bit);
        const __m128i start = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(folded, c), _mm_cmpeq_epi8(folded, h)),
                                           _mm_cmpeq_epi8(v, m));
        const __m128i second = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, colon), _mm_cmpeq_epi8(folded, t)),
                                            _mm_or_si128(_mm_cmpeq_epi8(v, k), _mm_cmpeq_epi8(v, z)));
        r.printable |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(printable))} << (16 * q);
        r.pattern_start |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(start))} << (16 * q);
        r.pattern_second |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(second))} << (16 * q);
      }
      return r;
    }
  }
#endif
  ChunkMasks r;
  for (std::size_t j = 0; j < len; ++j) {
    const std::uint8_t b = p[j];
    r.printable |= std::uint64_t{b >= 0x20 && b <= 0x7F} << j;
    r.pattern_start |= std::uint64_t{kPatternStart[b]} << j;
    r.pattern_second |= std::uint64_t{kPatternSecond[b]} << j;
  }
  return r;
}

// Per-block byte counts, four tables so that a run of one value does not wait on its own
// increments; a block has at most 1024 bytes, so 16 bits hold every count.
struct BlockTables {
  alignas(16) std::uint16_t t[4][256];
};

void count_block(const std::uint8_t* p, std::size_t len, BlockTables& bt) {
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t w;  // byte order does not matter: every byte is counted
    std::memcpy(&w, p + i, 8);
    ++bt.t[0][w & 0xFF];
    ++bt.t[1][(w >> 8) & 0xFF];
    ++bt.t[2][(w >> 16) & 0xFF];
    ++bt.t[3][(w >> 24) & 0xFF];
    ++bt.t[0][(w >> 32) & 0xFF];
    ++bt.t[1][(w >> 40) & 0xFF];
    ++bt.t[2][(w >> 48) & 0xFF];
    ++bt.t[3][w >> 56];
  }
  for (; i < len; ++i) ++bt.t[0][p[i]];
}

// Adds the block's counts to `histogram`, and those of 0x20..0x7F to `printables` when it is
// given; gives the block's 16 high-nibble counts (value v lies in nibble row v >> 4); clears
// the tables for the next block.
template <bool Simd>
void fold_block(BlockTables& bt, std::uint32_t* histogram, std::uint32_t* printables,
                std::array<std::uint32_t, 16>& nibbles) {
#if VL_CONTENT_SSE2
  if constexpr (Simd) {
    const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
    auto add4 = [&](std::uint32_t* dst, __m128i lo, __m128i hi) {
      __m128i* d = reinterpret_cast<__m128i*>(dst);
      _mm_storeu_si128(d + 0, _mm_add_epi32(_mm_loadu_si128(d + 0), _mm_unpacklo_epi16(lo, zero)));
      _mm_storeu_si128(d + 1, _mm_add_epi32(_mm_loadu_si128(d + 1), _mm_unpackhi_epi16(lo, zero)));
      _mm_storeu_si128(d + 2, _mm_add_epi32(_mm_loadu_si128(d + 2), _mm_unpacklo_epi16(hi, zero)));
      _mm_storeu_si128(d + 3, _mm_add_epi32(_mm_loadu_si128(d + 3), _mm_unpackhi_epi16(hi, zero)));
    };
    for (unsigned row = 0; row < 16; ++row) {
      __m128i lo = zero, hi = zero;
      for (auto& table : bt.t) {
        __m128i* s = reinterpret_cast<__m128i*>(table + 16 * row);
        lo = _mm_add_epi16(lo, _mm_load_si128(s));
        hi = _mm_add_epi16(hi, _mm_load_si128(s + 1));
        _mm_store_si128(s, zero);
        _mm_store_si128(s + 1, zero);
      }
      add4(histogram + 16 * row, lo, hi);
      if (printables && row >= 2 && row < 8) add4(printables + 16 * (row - 2), lo, hi);
      // The row's total is at most 1024, so the 16-bit lanes and their pairwise sums hold it.
      __m128i s = _mm_madd_epi16(_mm_add_epi16(lo, hi), ones);
      s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
      s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
      nibbles[row] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
    }
    return;
  }
#endif
  for (unsigned row = 0; row < 16; ++row) {
    std::uint32_t sum = 0;
    for (unsigned v = 16 * row; v < 16 * row + 16; ++v) {
      const std::uint32_t c = std::uint32_t{bt.t[0][v]} + bt.t[1][v] + bt.t[2][v] + bt.t[3][v];
      bt.t[0][v] = bt.t[1][v] = bt.t[2][v] = bt.t[3][v] = 0;
      histogram[v] += c;
      if (printables && v >= 0x20 && v < 0x80) printables[v - 0x20] += c;
      sum += c;
    }
    nibbles[row] = sum;
  }
}

// State of the strings scan between chunks.
struct StringScan {
  ChunkMasks cur;                 // masks of the chunk being scanned
  std::uint64_t spill = 0;        // cover bits carried into the next chunk
  std::uint64_t last_covered = 0; // whether the previous chunk's last byte was in a string

  // A byte belongs to a string when some window of 5 printable bytes covers it. Gives the
  // chunk's cover mask and counts its strings.
  std::uint64_t cover(std::uint64_t next_printable, ContentCounts& out) {
    const std::uint64_t c = cur.printable, x = next_printable;
    const std::uint64_t a = c & ((c >> 1) | (x << 63)) & ((c >> 2) | (x << 62)) & ((c >> 3) | (x << 61)) &
                            ((c >> 4) | (x << 60));
    const std::uint64_t cover = a | (a << 1) | (a << 2) | (a << 3) | (a << 4) | spill;
    spill = (a >> 63) | (a >> 62) | (a >> 61) | (a >> 60);
    const std::uint64_t starts = cover & ~((cover << 1) | last_covered);
    for (std::uint64_t m = starts; m != 0; m &= m - 1) ++out.numstrings;  // few per chunk
    last_covered = cover >> 63;
    return cover;
  }
};

void add_bytes(std::uint32_t* table, const std::uint8_t* base, std::uint64_t mask) {
  if (mask == ~0ull) {
    for (std::size_t j = 0; j < kChunk; ++j) ++table[base[j] - 0x20];
  } else {
    for (; mask != 0; mask &= mask - 1) ++table[base[std::countr_zero(mask)] - 0x20];
  }
}

// Counts of each byte value before each of `positions` (ascending, each at most the length),
// filled in by the pass from its running counts and the bytes of the block before the position.
struct CountsBefore {
  std::span<const std::uint64_t> positions;
  std::vector<ByteCounts>* counts = nullptr;
};

template <unsigned Parts, bool Simd>
ContentCounts scan_content(Bytes bytes, CountsBefore before = {}) {
  constexpr bool kCount = (Parts & (kHistogram | kEntropy)) != 0;
  constexpr bool kScanStrings = (Parts & kStrings) != 0;
  ContentCounts out;
  const std::size_t n = bytes.size();
  const std::uint8_t* d = bytes.data();
  BlockTables tables{};
  std::array<std::uint32_t, 256> histogram{};
  std::array<std::uint32_t, 96> strings{};
  std::array<std::uint32_t, 16> prev_half{};   // nibble counts of the previous full block
  std::array<std::uint64_t, 16> short_file{};  // nibble counts of a file under 2048 bytes
  StringScan scan;
  if (kScanStrings && n > 0) scan.cur = chunk_masks<Simd>(d, std::min(kChunk, n));

  auto flush = [&] {
    for (std::size_t v = 0; v < 256; ++v) out.histogram[v] += histogram[v];
    for (std::size_t v = 0; v < 96; ++v) out.strings[v] += strings[v];
    histogram.fill(0);
    strings.fill(0);
  };

  std::size_t next_position = 0;
  if (before.counts) before.counts->assign(before.positions.size(), ByteCounts{});
  // Counts before `p`, a position in the block at `at` (counted up to `at` so far).
  auto take_counts = [&](std::size_t at, std::uint64_t p) {
    ByteCounts& c = (*before.counts)[next_position++];
    for (std::size_t v = 0; v < 256; ++v) c[v] = out.histogram[v] + histogram[v];
    for (std::size_t i = at; i < p; ++i) ++c[d[i]];
  };

  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    const std::size_t at = blk * kBlock, len = std::min(kBlock, n - at);
    if constexpr ((Parts & kHistogram) != 0) {
      if (before.counts)
        while (next_position < before.positions.size() && before.positions[next_position] < at + len)
          take_counts(at, before.positions[next_position]);
    }
    const std::size_t chunks = (len + kChunk - 1) / kChunk;
    std::uint64_t covers[kChunksPerBlock], printables[kChunksPerBlock];
    std::uint64_t covered = 0, loose = 0;  // bytes inside strings; printable bytes outside them
    if constexpr (kScanStrings) {
      for (std::size_t c = 0; c < chunks; ++c) {
        const std::size_t pos = at + kChunk * c;
        const ChunkMasks next =
            pos + kChunk < n ? chunk_masks<Simd>(d + pos + kChunk, std::min(kChunk, n - pos - kChunk)) : ChunkMasks{};
        const std::uint64_t cover = scan.cover(next.printable, out);
        covers[c] = cover;
        printables[c] = scan.cur.printable;
        covered += bit_count(cover);
        loose += bit_count(scan.cur.printable & ~cover);
        // Every match begins with a first byte followed by a possible second byte.
        const std::uint64_t candidates =
            scan.cur.pattern_start & ((scan.cur.pattern_second >> 1) | (next.pattern_second << 63));
        for (std::uint64_t m = candidates; m != 0; m &= m - 1)
          out.patterns.at(bytes, pos + static_cast<std::size_t>(std::countr_zero(m)));
        scan.cur = next;
      }
    }
    // With the block's counts at hand, a block mostly inside strings takes all its printable
    // bytes and gives back those outside strings, which are fewer.
    const bool subtract = kCount && kScanStrings && loose < covered;
    if constexpr (kCount) {
      count_block(d + at, len, tables);
      std::array<std::uint32_t, 16> nibbles;
      fold_block<Simd>(tables, histogram.data(), subtract ? strings.data() : nullptr, nibbles);
      if constexpr ((Parts & kEntropy) != 0) {
        if (n >= 2 * kBlock) {
          // Window s covers blocks s and s + 1, both whole; a partial last block is in none.
          if (len == kBlock && blk > 0) {
            std::array<std::uint32_t, 16> k;
            for (unsigned j = 0; j < 16; ++j) k[j] = prev_half[j] + nibbles[j];
            const unsigned row = entropy_row(k, 2 * kBlock);
            for (unsigned j = 0; j < 16; ++j) out.entropy[16 * row + j] += k[j];
          }
          prev_half = nibbles;
        } else {
          for (unsigned j = 0; j < 16; ++j) short_file[j] += nibbles[j];
        }
      }
    }
    if constexpr (kScanStrings) {
      for (std::size_t c = 0; c < chunks; ++c) {
        const std::uint8_t* base = d + at + kChunk * c;
        if (subtract) {
          for (std::uint64_t m = printables[c] & ~covers[c]; m != 0; m &= m - 1)
            --strings[base[std::countr_zero(m)] - 0x20];
        } else {
          add_bytes(strings.data(), base, covers[c]);
        }
      }
    }
    out.total_length += covered;
    if ((blk + 1) % kFlushBlocks == 0) flush();
  }
  flush();
  if (before.counts)
    while (next_position < before.positions.size()) take_counts(n, n);
  if constexpr ((Parts & kEntropy) != 0) {
    if (n > 0 && n < 2 * kBlock) {
      const unsigned row = entropy_row(short_file, n);
      for (unsigned j = 0; j < 16; ++j) out.entropy[16 * row + j] += short_file[j];
    }
  }
  return out;
}

// ---- the groups from the counts -----------------------------------------------------------

void put(float* at, const std::vector<float>& values) { std::copy(values.begin(), values.end(), at); }

void put_strings(const ContentCounts& c, float* out) {
  std::uint64_t printables = 0;
  for (std::uint64_t h : c.strings) printables += h;
  float entropy = 0.0f;
  if (printables != 0) {
    const float total = static_cast<float>(printables);
    for (std::uint64_t h : c.strings) {
      if (h == 0) continue;
      const float p = static_cast<float>(h) / total;
      entropy = entropy - (detmath::log2f(p) * p);
    }
  }
  out[0] = static_cast<float>(c.numstrings);
  out[1] = c.numstrings ? static_cast<float>(c.total_length) / static_cast<float>(c.numstrings) : 0.0f;
  out[2] = static_cast<float>(printables);
  put(out + 3, normalize(c.strings));
  out[99] = entropy;
  out[100] = static_cast<float>(c.patterns.paths);
  out[101] = static_cast<float>(c.patterns.urls);
  out[102] = static_cast<float>(c.patterns.registry);
  out[103] = static_cast<float>(c.patterns.mz);
}

constexpr bool kUseSimd = VL_CONTENT_SSE2 != 0;

template <bool Simd>
void content_groups(Bytes bytes, float* out, CountsBefore before = {}) {
  const ContentCounts c = scan_content<kAllParts, Simd>(bytes, before);
  put(out, normalize(c.histogram));
  put(out + 256, normalize(c.entropy));
  put_strings(c, out + 512);
}

}  // namespace

EntropyBin entropy_bin(Bytes block) {
  EntropyBin e;
  nibble_counts(block, e.nibbles);
  e.row = entropy_row(e.nibbles, block.size());
  return e;
}

std::vector<float> byte_histogram(Bytes bytes) {
  return normalize(scan_content<kHistogram, kUseSimd>(bytes).histogram);
}

std::vector<float> byte_entropy_histogram(Bytes bytes) {
  return normalize(scan_content<kEntropy, kUseSimd>(bytes).entropy);
}

std::vector<float> string_features(Bytes bytes) {
  std::vector<float> out(104);
  put_strings(scan_content<kStrings, kUseSimd>(bytes), out.data());
  return out;
}

std::vector<float> byte_features(Bytes bytes) {
  std::vector<float> out(616);
  content_groups<kUseSimd>(bytes, out.data());
  return out;
}

std::vector<float> byte_features(Bytes bytes, std::span<const std::uint64_t> positions,
                                 std::vector<ByteCounts>& counts_before) {
  std::vector<float> out(616);
  content_groups<kUseSimd>(bytes, out.data(), CountsBefore{positions, &counts_before});
  return out;
}

std::vector<float> byte_features_portable(Bytes bytes) {
  std::vector<float> out(616);
  content_groups<false>(bytes, out.data());
  return out;
}

}  // namespace vl::pe
