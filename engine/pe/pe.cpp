// The PE feature groups: header, sections, imports, exports and data directories.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/pe/feature_vector.h"
#include "engine/pe/hashing.h"
#include "common/detmath.h"
#include "common/text.h"

namespace vl::pe {
namespace {

// A numeric value or flag and the text that is hashed for it. The spelling decides bin and sign,
// so editing a text can move a feature.
struct Named {
  std::uint32_t value;
  std::string_view text;
};

// A machine value not listed here makes lookup return no text, which leaves the ten machine bins
// at zero.
constexpr Named kMachines[] = {
    {0x14C, "I386"},     {0x8664, "AMD64"},     {0x200, "IA64"},    {0xAA64, "ARM64"},
    {0x1C4, "ARMNT"},    {0x1C0, "ARM"},        {0x1C2, "THUMB"},   {0xEBC, "EBC"},
    {0x1F0, "POWERPC"},  {0x1F1, "POWERPCFP"},  {0x166, "R4000"},   {0x169, "WCEMIPSV2"},
    {0x284, "ALPHA64"},  {0x5032, "RISCV32"},   {0x5064, "RISCV64"},
};

constexpr Named kCoffFlags[] = {
    {0x1, "RELOCS_STRIPPED"},        {0x2, "EXECUTABLE_IMAGE"},   {0x4, "LINE_NUMS_STRIPPED"},
    {0x8, "LOCAL_SYMS_STRIPPED"},    {0x10, "AGGRESSIVE_WS_TRIM"}, {0x20, "LARGE_ADDRESS_AWARE"},
    {0x80, "BYTES_REVERSED_LO"},     {0x100, "NEED_32BIT_MACHINE"}, {0x200, "DEBUG_STRIPPED"},
    {0x400, "REMOVABLE_RUN_FROM_SWAP"}, {0x800, "NET_RUN_FROM_SWAP"}, {0x1000, "SYSTEM"},
    {0x2000, "DLL"},                 {0x4000, "UP_SYSTEM_ONLY"},   {0x8000, "BYTES_REVERSED_HI"},
};

constexpr Named kSubsystems[] = {
    {1, "NATIVE"},           {2, "WINDOWS_GUI"},     {3, "WINDOWS_CUI"},
    {5, "OS2_CUI"},          {7, "POSIX_CUI"},       {8, "NATIVE_WINDOWS"},
    {9, "WINDOWS_CE_GUI"},   {10, "EFI_APPLICATION"}, {11, "EFI_BOOT_SERVICE_DRIVER"},
    {12, "EFI_RUNTIME_DRIVER"}, {13, "EFI_ROM"},     {14, "XBOX"},
    {16, "WINDOWS_BOOT_APPLICATION"},
};

constexpr Named kMagics[] = {{0x10B, "PE32"}, {0x20B, "PE32_PLUS"}, {0x107, "ROM"}};

constexpr Named kSectionFlags[] = {
    {0x8, "TYPE_NO_PAD"},           {0x20, "CNT_CODE"},              {0x40, "CNT_INITIALIZED_DATA"},
    {0x80, "CNT_UNINITIALIZED_DATA"}, {0x200, "LNK_INFO"},           {0x800, "LNK_REMOVE"},
    {0x1000, "LNK_COMDAT"},         {0x8000, "GPREL"},               {0x20000, "MEM_PURGEABLE"},
    {0x40000, "MEM_LOCKED"},        {0x80000, "MEM_PRELOAD"},        {0x100000, "ALIGN_1BYTES"},
    {0x200000, "ALIGN_2BYTES"},     {0x300000, "ALIGN_4BYTES"},      {0x400000, "ALIGN_8BYTES"},
    {0x500000, "ALIGN_16BYTES"},    {0x600000, "ALIGN_32BYTES"},     {0x700000, "ALIGN_64BYTES"},
    {0x800000, "ALIGN_128BYTES"},   {0x900000, "ALIGN_256BYTES"},    {0xA00000, "ALIGN_512BYTES"},
    {0xB00000, "ALIGN_1024BYTES"},  {0xC00000, "ALIGN_2048BYTES"},   {0xD00000, "ALIGN_4096BYTES"},
    {0xE00000, "ALIGN_8192BYTES"},  {0x1000000, "LNK_NRELOC_OVFL"},  {0x2000000, "MEM_DISCARDABLE"},
    {0x4000000, "MEM_NOT_CACHED"},  {0x8000000, "MEM_NOT_PAGED"},    {0x10000000, "MEM_SHARED"},
    {0x20000000, "MEM_EXECUTE"},    {0x40000000, "MEM_READ"},        {0x80000000, "MEM_WRITE"},
};

constexpr std::uint32_t kMemExecute = 0x20000000, kMemRead = 0x40000000, kMemWrite = 0x80000000;
// Counted in bytes of the converted text, not of the raw name, since hashed_name converts before
// it cuts.
constexpr std::size_t kNameCut = 10000;

template <std::size_t N>
std::vector<std::string> lookup(const Named (&table)[N], std::uint32_t value) {
  for (const Named& n : table)
    if (n.value == value) return {std::string(n.text)};
  return {};
}

// Gives the text of each entry that has a bit in common with the value; bits that no entry covers
// add nothing.
template <std::size_t N>
std::vector<std::string> shared_bits(const Named (&table)[N], std::uint32_t value) {
  std::vector<std::string> out;
  for (const Named& n : table)
    if (n.value & value) out.emplace_back(n.text);
  return out;
}

// Signed-hashing accumulator of n bins in 64-bit floats.
class Bins {
 public:
  explicit Bins(std::size_t n) : acc_(n, 0.0) {}
  // Texts that share a bin but differ in sign cancel: weights 3 and 2 with signs +1 and -1 leave
  // 1. The bin count must not be zero, because hash_bin takes a modulo by it.
  void add_hash(std::uint32_t h, double weight) { acc_[hash_bin(h, acc_.size())] += hash_sign(h) * weight; }
  void add(std::string_view text, double weight = 1.0) { add_hash(murmur3_32(text, 0), weight); }
  // The caller must provide room for as many floats as there are bins. Narrowing to 32 bits
  // happens only here, after the sums are complete.
  void write(float* out) const {
    for (std::size_t i = 0; i < acc_.size(); ++i) out[i] = static_cast<float>(acc_[i]);
  }

