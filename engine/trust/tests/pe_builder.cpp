/*
 * Builds a minimal one-section PE image in memory by writing header fields at fixed offsets into a
 * zeroed buffer. The offset helpers share the same layout constants as the builder, so callers can
 * patch the checksum, the certificate entry or the section data without parsing. Fields that are
 * not written stay zero, including the checksum and the data directories, so a fresh image
 * declares no certificate table.
 */
#include "engine/trust/tests/pe_builder.h"

#include <cstring>

namespace vl::trust::testing {
namespace {

constexpr std::uint32_t kPeOffset = 0x80;
// Room for all headers: with PE32+ and two section entries they end at 128 + 24 + 240 + 80 = 472,
// below 512.
constexpr std::uint32_t kHeaders = 0x200;

// PE fields are little-endian, so the low byte goes first whatever the host's byte order.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::uint32_t section_offset() { return kHeaders; }
std::uint32_t checksum_offset() { return kPeOffset + 24 + 64; }
// Directories start 112 bytes into a PE32+ optional header and 96 into a PE32 one, at 8 bytes
// each. Entry 4 is therefore at 296 or 280.
std::uint32_t cert_entry_offset(bool pe32_plus) { return kPeOffset + 24 + (pe32_plus ? 112 : 96) + 4 * 8; }

std::vector<std::uint8_t> build_pe(const PeSpec& desc) {
  // Rounds up to the file alignment of 0x200: 0x400 stays as it is, 0x401 becomes 0x600.
  const std::uint32_t raw = (desc.section_bytes + 0x1FF) & ~0x1FFu;
  std::vector<std::uint8_t> b(kHeaders + raw, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, kPeOffset);
  std::memcpy(&b[kPeOffset], "PE\0\0", 4);
  const std::size_t coff = kPeOffset + 4;
  // The fixed part plus 16 directories of 8 bytes: 112 + 128 or 96 + 128.
  const std::uint16_t opt_size = desc.pe32_plus ? 240 : 224;
  put16(b, coff + 0, desc.pe32_plus ? 0x8664 : 0x014C);  // machine
  put16(b, coff + 2, desc.extra_raw_size ? 2 : 1);        // sections
  put16(b, coff + 16, opt_size);
  put16(b, coff + 18, desc.pe32_plus ? 0x0022 : 0x0102);  // executable image
  const std::size_t opt = coff + 20;
  put16(b, opt + 0, desc.pe32_plus ? 0x20B : 0x10B);
  b[opt + 2] = 14;                      // linker version
  put32(b, opt + 4, raw);               // size of code
  put32(b, opt + 16, 0x1000);           // entry point
  put32(b, opt + 20, 0x1000);           // base of code
  // PE32 keeps a base-of-data field at 24, which pushes its 4-byte image base to 28; PE32+ uses 8
  // bytes from 24.
  if (desc.pe32_plus) {
    put64(b, opt + 24, 0x140000000ull);  // image base
  } else {
    put32(b, opt + 28, 0x400000);
  }
  put32(b, opt + 32, 0x1000);  // section alignment
  put32(b, opt + 36, 0x200);   // file alignment
  put16(b, opt + 40, 6);       // OS version
  put16(b, opt + 48, 6);       // subsystem version
  // One page for the headers plus the section rounded up to whole pages: 0x400 raw bytes give
  // 0x2000.
  const std::uint32_t image = 0x1000 + ((raw + 0xFFF) & ~0xFFFu);
  put32(b, opt + 56, image);     // size of image
  put32(b, opt + 60, desc.headers_size);  // size of headers
  put16(b, opt + 68, 3);         // console subsystem
  put16(b, opt + 70, 0x8160);    // DLL characteristics
  // Stack and heap sizes are 8 bytes wide in PE32+ and 4 in PE32, which moves the directory count
  // from 92 to 108.
  if (desc.pe32_plus) {
    put64(b, opt + 72, 0x100000);
    put64(b, opt + 80, 0x1000);
    put64(b, opt + 88, 0x100000);
    put64(b, opt + 96, 0x1000);
    put32(b, opt + 108, 16);
  } else {
    put32(b, opt + 72, 0x100000);
    put32(b, opt + 76, 0x1000);
    put32(b, opt + 80, 0x100000);
    put32(b, opt + 84, 0x1000);
    put32(b, opt + 92, 16);
  }
  const std::size_t sec = opt + opt_size;
  std::memcpy(&b[sec], ".text\0\0\0", 8);
  put32(b, sec + 8, raw);        // virtual size
  put32(b, sec + 12, 0x1000);    // RVA
  put32(b, sec + 16, raw);       // raw size
  put32(b, sec + 20, kHeaders);  // raw pointer
  put32(b, sec + 36, 0x60000020);
  // The extra section is mapped right after the first one, so the image size has to be written
  // again: with 0x200 extra bytes it grows from 0x2000 to 0x3000. No file data is added for it.
  if (desc.extra_raw_size) {
    const std::size_t extra = sec + 40;
    std::memcpy(&b[extra], ".data\0\0\0", 8);
    put32(b, extra + 8, desc.extra_raw_size);
    put32(b, extra + 12, image);
    put32(b, extra + 16, desc.extra_raw_size);
    put32(b, extra + 20, desc.extra_raw_pointer);
    put32(b, extra + 36, 0xC0000040);
    put32(b, opt + 56, image + ((desc.extra_raw_size + 0xFFF) & ~0xFFFu));
  }
  std::memset(&b[kHeaders], desc.fill, raw);
  return b;
}

}  // namespace vl::trust::testing
