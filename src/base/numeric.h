// The program's arithmetic types and constants.
#ifndef CBTRAIN_BASE_NUMERIC_H
#define CBTRAIN_BASE_NUMERIC_H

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

#endif
