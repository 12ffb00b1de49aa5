#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/pe/feature_vector.h"
#include "common/detmath.h"

namespace vl::features {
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

unsigned entropy_row(const std::array<std::uint64_t, 16>& k, std::uint64_t m) {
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

bool is_printable(std::uint8_t b) { return b >= 0x20 && b <= 0x7F; }

// Bit j set when byte at + j exists and is printable (0x20..0x7F).
std::uint64_t printable_mask(Bytes b, std::size_t at) {
  std::uint64_t mask = 0;
  if (at + 64 <= b.size()) {
    for (std::size_t w = 0; w < 8; ++w) {
      std::uint64_t x;
      std::memcpy(&x, b.data() + at + 8 * w, 8);
      if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
      const std::uint64_t high_clear = ~x & 0x8080808080808080ull;
      const std::uint64_t has_6x = ((x & 0x6060606060606060ull) + 0x6060606060606060ull) & 0x8080808080808080ull;
      const std::uint64_t p = (high_clear & has_6x) >> 7;  // one bit per byte, at 8j
      mask |= ((p * 0x0102040810204080ull) >> 56) << (8 * w);
    }
  } else {
    for (std::size_t j = 0; at + j < b.size(); ++j)
      if (is_printable(b[at + j])) mask |= std::uint64_t{1} << j;
  }
  return mask;
}

// Bytes that can begin a pattern: c, C, h, H, M.
constexpr std::array<bool, 256> kPatternStart = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'c', 'C', 'h', 'H', 'M'}) t[c] = true;
  return t;
}();
std::uint8_t lower(std::uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b + 32) : b; }

struct PatternCounts {
  std::uint32_t paths = 0, urls = 0, registry = 0, mz = 0;
};

// Leftmost non-overlapping matches of each pattern, each scanned on its own.
PatternCounts count_patterns(Bytes b) {
  PatternCounts c;
  const std::size_t n = b.size();
  std::size_t next_path = 0, next_url = 0, next_reg = 0, next_mz = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t x = b[i];
    if (!kPatternStart[x]) continue;
    switch (x) {
      case 'c':
      case 'C':
        if (i >= next_path && i + 3 <= n && b[i + 1] == ':' && b[i + 2] == '\\') {
          ++c.paths;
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
            ++c.urls;
            next_url = j + 3;
          }
        }
        if (x == 'H' && i >= next_reg && i + 5 <= n && b[i + 1] == 'K' && b[i + 2] == 'E' &&
            b[i + 3] == 'Y' && b[i + 4] == '_') {
          ++c.registry;
          next_reg = i + 5;
        }
        break;
      case 'M':
        if (i >= next_mz && i + 2 <= n && b[i + 1] == 'Z') {
          ++c.mz;
          next_mz = i + 2;
        }
        break;
      default:
        break;
    }
  }
  return c;
}

}  // namespace

float pairwise_sum(std::span<const float> a) {
  const std::size_t n = a.size();
  if (n < 8) {
    float s = 0.0f;
    for (float v : a) s = s + v;
    return s;
  }
  if (n <= 128) {
    float r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    const std::size_t blocks_end = n - n % 8;
    for (; i < blocks_end; i += 8)
      for (std::size_t j = 0; j < 8; ++j) r[j] = r[j] + a[i + j];
    float s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) s = s + a[i];
    return s;
  }
  const std::size_t m = n / 2 - (n / 2) % 8;
  return pairwise_sum(a.subspan(0, m)) + pairwise_sum(a.subspan(m));
}

std::vector<float> normalize(std::span<const std::uint64_t> counts) {
  std::vector<float> f(counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i) f[i] = static_cast<float>(counts[i]);
  const float s = pairwise_sum(f);
  if (s == 0.0f) return std::vector<float>(counts.size(), 0.0f);
  for (float& v : f) v = v / s;
  return f;
}

EntropyBin entropy_bin(Bytes block) {
  EntropyBin e;
  nibble_counts(block, e.nibbles);
  e.row = entropy_row(e.nibbles, block.size());
  return e;
}

