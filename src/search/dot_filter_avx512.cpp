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

// Vectors r0 .. r0 + rows - 1 (at most kRows; the short pass repeats its last)
// against Q panels from p.
template <int Q>
CBTRAIN_AVX512 void pass(const DotArgs& a, int r0, int rows, int p) {
    const float* x[kRows];
    for (int r = 0; r < kRows; r++)
        x[r] = a.x[r0 + (r < rows ? r : rows - 1)];
    const long long step = static_cast<long long>(a.dim) * kDotPanel;
    const float* c = a.panel + p * step;
    __m512 s[kRows][Q];
    for (auto& row : s)
        for (auto& v : row)
            v = _mm512_setzero_ps();
    for (int k = 0; k < a.dim; k++) {
        __m512 cv[Q];
        for (int q = 0; q < Q; q++)
            cv[q] = _mm512_load_ps(c + q * step + k * kDotPanel);
        for (int r = 0; r < kRows; r++) {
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
    for (int r0 = 0; r0 < a.m; r0 += kRows) {
        const int rows = a.m - r0 < kRows ? a.m - r0 : kRows;
        int p = 0;
        for (; p + 2 <= a.panels; p += 2)
            pass<2>(a, r0, rows, p);
        if (p < a.panels)
            pass<1>(a, r0, rows, p);
    }
}
