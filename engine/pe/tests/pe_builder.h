#pragma once
// A small PE writer for tests: PE32 or PE32+, sections, an import table (by name and by
// ordinal), an export table and the data directories. Fixtures are a few lines of code;
// hostile layouts are made by patching the built bytes (`put16`/`put32`).
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vl::pe::testing {

inline void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
inline void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v));
  put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
inline void put_bytes(std::vector<std::uint8_t>& b, std::size_t at, const std::string& s) {
  if (b.size() < at + s.size()) b.resize(at + s.size());
  for (std::size_t i = 0; i < s.size(); ++i) b[at + i] = static_cast<std::uint8_t>(s[i]);
}

struct ImportFn {
  std::string name;                 // used when `ordinal` is absent
  std::optional<std::uint16_t> ordinal;
};
struct ImportDll {
  std::string dll;
  std::vector<ImportFn> functions;
};
struct ExportName {
  std::string name;
  std::uint16_t slot = 0;
};

struct SectionSpec {
  std::string name;  // raw name field, up to 8 bytes
  std::uint32_t virtual_address = 0;
  std::uint32_t virtual_size = 0;
  std::uint32_t characteristics = 0x60000020;
  std::vector<std::uint8_t> data;
  std::optional<std::uint32_t> raw_pointer;  // default: laid out after the headers
  std::optional<std::uint32_t> raw_size;     // default: data size
};

class PeBuilder {
 public:
  bool pe32_plus = true;
  std::uint32_t e_lfanew = 0x40;
  std::uint16_t machine = 0x8664;
  std::uint16_t characteristics = 0x0022;
  std::uint32_t time_date_stamp = 0x5F000000;
  std::uint32_t pointer_to_symbol_table = 0;
  std::uint32_t number_of_symbols = 0;
  std::optional<std::uint16_t> magic;                    // default 0x20B / 0x10B
  std::optional<std::uint16_t> size_of_optional_header;  // default: the real size
  std::optional<std::uint16_t> number_of_sections;       // default: sections.size()
  std::uint8_t major_linker = 2, minor_linker = 38;
  std::uint32_t size_of_code = 0x200;
  std::uint32_t entry_point = 0x1000;
  std::uint32_t section_alignment = 0x1000;
  std::uint32_t file_alignment = 0x200;
  std::array<std::uint16_t, 6> versions{6, 1, 0, 0, 6, 0};  // os, image, subsystem
  std::uint32_t size_of_image = 0;  // default: computed
  std::uint16_t subsystem = 3;
  std::uint16_t dll_characteristics = 0x8160;
  std::uint64_t heap_commit = 0x1000;
  std::uint32_t number_of_rva_and_sizes = 16;
  std::array<std::pair<std::uint32_t, std::uint32_t>, 16> directories{};  // (rva, size)
  std::vector<SectionSpec> sections;
  // Without lookup tables each descriptor's OriginalFirstThunk is 0 and the address
  // table alone lists the imports, as some linkers write them.
  bool import_lookup_tables = true;

  std::uint32_t next_rva() const {
    std::uint32_t end = section_alignment;
    for (const auto& s : sections) {
      std::uint32_t e = s.virtual_address + std::max<std::uint32_t>(s.virtual_size, static_cast<std::uint32_t>(s.data.size()));
      e = (e + section_alignment - 1) / section_alignment * section_alignment;
      end = std::max(end, e);
    }
    return end;
  }

  SectionSpec& add_section(std::string name, std::vector<std::uint8_t> data,
                           std::uint32_t characteristics = 0x60000020) {
    SectionSpec s;
    s.name = std::move(name);
    s.virtual_address = next_rva();
    s.virtual_size = static_cast<std::uint32_t>(data.size());
    s.characteristics = characteristics;
    s.data = std::move(data);
    sections.push_back(std::move(s));
    return sections.back();
  }

