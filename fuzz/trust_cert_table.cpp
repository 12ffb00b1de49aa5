// The PE certificate table and PKCS#7 walk of the embedded Authenticode check.
// The first byte picks the shape: odd = the rest is a whole file; even = the rest is the
// certificate table of a small fixed PE image, so the WIN_CERTIFICATE header, the PKCS#7
// SignedData and the SpcIndirectDataContent are reached directly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/trust/authenticode_posix.h"

namespace {

std::vector<std::uint8_t> image_with_table(const std::uint8_t* table, std::size_t size) {
  constexpr std::size_t kPe = 0x80, kHeaders = 0x200;
  std::vector<std::uint8_t> b(kHeaders + 0x200, 0);
  b[0] = 'M';
  b[1] = 'Z';
  b[0x3C] = kPe;
  std::memcpy(&b[kPe], "PE\0\0", 4);
  b[kPe + 4 + 16] = 240;  // optional header size
  const std::size_t opt = kPe + 24;
  b[opt] = 0x0B;
  b[opt + 1] = 0x02;  // PE32+
  b[opt + 108] = 16;  // data directories
  const std::size_t entry = opt + 112 + 4 * 8;
  const std::uint32_t at = static_cast<std::uint32_t>(b.size());
  const std::uint32_t len = static_cast<std::uint32_t>(size);
  for (int i = 0; i < 4; ++i) {
    b[entry + i] = static_cast<std::uint8_t>(at >> (8 * i));
    b[entry + 4 + i] = static_cast<std::uint8_t>(len >> (8 * i));
  }
  b.insert(b.end(), table, table + size);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const vl::trust::Anchors anchors;
  vl::trust::CheckStats stats;
  if (data[0] & 1) {
    vl::trust::MemorySource src(data + 1, size - 1);
    vl::trust::check_embedded(src, anchors, &stats);
  } else {
    std::vector<std::uint8_t> image = image_with_table(data + 1, size - 1);
    vl::trust::MemorySource src(image.data(), image.size());
    vl::trust::check_embedded(src, anchors, &stats);
  }
  if (stats.table_bytes_read > vl::trust::max_table_bytes) __builtin_trap();
  return 0;
}
