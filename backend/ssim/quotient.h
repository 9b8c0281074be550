// a / d rounded to nearest, as the divider gives it, from multiplications and
// additions only: the divider takes several times longer per value and cannot
// overlap with itself.
//
// q = a * (1/d) is within about an ulp of a / d. With q cut into a high part of
// 26 significant bits and the low rest, d * high and d * low are exact (d has
// at most 26 bits), and so is the residual r = (a - d * high) - d * low: each
// difference is a small multiple of q's ulp. Then a / d = q + r / d exactly,
// and q + r * (1/d) lies far closer to it than a / d lies to any halfway point
// between doubles (a / d is at least ulp / (2 d) away from one, d being odd),
// so rounding q + r * (1/d) gives the same double.
//
// Holds for odd d < 2^26 and a zero or normal, with |a| well inside the range
// where nothing overflows or becomes subnormal (about 2^-960 to 2^960); the
// caller guarantees that, or divides.
//
// With a fused multiply-add the residual needs no splitting: q is within two
// ulps of a / d, so a - d * q is a small multiple of q's ulp, which one fused
// operation gives exactly, and q + r * (1/d), rounded once, is the same double
// as above. The vector code uses this form where the CPU has FMA.
#pragma once

#include <cmath>
#include <cstdint>

namespace ssim {

constexpr double kLargestExactDivisor = 67108864.0;  // 2^26

inline double quotient(double a, double d, double inverse) {
    const double q = a * inverse;
    std::uint64_t bits;
    __builtin_memcpy(&bits, &q, sizeof bits);
    bits &= ~std::uint64_t{0x7FFFFFF};  // keeps the sign, exponent and 25 leading fraction bits
    double high;
    __builtin_memcpy(&high, &bits, sizeof high);
    const double low = q - high;
    const double residual = (a - d * high) - d * low;
    return q + residual * inverse;
}

inline double fused_quotient(double a, double d, double inverse) {
    const double q = a * inverse;
    const double residual = std::fma(-q, d, a);
    return std::fma(residual, inverse, q);
}

}  // namespace ssim