std::vector<float> byte_histogram(Bytes bytes) {
  std::array<std::array<std::uint32_t, 256>, 4> part{};
  std::array<std::uint64_t, 256> c{};
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // Flush the 32-bit tables before they could overflow.
    const std::size_t chunk_end = std::min(n, i + (std::size_t{1} << 30));
    for (; i + 4 <= chunk_end; i += 4) {
      ++part[0][bytes[i]];
      ++part[1][bytes[i + 1]];
      ++part[2][bytes[i + 2]];
      ++part[3][bytes[i + 3]];
    }
    for (; i < chunk_end; ++i) ++part[0][bytes[i]];
    for (auto& p : part) {
      for (std::size_t v = 0; v < 256; ++v) c[v] += p[v];
      p.fill(0);
    }
  }
  return normalize(c);
}

std::vector<float> byte_entropy_histogram(Bytes bytes) {
  std::array<std::uint64_t, 256> table{};  // [row][nibble]
  const std::size_t n = bytes.size();
  if (n >= 2048) {
    // Windows of 2048 bytes every 1024: each window is two 1024-byte halves, so the
    // nibble counts of every half are computed once and each byte is read once.
    std::array<std::uint64_t, 16> prev{};
    nibble_counts(bytes.subspan(0, 1024), prev);
    for (std::size_t s = 0; s + 2048 <= n; s += 1024) {
      std::array<std::uint64_t, 16> next{};
      nibble_counts(bytes.subspan(s + 1024, 1024), next);
      std::array<std::uint64_t, 16> k;
      for (unsigned j = 0; j < 16; ++j) k[j] = prev[j] + next[j];
      const unsigned row = entropy_row(k, 2048);
      for (unsigned j = 0; j < 16; ++j) table[16 * row + j] += k[j];
      prev = next;
    }
  } else if (n > 0) {
    const EntropyBin e = entropy_bin(bytes);
    for (unsigned j = 0; j < 16; ++j) table[16 * e.row + j] += e.nibbles[j];
  }
  return normalize(table);
}

std::vector<float> string_features(Bytes bytes) {
  std::uint64_t numstrings = 0, total_length = 0;
  std::array<std::uint64_t, 96> hist{};
  // 64 bytes at a time: bit j of a chunk mask says byte j is printable; a byte belongs
  // to a string when some window of 5 printable bytes covers it.
  const std::size_t n = bytes.size();
  const std::size_t chunks = (n + 63) / 64;
  std::uint64_t cur = chunks ? printable_mask(bytes, 0) : 0;
  std::uint64_t spill = 0;        // cover bits carried into the next chunk
  std::uint64_t last_covered = 0; // whether the previous chunk's last byte was in a string
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::uint64_t next = c + 1 < chunks ? printable_mask(bytes, 64 * (c + 1)) : 0;
    const std::uint64_t a = cur & ((cur >> 1) | (next << 63)) & ((cur >> 2) | (next << 62)) &
                            ((cur >> 3) | (next << 61)) & ((cur >> 4) | (next << 60));
    std::uint64_t cover = a | (a << 1) | (a << 2) | (a << 3) | (a << 4) | spill;
    spill = (a >> 63) | (a >> 62) | (a >> 61) | (a >> 60);
    const std::uint64_t starts = cover & ~((cover << 1) | last_covered);
    numstrings += static_cast<std::uint64_t>(std::popcount(starts));
    total_length += static_cast<std::uint64_t>(std::popcount(cover));
    last_covered = cover >> 63;
    const std::uint8_t* base = bytes.data() + 64 * c;
    if (cover == ~0ull) {
      for (std::size_t j = 0; j < 64; ++j) ++hist[base[j] - 0x20];
    } else {
      for (; cover != 0; cover &= cover - 1) ++hist[base[std::countr_zero(cover)] - 0x20];
    }
    cur = next;
  }
  std::uint64_t printables = 0;
  for (std::uint64_t h : hist) printables += h;
  float entropy = 0.0f;
  if (printables != 0) {
    const float total = static_cast<float>(printables);
    for (std::uint64_t h : hist) {
      if (h == 0) continue;
      const float p = static_cast<float>(h) / total;
      entropy = entropy - (detmath::log2f(p) * p);
    }
  }
  const PatternCounts pc = count_patterns(bytes);

  std::vector<float> out;
  out.reserve(104);
  out.push_back(static_cast<float>(numstrings));
  out.push_back(numstrings ? static_cast<float>(total_length) / static_cast<float>(numstrings) : 0.0f);
  out.push_back(static_cast<float>(printables));
  const std::vector<float> norm = normalize(hist);
  out.insert(out.end(), norm.begin(), norm.end());
  out.push_back(entropy);
  out.push_back(static_cast<float>(pc.paths));
  out.push_back(static_cast<float>(pc.urls));
  out.push_back(static_cast<float>(pc.registry));
  out.push_back(static_cast<float>(pc.mz));
  return out;
}

