#pragma once
// A tiny, well-formed PE image built byte by byte for the trust tests.
#include <cstdint>
#include <vector>

namespace vl::trust::testing {

struct PeSpec {
  bool pe32_plus = true;
  std::uint32_t section_bytes = 0x400;  // raw size of the one section (a multiple of 0x200)
  std::uint8_t fill = 0xC3;             // section content
  std::uint32_t headers_size = 0x200;   // SizeOfHeaders as declared (the headers built stay 0x200)
  // A second section whose raw data is declared at this place and size but not built: it may
  // point into whatever is appended later. None when the size is 0.
  std::uint32_t extra_raw_pointer = 0;
  std::uint32_t extra_raw_size = 0;
};

std::vector<std::uint8_t> build_pe(const PeSpec& desc = {});

// File offsets of interest in an image from build_pe.
std::uint32_t section_offset();                           // start of the section's raw data
std::uint32_t cert_entry_offset(bool pe32_plus);          // data directory 4
std::uint32_t checksum_offset();

}  // namespace vl::trust::testing
