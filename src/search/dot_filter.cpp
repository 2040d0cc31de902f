// The dot-product filter: packing, the plain and SSE2 kernels, the dispatch.
//
// The bound. Let u = 2^-24, n = dim <= kDotMaxDim, and for a vector x and a
// code c the exact reals X = ||x||^2, C = ||c||^2, P = x.c, T = X + C and
// S = X + C - 2P = ||x - c||^2 <= 2T. E, the extended sum winning_cell
// compares, has differences exact and n roundings of 2^-64 otherwise, so
// |E - S| <= 1.0001 n 2^-64 S <= 2^-50 T.
//  - Norms: X~ = float(Xd), Xd summed in double in any order from exact
//    products (24 + 24 bits fit 53): |Xd - X| <= 2^-40 X, and the rounding to
//    float adds u Xd and, subnormal, 2^-150: |X~ - X| <= 1.0001 u X + 2^-150;
//    C~ likewise. Both are below 2^95 (kDotLimit), so nothing below overflows.
//  - Dot: P~ summed in float by the kernel, each term through at most n
//    roundings (one chain per pair along k, fused multiply-adds or products
//    then sums); with a rounding that underflows losing at most 2^-150,
//    |P~ - P| <= gamma_n sum |x_k c_k| + 1.0003 n 2^-150, and
//    sum |x_k c_k| <= sqrt(X C) <= T / 2, gamma_n <= 1.0003 n u.
//  - A = fl(X~ + C~), e = fl(A - 2 P~) (2 P~ exact): e - S = (A - X - C)
//    - 2 (P~ - P) + eps (A - 2 P~), so |e - S| <= (1.0004 n + 4.02) u T
//    + (n + 1) 2^-148, using |A - 2 P~| <= 2.01 T.
//  - lo = fl(e - B) and hi = fl(e + B) add at most u |e -+ B| <= 2.02 u T.
//    So lo <= E <= hi whenever B >= (1.0004 n + 6.06) u T + (n + 1) 2^-148
//    (2^-50 T included). With T <= (1 + 2.01 u) A + 2^-148 this holds for
//    B >= (1.0005 n + 6.1) u A + (n + 2) 2^-147.
//  - B = fl(fl(A F) + K2) (or one fused rounding) >= (1 - 2u) A F + K2 / 2,
//    with F = (n + floor(n / 512) + 9) u >= (1.00195 n + 8) u and
//    K2 = 2^-126 >= 2 (n + 2) 2^-147: enough.
// Then the code w that winning_cell picks (E_w <= E_j for every j) has
// lo_w <= E_w <= E_j <= hi_j for every j: lo_w <= min hi, it survives. A
// vector with X~ not below 2^95 (or NaN: an infinite or NaN component) is
// searched plainly; a codebook with such a code is not packed.
#include "search/dot_filter.h"

#include <emmintrin.h>

#include <cstdint>

#include "base/simd.h"
#include "search/dot_kernels.h"
#include "store/allo_arr.h"

namespace {

constexpr float kAbsolute = 0x1p-126f;  // K2

// 64-byte line of p, which has at least 15 floats to spare.
float* line_of(float* p) {
    return reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(p) + 63) &
                                    ~std::uintptr_t{63});
}

float norm_plain(const float* x, int dim) {
    double s0 = 0, s1 = 0;
    int k = 0;
    for (; k + 2 <= dim; k += 2) {
        s0 += static_cast<double>(x[k]) * x[k];
        s1 += static_cast<double>(x[k + 1]) * x[k + 1];
    }
    if (k < dim)
        s0 += static_cast<double>(x[k]) * x[k];
    return static_cast<float>(s0 + s1);
}

// The bounds from a finished dot product d: lo and hi as the proof forms them.
void bounds_of(float d, float xn, float cn, float scale, float* lo, float* hi) {
    const float a = xn + cn;
    const float e = a - 2.0f * d;
    const float b = a * scale + kAbsolute;
    *lo = e - b;
    *hi = e + b;
}