std::vector<float> byte_features(Bytes bytes) {
  std::vector<float> out = byte_histogram(bytes);
  const std::vector<float> e = byte_entropy_histogram(bytes);
  const std::vector<float> s = string_features(bytes);
  out.insert(out.end(), e.begin(), e.end());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

std::vector<float> general_features(Bytes bytes, const pe::PeInfo* pe) {
  std::vector<float> out(10, 0.0f);
  const std::uint64_t size = bytes.size();
  out[0] = static_cast<float>(size);
  if (!pe) return out;
  if (pe->optional) {
    std::uint64_t m = 0;
    if (pe->sections.empty()) {
      m = pe->optional->size_of_headers;
    } else {
      for (const pe::PeSection& s : pe->sections)
        m = std::max(m, std::uint64_t{s.virtual_address} + s.virtual_size);
    }
    const std::uint64_t align = pe->optional->section_alignment;
    if (align != 0 && m % align != 0) m += align - m % align;
    out[1] = static_cast<float>(m);
  }
  const auto& d = pe->data_directories;
  out[2] = d.size() >= 7 && d[6].size != 0 ? 1.0f : 0.0f;
  out[3] = static_cast<float>(std::uint64_t{pe->exports.slot_count});
  out[4] = static_cast<float>(pe->imports.count);
  out[5] = d.size() >= 6 && d[5].size != 0 ? 1.0f : 0.0f;
  out[6] = d.size() >= 3 && d[2].size != 0 ? 1.0f : 0.0f;
  out[7] = d.size() >= 5 && d[4].virtual_address != 0 && d[4].size != 0 &&
                   std::uint64_t{d[4].virtual_address} + d[4].size <= size
               ? 1.0f
               : 0.0f;
  out[8] = d.size() >= 10 && d[9].size != 0 ? 1.0f : 0.0f;
  if (pe->pointer_to_symbol_table != 0 &&
      std::uint64_t{pe->pointer_to_symbol_table} + 18 * std::uint64_t{pe->number_of_symbols} <= size)
    out[9] = static_cast<float>(pe->number_of_symbols);
  return out;
}

std::vector<float> general_features(Bytes bytes) {
  const auto pe = pe::pemin_parse(bytes);
  return general_features(bytes, pe ? &*pe : nullptr);
}

FeatureVector extract_features(Bytes bytes) {
  FeatureVector v{};
  const auto parsed = pe::pemin_parse(bytes);
  const pe::PeInfo* pe = parsed ? &*parsed : nullptr;
  std::size_t at = 0;
  auto put = [&](const std::vector<float>& part) {
    std::copy(part.begin(), part.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
    at += part.size();
  };
  put(byte_histogram(bytes));
  put(byte_entropy_histogram(bytes));
  put(string_features(bytes));
  put(general_features(bytes, pe));
  put(header_features(bytes, pe));
  put(section_features(bytes, pe));
  put(import_features(bytes, pe));
  put(export_features(bytes, pe));
  put(data_directory_features(bytes, pe));
  return v;
}

}  // namespace vl::features
