// The moves of a step of glvq, grlvq and gmlvq: both code vectors, and
// grlvq's lambda or gmlvq's Omega, from the values before the step. The plain
// move forms everything in extended precision; the sure move forms the same
// floats in double with a bound on each value's distance from the extended
// one, and keeps them only where every float they round to is certain.
#ifndef CBTRAIN_LVQ_RULE_UPDATE_H
#define CBTRAIN_LVQ_RULE_UPDATE_H

#include "base/numeric.h"
#include "store/allo_arr.h"

struct GlvqMove {
    const float* x = nullptr;
    float* wp = nullptr;      // w+, moved towards x
    float* wm = nullptr;      // w-, moved away from x
    float* lambda = nullptr;  // grlvq
    float* omega = nullptr;   // gmlvq: rank x dim, row-major
    int dim = 0, rank = 0;
    const extended* pp = nullptr;  // gmlvq: Omega (x - w+) and Omega (x - w-)
    const extended* pm = nullptr;
    extended a_p = 0, a_m = 0;  // G xi+ 2 and G xi- 2
    extended xi_p = 0, xi_m = 0;
    extended Gr = 0;  // the metric's rate
};

// The plain move's scratch (extended) and the sure move's (double), sized
// for dim and rank.
struct MoveScratch {
    Owned1D<extended> ep, em, up, um, next;
    MoveScratch(int dim, int rank);
};
struct SureScratch {
    Owned1D<double> vec;      // gmlvq: dim-long rows: differences, Lambda (x - w), bounds
    Owned1D<double> value;    // the metric's new values before their scaling
    Owned1D<double> bound;    // and their bounds
    Owned1D<double> scalars;  // gmlvq: rank-long rows
    Owned1D<float> out;       // the new floats, stored only when all are certain
    int dim = 0, rank = 0, padded = 0;
    SureScratch(int dim, int rank, bool metric);
};

// Moves the codes and the metric in place. False when Omega's new sum of
// squares is not finite (nothing stored then); a lambda or Omega of zeros goes
// back to its start.
bool glvq_move_plain(const GlvqMove& m, MoveScratch& s);

// grlvq's and gmlvq's plain move's floats, all finite, or false (nothing
// changed) where one of them is not certain or not finite, the processor
// lacks AVX2 and FMA, or the rule is glvq (whose plain move is as fast).
bool glvq_move_sure(const GlvqMove& m, SureScratch& s);

// The most entries of Omega the sure move takes on: Omega's new sum of squares
// is bound within about entries x 2^-55 of the extended one, and above some
// thousands of entries too many of them would fall within that of a float's
// rounding boundary (here about one step in 200 goes the plain way).
inline constexpr long long kSureMatrixMost = 4096;

#endif