// One vector at a time, every dot product summed in component order.
void bounds_plain(const DotArgs& a) {
    for (int r = 0; r < a.m; r++) {
        const float* x = a.x[r];
        for (int p = 0; p < a.panels; p++) {
            const float* c = a.panel + static_cast<long long>(p) * a.dim * kDotPanel;
            for (int j = 0; j < kDotPanel; j++) {
                float d = 0;
                for (int k = 0; k < a.dim; k++)
                    d += x[k] * c[k * kDotPanel + j];
                const int i = p * kDotPanel + j;
                bounds_of(d, a.xnorm[r], a.cnorm[i], a.scale, &a.lo[r * a.stride + i],
                          &a.hi[r * a.stride + i]);
            }
        }
    }
}

// Two vectors against a panel (four registers of codes) at a time.
void bounds_sse2(const DotArgs& a) {
    const __m128 scale = _mm_set1_ps(a.scale);
    const __m128 absolute = _mm_set1_ps(kAbsolute);
    const __m128 two = _mm_set1_ps(2.0f);
    for (int r0 = 0; r0 < a.m; r0 += 2) {
        const float* x0 = a.x[r0];
        const float* x1 = a.x[r0 + 1 < a.m ? r0 + 1 : r0];
        for (int p = 0; p < a.panels; p++) {
            const float* c = a.panel + static_cast<long long>(p) * a.dim * kDotPanel;
            __m128 s[2][4];
            for (auto& row : s)
                for (auto& v : row)
                    v = _mm_setzero_ps();
            for (int k = 0; k < a.dim; k++) {
                const __m128 b0 = _mm_set1_ps(x0[k]);
                const __m128 b1 = _mm_set1_ps(x1[k]);
                for (int q = 0; q < 4; q++) {
                    const __m128 cv = _mm_load_ps(c + k * kDotPanel + 4 * q);
                    s[0][q] = _mm_add_ps(s[0][q], _mm_mul_ps(b0, cv));
                    s[1][q] = _mm_add_ps(s[1][q], _mm_mul_ps(b1, cv));
                }
            }
            for (int h = 0; h < 2 && r0 + h < a.m; h++) {
                const __m128 xn = _mm_set1_ps(a.xnorm[r0 + h]);
                for (int q = 0; q < 4; q++) {
                    const int i = p * kDotPanel + 4 * q;
                    const __m128 sum = _mm_add_ps(xn, _mm_loadu_ps(a.cnorm + i));
                    const __m128 e = _mm_sub_ps(sum, _mm_mul_ps(two, s[h][q]));
                    const __m128 b = _mm_add_ps(_mm_mul_ps(sum, scale), absolute);
                    const long long at = static_cast<long long>(r0 + h) * a.stride + i;
                    _mm_storeu_ps(a.lo + at, _mm_sub_ps(e, b));
                    _mm_storeu_ps(a.hi + at, _mm_add_ps(e, b));
                }
            }
        }
    }
}

}  // namespace

float dot_bound_scale(int dim) {
    return static_cast<float>(dim + dim / 512 + 9) * 0x1p-24f;
}

float dot_norm(const float* x, int dim) {
    return simd_avx2() ? dot_norm_avx2(x, dim) : norm_plain(x, dim);
}

DotLevel dot_level() {
    if (simd_avx512())
        return DotLevel::avx512;
    if (simd_fma())
        return DotLevel::fma;
    if (simd_avx2())
        return DotLevel::avx2;
    return DotLevel::sse2;
}