  // An ".idata" section holding descriptors, lookup tables, address tables and names.
  void add_imports(const std::vector<ImportDll>& dlls) {
    const std::uint32_t va = next_rva();
    const std::uint32_t w = pe32_plus ? 8 : 4;
    std::vector<std::uint8_t> b((dlls.size() + 1) * 20, 0);
    std::vector<std::uint32_t> ilt(dlls.size()), iat(dlls.size()), name(dlls.size());
    for (std::size_t i = 0; i < dlls.size(); ++i) {
      ilt[i] = static_cast<std::uint32_t>(b.size());
      if (import_lookup_tables) b.resize(b.size() + (dlls[i].functions.size() + 1) * w, 0);
      iat[i] = static_cast<std::uint32_t>(b.size());
      b.resize(b.size() + (dlls[i].functions.size() + 1) * w, 0);
    }
    for (std::size_t i = 0; i < dlls.size(); ++i) {
      name[i] = static_cast<std::uint32_t>(b.size());
      put_bytes(b, b.size(), dlls[i].dll + std::string(1, '\0'));
      for (std::size_t f = 0; f < dlls[i].functions.size(); ++f) {
        const ImportFn& fn = dlls[i].functions[f];
        std::uint64_t entry;
        if (fn.ordinal) {
          entry = (pe32_plus ? (1ull << 63) : (1ull << 31)) | *fn.ordinal;
        } else {
          if (b.size() % 2) b.push_back(0);
          entry = va + static_cast<std::uint32_t>(b.size());
          put_bytes(b, b.size(), std::string("\x01\x00", 2) + fn.name + std::string(1, '\0'));
        }
        for (std::uint32_t table : {ilt[i], iat[i]}) {
          if (pe32_plus)
            put64(b, table + f * w, entry);
          else
            put32(b, table + f * w, static_cast<std::uint32_t>(entry));
        }
      }
      put32(b, i * 20 + 0, import_lookup_tables ? va + ilt[i] : 0);
      put32(b, i * 20 + 12, va + name[i]);
      put32(b, i * 20 + 16, va + iat[i]);
    }
    directories[1] = {va, static_cast<std::uint32_t>((dlls.size() + 1) * 20)};
    add_section(".idata", std::move(b), 0xC0000040);
  }

  // An ".edata" section: `slots` function addresses and the given names. With
  // `share_equal_names` equal names point at one copy of the text.
  void add_exports(std::uint32_t slots, const std::vector<ExportName>& names, bool share_equal_names = false) {
    const std::uint32_t va = next_rva();
    std::vector<std::uint8_t> b(40, 0);
    const std::uint32_t functions = static_cast<std::uint32_t>(b.size());
    for (std::uint32_t i = 0; i < slots; ++i) put32(b, b.size(), 0x1000 + i);
    const std::uint32_t name_table = static_cast<std::uint32_t>(b.size());
    b.resize(b.size() + 4 * names.size(), 0);
    const std::uint32_t ordinal_table = static_cast<std::uint32_t>(b.size());
    b.resize(b.size() + 2 * names.size(), 0);
    std::map<std::string, std::uint32_t> written;  // name -> its offset in the section
    for (std::size_t i = 0; i < names.size(); ++i) {
      put16(b, ordinal_table + 2 * i, names[i].slot);
      if (auto same = written.find(names[i].name); share_equal_names && same != written.end()) {
        put32(b, name_table + 4 * i, va + same->second);
        continue;
      }
      const auto at = static_cast<std::uint32_t>(b.size());
      if (share_equal_names) written.emplace(names[i].name, at);
      put32(b, name_table + 4 * i, va + at);
      put_bytes(b, b.size(), names[i].name + std::string(1, '\0'));
    }
    put32(b, 16, 1);  // Base
    put32(b, 20, slots);
    put32(b, 24, static_cast<std::uint32_t>(names.size()));
    put32(b, 28, va + functions);
    put32(b, 32, va + name_table);
    put32(b, 36, va + ordinal_table);
    directories[0] = {va, static_cast<std::uint32_t>(b.size())};
    add_section(".edata", std::move(b), 0x40000040);
  }

  std::uint16_t optional_header_size() const {
    return static_cast<std::uint16_t>((pe32_plus ? 112 : 96) + 8 * std::min<std::uint32_t>(number_of_rva_and_sizes, 16));
  }
  // Offset of the optional header in the built file.
  std::size_t optional_offset() const { return e_lfanew + 24; }
  std::size_t section_table_offset() const {
    return optional_offset() + size_of_optional_header.value_or(optional_header_size());
  }

