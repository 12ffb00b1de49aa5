#include "engine/pe/pemin.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "common/text.h"

namespace vl::pe {
namespace {

// Every read checks the whole value against L in 64-bit arithmetic; offsets may come
// straight from the file, so `off + n` is formed only after `off <= L`.
bool fits(Bytes b, std::uint64_t off, std::uint64_t n) {
  return off <= b.size() && n <= b.size() - off;
}

std::uint16_t u16_at(Bytes b, std::uint64_t off) {
  if (!fits(b, off, 2)) return 0;
  return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8));
}

std::uint32_t u32_at(Bytes b, std::uint64_t off) {
  if (!fits(b, off, 4)) return 0;
  return static_cast<std::uint32_t>(b[off]) | (static_cast<std::uint32_t>(b[off + 1]) << 8) |
         (static_cast<std::uint32_t>(b[off + 2]) << 16) |
         (static_cast<std::uint32_t>(b[off + 3]) << 24);
}

std::uint64_t u64_at(Bytes b, std::uint64_t off) {
  if (!fits(b, off, 8)) return 0;
  return static_cast<std::uint64_t>(u32_at(b, off)) |
         (static_cast<std::uint64_t>(u32_at(b, off + 4)) << 32);
}

std::uint8_t u8_at(Bytes b, std::uint64_t off) { return off < b.size() ? b[off] : 0; }

// rva_to_offset for many look-ups: the sections' extents cut the address space into
// segments, each owned by the first section (in table order) that covers it, so a
// look-up is a binary search instead of a walk over up to 4096 sections.
class RvaMap {
 public:
  explicit RvaMap(std::span<const PeSection> sections) : sections_(sections) {
    if (sections.size() <= 8) return;
    struct Event {
      std::uint64_t at;
      std::uint32_t index;
      bool open;
    };
    std::vector<Event> events;
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const PeSection& s = sections[i];
      const std::uint64_t extent = s.virtual_size ? s.virtual_size : s.size_of_raw_data;
      if (extent == 0) continue;
      events.push_back(Event{s.virtual_address, static_cast<std::uint32_t>(i), true});
      events.push_back(Event{std::uint64_t{s.virtual_address} + extent, static_cast<std::uint32_t>(i), false});
    }
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    std::set<std::uint32_t> active;
    for (std::size_t i = 0; i < events.size();) {
      const std::uint64_t at = events[i].at;
      for (; i < events.size() && events[i].at == at; ++i) {
        if (events[i].open)
          active.insert(events[i].index);
        else
          active.erase(events[i].index);
      }
      starts_.push_back(at);
      owners_.push_back(active.empty() ? -1 : static_cast<std::int64_t>(*active.begin()));
    }
    indexed_ = true;
  }

  std::uint64_t map(std::uint32_t rva) const {
    if (!indexed_) return rva_to_offset(sections_, rva);
    auto it = std::upper_bound(starts_.begin(), starts_.end(), std::uint64_t{rva});
    if (it == starts_.begin()) return rva;
    const std::int64_t owner = owners_[static_cast<std::size_t>(it - starts_.begin()) - 1];
    if (owner < 0) return rva;
    const PeSection& s = sections_[static_cast<std::size_t>(owner)];
    return std::uint64_t{s.pointer_to_raw_data} + (rva - s.virtual_address);
  }

 private:
  std::span<const PeSection> sections_;
  std::vector<std::uint64_t> starts_;
  std::vector<std::int64_t> owners_;
  bool indexed_ = false;
};

}  // namespace

std::uint64_t name_budget(std::uint64_t file_size) {
  constexpr std::uint64_t kFloor = 256ull << 10, kCeiling = 32ull << 20;
  if (file_size >= (kCeiling - kFloor) / 2) return kCeiling;
  return kFloor + 2 * file_size;
}

std::optional<TextRef> read_cstring(Bytes bytes, std::uint64_t offset) {
  if (offset > bytes.size()) return std::nullopt;
  const std::uint64_t avail = std::min<std::uint64_t>(bytes.size() - offset, kMaxNameBytes);
  const auto* start = bytes.data() + offset;
  const void* nul = avail ? std::memchr(start, 0, avail) : nullptr;
  const std::uint64_t len =
      nul ? static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(nul) - start) : avail;
  return TextRef{offset, static_cast<std::uint32_t>(len)};
}

std::uint64_t rva_to_offset(std::span<const PeSection> sections, std::uint32_t rva) {
  for (const PeSection& s : sections) {
    const std::uint64_t extent = s.virtual_size ? s.virtual_size : s.size_of_raw_data;
    if (s.virtual_address <= rva && rva < std::uint64_t{s.virtual_address} + extent)
      return std::uint64_t{s.pointer_to_raw_data} + (rva - s.virtual_address);
  }
  return rva;
}

std::string_view raw_text(Bytes bytes, TextRef text) {
  if (!fits(bytes, text.offset, text.size) || text.size == 0) return {};
  return {reinterpret_cast<const char*>(bytes.data() + text.offset), text.size};
}

