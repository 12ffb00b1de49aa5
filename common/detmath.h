#pragma once
// Base-2 logarithms and the exponential with the same bits on every target.
//
// The platform math libraries (glibc, mingw-w64's) disagree in the last bit on a share
// of inputs, which would let the Windows build compute different feature values and
// scores than the Linux build. These are one implementation of our own, compiled into
// both: table-free, using only IEEE-754 double additions, multiplications and
// divisions (the build disables contraction into fused multiply-add), so their
// results depend on nothing but the input. Errors are below one unit in the last
// place; exact powers of two give exact logarithms.
namespace vl::detmath {

double log2(double x);
// Rounded from the double result: equal to the correctly rounded value except when
// the exact logarithm lies within about 2^-52 (relative) of a halfway point.
float log2f(float x);
double exp(double x);

}  // namespace vl::detmath
