#include "engine/pe/pemin.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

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

// A map from 64-bit keys (never 2^64 - 1) to 32-bit values: open addressing with
// linear probing, at most half full, no allocation per entry.
class FlatIndex {
 public:
  // The value slot for `key`, and whether it was absent (and now holds `value`).
  std::pair<std::uint32_t*, bool> try_emplace(std::uint64_t key, std::uint32_t value) {
    if (2 * (size_ + 1) > keys_.size()) grow();
    std::size_t i = slot(key);
    for (; keys_[i] != kEmpty; i = (i + 1) & (keys_.size() - 1))
      if (keys_[i] == key) return {&values_[i], false};
    keys_[i] = key;
    values_[i] = value;
    ++size_;
    return {&values_[i], true};
  }

  const std::uint32_t* find(std::uint64_t key) const {
    if (keys_.empty()) return nullptr;
    for (std::size_t i = slot(key); keys_[i] != kEmpty; i = (i + 1) & (keys_.size() - 1))
      if (keys_[i] == key) return &values_[i];
    return nullptr;
  }

 private:
  static constexpr std::uint64_t kEmpty = ~0ull;
  std::size_t slot(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void grow() {
    std::vector<std::uint64_t> keys(keys_.empty() ? 16 : 2 * keys_.size(), kEmpty);
    std::vector<std::uint32_t> values(keys.size());
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(keys.size()));
    keys_.swap(keys);
    values_.swap(values);
    size_ = 0;
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] != kEmpty) try_emplace(keys[i], values[i]);
  }
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> values_;
  std::size_t size_ = 0;
  unsigned shift_ = 64;
};

// The byte ranges a walk has read so far, as disjoint, non-touching runs.
class ReadRanges {
 public:
  // Marks [begin, end) read and gives how many of its bytes were read before.
  std::uint64_t read(std::uint64_t begin, std::uint64_t end) {
    if (begin >= end) return 0;
    // The first run that overlaps or touches [begin, end), if any.
    auto it = runs_.upper_bound(begin);
    if (it != runs_.begin() && std::prev(it)->second >= begin) --it;
    if (it == runs_.end() || it->first > end) {
      runs_.emplace_hint(it, begin, end);
      return 0;
    }
    // That run grows over [begin, end) and the later runs it reaches. Ranges read in
    // increasing order, as names mostly are, only move its end: no allocation.
    std::uint64_t again = 0;
    if (it->second > begin && it->first < end) again += std::min(end, it->second) - std::max(begin, it->first);
    if (begin < it->first) {
      auto node = runs_.extract(it);
      node.key() = begin;
      it = runs_.insert(std::move(node)).position;
    }
    std::uint64_t last = std::max(end, it->second);
    for (auto next = std::next(it); next != runs_.end() && next->first <= end;) {
      if (next->first < end) again += std::min(end, next->second) - next->first;
      last = std::max(last, next->second);
      next = runs_.erase(next);
    }
    it->second = last;
    return again;
  }

  // The end of the unread stretch that starts at `at`: `at` itself when that byte was
  // read, the start of the next read run otherwise (2^64 - 1 when there is none).
  std::uint64_t unread_until(std::uint64_t at) const {
    auto it = runs_.upper_bound(at);
    if (it != runs_.begin() && std::prev(it)->second > at) return at;
    return it == runs_.end() ? ~0ull : it->first;
  }

 private:
  std::map<std::uint64_t, std::uint64_t> runs_;  // begin -> end
};

// The budget, the names read so far and the work counters of one walk.
class Walk {
 public:
  Walk(Bytes bytes, std::uint64_t& cost, bool& truncated, WalkWork& work)
      : bytes_(bytes), budget_(name_budget(bytes.size())), cost_(cost), truncated_(truncated), work_(work) {}

  // Charges `units`; false (and the walk is truncated) when they do not fit the budget.
  bool spend(std::uint64_t units) {
    if (units > budget_ - cost_) {
      truncated_ = true;
      return false;
    }
    cost_ += units;
    return true;
  }

