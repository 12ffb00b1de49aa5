#include "common/numfmt.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace vl {
namespace {

// The shortest round-trip digits of |v| and the decimal exponent: |v| = 0.d1d2... * 10^kk,
// i.e. 10^(kk-1) <= |v| < 10^kk. Requires a finite non-zero v.
template <class F>
void shortest_digits(F v, std::string& digits, int& kk) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, std::size_t(r.ptr - buf));
  std::size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  kk = exp10 + 1;
}

template <class F>
std::string plain_impl(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out = std::signbit(v) ? "-" : "";
  if (v == 0) return out + "0";
  std::string d;
  int kk;
  shortest_digits(v, d, kk);
  int len = int(d.size());
  if (kk <= 0) {
    out += "0.";
    out.append(std::size_t(-kk), '0');
    out += d;
  } else if (kk >= len) {
    out += d;
    out.append(std::size_t(kk - len), '0');
  } else {
    out += d.substr(0, std::size_t(kk));
    out += '.';
    out += d.substr(std::size_t(kk));
  }
  return out;
}

// Layout of the JSON library's shortest form; `max_kk` and `min_kk` are 16 / -5 for
// doubles and 13 / -6 for floats.
template <class F>
std::string json_impl(F v, int max_kk, int min_kk) {
  if (!std::isfinite(v)) return "null";
  std::string out = std::signbit(v) ? "-" : "";
  if (v == 0) return out + "0.0";
  std::string d;
  int kk;
  shortest_digits(v, d, kk);
  int len = int(d.size());
  int k = kk - len;
  if (k >= 0 && kk <= max_kk) {
    out += d;
    out.append(std::size_t(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_kk) {
    out += d.substr(0, std::size_t(kk));
    out += '.';
    out += d.substr(std::size_t(kk));
  } else if (kk > min_kk && kk <= 0) {
    out += "0.";
    out.append(std::size_t(-kk), '0');
    out += d;
  } else {
    out += d[0];
    if (len > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string plain_number(double v) { return plain_impl(v); }
std::string plain_number(float v) { return plain_impl(v); }
std::string json_number(double v) { return json_impl(v, 16, -5); }
std::string json_number(float v) { return json_impl(v, 13, -6); }

}  // namespace vl
