#pragma once
// The decimal numbers of command lines: an optional single leading "+", then one or more ASCII
// digits. Empty text, a sign alone, "-", any other character and overflow are malformed.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vl {

inline std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = std::uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

inline std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  auto v = parse_decimal_u64(text);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return std::uint32_t(*v);
}

}  // namespace vl