bool dot_book_open(DotBook& book, float* const* rows, int codes, int dim) {
    book = DotBook();
    if (dim < 1 || dim > kDotMaxDim || codes < 1)
        return false;
    const int panels = (codes + kDotPanel - 1) / kDotPanel;
    const long long size = static_cast<long long>(panels) * dim * kDotPanel;
    book.block = static_cast<float*>(allo_detail::zero_block(size + 16, sizeof(float)));
    book.norm = static_cast<float*>(
        allo_detail::zero_block(static_cast<long long>(panels) * kDotPanel, sizeof(float)));
    if (book.block == nullptr || book.norm == nullptr) {
        dot_book_close(book);
        return false;
    }
    book.panel = line_of(book.block);
    book.codes = codes;
    book.panels = panels;
    book.dim = dim;
    for (int i = 0; i < codes; i++) {
        const float n = dot_norm(rows[i], dim);
        if (!(n < kDotLimit)) {
            dot_book_close(book);
            return false;
        }
        book.norm[i] = n;
        float* p =
            book.panel + static_cast<long long>(i / kDotPanel) * dim * kDotPanel + i % kDotPanel;
        for (int k = 0; k < dim; k++)
            p[k * kDotPanel] = rows[i][k];
    }
    return true;
}

void dot_book_close(DotBook& book) {
    Free1d(book.block);
    Free1d(book.norm);
    book = DotBook();
}

bool dot_tile_open(DotTile& tile, int codes, int dim) {
    tile = DotTile();
    tile.stride = (codes + kDotPanel - 1) / kDotPanel * kDotPanel;
    const long long size = static_cast<long long>(kDotTile) * tile.stride;
    tile.zero = static_cast<float*>(allo_detail::zero_block(dim, sizeof(float)));
    tile.lo = static_cast<float*>(allo_detail::zero_block(size, sizeof(float)));
    tile.hi = static_cast<float*>(allo_detail::zero_block(size, sizeof(float)));
    if (tile.zero == nullptr || tile.lo == nullptr || tile.hi == nullptr) {
        dot_tile_close(tile);
        return false;
    }
    return true;
}

void dot_tile_close(DotTile& tile) {
    Free1d(tile.zero);
    Free1d(tile.lo);
    Free1d(tile.hi);
    tile = DotTile();
}

unsigned dot_tile_fill(DotTile& tile, const DotBook& book, const float* const* x, int m,
                       const float* norms) {
    unsigned left_out = 0;
    for (int r = 0; r < m; r++) {
        const float n = norms != nullptr ? norms[r] : dot_norm(x[r], book.dim);
        if (n < kDotLimit) {
            tile.x[r] = x[r];
            tile.norm[r] = n;
        } else {
            left_out |= 1u << r;
            tile.x[r] = tile.zero;
            tile.norm[r] = 0;
        }
    }
    return left_out;
}

void dot_bounds(DotTile& tile, const DotBook& book, int m, DotLevel level) {
    const DotArgs a{tile.x,    tile.norm,   m,          book.panel,
                    book.norm, book.panels, book.dim,   dot_bound_scale(book.dim),
                    tile.lo,   tile.hi,     tile.stride};
    switch (level) {
        case DotLevel::avx512:
            dot_bounds_avx512(a);
            break;
        case DotLevel::fma:
        case DotLevel::avx2:
            dot_bounds_avx2(a, level == DotLevel::fma);
            break;
        case DotLevel::sse2:
            bounds_sse2(a);
            break;
        case DotLevel::plain:
            bounds_plain(a);
            break;
    }
}

int dot_survivors(const DotTile& tile, const DotBook& book, int r, int* cand) {
    const float* lo = tile.lo + static_cast<long long>(r) * tile.stride;
    const float* hi = tile.hi + static_cast<long long>(r) * tile.stride;
    if (simd_avx2())
        return dot_survivors_avx2(lo, hi, book.codes, cand);
    float cut = hi[0];
    for (int i = 1; i < book.codes; i++)
        cut = hi[i] < cut ? hi[i] : cut;
    int count = 0;
    for (int i = 0; i < book.codes; i++)
        if (lo[i] <= cut)
            cand[count++] = i;
    return count;
}
