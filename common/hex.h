#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vl {

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_upper(std::span<const std::uint8_t> bytes);
inline std::string hex_lower(std::string_view bytes) {
  return hex_lower({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
bool is_hex_digit(char c);
// True for exactly 64 hexadecimal digits (either case).
bool is_sha256_hex(std::string_view text);

}  // namespace vl
