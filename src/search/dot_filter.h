// The dot-product filter of the nearest-code search: for a tile of vectors
// against a fixed codebook, bounds lo <= E <= hi on every extended squared
// distance E (the sum winning_cell compares) from float estimates
// ||x||^2 - 2 x.c + ||c||^2 formed by a register-blocked multiply kernel. Every
// code whose lo is at most the smallest hi survives; the caller decides among
// the survivors exactly. The proof of the bound is in dot_filter.cpp.
#ifndef CBTRAIN_SEARCH_DOT_FILTER_H
#define CBTRAIN_SEARCH_DOT_FILTER_H

// Code vectors side by side in a panel of the packed codebook.
inline constexpr int kDotPanel = 16;
// Vectors a call of dot_bounds takes at most.
inline constexpr int kDotTile = 24;
// Dimensions above this are not packed.
inline constexpr int kDotMaxDim = 4096;
// A squared norm at or above this (or not finite) is outside the bound's
// reach: no codebook is packed with one, and a vector with one is searched
// plainly. Below it, no estimate overflows and E stays under the 1e30 sentinel.
inline constexpr float kDotLimit = 0x1p95f;

// The codebook packed once: panel p holds, for each component k, codes
// 16p .. 16p+15 side by side (zeros past the last code).
struct DotBook {
    float* panel = nullptr;  // panels x dim x 16, on a 64-byte line
    float* norm = nullptr;   // panels x 16: each code's squared norm (0 past the last)
    float* block = nullptr;  // what holds panel
    int codes = 0, panels = 0, dim = 0;
};

// Packs rows[0 .. codes-1]. False, with nothing held, when the dimension is
// outside 1 .. kDotMaxDim, codes is below 1, a norm is not below kDotLimit (a
// component that is not finite included) or memory is short.
bool dot_book_open(DotBook& book, float* const* rows, int codes, int dim);
void dot_book_close(DotBook& book);

// The squared norm of x (summed in double, rounded to float once), the value
// the bound assumes for vectors and codes alike.
float dot_norm(const float* x, int dim);

// The kernel at each level; dot_bounds takes the best the processor allows
// (simd_avx512, simd_fma, simd_avx2), the others are there for the tests.
enum class DotLevel { plain, sse2, avx2, fma, avx512 };
DotLevel dot_level();

// Scratch of one thread: the vectors of a tile, and their bounds.
struct DotTile {
    const float* x[kDotTile] = {};  // the rows (a zero row where left out)
    float norm[kDotTile] = {};
    float* zero = nullptr;  // dim zeros
    float* lo = nullptr;    // kDotTile x stride
    float* hi = nullptr;
    int stride = 0;  // panels x 16
};
// For codebooks of at most codes codes of dimension dim.
bool dot_tile_open(DotTile& tile, int codes, int dim);
void dot_tile_close(DotTile& tile);

// The m (1 .. kDotTile) vectors x[0 .. m-1] into the tile: their norms into
// tile.norm, and bit r of the result set where vector r is outside the bound's
// reach (its norm not below kDotLimit, or not a number): it is then left out
// of the pass (its bounds are of a zero vector) and must be searched plainly.
// norms: the vectors' dot_norm values where the caller holds them, or null.
unsigned dot_tile_fill(DotTile& tile, const DotBook& book, const float* const* x, int m,
                       const float* norms = nullptr);
// Bounds of every filled vector r against every code i into
// tile.lo[r * stride + i] and tile.hi[r * stride + i] (i < book.codes).
void dot_bounds(DotTile& tile, const DotBook& book, int m, DotLevel level);

// The codes of vector r that survive, in increasing order, into cand; their count.
int dot_survivors(const DotTile& tile, const DotBook& book, int r, int* cand);

// The sum of (c[k] - x[k])^2 in double precision, in an order of its own,
// with AVX-512: only where simd_avx512() says so.
double double_sum_avx512(const float* c, const float* x, int dim);

// The factor F of the bound: hi - lo = 2 (F (||x||^2 + ||c||^2) + 2^-126), rounded.
float dot_bound_scale(int dim);

#endif
