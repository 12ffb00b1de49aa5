#include "engine/model/number.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace vl::model::lgbm_detail {

const char* num_error_text(NumError e) {
  switch (e) {
    case NumError::None: return "";
    case NumError::EmptyInt: return "cannot parse integer from empty string";
    case NumError::InvalidDigit: return "invalid digit found in string";
    case NumError::TooLarge: return "number too large to fit in target type";
    case NumError::TooSmall: return "number too small to fit in target type";
    case NumError::EmptyFloat: return "cannot parse float from empty string";
    case NumError::InvalidFloat: return "invalid float literal";
  }
  return "";
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII case-insensitive comparison with a lower-case word.
bool equals_word(const char* b, const char* e, std::string_view word) {
  if (std::size_t(e - b) != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = b[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

NumError parse_float(const char* b, const char* e, double& out) {
  if (b == e) return NumError::EmptyFloat;
  bool neg = false;
  const char* p = b;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    ++p;
  }
  if (p == e) return NumError::InvalidFloat;
  if (!is_digit(*p) && *p != '.') {
    double v;
    if (equals_word(p, e, "inf") || equals_word(p, e, "infinity"))
      v = std::numeric_limits<double>::infinity();
    else if (equals_word(p, e, "nan"))
      v = std::numeric_limits<double>::quiet_NaN();
    else
      return NumError::InvalidFloat;
    out = neg ? -v : v;
    return NumError::None;
  }

  // Grammar check, and the decimal magnitude (position of the leading non-zero digit relative to
  // the point, plus the exponent), which decides overflow against underflow below.
  const char* s = p;
  std::int64_t lead = 0;  // digits before the point, counted from the first non-zero one
  bool nonzero = false;
  std::size_t digits = 0;
  while (p != e && is_digit(*p)) {
    if (*p != '0') nonzero = true;
    if (nonzero) ++lead;
    ++digits;
    ++p;
  }
  if (p != e && *p == '.') {
    ++p;
    while (p != e && is_digit(*p)) {
      if (!nonzero) {
        if (*p != '0')
          nonzero = true;
        else
          --lead;  // zeros right after the point push the magnitude down
      }
      ++digits;
      ++p;
    }
  }
  if (digits == 0) return NumError::InvalidFloat;
  std::int64_t exp10 = 0;
  if (p != e && (*p == 'e' || *p == 'E')) {
    ++p;
    bool eneg = false;
    if (p != e && (*p == '+' || *p == '-')) {
      eneg = *p == '-';
      ++p;
    }
    if (p == e) return NumError::InvalidFloat;
    while (p != e && is_digit(*p)) {
      if (exp10 < 1000000000) exp10 = exp10 * 10 + (*p - '0');
      ++p;
    }
    if (eneg) exp10 = -exp10;
  }
  if (p != e) return NumError::InvalidFloat;

  double v = 0.0;
  const auto r = std::from_chars(s, e, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Only possible far from 1: beyond the largest double, or below half the smallest.
    v = (lead + exp10 > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != e) {
    return NumError::InvalidFloat;  // not reached for a token that passed the check above
  }
  out = neg ? -v : v;
  return NumError::None;
}

}  // namespace vl::model::lgbm_detail