std::string text_of(Bytes bytes, TextRef text) { return utf8_lossy(raw_text(bytes, text)); }

PeImports pemin_imports(Bytes bytes, std::span<const PeSection> sections, bool has_directory,
                        std::uint32_t directory_rva, bool pe32_plus) {
  PeImports out;
  if (!has_directory || directory_rva == 0) return out;
  const std::uint64_t L = bytes.size();
  const RvaMap rva_map(sections);
  const std::uint64_t d = rva_map.map(directory_rva);
  if (d >= L) return out;
  const std::uint64_t budget = name_budget(L);
  const std::uint64_t width = pe32_plus ? 8 : 4;
  const std::uint64_t top_bit = pe32_plus ? (1ull << 63) : (1ull << 31);

  for (std::uint64_t k = 0; k < kMaxImportDescriptors; ++k) {
    const std::uint64_t at = d + 20 * k;
    if (!fits(bytes, at, 20)) break;
    const std::uint32_t original_first_thunk = u32_at(bytes, at);
    const std::uint32_t name_rva = u32_at(bytes, at + 12);
    const std::uint32_t first_thunk = u32_at(bytes, at + 16);
    if (original_first_thunk == 0 && name_rva == 0 && first_thunk == 0) break;

    TextRef dll;
    const std::uint64_t name_off = rva_map.map(name_rva);
    if (name_off < L) dll = read_cstring(bytes, name_off).value_or(TextRef{});
    const std::uint64_t descriptor_cost = kDescriptorCost + dll.size;
    if (out.cost + descriptor_cost > budget) {
      out.truncated = true;
      break;
    }
    out.cost += descriptor_cost;

    const std::uint32_t thunk_rva = original_first_thunk ? original_first_thunk : first_thunk;
    const std::uint64_t thunks = rva_map.map(thunk_rva);
    if (thunks >= L) continue;
    const auto library = static_cast<std::uint32_t>(out.libraries.size());
    out.libraries.push_back(dll);

    for (std::uint64_t t = 0; t < kMaxThunksPerDescriptor; ++t) {
      const std::uint64_t entry_at = thunks + width * t;
      if (!fits(bytes, entry_at, width)) break;
      const std::uint64_t entry = pe32_plus ? u64_at(bytes, entry_at) : u32_at(bytes, entry_at);
      if (entry == 0) break;
      PeImport imp;
      imp.library = library;
      if (entry & top_bit) {
        imp.ordinal = static_cast<std::uint16_t>(entry & 0xFFFF);
      } else {
        const std::uint64_t hint = rva_map.map(static_cast<std::uint32_t>(entry & 0x7FFFFFFF));
        if (hint < L) imp.name = read_cstring(bytes, hint + 2).value_or(TextRef{});
      }
      const std::uint64_t cost = kImportRecordCost + imp.name.size;
      if (out.cost + cost > budget) {
        out.truncated = true;
        return out;
      }
      out.cost += cost;
      out.entries.push_back(imp);
    }
  }
  return out;
}