  struct Name {
    TextRef text;
    bool seen = false;  // read before, at this offset
  };
  // The NUL-terminated name at `offset` (< L): read once per offset, charged for the
  // bytes an earlier name read covered. Absent when the budget stops the walk.
  std::optional<Name> name_at(std::uint64_t offset) {
    if (const std::uint32_t* size = names_.find(offset)) return Name{TextRef{offset, *size}, true};
    const TextRef text = read_cstring(bytes_, offset).value_or(TextRef{});
    const std::uint64_t room = std::min<std::uint64_t>(bytes_.size() - offset, kMaxNameBytes);
    const std::uint64_t scanned = text.size < room ? text.size + 1 : text.size;  // with its NUL
    work_.name_bytes_read += scanned;
    if (!spend(name_reads_.read(offset, offset + scanned))) return std::nullopt;
    names_.try_emplace(offset, text.size);
    return Name{text, false};
  }

  WalkWork& work() { return work_; }

 private:
  Bytes bytes_;
  std::uint64_t budget_;
  std::uint64_t& cost_;
  bool& truncated_;
  WalkWork& work_;
  ReadRanges name_reads_;
  FlatIndex names_;  // offset -> length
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

namespace {

// The import walk: descriptors in order, each distinct thunk table walked once.
class ImportWalk {
 public:
  ImportWalk(Bytes bytes, const RvaMap& rva_map, bool pe32_plus, PeImports& out)
      : bytes_(bytes), rva_map_(rva_map), width_(pe32_plus ? 8 : 4),
        top_bit_(pe32_plus ? (1ull << 63) : (1ull << 31)), out_(out),
        walk_(bytes, out.cost, out.truncated, out.work) {}

  // Adds one descriptor; false when the budget stopped the walk.
  bool add(std::uint32_t name_rva, std::uint64_t thunks) {
    const std::uint64_t L = bytes_.size();
    TextRef dll;
    if (const std::uint64_t at = rva_map_.map(name_rva); at < L) {
      const auto name = walk_.name_at(at);
      // A function's name used as a DLL name is hashed again, as a library.
      const bool new_dll_name = dll_names_.try_emplace(at, 0).second;
      if (!name || (name->seen && new_dll_name && !walk_.spend(name->text.size))) return false;
      dll = name->text;
    }
    // Descriptors with the same (readable) DLL name text position share a library.
    const std::uint64_t dll_key = dll.size ? dll.offset : ~0ull;
    const auto [known, fresh] = table_of_.try_emplace(thunks, static_cast<std::uint32_t>(out_.tables.size()));
    const std::uint32_t index = *known;
    if (fresh) {
      out_.tables.push_back(ThunkTable{thunks, static_cast<std::uint32_t>(out_.functions.size()), 0, 0, 0});
      users_.emplace(dll_key, index);
      const bool whole = walk_table(out_.tables.back());
      out_.descriptors.push_back(ImportDescriptor{dll, index});
      out_.count += out_.tables.back().entries;
      return whole;
    }
    const ThunkTable& t = out_.tables[index];
    if (users_.emplace(dll_key, index).second &&
        !walk_.spend(std::uint64_t{t.size} * kImportRecordCost + t.name_bytes))
      return false;
    out_.descriptors.push_back(ImportDescriptor{dll, index});
    out_.count += t.entries;
    return true;
  }

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint32_t>& p) const {
      return std::hash<std::uint64_t>()(p.first * 0x9E3779B97F4A7C15ull + p.second);
    }
  };

