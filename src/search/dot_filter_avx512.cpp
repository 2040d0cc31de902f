// The dot-product filter's AVX-512 kernel: eight vectors against two panels (32
// codes) at a time, sixteen sums in registers, one fused multiply-add chain per
// pair along the components (the bound in dot_filter.cpp), compiled for
// AVX-512 function by function: called only where simd_avx512() said so.
#include <immintrin.h>

#include "search/dot_filter.h"
#include "search/dot_kernels.h"

#define CBTRAIN_AVX512 __attribute__((target("avx512f,avx2,fma")))

namespace {

constexpr int kRows = 8;

// Vectors r0 .. r0 + rows - 1 (at most R; the short pass repeats its last)
// against Q panels from p: R x Q sums in registers.
template <int Q, int R>
CBTRAIN_AVX512 void pass(const DotArgs& a, int r0, int rows, int p) {
    const float* x[R];
    for (int r = 0; r < R; r++)
        x[r] = a.x[r0 + (r < rows ? r : rows - 1)];
    const long long step = static_cast<long long>(a.dim) * kDotPanel;
    const float* c = a.panel + p * step;
    __m512 s[R][Q];
    for (auto& row : s)
        for (auto& v : row)
            v = _mm512_setzero_ps();
    for (int k = 0; k < a.dim; k++) {
        __m512 cv[Q];
        for (int q = 0; q < Q; q++)
            cv[q] = _mm512_load_ps(c + q * step + k * kDotPanel);
        for (int r = 0; r < R; r++) {
            const __m512 b = _mm512_set1_ps(x[r][k]);
            for (int q = 0; q < Q; q++)
                s[r][q] = _mm512_fmadd_ps(b, cv[q], s[r][q]);
        }
    }
    const __m512 scale = _mm512_set1_ps(a.scale);
    const __m512 absolute = _mm512_set1_ps(0x1p-126f);
    const __m512 two = _mm512_set1_ps(2.0f);
    for (int r = 0; r < rows; r++) {
        const __m512 xn = _mm512_set1_ps(a.xnorm[r0 + r]);
        for (int q = 0; q < Q; q++) {
            const int i = (p + q) * kDotPanel;
            const __m512 sum = _mm512_add_ps(xn, _mm512_loadu_ps(a.cnorm + i));
            const __m512 e = _mm512_fnmadd_ps(two, s[r][q], sum);
            const __m512 b = _mm512_fmadd_ps(sum, scale, absolute);
            const long long at = static_cast<long long>(r0 + r) * a.stride + i;
            _mm512_storeu_ps(a.lo + at, _mm512_sub_ps(e, b));
            _mm512_storeu_ps(a.hi + at, _mm512_add_ps(e, b));
        }
    }
}

}  // namespace

CBTRAIN_AVX512 void dot_bounds_avx512(const DotArgs& a) {
    // Panels two at a time (8 x 32 sums); a last single panel with 16 vectors
    // (16 x 16), so that it too has sixteen chains in flight.
    const int pairs = a.panels / 2 * 2;
    for (int r0 = 0; r0 < a.m; r0 += kRows) {
        const int rows = a.m - r0 < kRows ? a.m - r0 : kRows;
        for (int p = 0; p < pairs; p += 2)
            pass<2, kRows>(a, r0, rows, p);
    }
    if (pairs < a.panels) {
        for (int r0 = 0; r0 < a.m; r0 += 2 * kRows) {
            const int rows = a.m - r0 < 2 * kRows ? a.m - r0 : 2 * kRows;
            pass<1, 2 * kRows>(a, r0, rows, pairs);
        }
    }
}

namespace {

// Eight floats to doubles (the masked form: gcc 12 warns that the plain one's
// undefined source may be used).
CBTRAIN_AVX512 inline __m512d widen(__m256 v) {
    return _mm512_maskz_cvtps_pd(0xff, v);
}

}  // namespace

CBTRAIN_AVX512 double double_sum_avx512(const float* c, const float* x, int dim) {
    __m512d s0 = _mm512_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    int k = 0;
    for (; k + 32 <= dim; k += 32) {
        const __m512d d0 =
            _mm512_sub_pd(widen(_mm256_loadu_ps(c + k)), widen(_mm256_loadu_ps(x + k)));
        const __m512d d1 =
            _mm512_sub_pd(widen(_mm256_loadu_ps(c + k + 8)), widen(_mm256_loadu_ps(x + k + 8)));
        const __m512d d2 =
            _mm512_sub_pd(widen(_mm256_loadu_ps(c + k + 16)), widen(_mm256_loadu_ps(x + k + 16)));
        const __m512d d3 =
            _mm512_sub_pd(widen(_mm256_loadu_ps(c + k + 24)), widen(_mm256_loadu_ps(x + k + 24)));
        s0 = _mm512_fmadd_pd(d0, d0, s0);
        s1 = _mm512_fmadd_pd(d1, d1, s1);
        s2 = _mm512_fmadd_pd(d2, d2, s2);
        s3 = _mm512_fmadd_pd(d3, d3, s3);
    }
    for (; k + 8 <= dim; k += 8) {
        const __m512d d =
            _mm512_sub_pd(widen(_mm256_loadu_ps(c + k)), widen(_mm256_loadu_ps(x + k)));
        s0 = _mm512_fmadd_pd(d, d, s0);
    }
    s0 = _mm512_add_pd(_mm512_add_pd(s0, s1), _mm512_add_pd(s2, s3));
    alignas(64) double v[8];
    _mm512_store_pd(v, s0);
    double sum = ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
    for (; k < dim; k++) {
        const double d = static_cast<double>(c[k]) - x[k];
        sum += d * d;
    }
    return sum;
}
