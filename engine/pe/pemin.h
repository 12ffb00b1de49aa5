#pragma once
// Minimal, bounds-checked Portable Executable reader.
//
// It never fails and never reads outside the byte span it is given: a file that is not
// a PE gives no record, and every structure that does not fit reads as zero, a shorter
// list or an empty text. It performs no I/O; the caller holds the whole file in memory
// and keeps it alive while it uses the record, because import and export names are
// kept as offsets into those bytes (`TextRef`) rather than copied.
//
// Work and memory are bounded by the file's size. Besides the per-structure caps
// (16 directories, 4096 sections, 4096 import descriptors, 65536 thunks per
// descriptor, 65536 export slots and names, 32768 bytes per name), the import walk
// counts and keeps functions by offset: each distinct thunk table is walked once
// (descriptors that share it reuse its result), each distinct name offset is read
// once, and a function that a table lists many times is one record with a count.
// Reading a byte for the first time is free; only bytes read again are charged, to a
// budget of `name_budget(L)` units per walk (import walk, export walk):
//   - a thunk entry any of whose bytes an earlier table's walk read: `kImportRecordCost`;
//   - a name (DLL, function or export) read at a new offset: one unit per byte that an
//     earlier name read covered;
//   - a function name a table shares with an earlier table, or a DLL name at the offset
//     of a function name: its length (it is hashed again);
//   - a descriptor that reuses a table with another DLL name than the table's earlier
//     users: `kImportRecordCost` per distinct function of the table plus the table's
//     name bytes (its functions are hashed again with that library).
// A walk stops before the first item that would go over its budget and sets
// `truncated`. Files whose import and export structures read no byte twice spend
// nothing, however many imports or exports they have.
//
// With C <= name_budget(L) units spent and W the thunk width (4 or 8), the import walk
// reads at most L / W + C / kImportRecordCost + 1 thunk entries, keeps at most
// L / W + C / kImportRecordCost function records (entries read for the first time lie
// in distinct W-byte stretches of the file) and scans at most L + C + 32769 bytes for
// names (the last term: one name that went over the budget); the export walk reads at
// most 65536 name-table entries and scans at most L + C + 32769 name bytes. `work`
// counts both. Hashing them (the import and export feature groups) takes at most the
// records plus C / kImportRecordCost plus one per descriptor texts, and at most the
// scanned bytes plus C bytes of names.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vl::pe {

using Bytes = std::span<const std::uint8_t>;

// A run of raw bytes of the file: a text that is decoded (lossy UTF-8) only when used.
struct TextRef {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  friend bool operator==(const TextRef&, const TextRef&) = default;
};

struct PeOptionalHeader {
  std::uint16_t magic = 0;
  std::uint8_t major_linker_version = 0;
  std::uint8_t minor_linker_version = 0;
  std::uint32_t size_of_code = 0;
  std::uint32_t address_of_entry_point = 0;
  std::uint32_t section_alignment = 0;
  std::uint16_t major_operating_system_version = 0;
  std::uint16_t minor_operating_system_version = 0;
  std::uint16_t major_image_version = 0;
  std::uint16_t minor_image_version = 0;
  std::uint16_t major_subsystem_version = 0;
  std::uint16_t minor_subsystem_version = 0;
  std::uint32_t size_of_image = 0;
  std::uint32_t size_of_headers = 0;
  std::uint16_t subsystem = 0;
  std::uint16_t dll_characteristics = 0;
  std::uint64_t size_of_heap_commit = 0;
};

struct DataDirectory {
  std::uint32_t virtual_address = 0;
  std::uint32_t size = 0;
};

struct PeSection {
  std::string name;  // up to 8 bytes of the name field before the first NUL, lossy UTF-8
  std::uint32_t virtual_size = 0;
  std::uint32_t virtual_address = 0;
  std::uint32_t size_of_raw_data = 0;
  std::uint32_t pointer_to_raw_data = 0;
  std::uint32_t characteristics = 0;
};

// One function of a thunk table and how many of the table's entries give it. `name`
// is empty for an import by ordinal and when the hint/name entry is unreadable (the
// text is then "ordinal" and `ordinal`); `ordinal` is 0 for an import by name.
struct PeImport {
  TextRef name;
  std::uint16_t ordinal = 0;
  std::uint32_t count = 0;
};

