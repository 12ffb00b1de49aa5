#include "common/hex.h"

namespace vl {
namespace {
std::string hex_with(std::span<const std::uint8_t> bytes, const char* digits) {
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}
}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) { return hex_with(bytes, "0123456789abcdef"); }
std::string hex_upper(std::span<const std::uint8_t> bytes) { return hex_with(bytes, "0123456789ABCDEF"); }

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!is_hex_digit(c)) return false;
  return true;
}

}  // namespace vl
