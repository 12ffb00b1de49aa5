// exp(x) in plain IEEE double arithmetic, so that both targets compute the same bits
// (the platform math libraries differ in the last bit for some inputs).
//
// Method (Sun's fdlibm e_exp.c, freely distributable): reduce x = k*ln2 + r with |r| <= ln2/2,
// where ln2 is split into a high part with trailing zero bits and a low part, approximate
// exp(r) with a Remez rational form, scale by 2^k. Error below 1 ulp.
#include <bit>
#include <cstdint>
#include <limits>

#include "vl/lgbm.h"

namespace vl {
namespace {

constexpr double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

constexpr double kHalf[2] = {0.5, -0.5};
constexpr double kTwoM1000 = from_bits(0x0170000000000000ULL);   // 2^-1000
constexpr double kOverflow = from_bits(0x40862E42FEFA39EFULL);   // 709.78...
constexpr double kUnderflow = from_bits(0xC0874910D52D3051ULL);  // -745.13...
constexpr double kLn2Hi[2] = {from_bits(0x3FE62E42FEE00000ULL), from_bits(0xBFE62E42FEE00000ULL)};
constexpr double kLn2Lo[2] = {from_bits(0x3DEA39EF35793C76ULL), from_bits(0xBDEA39EF35793C76ULL)};
constexpr double kInvLn2 = from_bits(0x3FF71547652B82FEULL);
constexpr double kP1 = from_bits(0x3FC555555555553EULL);
constexpr double kP2 = from_bits(0xBF66C16C16BEBD93ULL);
constexpr double kP3 = from_bits(0x3F11566AAF25DE2CULL);
constexpr double kP4 = from_bits(0xBEBBBD41C5D26BF1ULL);
constexpr double kP5 = from_bits(0x3E66376972BEA4D0ULL);

double scale_by_pow2(double y, int k) {
  // y is in [0.5, 2); adding k to the exponent field is exact while the result stays normal.
  const std::uint64_t b = std::bit_cast<std::uint64_t>(y);
  return std::bit_cast<double>(b + (std::uint64_t(std::int64_t(k)) << 52));
}

}  // namespace

double lgbm_exp(double x) {
  const std::uint64_t ux = std::bit_cast<std::uint64_t>(x);
  std::uint32_t hx = std::uint32_t(ux >> 32);
  const int xsb = int(hx >> 31);
  hx &= 0x7fffffffU;

  if (hx >= 0x40862E42U) {  // |x| >= 709.78
    if (hx >= 0x7ff00000U) {
      if (((hx & 0xfffffU) | std::uint32_t(ux)) != 0) return x + x;  // NaN
      return xsb == 0 ? x : 0.0;                                       // exp(+-inf)
    }
    if (x > kOverflow) return std::numeric_limits<double>::infinity();
    if (x < kUnderflow) return 0.0;
  }

  double hi = 0.0, lo = 0.0;
  int k = 0;
  if (hx > 0x3fd62e42U) {    // |x| > 0.5 ln2
    if (hx < 0x3FF0A2B2U) {  // and |x| < 1.5 ln2
      hi = x - kLn2Hi[xsb];
      lo = kLn2Lo[xsb];
      k = 1 - xsb - xsb;
    } else {
      k = int(kInvLn2 * x + kHalf[xsb]);
      const double t = k;
      hi = x - t * kLn2Hi[0];
      lo = t * kLn2Lo[0];
    }
    x = hi - lo;
  } else if (hx < 0x3e300000U) {  // |x| < 2^-28
    return 1.0 + x;
  }

  const double t = x * x;
  const double c = x - t * (kP1 + t * (kP2 + t * (kP3 + t * (kP4 + t * kP5))));
  if (k == 0) return 1.0 - ((x * c) / (c - 2.0) - x);
  const double y = 1.0 - ((lo - (x * c) / (2.0 - c)) - hi);
  if (k == 1024) return y * 2.0 * from_bits(0x7FE0000000000000ULL);  // y * 2^1024 without overflow of the field
  if (k >= -1021) return scale_by_pow2(y, k);
  return scale_by_pow2(y, k + 1000) * kTwoM1000;
}

}  // namespace vl