// A distinct thunk table, walked once. Its functions, in order of first appearance,
// are `PeImports::functions[first, first + size)`.
struct ThunkTable {
  std::uint64_t offset = 0;      // file offset of the first entry
  std::uint32_t first = 0;
  std::uint32_t size = 0;
  std::uint32_t entries = 0;     // non-zero entries read: the imports it gives a descriptor
  std::uint64_t name_bytes = 0;  // total length of its functions' names
};

// A descriptor whose thunk table maps into the file: its DLL name (empty when
// unreadable; case as stored) and its table (an index into `PeImports::tables`).
struct ImportDescriptor {
  TextRef dll;
  std::uint32_t table = 0;
};

// Work counters of a walk, for bound checks.
struct WalkWork {
  std::uint64_t entries_read = 0;     // thunk entries (imports) or name-table entries (exports)
  std::uint64_t name_bytes_read = 0;  // bytes scanned for names, terminators included
};

// The imports: every descriptor gives each of its table's functions `count` times,
// with its own DLL name.
struct PeImports {
  std::vector<ImportDescriptor> descriptors;  // descriptor order
  std::vector<ThunkTable> tables;             // order of first use
  std::vector<PeImport> functions;            // table by table
  std::uint64_t count = 0;                    // imported functions, over all descriptors
  std::uint64_t cost = 0;                     // budget units spent
  bool truncated = false;                     // the walk stopped at the budget
  WalkWork work;

  std::span<const PeImport> functions_of(const ThunkTable& t) const {
    return std::span<const PeImport>(functions).subspan(t.first, t.size);
  }
};

struct PeExportName {
  std::uint32_t slot = 0;  // index into the AddressOfFunctions table
  TextRef name;
};

// The export slots: `slot_count` slots (NumberOfFunctions capped at 65536), of which
// those listed in `named` hold a name; `named` is sorted by slot, one entry per slot,
// the last name-table entry for a slot winning.
struct PeExports {
  std::uint32_t slot_count = 0;
  std::vector<PeExportName> named;
  std::uint64_t cost = 0;
  bool truncated = false;
  WalkWork work;
};

struct PeInfo {
  std::uint16_t machine = 0;
  std::uint32_t time_date_stamp = 0;
  std::uint32_t pointer_to_symbol_table = 0;
  std::uint32_t number_of_symbols = 0;
  std::uint16_t characteristics = 0;
  std::optional<PeOptionalHeader> optional;
  std::vector<DataDirectory> data_directories;  // at most 16
  std::vector<PeSection> sections;              // at most 4096
  PeImports imports;
  PeExports exports;
};

inline constexpr std::size_t kMaxDataDirectories = 16;
inline constexpr std::size_t kMaxSections = 4096;
inline constexpr std::size_t kMaxImportDescriptors = 4096;
inline constexpr std::size_t kMaxThunksPerDescriptor = 65536;
inline constexpr std::size_t kMaxExportSlots = 65536;
inline constexpr std::size_t kMaxExportNames = 65536;
inline constexpr std::size_t kMaxNameBytes = 32768;
inline constexpr std::uint64_t kImportRecordCost = sizeof(PeImport);

// Budget of the import walk and of the export walk for a file of `file_size` bytes:
// min(32 MiB, 256 KiB + 2 * file_size). Only bytes read again are charged to it, so
// an ordinary file spends none of it.
std::uint64_t name_budget(std::uint64_t file_size);

// Absent when the bytes are not a PE.
std::optional<PeInfo> pemin_parse(Bytes bytes);

PeImports pemin_imports(Bytes bytes, std::span<const PeSection> sections, bool has_directory,
                        std::uint32_t directory_rva, bool pe32_plus);
PeExports pemin_exports(Bytes bytes, std::span<const PeSection> sections, bool has_directory,
                        std::uint32_t directory_rva);

// The NUL-terminated run at `offset` (at most 32768 bytes; the rest of the file when no
// NUL comes first); absent when `offset` is past the end.
std::optional<TextRef> read_cstring(Bytes bytes, std::uint64_t offset);

// The file offset of a relative virtual address (the address itself when no section
// holds it). Callers check the result against the file's length.
std::uint64_t rva_to_offset(std::span<const PeSection> sections, std::uint32_t rva);

// The raw bytes of a text and its lossy UTF-8 decoding.
std::string_view raw_text(Bytes bytes, TextRef text);
std::string text_of(Bytes bytes, TextRef text);

}  // namespace vl::pe