  // Reads the table's entries up to the terminator, the 65536th entry or the end of the
  // file; false when the budget stopped it (the entries read so far are kept).
  bool walk_table(ThunkTable& t) {
    const std::uint64_t L = bytes_.size();
    std::uint64_t at = t.offset, unread_until = 0;
    bool whole = true;
    for (std::uint64_t n = 0; n < kMaxThunksPerDescriptor && fits(bytes_, at, width_); ++n) {
      // An entry with a byte that an earlier table's walk read is read again.
      if (at + width_ > unread_until) unread_until = thunk_reads_.unread_until(at);
      if (at + width_ > unread_until && !walk_.spend(kImportRecordCost)) {
        whole = false;
        break;
      }
      ++walk_.work().entries_read;
      const std::uint64_t entry = width_ == 8 ? u64_at(bytes_, at) : u32_at(bytes_, at);
      at += width_;
      if (entry == 0) break;
      std::uint64_t key = kOrdinalKey;  // an unreadable hint/name entry reads as ordinal 0
      if (entry & top_bit_) {
        key = kOrdinalKey | (entry & 0xFFFF);
      } else if (const std::uint64_t hint = rva_map_.map(static_cast<std::uint32_t>(entry & 0x7FFFFFFF));
                 hint < L && hint + 2 < L) {
        key = hint + 2;  // a name offset, below L (a name at L itself is empty: ordinal 0)
      }
      // Functions are stored table by table: one at or after `t.first` is this table's.
      const std::uint32_t* latest = function_of_.find(key);
      if (latest && *latest >= t.first) {
        ++out_.functions[*latest].count;
        ++t.entries;
        continue;
      }
      PeImport imp;
      imp.count = 1;
      if (key & kOrdinalKey) {
        imp.ordinal = static_cast<std::uint16_t>(key);
      } else {
        const auto name = walk_.name_at(key);
        // A name that an earlier table lists too is hashed again in this table's texts.
        if (!name || (name->seen && !walk_.spend(name->text.size))) {
          whole = false;
          at -= width_;
          break;
        }
        imp.name = name->text;
        t.name_bytes += imp.name.size;
      }
      *function_of_.try_emplace(key, 0).first = static_cast<std::uint32_t>(out_.functions.size());
      out_.functions.push_back(imp);
      ++t.size;
      ++t.entries;
    }
    thunk_reads_.read(t.offset, at);
    return whole;
  }

  static constexpr std::uint64_t kOrdinalKey = 1ull << 63;
  Bytes bytes_;
  const RvaMap& rva_map_;
  std::uint64_t width_, top_bit_;
  PeImports& out_;
  Walk walk_;
  ReadRanges thunk_reads_;
  FlatIndex table_of_;  // offset -> table
  FlatIndex dll_names_;  // offsets read as DLL names
  FlatIndex function_of_;  // key -> the latest function with that key
  std::unordered_set<std::pair<std::uint64_t, std::uint32_t>, PairHash> users_;  // (DLL name, table)
};

}  // namespace

PeImports pemin_imports(Bytes bytes, std::span<const PeSection> sections, bool has_directory,
                        std::uint32_t directory_rva, bool pe32_plus) {
  PeImports out;
  if (!has_directory || directory_rva == 0) return out;
  const std::uint64_t L = bytes.size();
  const RvaMap rva_map(sections);
  const std::uint64_t d = rva_map.map(directory_rva);
  if (d >= L) return out;
  ImportWalk walk(bytes, rva_map, pe32_plus, out);
  for (std::uint64_t k = 0; k < kMaxImportDescriptors; ++k) {
    const std::uint64_t at = d + 20 * k;
    if (!fits(bytes, at, 20)) break;
    const std::uint32_t original_first_thunk = u32_at(bytes, at);
    const std::uint32_t name_rva = u32_at(bytes, at + 12);
    const std::uint32_t first_thunk = u32_at(bytes, at + 16);
    if (original_first_thunk == 0 && name_rva == 0 && first_thunk == 0) break;
    const std::uint64_t thunks = rva_map.map(original_first_thunk ? original_first_thunk : first_thunk);
    if (thunks >= L) continue;  // contributes nothing
    if (!walk.add(name_rva, thunks)) break;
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
  Walk walk(bytes, out.cost, out.truncated, out.work);
  for (std::uint64_t i = 0; i < names && fits(bytes, n + 4 * i, 4) && fits(bytes, r + 2 * i, 2); ++i) {
    ++out.work.entries_read;
    const std::uint32_t slot = u16_at(bytes, r + 2 * i);
    if (slot >= functions) continue;
    const std::uint64_t name_off = rva_map.map(u32_at(bytes, n + 4 * i));
    if (name_off >= L) continue;
    const auto name = walk.name_at(name_off);
    if (!name) break;
    out.named.push_back(PeExportName{slot, name->text});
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
