// Algorithms after the freely distributable fdlibm routines (argument reduction to
// [sqrt(2)/2, sqrt(2)) with a minimax polynomial for the logarithm; reduction by
// multiples of ln 2 with a rational approximation for the exponential).
#include "common/detmath.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace vl::detmath {
namespace {

std::uint64_t bits_of(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}
double from_bits(std::uint64_t u) {
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}
std::int32_t high_word(double x) { return static_cast<std::int32_t>(bits_of(x) >> 32); }
std::uint32_t low_word(double x) { return static_cast<std::uint32_t>(bits_of(x)); }
double with_high_word(double x, std::uint32_t hi) {
  return from_bits((std::uint64_t{hi} << 32) | low_word(x));
}
double with_low_word(double x, std::uint32_t lo) {
  return from_bits((bits_of(x) & 0xFFFFFFFF00000000ull) | lo);
}

constexpr double kTwo54 = 1.80143985094819840000e+16;
constexpr double kInvLn2Hi = 1.44269504072144627571e+00;  // 0x3ff71547 65200000
constexpr double kInvLn2Lo = 1.67517131648865118353e-10;  // 0x3de705fc 2eefa200
constexpr double kLg1 = 6.666666666666735130e-01;
constexpr double kLg2 = 3.999999999940941908e-01;
constexpr double kLg3 = 2.857142874366239149e-01;
constexpr double kLg4 = 2.222219843214978396e-01;
constexpr double kLg5 = 1.818357216161805012e-01;
constexpr double kLg6 = 1.531383769920937332e-01;
constexpr double kLg7 = 1.479819860511658591e-01;

// log(1 + f) - f + f*f/2 for f in [sqrt(2)/2 - 1, sqrt(2) - 1].
double log1p_tail(double f) {
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double w = z * z;
  const double t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  const double t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  const double r = t2 + t1;
  const double hfsq = 0.5 * f * f;
  return s * (hfsq + r);
}

}  // namespace

double log2(double x) {
  std::int32_t hx = high_word(x);
  const std::uint32_t lx = low_word(x);
  std::int32_t k = 0;
  if (hx < 0x00100000) {  // x < 2^-1022: zero, negative or subnormal
    if (((hx & 0x7fffffff) | static_cast<std::int32_t>(lx)) == 0)
      return -std::numeric_limits<double>::infinity();
    if (hx < 0) return std::numeric_limits<double>::quiet_NaN();
    k -= 54;
    x *= kTwo54;
    hx = high_word(x);
  }
  if (hx >= 0x7ff00000) return x + x;  // infinity or NaN
  if (hx == 0x3ff00000 && low_word(x) == 0) return 0.0;
  k += (hx >> 20) - 1023;
  hx &= 0x000fffff;
  const std::int32_t i = (hx + 0x95f64) & 0x100000;
  x = with_high_word(x, static_cast<std::uint32_t>(hx | (i ^ 0x3ff00000)));  // x or x/2 in [sqrt(2)/2, sqrt(2))
  k += i >> 20;
  const double y = static_cast<double>(k);
  const double f = x - 1.0;
  const double hfsq = 0.5 * f * f;
  const double r = log1p_tail(f);
  double hi = f - hfsq;
  hi = with_low_word(hi, 0);
  const double lo = (f - hi) - hfsq + r;
  double val_hi = hi * kInvLn2Hi;
  double val_lo = (lo + hi) * kInvLn2Lo + lo * kInvLn2Hi;
  const double w = y + val_hi;
  val_lo += (y - w) + val_hi;
  val_hi = w;
  return val_lo + val_hi;
}

float log2f(float x) { return static_cast<float>(log2(static_cast<double>(x))); }

double exp(double x) {
  constexpr double kHuge = 1.0e+300;
  constexpr double kTwoM1000 = 9.33263618503218878990e-302;  // 2^-1000
  constexpr double kOverflow = 7.09782712893383973096e+02;
  constexpr double kUnderflow = -7.45133219101941108420e+02;
  constexpr double kLn2Hi[2] = {6.93147180369123816490e-01, -6.93147180369123816490e-01};
  constexpr double kLn2Lo[2] = {1.90821492927058770002e-10, -1.90821492927058770002e-10};
  constexpr double kHalf[2] = {0.5, -0.5};
  constexpr double kInvLn2 = 1.44269504088896338700e+00;
  constexpr double kP1 = 1.66666666666666019037e-01;
  constexpr double kP2 = -2.77777777770155933842e-03;
  constexpr double kP3 = 6.61375632143793436117e-05;
  constexpr double kP4 = -1.65339022054652515390e-06;
  constexpr double kP5 = 4.13813679705723846039e-08;

  std::uint32_t hx = static_cast<std::uint32_t>(high_word(x));
  const int xsb = static_cast<int>(hx >> 31);
  hx &= 0x7fffffff;
  if (hx >= 0x40862E42) {  // |x| >= 709.78...
    if (hx >= 0x7ff00000) {
      if (((hx & 0xfffff) | low_word(x)) != 0) return x + x;  // NaN
      return xsb == 0 ? x : 0.0;                                // exp(+-inf) = inf, 0
    }
    if (x > kOverflow) return std::numeric_limits<double>::infinity();
    if (x < kUnderflow) return 0.0;
  }
  double hi = 0.0, lo = 0.0;
  int k = 0;
  if (hx > 0x3fd62e42) {  // |x| > 0.5 ln 2
    if (hx < 0x3FF0A2B2) {  // and |x| < 1.5 ln 2
      hi = x - kLn2Hi[xsb];
      lo = kLn2Lo[xsb];
      k = 1 - xsb - xsb;
    } else {
      k = static_cast<int>(kInvLn2 * x + kHalf[xsb]);
      const double t = k;
      hi = x - t * kLn2Hi[0];
      lo = t * kLn2Lo[0];
    }
    x = hi - lo;
  } else if (hx < 0x3e300000) {  // |x| < 2^-28
    if (kHuge + x > 1.0) return 1.0 + x;
  }
  const double t = x * x;
  const double c = x - t * (kP1 + t * (kP2 + t * (kP3 + t * (kP4 + t * kP5))));
  if (k == 0) return 1.0 - ((x * c) / (c - 2.0) - x);
  double y = 1.0 - ((lo - (x * c) / (2.0 - c)) - hi);
  if (k >= -1021) {
    if (k == 1024) return y * 2.0 * 0x1p1023;
    return with_high_word(y, static_cast<std::uint32_t>(high_word(y) + (k << 20)));
  }
  y = with_high_word(y, static_cast<std::uint32_t>(high_word(y) + ((k + 1000) << 20)));
  return y * kTwoM1000;
}

}  // namespace vl::detmath
