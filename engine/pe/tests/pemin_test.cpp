/*
 * Checks pemin_parse and its helpers on PE images built in memory. A typical test fills a
 * PeBuilder, builds the bytes, perhaps patches a header field or cuts the buffer, then parses and
 * compares the result. Parsed import and export names are positions in the buffer, so text_of must
 * get the same bytes that were parsed. The later tests also check the parser's own counters:
 * `cost` for bytes and records read again, `work` for reading done, and `truncated` for a walk
 * stopped by its budget.
 */
#include "engine/pe/pemin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/pe/tests/pe_builder.h"

namespace vl::pe {
namespace {

using testing::ExportName;
using testing::ImportDll;
using testing::ImportFn;
using testing::PeBuilder;
using testing::put16;
using testing::put32;

using Buf = std::vector<std::uint8_t>;

// Every import record, descriptor by descriptor; a function a table lists several times
// repeats in place of its first appearance.
std::vector<std::string> import_texts(const Buf& b, const PeInfo& pe) {
  std::vector<std::string> out;
  // A descriptor holds an index into `tables`, because several descriptors can share one thunk
  // table. The text is "dll:name#ordinal": a named import ends in "#0", and an import by ordinal
  // has nothing between the colon and the "#".
  for (const ImportDescriptor& d : pe.imports.descriptors)
    for (const PeImport& imp : pe.imports.functions_of(pe.imports.tables[d.table]))
      out.insert(out.end(), imp.count,
                 text_of(b, d.dll) + ":" + text_of(b, imp.name) + "#" + std::to_string(imp.ordinal));
  return out;
}

// Pairs each named export with its slot, in the order the parser stored them, so comparisons also
// check that order.
std::vector<std::pair<std::uint32_t, std::string>> export_texts(const Buf& b, const PeInfo& pe) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (const PeExportName& e : pe.exports.named) out.emplace_back(e.slot, text_of(b, e.name));
  return out;
}

// The smallest image the gate tests damage. They rely on its layout: the PE signature sits at 0x40
// and the 20-byte COFF header follows it, ending at 0x40 + 24.
Buf minimal_pe() {
  PeBuilder pb;
  pb.add_section(".text", Buf(16, 0xC3));
  return pb.build();
}

TEST(PeminGate, NotPeCases) {
  struct Case {
    const char* what;
    Buf bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  {
    // One byte less than the 64-byte DOS header, so the e_lfanew field at 0x3C cannot be read
    // whole.
    Buf b(63, 0);
    b[0] = 'M', b[1] = 'Z';
    cases.push_back({"63 bytes with MZ", b});
  }
  {
    Buf b = minimal_pe();
    b[0] = 'Z';
    cases.push_back({"no MZ", b});
  }
  {
    Buf b = minimal_pe();
    // The first offset past the data: not even one signature byte is there.
    put32(b, 0x3C, static_cast<std::uint32_t>(b.size()));
    cases.push_back({"e_lfanew at the end", b});
  }
  {
    Buf b = minimal_pe();
    // Adding the 24 header bytes in 32 bits would wrap to 8 and look in range, so the bounds check
    // has to be done in wider arithmetic.
    put32(b, 0x3C, 0xFFFFFFF0u);
    cases.push_back({"e_lfanew near 2^32", b});
  }
  {
    Buf b = minimal_pe();
    put32(b, 0x3C, 0xFFFFFFFFu);
    cases.push_back({"e_lfanew 2^32-1", b});
  }
  {
    Buf b = minimal_pe();
    // Byte 0x43 is the last of the four signature bytes, so a check of just "PE" would wrongly
    // accept this file.
    b[0x43] = 1;
    cases.push_back({"PE\\0\\1", b});
  }
  {
    Buf b = minimal_pe();
    b[0x40] = 'N';
    cases.push_back({"NE signature", b});
  }
  {
    Buf b = minimal_pe();
    // The signature (4) and COFF header (20) need 24 bytes; 23 must be refused. The next test
    // keeps exactly 24 and must be accepted.
    b.resize(0x40 + 23);
    cases.push_back({"COFF header one byte short", b});
  }
  for (const Case& c : cases) EXPECT_FALSE(pemin_parse(c.bytes).has_value()) << c.what;
}

TEST(PeminGate, FileEndingAfterCoffHeader) {
  Buf b = minimal_pe();
  // Keeps the signature and the COFF header and nothing after them. The parse still succeeds, with
  // the later parts reported as absent.
  b.resize(0x40 + 24);
  auto pe = pemin_parse(b);
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->machine, 0x8664);
  EXPECT_FALSE(pe->optional);
  EXPECT_TRUE(pe->data_directories.empty());
  EXPECT_TRUE(pe->sections.empty());  // NumberOfSections is 1, but the entry does not fit
}

TEST(PeminHeader, Pe32AndPe32PlusLayouts) {
  // The same values go through both layouts. The fields after the image base shift or widen
  // between them, so reading with the wrong layout gives wrong numbers.
  for (bool plus : {false, true}) {
    PeBuilder pb;
    pb.pe32_plus = plus;
    pb.machine = plus ? 0x8664 : 0x14C;
    pb.characteristics = 0x0102;
    pb.time_date_stamp = 0x12345678;
    pb.pointer_to_symbol_table = 0x400;
    pb.number_of_symbols = 7;
    pb.major_linker = 14, pb.minor_linker = 29;
    pb.size_of_code = 0x1234;
    pb.entry_point = 0x1010;
    // Three major/minor pairs in the order operating system, image, subsystem. The six values
    // differ, so swapped fields would show.
    pb.versions = {10, 1, 3, 4, 6, 2};
    pb.subsystem = 2;
    pb.dll_characteristics = 0x8160;
    // The PE32+ value needs more than 32 bits, which proves the field is read as 8 bytes there;
    // PE32 has 4 bytes for it.
    pb.heap_commit = plus ? 0x1122334455ull : 0x2000;
    // An entry in the middle of the directory array checks both its start (96 bytes into the
    // optional header for PE32, 112 for PE32+) and the 8-byte step between entries.
    pb.directories[6] = {0x3000, 0x1C};
    pb.add_section(".text", Buf(16, 0x90));
    const Buf b = pb.build();
    auto pe = pemin_parse(b);
    ASSERT_TRUE(pe);
    EXPECT_EQ(pe->machine, plus ? 0x8664 : 0x14C);
    EXPECT_EQ(pe->time_date_stamp, 0x12345678u);
    EXPECT_EQ(pe->pointer_to_symbol_table, 0x400u);
    EXPECT_EQ(pe->number_of_symbols, 7u);
    EXPECT_EQ(pe->characteristics, 0x0102);
    ASSERT_TRUE(pe->optional);
    const PeOptionalHeader& h = *pe->optional;
    EXPECT_EQ(h.magic, plus ? 0x20B : 0x10B);
    EXPECT_EQ(h.major_linker_version, 14);
    EXPECT_EQ(h.minor_linker_version, 29);
    EXPECT_EQ(h.size_of_code, 0x1234u);
    EXPECT_EQ(h.address_of_entry_point, 0x1010u);
    EXPECT_EQ(h.section_alignment, 0x1000u);
    EXPECT_EQ(h.major_operating_system_version, 10);
    EXPECT_EQ(h.minor_operating_system_version, 1);
    EXPECT_EQ(h.major_image_version, 3);
    EXPECT_EQ(h.minor_image_version, 4);
    EXPECT_EQ(h.major_subsystem_version, 6);
    EXPECT_EQ(h.minor_subsystem_version, 2);
    // The section starts at 0x1000 and its 16 bytes take one 0x1000 alignment unit, so the image
    // ends at 0x2000.
    EXPECT_EQ(h.size_of_image, 0x2000u);
    EXPECT_EQ(h.size_of_headers, 0x200u);
    EXPECT_EQ(h.subsystem, 2);
    EXPECT_EQ(h.dll_characteristics, 0x8160);
    EXPECT_EQ(h.size_of_heap_commit, plus ? 0x1122334455ull : 0x2000ull);
    ASSERT_EQ(pe->data_directories.size(), 16u);
    EXPECT_EQ(pe->data_directories[6].virtual_address, 0x3000u);
    EXPECT_EQ(pe->data_directories[6].size, 0x1Cu);
    ASSERT_EQ(pe->sections.size(), 1u);
    EXPECT_EQ(pe->sections[0].name, ".text");
    EXPECT_EQ(pe->sections[0].virtual_address, 0x1000u);
    EXPECT_EQ(pe->sections[0].virtual_size, 16u);
    // The raw size is the 16 data bytes padded to 0x200, while the virtual size above stays 16.
    EXPECT_EQ(pe->sections[0].size_of_raw_data, 0x200u);
    EXPECT_EQ(pe->sections[0].pointer_to_raw_data, 0x200u);
    EXPECT_EQ(pe->sections[0].characteristics, 0x60000020u);
  }
}

TEST(PeminHeader, UnknownMagicReadsPe32Layout) {
  PeBuilder pb;
  pb.pe32_plus = false;
  // Neither 0x10B nor 0x20B. The heap commit size tells the layouts apart, being at offset 84 in
  // PE32 and at 96 in PE32+.
  pb.magic = 0x107;
  pb.heap_commit = 0x3000;
  const Buf b = pb.build();
  auto pe = pemin_parse(b);
  ASSERT_TRUE(pe && pe->optional);
  EXPECT_EQ(pe->optional->magic, 0x107);
  EXPECT_EQ(pe->optional->size_of_heap_commit, 0x3000u);
}

TEST(PeminHeader, TruncatedOptionalHeaderReadsZeros) {
  PeBuilder pb;
  pb.subsystem = 2;
  Buf b = pb.build();
  // Cuts are counted from here, the first byte of the optional header.
  const std::size_t o = pb.optional_offset();
  struct Case {
    std::size_t keep;  // bytes of the optional header kept
    bool present;
    std::uint32_t entry;
    std::uint16_t subsystem;
    std::size_t dirs;
  };
  // Each cut falls on a field's edge. The magic needs 2 bytes, so 1 means no header. The entry
  // point takes bytes 16 to 19, so 19 kept bytes read 0 and 20 read 0x1000. The subsystem ends at
  // byte 70. Directories start at 112 and take 8 bytes each: 119 gives none, 120 one, 128 two.
  const Case cases[] = {
      {1, false, 0, 0, 0},      {2, true, 0, 0, 0},      {19, true, 0, 0, 0},
      {20, true, 0x1000, 0, 0}, {70, true, 0x1000, 2, 0}, {112, true, 0x1000, 2, 0},
      {119, true, 0x1000, 2, 0}, {120, true, 0x1000, 2, 1}, {128, true, 0x1000, 2, 2},
  };
  for (const Case& c : cases) {
    Buf t(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(o + c.keep));
    auto pe = pemin_parse(t);
    ASSERT_TRUE(pe) << c.keep;
    EXPECT_EQ(pe->optional.has_value(), c.present) << c.keep;
    if (!pe->optional) continue;
    EXPECT_EQ(pe->optional->address_of_entry_point, c.entry) << c.keep;
    EXPECT_EQ(pe->optional->subsystem, c.subsystem) << c.keep;
    EXPECT_EQ(pe->data_directories.size(), c.dirs) << c.keep;
    // The section table comes after the optional header, so every cut inside that header removes
    // it too.
    EXPECT_TRUE(pe->sections.empty());
  }
}

TEST(PeminHeader, DeclaredSizeZeroReadsSectionsOverTheOptionalHeader) {
  PeBuilder pb;
  pb.add_section(".text", Buf(16, 0x90));
  // The section table is found from the declared size, not from the magic: with 0 it begins right
  // after the COFF header and no optional header is reported.
  pb.size_of_optional_header = 0;
  Buf b = pb.build();
  auto pe = pemin_parse(b);
  ASSERT_TRUE(pe);
  EXPECT_FALSE(pe->optional);
  EXPECT_TRUE(pe->data_directories.empty());
  ASSERT_EQ(pe->sections.size(), 1u);
  EXPECT_EQ(pe->sections[0].name, ".text");  // the builder put the table at e_lfanew + 24
}

TEST(PeminHeader, DirectoryCountIsCappedAtSixteen) {
  for (std::uint32_t declared : {0u, 2u, 15u, 16u, 17u, 0xFFFFFFFFu}) {
    PeBuilder pb;
    // The header declares this count but 16 entries are present, so 2 gives 2, while 17 and
    // 0xFFFFFFFF both give 16.
    pb.number_of_rva_and_sizes = declared;
    for (std::uint32_t i = 0; i < 16; ++i) pb.directories[i] = {0x100 * (i + 1), i + 1};
    Buf b = pb.build();
    auto pe = pemin_parse(b);
    ASSERT_TRUE(pe);
    EXPECT_EQ(pe->data_directories.size(), std::min<std::uint32_t>(declared, 16)) << declared;
  }
}

TEST(PeminSections, NamesAndCap) {
  struct Case {
    std::string raw;
    std::string name;
  };
  // A name field has 8 bytes and needs no NUL when full; otherwise the name stops at the first
  // NUL, so "a\0b" gives "a". The byte 0xFF is not valid UTF-8 and becomes U+FFFD (EF BF BD). The
  // literals are split because a hex escape would otherwise take in the "ab" after it.
  const Case cases[] = {
      {"ABCDEFGH", "ABCDEFGH"},
      {std::string("CODE\0\0\0\0", 8), "CODE"},
      {std::string("\xFF" "ab", 3), "\xEF\xBF\xBD" "ab"},
      {"", ""},
      {std::string("a\0b", 3), "a"},
  };
  PeBuilder pb;
  for (const Case& c : cases) pb.add_section(c.raw, Buf(4, 1));
  Buf b = pb.build();
  auto pe = pemin_parse(b);
  ASSERT_TRUE(pe);
  ASSERT_EQ(pe->sections.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(pe->sections[i].name, cases[i].name) << i;

  // NumberOfSections 65535 with a table of 5000 entries reads 4096.
  PeBuilder many;
  many.number_of_sections = 0xFFFF;
  Buf m = many.build();
  // Makes room for 5000 entries of 40 bytes, so neither the file's end nor the declared count is
  // the limit that stops the reading.
  m.resize(many.section_table_offset() + 40 * 5000, 0);
  auto pm = pemin_parse(m);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->sections.size(), kMaxSections);
}

TEST(PeminRva, Mapping) {
  // Section 1 has virtual size 0, so its raw size 0x200 sets its extent. Section 2 covers 0x1080
  // to 0x207F and overlaps both others, which shows that the earlier table entry wins.
  std::vector<PeSection> s(3);
  s[0].virtual_address = 0x1000, s[0].virtual_size = 0x100, s[0].pointer_to_raw_data = 0x400;
  s[1].virtual_address = 0x2000, s[1].virtual_size = 0, s[1].size_of_raw_data = 0x200,
  s[1].pointer_to_raw_data = 0x800;
  s[2].virtual_address = 0x1080, s[2].virtual_size = 0x1000, s[2].pointer_to_raw_data = 0x10000;
  struct Case {
    std::uint32_t rva;
    std::uint64_t offset;
  };
  // 0x1080 lies in sections 0 and 2 and takes section 0: 0x400 + 0x80 = 0x480. 0x1100 is just past
  // section 0, so section 2 gives 0x10000 + 0x80. Ends are exclusive: 0x2200 is in no section and,
  // like 0x50, maps to itself.
  const Case cases[] = {
      {0x1000, 0x400},  {0x10FF, 0x4FF},     {0x1100, 0x10080}, {0x1080, 0x480},
      {0x2000, 0x800},  {0x21FF, 0x9FF},     {0x2200, 0x2200},  {0x50, 0x50},
      {0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(rva_to_offset(s, c.rva), c.offset) << std::hex << c.rva;

  // Offsets near 2^32 do not wrap.
  std::vector<PeSection> hi(1);
  // The address is 0xFF into the section, so the offset is 0x1000000FE; 32-bit arithmetic would
  // give 0xFE, a plausible but wrong place in the file.
  hi[0].virtual_address = 0xFFFFFF00, hi[0].virtual_size = 0x100, hi[0].pointer_to_raw_data = 0xFFFFFFFF;
  EXPECT_EQ(rva_to_offset(hi, 0xFFFFFFFF), 0xFFFFFFFFull + 0xFF);
}

TEST(PeminCstring, Cases) {
  Buf b = {'a', 'b', 0, 'c', 'd'};
  EXPECT_EQ(text_of(b, *read_cstring(b, 0)), "ab");
  EXPECT_EQ(text_of(b, *read_cstring(b, 2)), "");
  EXPECT_EQ(text_of(b, *read_cstring(b, 3)), "cd");  // runs to the end
  EXPECT_EQ(text_of(b, *read_cstring(b, 5)), "");    // at the end: empty text
  // One past the end is still an empty text, as above; beyond that there is no result, so callers
  // must test before dereferencing.
  EXPECT_FALSE(read_cstring(b, 6));
  EXPECT_FALSE(read_cstring(b, ~0ull));
  Buf big(40000, 'x');
  // 39990 bytes without a NUL follow offset 10, so the length cap ends the name, not the end of
  // the data.
  EXPECT_EQ(read_cstring(big, 10)->size, kMaxNameBytes);
  // 0xC3 opens a two-byte UTF-8 sequence but 'b' cannot continue it. Only the bad byte is
  // replaced, and the 'b' is kept.
  Buf bad = {'a', 0xC3, 'b', 0};
  EXPECT_EQ(text_of(bad, *read_cstring(bad, 0)), "a\xEF\xBF\xBD" "b");
}

TEST(PeminImports, ByNameAndOrdinalBothLayouts) {
  for (bool plus : {false, true}) {
    PeBuilder pb;
    pb.pe32_plus = plus;
    pb.add_section(".text", Buf(16, 0x90));
    // Mixes names and ordinals in one table; 0x10 comes back as the decimal "#16" below. The
    // libraries' spelling must survive unchanged, capitals included.
    pb.add_imports({{"KERNEL32.dll", {{"CreateFileW", {}}, {"", 17}, {"", 0x10}}},
                    {"user32.DLL", {{"MessageBoxW", {}}}}});
    Buf b = pb.build();
    auto pe = pemin_parse(b);
    ASSERT_TRUE(pe);
    EXPECT_EQ(import_texts(b, *pe),
              (std::vector<std::string>{"KERNEL32.dll:CreateFileW#0", "KERNEL32.dll:#17",
                                        "KERNEL32.dll:#16", "user32.DLL:MessageBoxW#0"}))
        << plus;
    EXPECT_FALSE(pe->imports.truncated);
  }
}

TEST(PeminImports, PE32OrdinalBitIsBit31) {
  // In a PE32+ file bit 31 alone is not an ordinal flag: it is read as a name address.
  PeBuilder pb;
  pb.add_imports({{"a.dll", {{"f", {}}}}});
  Buf b = pb.build();
  auto pe = pemin_parse(b);
  ASSERT_TRUE(pe);
  // The import section starts with descriptor 0, whose first field is the address of its lookup
  // table. Two bytes are enough to read it because the address is below 0x10000.
  const std::uint64_t ilt = rva_to_offset(pe->sections, static_cast<std::uint32_t>(
                                                             b[pe->sections[0].pointer_to_raw_data] |
                                                             (b[pe->sections[0].pointer_to_raw_data + 1] << 8)));
  // Changes the low half of an 8-byte entry. The high half stays zero, so bit 63, the PE32+
  // ordinal flag, is clear.
  put32(b, ilt, 0x80000010u);  // low 31 bits: address 0x10 (file offset 0x10 -> hint at 0x10, name at 0x12)
  pe = pemin_parse(b);
  ASSERT_EQ(pe->imports.functions.size(), 1u);
  EXPECT_EQ(pe->imports.functions[0].ordinal, 0);
  EXPECT_EQ(pe->imports.functions[0].name.offset, 0x12u);
}

TEST(PeminImports, EdgeCases) {
  PeBuilder pb;
  pb.add_imports({{"one.dll", {{"alpha", {}}, {"beta", {}}}}, {"two.dll", {{"gamma", {}}}},
                  {"three.dll", {{"delta", {}}}}});
  // Each block below patches its own copy of this file, so the cases do not affect one another. It
  // holds four imports in three descriptors.
  const Buf base = pb.build();
  const auto pe0 = pemin_parse(base);
  ASSERT_TRUE(pe0);
  const PeSection& idata = pe0->sections[0];
  const std::uint64_t d = idata.pointer_to_raw_data;  // descriptor 0

  {  // Name outside the file: functions still come, with an empty DLL name.
    Buf b = base;
    // Offset 12 of a descriptor is its Name field. The address is in no section, so it maps to
    // itself, far past the end of the file.
    put32(b, d + 12, 0x7FFFFFF0u);
    auto pe = pemin_parse(b);
    EXPECT_EQ(import_texts(b, *pe)[0], ":alpha#0");
    EXPECT_EQ(pe->imports.count, 4u);
  }
  {  // OriginalFirstThunk 0: the walk uses FirstThunk.
    Buf b = base;
    // The first field is OriginalFirstThunk. With it zero, the names must still be found through
    // FirstThunk.
    put32(b, d + 0, 0);
    auto pe = pemin_parse(b);
    EXPECT_EQ(import_texts(b, *pe)[1], "one.dll:beta#0");
  }
  {  // Thunk table outside the file: the descriptor gives nothing, the next one goes on.
    Buf b = base;
    put32(b, d + 0, 0x7FFFFFF0u);
    auto pe = pemin_parse(b);
    EXPECT_EQ(import_texts(b, *pe),
              (std::vector<std::string>{"two.dll:gamma#0", "three.dll:delta#0"}));
  }
  {  // An all-zero descriptor ends the table.
    Buf b = base;
    // Descriptors are 20 bytes, so this clears the second one. The imports of one.dll remain, two
    // in number; three.dll is not reached although its descriptor is intact.
    for (int i = 0; i < 20; ++i) b[d + 20 + i] = 0;
    auto pe = pemin_parse(b);
    EXPECT_EQ(pe->imports.count, 2u);
  }
  {  // Hint/name entry outside the file: empty name, ordinal 0.
    Buf b = base;
    const std::uint64_t ilt = rva_to_offset(pe0->sections, base[d] | (base[d + 1] << 8));
    put32(b, ilt, 0x7FFFFF00u);
    auto pe = pemin_parse(b);
    EXPECT_EQ(import_texts(b, *pe)[0], "one.dll:#0");
  }
  {  // Import directory missing, rva 0 or mapping past the end: no imports.
    for (std::uint32_t rva : {0u, 0x7FFFFFF0u}) {
      Buf b = base;
      // In PE32+ the directories start at 112 and take 8 bytes each, so +8 is entry 1, the import
      // directory, with its address first.
      put32(b, pb.optional_offset() + 112 + 8, rva);
      EXPECT_TRUE(pemin_parse(b)->imports.count == 0) << rva;
    }
    PeBuilder one = pb;
    // Declaring one directory leaves just entry 0, the export directory, so the import address
    // that is still in the file must be ignored.
    one.number_of_rva_and_sizes = 1;
    Buf b = one.build();
    EXPECT_TRUE(pemin_parse(b)->imports.count == 0);
  }
  {  // A descriptor cut by the end of the file stops the walk.
    Buf b = base;
    // Keeps descriptor 0 and half of descriptor 1. Tables and names behind the cut are lost too,
    // so the test sets an upper limit, the two imports of one.dll, and no exact count.
    b.resize(d + 20 + 10);
    auto pe = pemin_parse(b);
    EXPECT_LE(pe->imports.count, 2u);
  }
}

TEST(PeminImports, UnterminatedNameRunsToEndOfFile) {
  PeBuilder pb;
  pb.add_imports({{"k.dll", {{"tail", {}}}}});
  Buf b = pb.build();
  auto pe = pemin_parse(b);
  const TextRef name = pe->imports.functions[0].name;
  // Cut the file right inside the name: the rest of the file is the name.
  b.resize(name.offset + 3);
  pe = pemin_parse(b);
  ASSERT_TRUE(pe);
  // The section's raw data is now cut; the RVA maps to the same offset.
  ASSERT_EQ(pe->imports.functions.size(), 1u);
  EXPECT_EQ(text_of(b, pe->imports.functions[0].name), "tai");
}

TEST(PeminExports, SlotsAndNames) {
  PeBuilder pb;
  // There are slots 0 to 4. Two names claim slot 2 and the later one replaces the earlier;
  // "too_far" points at slot 5, one past the last, and is dropped.
  pb.add_exports(5, {{"first", 0}, {"dup_old", 2}, {"dup_new", 2}, {"too_far", 5}, {"last", 4}});
  Buf b = pb.build();
  auto pe = pemin_parse(b);
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->exports.slot_count, 5u);
  EXPECT_EQ(export_texts(b, *pe),
            (std::vector<std::pair<std::uint32_t, std::string>>{{0, "first"}, {2, "dup_new"}, {4, "last"}}));
}

TEST(PeminExports, CountsAndMissingTables) {
  PeBuilder pb;
  pb.add_exports(3, {{"a", 1}});
  const Buf base = pb.build();
  const auto pe0 = pemin_parse(base);
  // The export directory is at the start of the section. The patches use its fields at 20
  // (NumberOfFunctions), 32 (AddressOfNames) and 36 (AddressOfNameOrdinals).
  const std::uint64_t e = pe0->sections[0].pointer_to_raw_data;
  {  // NumberOfFunctions is capped at 65536.
    Buf b = base;
    put32(b, e + 20, 0xFFFFFFFFu);
    auto pe = pemin_parse(b);
    EXPECT_EQ(pe->exports.slot_count, kMaxExportSlots);
    // The name still comes through, because its slot 1 is inside the capped range.
    EXPECT_EQ(pe->exports.named.size(), 1u);
  }
  {  // Name table outside the file: slots without names.
    Buf b = base;
    put32(b, e + 32, 0x7FFFFFF0u);
    auto pe = pemin_parse(b);
    EXPECT_EQ(pe->exports.slot_count, 3u);
    EXPECT_TRUE(pe->exports.named.empty());
  }
  {  // Directory cut before AddressOfNameOrdinals: nothing at all.
    // The last field takes bytes 36 to 39, so a file ending at 38 has half of it. The directory is
    // then refused whole, without even a slot count.
    Buf b(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(e + 38));
    auto pe = pemin_parse(b);
    EXPECT_EQ(pe->exports.slot_count, 0u);
  }
  {  // Export names only by ordinal: slots, no names.
    PeBuilder ord;
    ord.add_exports(4, {});
    Buf b = ord.build();
    auto pe = pemin_parse(b);
    EXPECT_EQ(pe->exports.slot_count, 4u);
    EXPECT_TRUE(pe->exports.named.empty());
  }
}

// An import section at RVA 0x1000 laid out by hand (PE32): `fill` writes descriptors,
// tables and names at section offsets; `rva` turns a section offset into an address.
template <class Fill>
Buf idata_file(Fill fill) {
  PeBuilder pb;
  pb.pe32_plus = false;
  // The zero fill does work here: it supplies the final empty descriptor and the zero entry that
  // ends each table, so the fill functions write neither.
  Buf s(0x400, 0);
  fill(s);
  pb.add_section(".idata", s, 0xC0000040);
  // The size covers a single descriptor, yet several cases write two or three and expect them
  // read: the walk ends at an empty descriptor, not at this size.
  pb.directories[1] = {0x1000, 20};
  return pb.build();
}
// Depends on the first added section being placed at 0x1000.
constexpr std::uint32_t rva(std::uint32_t at) { return 0x1000 + at; }
// Bit 31 is the ordinal flag in the 4-byte entries of PE32; the low 16 bits hold the number.
constexpr std::uint32_t by_ordinal(std::uint16_t n) { return 0x80000000u | n; }
// Writes OriginalFirstThunk at +0 and Name at +12 of the 20-byte descriptor k and leaves the rest
// zero. For example descriptor(s, 1, 0x180, 0x210) puts 0x1180 at offset 20 and 0x1210 at offset
// 32.
void descriptor(Buf& s, std::uint32_t k, std::uint32_t table, std::uint32_t dll) {
  put32(s, 20 * k, rva(table));
  put32(s, 20 * k + 12, rva(dll));
}
// Writes 4-byte PE32 entries from `at` on, without a terminator; the buffer must still be zero
// after the last one.
void table(Buf& s, std::uint32_t at, std::vector<std::uint32_t> entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) put32(s, at + 4 * static_cast<std::uint32_t>(i), entries[i]);
}
// Adds the NUL explicitly. For an imported function the text goes 2 bytes after the address in the
// table, since a hint comes first: entry 0x300, text at 0x302.
void text(Buf& s, std::uint32_t at, const std::string& t) { testing::put_bytes(s, at, t + std::string(1, '\0')); }

TEST(PeminBounds, ChargesOnlyBytesReadAgain) {
  // Tables at 0x100 and 0x180, DLL names at 0x200, hint/name entries from 0x300.
  struct Case {
    const char* what;
    void (*fill)(Buf&);
    std::uint64_t count, cost;
    std::size_t tables, functions;
  };
  // The numbers are import records counted with repeats, units charged, distinct tables kept and
  // function records kept. First reads are free; a charge arises when bytes or records must be
  // gone through again.
  const Case cases[] = {
      {"ordinary: own tables, own names",
       [](Buf& s) {
         descriptor(s, 0, 0x100, 0x200), descriptor(s, 1, 0x180, 0x210);
         text(s, 0x200, "a.dll"), text(s, 0x210, "b.dll");
         table(s, 0x100, {rva(0x300), by_ordinal(7), rva(0x310)}), table(s, 0x180, {by_ordinal(7)});
         text(s, 0x302, "alpha"), text(s, 0x312, "beta");
       },
       4, 0, 2, 4},
      {"a table listing one name many times",
       [](Buf& s) {
         descriptor(s, 0, 0x100, 0x200), text(s, 0x200, "a.dll");
         // Five entries but two function records, with counts 3 and 2. Repeats inside one table
         // are folded together and cost nothing.
         table(s, 0x100, {rva(0x300), rva(0x300), rva(0x300), by_ordinal(1), by_ordinal(1)});
         text(s, 0x302, "alpha");
       },
       5, 0, 1, 2},
      {"a table shared under one DLL name",
       [](Buf& s) {
         // Table and library are both the same, so the second descriptor adds two records to the
         // count without any new reading.
         descriptor(s, 0, 0x100, 0x200), descriptor(s, 1, 0x100, 0x200), text(s, 0x200, "a.dll");
         table(s, 0x100, {rva(0x300), by_ordinal(1)}), text(s, 0x302, "alpha");
       },
       4, 0, 1, 2},
      {"a table shared under another DLL name: its 2 functions and 5 name bytes again",
       [](Buf& s) {
         descriptor(s, 0, 0x100, 0x200), descriptor(s, 1, 0x100, 0x210);
         text(s, 0x200, "a.dll"), text(s, 0x210, "b.dll");
         // Three entries fold into two functions, and two descriptors make 6 records. The new
         // library name means going through those two functions and the 5 letters of "alpha" once
         // more.
         table(s, 0x100, {rva(0x300), by_ordinal(1), rva(0x300)}), text(s, 0x302, "alpha");
       },
       6, 2 * kImportRecordCost + 5, 1, 2},
      {"a table inside another: its 3 entries, terminator included, read again",
       [](Buf& s) {
         // 0x108 is the third entry of the first table. From there the walk sees entries 3 and 4
         // and the terminator, so the records are 4 + 2 = 6 and three entry reads are charged.
         descriptor(s, 0, 0x100, 0x200), descriptor(s, 1, 0x108, 0x200), text(s, 0x200, "a.dll");
         table(s, 0x100, {by_ordinal(1), by_ordinal(2), by_ordinal(3), by_ordinal(4)});
       },
       6, 3 * kImportRecordCost, 2, 6},
      {"a table starting inside another's entry",
       [](Buf& s) {
         descriptor(s, 0, 0x100, 0x200), descriptor(s, 1, 0x102, 0x200), text(s, 0x200, "a.dll");
         // Both entries name addresses outside the file (ordinal 0, one function); read
         // from 0x102 they are 5 and 6, names inside the DOS header, then 0.
         table(s, 0x100, {0x00050000, 0x00060000});
       },
       4, 3 * kImportRecordCost, 2, 3},
      {"names overlapping: 'cdef' and its NUL read again",
       [](Buf& s) {
         descriptor(s, 0, 0x100, 0x200), text(s, 0x200, "a.dll");
         // The second entry is 0x302, so after its 2-byte hint the name begins at 0x304, inside
         // "abcdef": 4 letters and the NUL make 5.
         table(s, 0x100, {rva(0x300), rva(0x302)}), text(s, 0x302, "abcdef");
       },
       2, 5, 1, 2},
      {"a name two tables list: hashed again with the second",
       [](Buf& s) {
         descriptor(s, 0, 0x100, 0x200), descriptor(s, 1, 0x180, 0x210);
         text(s, 0x200, "a.dll"), text(s, 0x210, "b.dll");
         // The tables differ but share one name entry. The second use charges the 5 letters
         // without the NUL, as nothing has to be scanned for its end.
         table(s, 0x100, {rva(0x300)}), table(s, 0x180, {rva(0x300)}), text(s, 0x302, "alpha");
       },
       2, 5, 2, 2},
      {"a function's name as a DLL name: hashed again as a library",
       [](Buf& s) {
         // Descriptors 1 and 2 take "alpha" as their library name and share a table. The 5 letters
         // are charged once, for the first of them, and the third descriptor is free.
         descriptor(s, 0, 0x100, 0x200), descriptor(s, 1, 0x180, 0x302), descriptor(s, 2, 0x180, 0x302);
         text(s, 0x200, "a.dll"), text(s, 0x302, "alpha");
         table(s, 0x100, {rva(0x300)}), table(s, 0x180, {by_ordinal(1)});
       },
       3, 5, 2, 2},
      {"DLL names overlapping: 'dll' and its NUL read again",
       [](Buf& s) {
         // 0x202 points two bytes into "a.dll", so the name is "dll": 3 letters and the NUL make
         // the 4 units.
         descriptor(s, 0, 0x100, 0x200), descriptor(s, 1, 0x180, 0x202), text(s, 0x200, "a.dll");
         table(s, 0x100, {by_ordinal(1)}), table(s, 0x180, {by_ordinal(2)});
       },
       2, 4, 2, 2},
  };
  for (const Case& c : cases) {
    const Buf b = idata_file(c.fill);
    const auto pe = pemin_parse(b);
    ASSERT_TRUE(pe) << c.what;
    EXPECT_EQ(pe->imports.count, c.count) << c.what;
    EXPECT_EQ(pe->imports.cost, c.cost) << c.what;
    EXPECT_EQ(pe->imports.tables.size(), c.tables) << c.what;
    EXPECT_EQ(pe->imports.functions.size(), c.functions) << c.what;
    EXPECT_FALSE(pe->imports.truncated) << c.what;
  }
}

// The walk's work against the file's size L and the charged units C <= name_budget(L):
// thunk entries and function records at most L / W + C / kImportRecordCost (entries
// read for the first time lie in distinct W-byte stretches of the file), bytes scanned
// for names at most L + C plus one name that went over the budget.
void expect_bounded(const Buf& b, const PeImports& im, bool pe32_plus, const std::string& what) {
  // A thunk entry is 8 bytes in PE32+ and 4 in PE32, so the same file size allows twice as many
  // first-time entries in PE32.
  const std::uint64_t L = b.size(), w = pe32_plus ? 8 : 4;
  EXPECT_LE(im.cost, name_budget(L)) << what;
  // The extra 1 leaves room for the entry whose reading found the budget used up. The limit on
  // function records has no such extra.
  EXPECT_LE(im.work.entries_read, L / w + im.cost / kImportRecordCost + 1) << what;
  EXPECT_LE(im.functions.size(), L / w + im.cost / kImportRecordCost) << what;
  EXPECT_LE(im.work.name_bytes_read, L + im.cost + kMaxNameBytes + 1) << what;
  EXPECT_LE(im.descriptors.size(), kMaxImportDescriptors) << what;
  EXPECT_LE(im.tables.size(), im.descriptors.size()) << what;
}

TEST(PeminBounds, ImportAmplificationStaysBounded) {
  using testing::Amplifier;
  for (bool plus : {false, true}) {
    {  // Everything shared: one table, one name, one DLL name; all 268 million records count.
      const Buf b = testing::amplified_imports(plus);
      const auto pe = pemin_parse(b);
      ASSERT_TRUE(pe);
      const PeImports& im = pe->imports;
      expect_bounded(b, im, plus, "shared");
      EXPECT_FALSE(im.truncated);
      EXPECT_EQ(im.cost, 0u);
      // 4096 descriptors times 65536 entries is 268435456 records, held as one function with count
      // 65536 in a table that every descriptor refers to.
      EXPECT_EQ(im.count, 4096u * 65536u);
      EXPECT_EQ(im.descriptors.size(), 4096u);
      ASSERT_EQ(im.functions.size(), 1u);
      EXPECT_EQ(im.functions[0].count, 65536u);
      EXPECT_EQ(im.work.entries_read, 65536u);  // the cap comes before the terminator
      // The function name and the library name are each scanned once, up to the length cap.
      EXPECT_EQ(im.work.name_bytes_read, 2 * kMaxNameBytes);
    }
    // Here sharing cannot help: the overlapping pieces start at different places, so they have to
    // be read again and the budget must stop the walk. Each kind of overlap is tried alone, then
    // the three together.
    const std::pair<const char*, Amplifier> spread[] = {
        {"DLL names", {.overlapping_dll_names = true}},
        {"tables", {.overlapping_tables = true}},
        {"names", {.overlapping_names = true}},
        {"all", {true, true, true, false}},
    };
    for (const auto& [what, how] : spread) {
      const Buf b = testing::amplified_imports(plus, how);
      const auto pe = pemin_parse(b);
      ASSERT_TRUE(pe);
      expect_bounded(b, pe->imports, plus, what);
      EXPECT_TRUE(pe->imports.truncated) << what;
      // Running out of budget keeps the imports found so far; the result is partial, not empty.
      EXPECT_GT(pe->imports.count, 0u) << what;
    }
  }
}

TEST(PeminBounds, ExportAmplificationStaysWithinBudget) {
  // 65536 names all pointing into one 40000-byte unterminated run.
  PeBuilder pb;
  const std::uint32_t va = 0x1000;
  // The section holds the 40-byte directory, 65536 name addresses of 4 bytes, 65536 ordinals of 2
  // bytes, then the text at 40 + 262144 + 131072 = 393256.
  const std::uint32_t names = 40, ords = names + 4 * 65536, text = ords + 2 * 65536;
  Buf s(text + 40000, 'x');
  // Clears everything before the text, so directory fields not set below read as 0 and not as 'x'
  // bytes.
  std::fill(s.begin(), s.begin() + text, 0);
  put32(s, 20, 65536);
  put32(s, 24, 65536);
  put32(s, 32, va + names);
  put32(s, 36, va + ords);
  for (std::uint32_t i = 0; i < 65536; ++i) {
    // The remainder gives 1000 different start points one byte apart. The names overlap without
    // being equal, so a result remembered by address does not cover them all.
    put32(s, names + 4 * i, va + text + (i % 1000));
    put16(s, ords + 2 * i, static_cast<std::uint16_t>(i));
  }
  pb.add_section(".edata", s, 0x40000040);
  pb.directories[0] = {va, 40};
  const Buf b = pb.build();
  auto pe = pemin_parse(b);
  ASSERT_TRUE(pe);
  const PeExports& ex = pe->exports;
  EXPECT_EQ(ex.slot_count, 65536u);
  EXPECT_TRUE(ex.truncated);
  EXPECT_LE(ex.cost, name_budget(b.size()));
  EXPECT_LE(ex.work.entries_read, kMaxExportNames);
  // First-time bytes are limited by the file size and repeated ones by the charge; the rest allows
  // for one name that went over the budget.
  EXPECT_LE(ex.work.name_bytes_read, b.size() + ex.cost + kMaxNameBytes + 1);
  EXPECT_LE(ex.named.size(), kMaxExportSlots);
  // The first name is read whole for free; each later one overlaps it.
  EXPECT_GT(ex.named.size(), 1u);
}

TEST(PeminExports, OneNameAtManySlotsIsReadOnce) {
  PeBuilder pb;
  std::vector<ExportName> names;
  // 3000 equal names of 2000 bytes. With sharing on, the builder stores the text once, so the name
  // entries refer to the same place.
  for (std::uint16_t i = 0; i < 3000; ++i) names.push_back({std::string(2000, 'e'), i});
  pb.add_exports(3000, names, /*share_equal_names=*/true);
  const Buf b = pb.build();
  const auto pe = pemin_parse(b);
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->exports.named.size(), 3000u);
  EXPECT_EQ(pe->exports.cost, 0u);
  EXPECT_FALSE(pe->exports.truncated);
  // 2000 letters and one NUL: one scan serves all 3000 slots, which is why the cost above is 0.
  EXPECT_EQ(pe->exports.work.name_bytes_read, 2001u);
}