PeExports pemin_exports(Bytes bytes, std::span<const PeSection> sections, bool has_directory,
                        std::uint32_t directory_rva) {
  PeExports out;
  if (!has_directory || directory_rva == 0) return out;
  const std::uint64_t L = bytes.size();
  const RvaMap rva_map(sections);
  const std::uint64_t e = rva_map.map(directory_rva);
  if (e >= L) return out;
  const std::uint32_t functions =
      fits(bytes, e + 20, 4) ? std::min<std::uint32_t>(u32_at(bytes, e + 20), kMaxExportSlots) : 0;
  const std::uint32_t names =
      fits(bytes, e + 24, 4) ? std::min<std::uint32_t>(u32_at(bytes, e + 24), kMaxExportNames) : 0;
  if (!fits(bytes, e + 32, 4) || !fits(bytes, e + 36, 4)) return out;
  out.slot_count = functions;

  const std::uint64_t n = rva_map.map(u32_at(bytes, e + 32));
  const std::uint64_t r = rva_map.map(u32_at(bytes, e + 36));
  if (n >= L || r >= L) return out;
  const std::uint64_t budget = name_budget(L);
  for (std::uint64_t i = 0; i < names && fits(bytes, n + 4 * i, 4) && fits(bytes, r + 2 * i, 2); ++i) {
    const std::uint32_t slot = u16_at(bytes, r + 2 * i);
    if (slot >= functions) continue;
    const std::uint64_t name_off = rva_map.map(u32_at(bytes, n + 4 * i));
    if (name_off >= L) continue;
    const std::optional<TextRef> name = read_cstring(bytes, name_off);
    if (!name) continue;
    const std::uint64_t cost = kExportNameCost + name->size;
    if (out.cost + cost > budget) {
      out.truncated = true;
      break;
    }
    out.cost += cost;
    out.named.push_back(PeExportName{slot, *name});
  }
  // One entry per slot, the last name-table entry winning.
  std::stable_sort(out.named.begin(), out.named.end(),
                   [](const PeExportName& a, const PeExportName& b) { return a.slot < b.slot; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.named.size(); ++i) {
    if (i + 1 < out.named.size() && out.named[i + 1].slot == out.named[i].slot) continue;
    out.named[kept++] = out.named[i];
  }
  out.named.resize(kept);
  return out;
}

std::optional<PeInfo> pemin_parse(Bytes bytes) {
  const std::uint64_t L = bytes.size();
  if (L < 64 || bytes[0] != 'M' || bytes[1] != 'Z') return std::nullopt;
  const std::uint64_t lfanew = u32_at(bytes, 0x3C);
  if (!fits(bytes, lfanew, 24)) return std::nullopt;
  if (bytes[lfanew] != 'P' || bytes[lfanew + 1] != 'E' || bytes[lfanew + 2] != 0 ||
      bytes[lfanew + 3] != 0)
    return std::nullopt;

  PeInfo pe;
  const std::uint64_t coff = lfanew + 4;
  pe.machine = u16_at(bytes, coff);
  const std::uint16_t number_of_sections = u16_at(bytes, coff + 2);
  pe.time_date_stamp = u32_at(bytes, coff + 4);
  pe.pointer_to_symbol_table = u32_at(bytes, coff + 8);
  pe.number_of_symbols = u32_at(bytes, coff + 12);
  const std::uint16_t size_of_optional_header = u16_at(bytes, coff + 16);
  pe.characteristics = u16_at(bytes, coff + 18);

  const std::uint64_t o = lfanew + 24;
  bool pe32_plus = false;
  if (size_of_optional_header != 0 && fits(bytes, o, 2)) {
    PeOptionalHeader& h = pe.optional.emplace();
    h.magic = u16_at(bytes, o);
    pe32_plus = h.magic == 0x20B;
    h.major_linker_version = u8_at(bytes, o + 2);
    h.minor_linker_version = u8_at(bytes, o + 3);
    h.size_of_code = u32_at(bytes, o + 4);
    h.address_of_entry_point = u32_at(bytes, o + 16);
    h.section_alignment = u32_at(bytes, o + 32);
    h.major_operating_system_version = u16_at(bytes, o + 40);
    h.minor_operating_system_version = u16_at(bytes, o + 42);
    h.major_image_version = u16_at(bytes, o + 44);
    h.minor_image_version = u16_at(bytes, o + 46);
    h.major_subsystem_version = u16_at(bytes, o + 48);
    h.minor_subsystem_version = u16_at(bytes, o + 50);
    h.size_of_image = u32_at(bytes, o + 56);
    h.size_of_headers = u32_at(bytes, o + 60);
    h.subsystem = u16_at(bytes, o + 68);
    h.dll_characteristics = u16_at(bytes, o + 70);
    h.size_of_heap_commit = pe32_plus ? u64_at(bytes, o + 96) : u32_at(bytes, o + 84);

    const std::uint64_t count_at = pe32_plus ? o + 108 : o + 92;
    const std::uint64_t count =
        fits(bytes, count_at, 4) ? std::min<std::uint64_t>(u32_at(bytes, count_at), kMaxDataDirectories) : 0;
    const std::uint64_t dirs = pe32_plus ? o + 112 : o + 96;
    for (std::uint64_t i = 0; i < count && fits(bytes, dirs + 8 * i, 8); ++i)
      pe.data_directories.push_back(
          DataDirectory{u32_at(bytes, dirs + 8 * i), u32_at(bytes, dirs + 8 * i + 4)});
  }

  const std::uint64_t table = o + size_of_optional_header;
  const std::size_t wanted = std::min<std::size_t>(number_of_sections, kMaxSections);
  for (std::size_t i = 0; i < wanted; ++i) {
    const std::uint64_t at = table + 40 * i;
    if (!fits(bytes, at, 40)) break;
    PeSection s;
    const char* raw = reinterpret_cast<const char*>(bytes.data() + at);
    const void* nul = std::memchr(raw, 0, 8);
    s.name = utf8_lossy(std::string_view(raw, nul ? static_cast<const char*>(nul) - raw : 8));
    s.virtual_size = u32_at(bytes, at + 8);
    s.virtual_address = u32_at(bytes, at + 12);
    s.size_of_raw_data = u32_at(bytes, at + 16);
    s.pointer_to_raw_data = u32_at(bytes, at + 20);
    s.characteristics = u32_at(bytes, at + 36);
    pe.sections.push_back(std::move(s));
  }

  const bool has_import = pe.data_directories.size() >= 2;
  pe.imports = pemin_imports(bytes, pe.sections, has_import,
                             has_import ? pe.data_directories[1].virtual_address : 0,
                             pe.optional && pe32_plus);
  const bool has_export = !pe.data_directories.empty();
  pe.exports = pemin_exports(bytes, pe.sections, has_export,
                             has_export ? pe.data_directories[0].virtual_address : 0);
  return pe;
}

}  // namespace vl::pe
