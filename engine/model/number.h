#pragma once
// Number tokens of the model text: our own grammar check, locale-independent, correctly rounded.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vl::model::lgbm_detail {

enum class NumError : std::uint8_t { None, EmptyInt, InvalidDigit, TooLarge, TooSmall, EmptyFloat, InvalidFloat };

// The fixed text of a parse error ("" for None).
const char* num_error_text(NumError e);

// Length of the Unicode white-space character (White_Space property) at p, or 0.
inline std::size_t ws_len(const char* p, const char* e) {
  const unsigned char c = static_cast<unsigned char>(*p);
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
  const std::ptrdiff_t n = e - p;
  const unsigned char c1 = n >= 2 ? static_cast<unsigned char>(p[1]) : 0;
  const unsigned char c2 = n >= 3 ? static_cast<unsigned char>(p[2]) : 0;
  switch (c) {
    case 0xC2: return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;                    // U+0085, U+00A0
    case 0xE1: return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;                    // U+1680
    case 0xE2:
      if (c1 == 0x80)  // U+2000..U+200A, U+2028, U+2029, U+202F
        return ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) ? 3 : 0;
      return (c1 == 0x81 && c2 == 0x9F) ? 3 : 0;                             // U+205F
    case 0xE3: return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;                    // U+3000
    default: return 0;
  }
}

// Integer token: optional "+" (signed types also "-"), then ASCII digits only. Errors are found
// left to right: the first bad character or the first digit that overflows decides.
template <class T>
NumError parse_int(const char* b, const char* e, T& out) {
  static_assert(std::is_integral_v<T>);
  if (b == e) return NumError::EmptyInt;
  bool neg = false;
  if (*b == '+' || *b == '-') {
    if (e - b == 1) return NumError::InvalidDigit;
    if (*b == '+') {
      ++b;
    } else if constexpr (std::is_signed_v<T>) {
      neg = true;
      ++b;
    }
  }
  T acc = 0;
  for (; b != e; ++b) {
    const unsigned d = static_cast<unsigned char>(*b) - unsigned('0');
    if (d > 9) return NumError::InvalidDigit;
    if (neg) {
      if (__builtin_mul_overflow(acc, T(10), &acc) || __builtin_sub_overflow(acc, T(d), &acc))
        return NumError::TooSmall;
    } else {
      if (__builtin_mul_overflow(acc, T(10), &acc) || __builtin_add_overflow(acc, T(d), &acc))
        return NumError::TooLarge;
    }
  }
  out = acc;
  return NumError::None;
}

// Float token: optional sign, then decimal digits with at most one point (at least one digit)
// and an optional exponent ("e"/"E", optional sign, digits), or "inf", "infinity", "nan" in any
// letter case. Converted to the nearest double, ties to even.
NumError parse_float(const char* b, const char* e, double& out);

// Splits `value` at runs of white space and parses every token with `one`; on the first bad
// token `out` is emptied and its error returned.
template <class T, class F>
NumError parse_list_into(std::string_view value, std::vector<T>& out, F one) {
  out.clear();
  const char* p = value.data();
  const char* e = p + value.size();
  for (;;) {
    while (p != e) {
      const std::size_t w = ws_len(p, e);
      if (w == 0) break;
      p += w;
    }
    if (p == e) return NumError::None;
    const char* s = p;
    while (p != e) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c > ' ' && c < 0x80) {  // fast path for the usual token bytes
        ++p;
        continue;
      }
      if (ws_len(p, e) != 0) break;
      ++p;
    }
    T v{};
    const NumError err = one(s, p, v);
    if (err != NumError::None) {
      out.clear();
      return err;
    }
    out.push_back(v);
  }
}

}  // namespace vl::model::lgbm_detail