 private:
  std::vector<double> acc_;
};

void put_bins(float* out, std::span<const std::string> texts, std::size_t n) {
  const std::vector<float> b = hash_into_bins(texts, n);
  std::copy(b.begin(), b.end(), out);
}

// A name as hashed: its lossy UTF-8 text, cut to its first 10000 bytes (before a
// character that would straddle the cut).
std::string_view hashed_name(pe::Bytes bytes, pe::TextRef ref, std::string& scratch) {
  std::string_view raw = pe::raw_text(bytes, ref);
  std::string_view text = raw;
  // After a conversion the returned view points into scratch, so it is valid only until the same
  // string is reused by the next call.
  if (utf8_check(raw)) {
    scratch = utf8_lossy(raw);
    text = scratch;
  }
  if (text.size() > kNameCut) {
    // text[cut] is the first byte to be dropped. While it is a continuation byte the cut moves
    // back: a three-byte character starting at 9999 moves the cut from 10000 to 9999, so the
    // character is left out whole.
    std::size_t cut = kNameCut;
    while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  return text;
}

// Changes only the ASCII letters, independent of the locale; the bytes of multi-byte characters
// stay as they are.
std::string ascii_lower_az(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace

std::vector<float> header_features(Bytes bytes, const pe::PeInfo* pe) {
  (void)bytes;
  std::vector<float> out(62, 0.0f);
  if (!pe) return out;
  out[0] = static_cast<float>(pe->time_date_stamp);
  put_bins(&out[1], lookup(kMachines, pe->machine), 10);
  put_bins(&out[11], shared_bits(kCoffFlags, pe->characteristics), 10);
  // Without an optional header the values from index 21 on stay zero, while the timestamp, machine
  // and COFF flags are kept.
  if (!pe->optional) return out;
  const pe::PeOptionalHeader& h = *pe->optional;
  put_bins(&out[21], lookup(kSubsystems, h.subsystem), 10);
  std::vector<std::string> dll;
  // Each set bit is hashed as its decimal value: 0x8140 gives the texts "64", "256" and "32768".
  for (unsigned bit = 0; bit < 16; ++bit)
    if (h.dll_characteristics & (1u << bit)) dll.push_back(std::to_string(1u << bit));
  put_bins(&out[31], dll, 10);
  put_bins(&out[41], lookup(kMagics, h.magic), 10);
  // The order is part of the feature layout. These eleven values fill indexes 51 to 61, the end of
  // the group.
  const float tail[] = {
      static_cast<float>(h.major_image_version),
      static_cast<float>(h.minor_image_version),
      static_cast<float>(h.major_linker_version),
      static_cast<float>(h.minor_linker_version),
      static_cast<float>(h.major_operating_system_version),
      static_cast<float>(h.minor_operating_system_version),
      static_cast<float>(h.major_subsystem_version),
      static_cast<float>(h.minor_subsystem_version),
      static_cast<float>(h.size_of_code),
      static_cast<float>(h.size_of_headers),
      static_cast<float>(h.size_of_heap_commit),
  };
  std::copy(std::begin(tail), std::end(tail), out.begin() + 51);
  return out;
}

namespace {

using Range = ByteRange;

// Turns the empty range, marked by begin == end, into nullopt so that callers can skip the section
// with a plain test.
std::optional<Range> entropy_range(Bytes bytes, const pe::PeSection& s) {
  const Range r = section_entropy_range(bytes, s);
  if (r.begin == r.end) return std::nullopt;
  return r;
}

double entropy_of(const std::array<std::uint64_t, 256>& c, std::uint64_t m) { return section_entropy_of(c, m); }

// Four 32-bit tables, so that a run of one byte value does not wait on its own increments,
// added into the 64-bit counts every 1 GiB.
void count_into(Bytes bytes, std::uint64_t begin, std::uint64_t end, std::array<std::uint64_t, 256>& c) {
  std::uint32_t t[4][256];
  const std::uint8_t* d = bytes.data();
  while (begin < end) {
    std::memset(t, 0, sizeof t);
    // The chunk limit keeps the 32-bit cells from overflowing: even 2^30 equal bytes add at most
    // 2^30 to a cell.
    const std::uint64_t stop = std::min(end, begin + (std::uint64_t{1} << 30));
    std::uint64_t i = begin;
    for (; i + 8 <= stop; i += 8) {
      std::uint64_t w;  // byte order does not matter: every byte is counted
      std::memcpy(&w, d + i, 8);
      ++t[0][w & 0xFF];
      ++t[1][(w >> 8) & 0xFF];
      ++t[2][(w >> 16) & 0xFF];
      ++t[3][(w >> 24) & 0xFF];
      ++t[0][(w >> 32) & 0xFF];
      ++t[1][(w >> 40) & 0xFF];
      ++t[2][(w >> 48) & 0xFF];
      ++t[3][w >> 56];
    }
    // The up to seven bytes left after the 8-byte steps are counted one by one, so no read goes
    // past the range.
    for (; i < stop; ++i) ++t[0][d[i]];
    // Adds to c instead of overwriting it; the sweep in section_entropies relies on this to keep
    // running counts over several calls. Widening the first term makes the whole sum 64-bit.
    for (std::size_t v = 0; v < 256; ++v) c[v] += std::uint64_t{t[0][v]} + t[1][v] + t[2][v] + t[3][v];
    begin = stop;
  }
}

}  // namespace

ByteRange section_entropy_range(Bytes bytes, const pe::PeSection& s) {
  const std::uint64_t L = bytes.size();
  const std::uint64_t p = s.pointer_to_raw_data, r = s.size_of_raw_data, v = s.virtual_size;
  // The virtual size limits the range only when it is non-zero and smaller than the raw size: raw
  // 0x600 with virtual 0x4F0 covers 0x4F0 bytes, while virtual 0 covers all 0x600.
  const std::uint64_t n = (v > 0 && v < r) ? v : r;
  if (p >= L || n == 0) return {};
  // The range is clipped to the end of the file. The fields were widened to 64 bits first, so p +
  // n cannot wrap.
  return ByteRange{p, std::min(p + n, L)};
}

// The counts must add up to m. Two byte values with equal counts have p = 0.5 each, and each adds
// 0.5, giving 1 bit per byte. The terms are taken in order of byte value, which fixes the rounding
// of the sum.
double section_entropy_of(const std::array<std::uint64_t, 256>& counts, std::uint64_t m) {
  const double total = static_cast<double>(m);
  double h = 0.0;
  for (std::uint64_t count : counts) {
    // The logarithm of zero is not finite, so absent byte values must be skipped. With no bytes at
    // all this also avoids dividing by zero.
    if (count == 0) continue;
    const double p = static_cast<double>(count) / total;
    h = h - (detmath::log2(p) * p);
  }
  return h;
}

double section_entropy(Bytes bytes, const pe::PeSection& section) {
  const auto r = entropy_range(bytes, section);
  if (!r) return 0.0;
  std::array<std::uint64_t, 256> c{};
  count_into(bytes, r->begin, r->end, c);
  return entropy_of(c, r->end - r->begin);
}

std::vector<double> section_entropies(Bytes bytes, std::span<const pe::PeSection> sections,
                                      SectionEntropyWork* work) {
  std::vector<double> out(sections.size(), 0.0);
  std::vector<std::optional<Range>> ranges(sections.size());
  // Overlapping ranges count once per section, so 100 sections that each span the whole file give
  // 100 times its length and take the sweep branch, which reads the file at most once.
  std::uint64_t covered = 0;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    ranges[i] = entropy_range(bytes, sections[i]);
    if (ranges[i]) covered += ranges[i]->end - ranges[i]->begin;
  }
  SectionEntropyWork local;
  if (covered <= 2 * std::uint64_t{bytes.size()}) {
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (!ranges[i]) continue;
      std::array<std::uint64_t, 256> c{};
      count_into(bytes, ranges[i]->begin, ranges[i]->end, c);
      local.bytes_counted += ranges[i]->end - ranges[i]->begin;
      out[i] = entropy_of(c, ranges[i]->end - ranges[i]->begin);
    }
  } else {
    // One sweep: running counts of the bytes before each position; a snapshot at every
    // distinct range start; each range's counts are the running counts at its end
    // minus the snapshot at its start.
    std::vector<std::uint64_t> starts;
    for (const auto& r : ranges)
      if (r) starts.push_back(r->begin);
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    std::vector<std::pair<std::uint64_t, std::size_t>> ends;  // (end, section)
    for (std::size_t i = 0; i < ranges.size(); ++i)
      if (ranges[i]) ends.emplace_back(ranges[i]->end, i);
    // Sorted by end position for the sweep; the index carried along puts each result back in table
    // order.
    std::sort(ends.begin(), ends.end());
    std::vector<std::array<std::uint64_t, 256>> snapshots(starts.size());
    std::array<std::uint64_t, 256> running{};
    std::uint64_t pos = 0;
    std::size_t next_start = 0, next_end = 0;
    while (next_start < starts.size() || next_end < ends.size()) {
      // ~0ull stands for a list that is used up. The loop condition leaves at least one list with
      // entries, so the smaller value is a real position in the file.
      const std::uint64_t target = std::min(next_start < starts.size() ? starts[next_start] : ~0ull,
                                            next_end < ends.size() ? ends[next_end].first : ~0ull);
      count_into(bytes, pos, target, running);
      local.bytes_counted += target - pos;
      pos = target;
      // Ends can be handled before starts at the same position: each range here is non-empty, so
      // its own snapshot was stored at an earlier stop.
      while (next_end < ends.size() && ends[next_end].first == pos) {
        const std::size_t i = ends[next_end++].second;
        // Every range's start is in starts, so the search finds the exact entry. Sections with the
        // same start share one snapshot.
        const std::size_t s = static_cast<std::size_t>(
            std::lower_bound(starts.begin(), starts.end(), ranges[i]->begin) - starts.begin());
        std::array<std::uint64_t, 256> c;
        for (std::size_t v = 0; v < 256; ++v) c[v] = running[v] - snapshots[s][v];
        out[i] = entropy_of(c, ranges[i]->end - ranges[i]->begin);
      }
      while (next_start < starts.size() && starts[next_start] == pos) {
        // The running counts cover the bytes before pos and not the byte at pos, so the
        // subtraction at the range's end keeps the first byte of the range.
        snapshots[next_start++] = running;
        ++local.snapshots;
      }
    }
  }
  if (work) *work = local;
  return out;
}

std::vector<float> section_features(Bytes bytes, const pe::PeInfo* pe) {
  if (!pe) return std::vector<float>(255, 0.0f);
  return section_features(pe, section_entropies(bytes, pe->sections));
}

// The entropies must have one entry per section, since entropy[i] is read without a bounds check.
std::vector<float> section_features(const pe::PeInfo* pe, std::span<const double> entropy) {
  std::vector<float> out(255, 0.0f);
  if (!pe) return out;
  const auto& secs = pe->sections;
  std::uint64_t zero_size = 0, empty_name = 0, read_exec = 0, writable = 0;
  Bins by_size(50), by_entropy(50), by_vsize(50);
  for (std::size_t i = 0; i < secs.size(); ++i) {
    const pe::PeSection& s = secs[i];
    if (s.size_of_raw_data == 0) ++zero_size;
    if (s.name.empty()) ++empty_name;
    if ((s.characteristics & kMemRead) && (s.characteristics & kMemExecute)) ++read_exec;
    if (s.characteristics & kMemWrite) ++writable;
    // The name is hashed once for all three weights, so a section uses the same bin and sign in
    // each block. Sections with equal names add up in one bin.
    const std::uint32_t h = murmur3_32(s.name, 0);
    by_size.add_hash(h, static_cast<double>(s.size_of_raw_data));
    by_entropy.add_hash(h, entropy[i]);
    by_vsize.add_hash(h, static_cast<double>(s.virtual_size));
  }
  out[0] = static_cast<float>(std::uint64_t{secs.size()});
  out[1] = static_cast<float>(zero_size);
  out[2] = static_cast<float>(empty_name);
  out[3] = static_cast<float>(read_exec);
  out[4] = static_cast<float>(writable);
  by_size.write(&out[5]);
  by_entropy.write(&out[55]);
  by_vsize.write(&out[105]);

  // The entry section: the first containing the entry address, else the first
  // executable one; none gives the empty name.
  const std::uint64_t entry = pe->optional ? pe->optional->address_of_entry_point : 0;
  const pe::PeSection* entry_section = nullptr;
  for (const pe::PeSection& s : secs) {
    // The larger of the two sizes counts: address 0x1000 with raw size 0x200 and virtual size
    // 0x150 covers 0x1000 to 0x11FF. The end is computed in 64 bits so that it cannot wrap.
    const std::uint64_t extent = std::max(s.size_of_raw_data, s.virtual_size);
    if (s.virtual_address <= entry && entry < std::uint64_t{s.virtual_address} + extent) {
      entry_section = &s;
      break;
    }
  }
  if (!entry_section)
    for (const pe::PeSection& s : secs)
      if (s.characteristics & kMemExecute) {
        entry_section = &s;
        break;
      }
  const std::string entry_name = entry_section ? entry_section->name : std::string();

  Bins entry_chars(50);
  for (std::size_t i = 0; i < entry_name.size();) {
    const auto lead = static_cast<std::uint8_t>(entry_name[i]);
    // Takes the length of a UTF-8 character from its first byte: 0xC3 gives 2. The length is at
    // least 1, so the loop always advances, and substr shortens a character that runs past the end
    // of the name.
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    entry_chars.add(std::string_view(entry_name).substr(i, len));
    i += len;
  }
  entry_chars.write(&out[155]);

  Bins entry_props(50);
  for (const pe::PeSection& s : secs) {
    // Compares names, not sections, so each section named like the entry section contributes its
    // flags. If no entry section was found, the sections with an empty name match.
    if (s.name != entry_name) continue;
    // One shared bit is enough, which matters for the multi-bit alignment values: characteristics
    // of 0x100000 add ALIGN_1BYTES and also ALIGN_4BYTES, whose value is 0x300000.
    for (const Named& f : kSectionFlags)
      if (f.value & s.characteristics) entry_props.add(f.text);
  }
  entry_props.write(&out[205]);
  return out;
}

std::vector<float> import_features(Bytes bytes, const pe::PeInfo* pe, NameHashWork* work) {
  std::vector<float> out(1280, 0.0f);
  if (!pe) return out;
  const pe::PeImports& im = pe->imports;
  NameHashWork local;

  // Library texts: each DLL name read once per offset and lowered (A-Z only); the same
  // text from several descriptors is one library. Descriptors whose table gives no
  // function add no library.
  std::unordered_map<std::uint64_t, std::uint32_t> id_at;  // DLL name offset -> library
  std::unordered_map<std::string, std::uint32_t> id_of_text;
  std::vector<Murmur3> prefix;  // hash state after "<library>:"
  Bins libraries(256), functions(1024);
  // (library, table) -> descriptors that give that table's functions with that library.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> groups;
  for (const pe::ImportDescriptor& d : im.descriptors) {
    if (im.tables[d.table].entries == 0) continue;
    // Descriptors without a DLL name share the key ~0ull whatever their offset, so they all count
    // as one library with empty text.
    const std::uint64_t at = d.dll.size ? d.dll.offset : ~0ull;
    auto [known, fresh] = id_at.try_emplace(at, 0);
    if (fresh) {
      local.name_bytes += d.dll.size;
      const std::string text = ascii_lower_az(pe::text_of(bytes, d.dll));
      // The new id is the current length of prefix, so ids double as indexes into it. The
      // push_back below must therefore happen exactly once for each new text.
      auto [it, new_text] = id_of_text.emplace(text, static_cast<std::uint32_t>(prefix.size()));
      if (new_text) {
        libraries.add(text);
        ++local.texts;
        Murmur3 m;
        m.update(text).update(":");
        prefix.push_back(m);
      }
      // Replaces the placeholder 0 from try_emplace. A name spelled in different case at another
      // offset gets the id of the first one.
      known->second = it->second;
    }
    // Two descriptors with the same library and table become one group with count 2, so the
    // table's functions are hashed once and not twice.
    ++groups[{known->second, d.table}];
  }

  // Each function of a group's table is hashed once with the group's library, weighted
  // by the records it stands for. The weights are integers below 2^53, so the sums are
  // exact in any order.
  std::string scratch;
  char digits[8];
  for (const auto& [group, descriptors] : groups) {
    for (const pe::PeImport& f : im.functions_of(im.tables[group.second])) {
      // A copy, so that the state stored for the library stays at "<library>:" for the next
      // function.
      Murmur3 m = prefix[group.first];
      if (f.name.size != 0) {
        m.update(hashed_name(bytes, f.name, scratch));
        local.name_bytes += f.name.size;
      } else {
        const auto end = std::to_chars(digits, digits + sizeof digits, f.ordinal).ptr;
        // An import by ordinal 17 from ws2_32.dll is hashed as "ws2_32.dll:ordinal17".
        m.update("ordinal").update(std::string_view(digits, static_cast<std::size_t>(end - digits)));
      }
      ++local.texts;
      // A record with count 3 in a group of 2 descriptors adds 6 or -6 to its bin, the same as
      // adding each occurrence separately.
      functions.add_hash(m.finish(), static_cast<double>(f.count * descriptors));
    }
  }
  libraries.write(&out[0]);
  functions.write(&out[256]);
  if (work) *work = local;
  return out;
}

std::vector<float> export_features(Bytes bytes, const pe::PeInfo* pe, NameHashWork* work) {
  std::vector<float> out(128, 0.0f);
  if (!pe) return out;
  NameHashWork local;
  // Each name offset is hashed once, weighted by the slots that hold it.
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::uint64_t> counts;
  // The key holds offset and size, so two references with the same offset but different lengths
  // are hashed as separate names.
  for (const pe::PeExportName& e : pe->exports.named) ++counts[{e.name.offset, e.name.size}];
  Bins bins(128);
  std::string scratch;
  for (const auto& [ref, count] : counts) {
    // The view may point into scratch, so it has to be hashed before the next name is fetched.
    bins.add(hashed_name(bytes, pe::TextRef{ref.first, ref.second}, scratch), static_cast<double>(count));
    ++local.texts;
    local.name_bytes += ref.second;
  }
  bins.write(out.data());
  if (work) *work = local;
  return out;
}

std::vector<float> data_directory_features(Bytes bytes, const pe::PeInfo* pe) {
  (void)bytes;
  std::vector<float> out(30, 0.0f);
  if (!pe) return out;
  // Each directory gives its size first and then its address, so directory 1 fills indexes 2 and
  // 3. At most 15 are used, and a shorter list leaves the remaining values zero.
  for (std::size_t i = 0; i < 15 && i < pe->data_directories.size(); ++i) {
    out[2 * i] = static_cast<float>(pe->data_directories[i].size);
    out[2 * i + 1] = static_cast<float>(pe->data_directories[i].virtual_address);
  }
  return out;
}

namespace {
// Keeps the parsed record alive while f runs and passes null when parsing fails, for which the
// groups return zeros. f must not keep the pointer.
template <class F>
std::vector<float> parsed(Bytes bytes, F f) {
  const auto pe = pe::pemin_parse(bytes);
  return f(bytes, pe ? &*pe : nullptr);
}
}  // namespace

// The lambda picks the overload that takes a record; the bare function name is overloaded and
// could not be deduced as F. Its two-argument call also keeps this function from calling itself.
std::vector<float> header_features(Bytes b) { return parsed(b, [](Bytes x, const pe::PeInfo* p) { return header_features(x, p); }); }
std::vector<float> section_features(Bytes b) { return parsed(b, [](Bytes x, const pe::PeInfo* p) { return section_features(x, p); }); }
std::vector<float> import_features(Bytes b) { return parsed(b, [](Bytes x, const pe::PeInfo* p) { return import_features(x, p); }); }
std::vector<float> export_features(Bytes b) { return parsed(b, [](Bytes x, const pe::PeInfo* p) { return export_features(x, p); }); }
std::vector<float> data_directory_features(Bytes b) { return parsed(b, [](Bytes x, const pe::PeInfo* p) { return data_directory_features(x, p); }); }

}  // namespace vl::pe
