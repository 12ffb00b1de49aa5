/*
 * Computes the general group and assembles the whole vector. extract_features parses once and
 * appends each group at a running offset, so the order of the put calls is the layout. The section
 * entropies are normally derived from byte counts taken during the byte pass; with more than 512
 * distinct range ends the section group counts the bytes itself. The float sums follow a fixed
 * grouping, because regrouping them would change the last bits.
 */
#include <algorithm>

#include "engine/pe/feature_vector.h"

namespace vl::pe {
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
  // Rounds the half down to a multiple of 8: n = 300 gives n / 2 = 150 and m = 144, leaving 156
  // values for the right side.
  const std::size_t m = n / 2 - (n / 2) % 8;
  return pairwise_sum(a.subspan(0, m)) + pairwise_sum(a.subspan(m));
}

std::vector<float> normalize(std::span<const std::uint64_t> counts) {
  std::vector<float> f(counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i) f[i] = static_cast<float>(counts[i]);
  const float s = pairwise_sum(f);
  // Empty or all-zero counts would divide by zero, so they give zeros of the same length.
  if (s == 0.0f) return std::vector<float>(counts.size(), 0.0f);
  for (float& v : f) v = v / s;
  return f;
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
    // Rounds up to the section alignment: 0x2345 with alignment 0x1000 becomes 0x3000. A zero
    // alignment must be skipped before the modulo.
    if (align != 0 && m % align != 0) m += align - m % align;
    out[1] = static_cast<float>(m);
  }
  const auto& d = pe->data_directories;
  out[2] = d.size() >= 7 && d[6].size != 0 ? 1.0f : 0.0f;
  out[3] = static_cast<float>(std::uint64_t{pe->exports.slot_count});
  out[4] = static_cast<float>(pe->imports.count);
  out[5] = d.size() >= 6 && d[5].size != 0 ? 1.0f : 0.0f;
  out[6] = d.size() >= 3 && d[2].size != 0 ? 1.0f : 0.0f;
  // Directory 4 is the certificate table, whose address field is a file offset, hence the
  // comparison with the file size.
  out[7] = d.size() >= 5 && d[4].virtual_address != 0 && d[4].size != 0 &&
                   std::uint64_t{d[4].virtual_address} + d[4].size <= size
               ? 1.0f
               : 0.0f;
  out[8] = d.size() >= 10 && d[9].size != 0 ? 1.0f : 0.0f;
  // A COFF symbol record takes 18 bytes; the count is used only when the whole table fits in the
  // file.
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
  // The sections' entropies come from the same pass over the bytes when there are few distinct
  // range ends (each costs a table of counts); otherwise the section group counts them itself.
  constexpr std::size_t kMaxSharedPositions = 512;
  std::vector<std::uint64_t> positions;
  if (pe)
    for (const pe::PeSection& s : pe->sections)
      if (const ByteRange r = section_entropy_range(bytes, s); r.begin != r.end) {
        positions.push_back(r.begin);
        positions.push_back(r.end);
      }
  // byte_features needs ascending positions, and counts_at below finds its table by binary search.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  // At the limit the tables take 512 * 256 * 8 bytes, or 1 MiB.
  const bool shared = positions.size() <= kMaxSharedPositions;
  std::vector<ByteCounts> counts_before;
  put(shared ? byte_features(bytes, positions, counts_before) : byte_features(bytes));
  put(general_features(bytes, pe));
  put(header_features(bytes, pe));
  if (shared && pe) {
    auto counts_at = [&](std::uint64_t p) -> const ByteCounts& {
      return counts_before[std::size_t(std::lower_bound(positions.begin(), positions.end(), p) - positions.begin())];
    };
    std::vector<double> entropies(pe->sections.size(), 0.0);
    for (std::size_t i = 0; i < pe->sections.size(); ++i) {
      const ByteRange r = section_entropy_range(bytes, pe->sections[i]);
      // Empty ranges were not put into positions, so they must not be looked up; their entropy
      // stays 0.
      if (r.begin == r.end) continue;
      const ByteCounts& lo = counts_at(r.begin);
      const ByteCounts& hi = counts_at(r.end);
      ByteCounts c;
      // Counts before the end minus counts before the start leave the bytes inside the range.
      for (std::size_t v = 0; v < 256; ++v) c[v] = hi[v] - lo[v];
      entropies[i] = section_entropy_of(c, r.end - r.begin);
    }
    put(section_features(pe, entropies));
  } else {
    put(section_features(bytes, pe));
  }
  put(import_features(bytes, pe));
  put(export_features(bytes, pe));
  put(data_directory_features(bytes, pe));
  return v;
}

}  // namespace vl::pe