TEST(PeminBounds, BudgetFormula) {
  // The budget is 256 KiB plus twice the file size, at most 32 MiB: 1000 bytes give 262144 + 2000
  // = 264144.
  EXPECT_EQ(name_budget(0), 256u << 10);
  EXPECT_EQ(name_budget(1000), (256u << 10) + 2000);
  EXPECT_EQ(name_budget(64ull << 20), 32u << 20);
  // For the largest size, plain 64-bit arithmetic would wrap round to a small budget, so the cap
  // must hold without overflow.
  EXPECT_EQ(name_budget(~0ull), 32u << 20);
}

TEST(PeminBounds, ManySectionsMapQuickly) {
  // 4096 overlapping sections: the first in table order still wins every look-up.
  PeBuilder pb;
  pb.add_imports({{"x.dll", {{"f", {}}, {"g", {}}}}});
  // With the import section already added, 4095 more make 4096, the most the parser reads. They
  // have to come after it, so that it stays first in the table.
  for (int i = 0; i < 4095; ++i) {
    testing::SectionSpec s;
    s.name = "s";
    // Sections start 16 bytes apart and span 0x10000 each, so one address can lie in as many as
    // 4095 of them. They begin at 0x100000, well above the import section.
    s.virtual_address = 0x100000 + 16 * static_cast<std::uint32_t>(i);
    s.virtual_size = 0x10000;
    // No file data belongs to these sections, so the image stays small and they only burden the
    // address look-up.
    s.raw_pointer = 0;
    s.raw_size = 0;
    pb.sections.push_back(s);
  }
  Buf b = pb.build();
  auto pe = pemin_parse(b);
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->sections.size(), 4096u);
  EXPECT_EQ(import_texts(b, *pe), (std::vector<std::string>{"x.dll:f#0", "x.dll:g#0"}));
}

}  // namespace
}  // namespace vl::pe
