// The program's arithmetic types and constants.
#ifndef CBTRAIN_BASE_NUMERIC_H
#define CBTRAIN_BASE_NUMERIC_H

#include <cstdint>
#include <limits>

// Sums, products and quotients are formed in the x87 80-bit format; codebooks
// depend on it, so refuse to build where long double is anything else.
using extended = long double;
static_assert(std::numeric_limits<extended>::digits == 64,
              "extended precision must be the x87 80-bit format (64-bit significand)");

// Built with CBTRAIN_PLAIN, every computation takes its plain reference path (the
// benchmark's cbtrain_plain).
#ifdef CBTRAIN_PLAIN
inline constexpr bool kFastPaths = false;
#else
inline constexpr bool kFastPaths = true;
#endif

// The float nearest to 1e30: stands for an infinite distance.
inline constexpr float Sentinel = 1e30f;
static_assert(Sentinel == 1.0000000150474662e+30, "sentinel must be the float nearest to 1e30");

// n % d by two multiplications instead of a division (Lemire, Kaser and Kurz,
// "Faster remainder by direct computation", 2019: exact for every 32-bit
// unsigned n and d > 0).
struct Remainder {
    std::uint64_t m;
    std::uint32_t d;
    explicit Remainder(std::uint32_t divisor) : m(~std::uint64_t{0} / divisor + 1), d(divisor) {}
    std::uint32_t of(std::uint32_t n) const {
        return static_cast<std::uint32_t>((static_cast<unsigned __int128>(m * n) * d) >> 64);
    }
};

#endif