  std::vector<std::uint8_t> build() const {
    std::vector<std::uint8_t> b(64, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x3C, e_lfanew);
    put_bytes(b, e_lfanew, std::string("PE\0\0", 4));
    const std::size_t c = e_lfanew + 4;
    put16(b, c, machine);
    put16(b, c + 2, number_of_sections.value_or(static_cast<std::uint16_t>(sections.size())));
    put32(b, c + 4, time_date_stamp);
    put32(b, c + 8, pointer_to_symbol_table);
    put32(b, c + 12, number_of_symbols);
    put16(b, c + 16, size_of_optional_header.value_or(optional_header_size()));
    put16(b, c + 18, characteristics);
    const std::size_t o = optional_offset();
    b.resize(o + optional_header_size(), 0);
    put16(b, o, magic.value_or(pe32_plus ? 0x20B : 0x10B));
    b[o + 2] = major_linker;
    b[o + 3] = minor_linker;
    put32(b, o + 4, size_of_code);
    put32(b, o + 16, entry_point);
    put32(b, o + 32, section_alignment);
    put32(b, o + 36, file_alignment);
    for (std::size_t i = 0; i < 6; ++i) put16(b, o + 40 + 2 * i, versions[i]);
    put32(b, o + 56, size_of_image ? size_of_image : next_rva());
    const std::size_t table = section_table_offset();
    const std::size_t headers_end = table + 40 * sections.size();
    const std::uint32_t size_of_headers =
        static_cast<std::uint32_t>((headers_end + file_alignment - 1) / file_alignment * file_alignment);
    put32(b, o + 60, size_of_headers);
    put16(b, o + 68, subsystem);
    put16(b, o + 70, dll_characteristics);
    if (pe32_plus)
      put64(b, o + 96, heap_commit);
    else
      put32(b, o + 84, static_cast<std::uint32_t>(heap_commit));
    put32(b, pe32_plus ? o + 108 : o + 92, number_of_rva_and_sizes);
    const std::size_t dirs = pe32_plus ? o + 112 : o + 96;
    for (std::size_t i = 0; i < std::min<std::uint32_t>(number_of_rva_and_sizes, 16); ++i) {
      put32(b, dirs + 8 * i, directories[i].first);
      put32(b, dirs + 8 * i + 4, directories[i].second);
    }
    if (b.size() < headers_end) b.resize(headers_end, 0);
    b.resize(size_of_headers, 0);
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const SectionSpec& s = sections[i];
      std::uint32_t ptr = s.raw_pointer.value_or(static_cast<std::uint32_t>(b.size()));
      const std::uint32_t raw = s.raw_size.value_or(
          static_cast<std::uint32_t>((s.data.size() + file_alignment - 1) / file_alignment * file_alignment));
      if (!s.raw_pointer) {
        b.resize(b.size() + raw, 0);
      }
      for (std::size_t k = 0; k < s.data.size(); ++k) {
        if (b.size() <= ptr + k) b.resize(ptr + k + 1, 0);
        b[ptr + k] = s.data[k];
      }
      const std::size_t h = table + 40 * i;
      for (std::size_t k = 0; k < 8; ++k) b[h + k] = k < s.name.size() ? static_cast<std::uint8_t>(s.name[k]) : 0;
      put32(b, h + 8, s.virtual_size);
      put32(b, h + 12, s.virtual_address);
      put32(b, h + 16, raw);
      put32(b, h + 20, ptr);
      put32(b, h + 36, s.characteristics);
    }
    return b;
  }
};

// Import tables made to amplify the walk: 4096 descriptors over one 65536-entry thunk
// table whose entries name one long unterminated string, each descriptor's DLL name a
// 32 KiB run as well. As is, every descriptor shares the table and the DLL name; the
// switches spread the DLL names, the tables and the entries' names over overlapping
// offsets, so that each reads again the bytes of the others.
struct Amplifier {
  bool overlapping_dll_names = false;  // descriptor k's DLL name starts k bytes further
  bool overlapping_tables = false;     // descriptor k's table starts k entries further
  bool overlapping_names = false;      // entry t's name starts t bytes further
  bool empty_names = false;            // the function name and the DLL names end at once
};

inline std::vector<std::uint8_t> amplified_imports(bool pe32_plus, Amplifier a = {}) {
  PeBuilder pb;
  pb.pe32_plus = pe32_plus;
  const std::uint32_t va = 0x1000;
  const std::uint32_t w = pe32_plus ? 8 : 4;
  const std::uint32_t thunks = 4097 * 20, hint = thunks + 65537 * w, dll = hint + 2 + 40000 + 65536;
  std::vector<std::uint8_t> s(dll + 40000 + 4096, 'A');
  for (std::uint32_t k = 0; k < 4096; ++k) {
    const std::uint32_t table = va + thunks + (a.overlapping_tables ? k * w : 0);
    put32(s, 20 * k, table);
    put32(s, 20 * k + 12, va + dll + (a.overlapping_dll_names ? k : 0));
    put32(s, 20 * k + 16, table);
  }
  for (std::uint32_t i = 0; i < 20; ++i) s[20 * 4096 + i] = 0;
  for (std::uint32_t t = 0; t <= 65536; ++t) {
    const std::uint64_t entry = t == 65536 ? 0 : va + hint + (a.overlapping_names ? t : 0);
    if (pe32_plus)
      put64(s, thunks + w * t, entry);
    else
      put32(s, thunks + w * t, static_cast<std::uint32_t>(entry));
  }
  if (a.empty_names) {
    s[hint + 2] = 0;
    s[dll] = 0;
  }
  pb.add_section(".idata", std::move(s), 0xC0000040);
  pb.directories[1] = {va, 20};
  return pb.build();
}

}  // namespace vl::pe::testing
