// The dot-product filter's AVX2 kernel (with and without fused multiply-adds;
// the bound in dot_filter.cpp takes either) and the norms in double, compiled
// for AVX2 and FMA function by function: called only where simd_avx2() (and
// for the fused form simd_fma()) said so.
#include <immintrin.h>

#include "search/dot_filter.h"
#include "search/dot_kernels.h"

// Turns a tile of vectors and the packed codebook into lower and upper distance bounds, then picks
// the codes worth an exact look. dot_bounds_avx2 chooses the fused or the plain arithmetic once,
// bounds walks the tile six vectors at a time over every panel, and pass forms the dot products
// and stores the bounds. dot_survivors_avx2 then reads one vector's finished row of them, so it
// must run after the bounds. No state is kept between calls.
#define CBTRAIN_AVX2 __attribute__((target("avx2,fma")))

namespace {

// Of the sixteen AVX registers, 12 sums, two code halves and one broadcast component take 15,
// leaving one for the product of the unfused form.
constexpr int kRows = 6;  // vectors per pass: 12 sums and two codes' registers

template <bool Fused>
CBTRAIN_AVX2 inline __m256 add_product(__m256 sum, __m256 b, __m256 c) {
    if (Fused)
        return _mm256_fmadd_ps(b, c, sum);
    return _mm256_add_ps(sum, _mm256_mul_ps(b, c));
}

// Vectors r0 .. r0 + rows - 1 (at most kRows; the short pass repeats its last)
// against panel p.
template <bool Fused>
CBTRAIN_AVX2 void pass(const DotArgs& a, int r0, int rows, int p) {
    const float* x[kRows];
    // With m = 8 the second pass has r0 = 6 and rows = 2, so x holds vectors 6, 7, 7, 7, 7, 7; the
    // repeats are summed but not stored.
    for (int r = 0; r < kRows; r++)
        x[r] = a.x[r0 + (r < rows ? r : rows - 1)];
    const float* c = a.panel + static_cast<long long>(p) * a.dim * kDotPanel;
    __m256 s[kRows][2];
    for (auto& row : s)
        row[0] = row[1] = _mm256_setzero_ps();
    for (int k = 0; k < a.dim; k++) {
        // Aligned loads work because panel starts on a 64-byte line and each offset is a multiple
        // of 8 floats, or 32 bytes.
        const __m256 c0 = _mm256_load_ps(c + k * kDotPanel);
        const __m256 c1 = _mm256_load_ps(c + k * kDotPanel + 8);
        for (int r = 0; r < kRows; r++) {
            const __m256 b = _mm256_broadcast_ss(x[r] + k);
            s[r][0] = add_product<Fused>(s[r][0], b, c0);
            s[r][1] = add_product<Fused>(s[r][1], b, c1);
        }
    }
    const __m256 scale = _mm256_set1_ps(a.scale);
    const __m256 absolute = _mm256_set1_ps(0x1p-126f);
    const __m256 two = _mm256_set1_ps(2.0f);
    for (int r = 0; r < rows; r++) {
        const __m256 xn = _mm256_set1_ps(a.xnorm[r0 + r]);
        for (int h = 0; h < 2; h++) {
            const int i = p * kDotPanel + 8 * h;
            // sum gives both the estimate and its margin: norms 4 and 9 with dot product 5 give e
            // = 13 - 10 = 3 and b = 13 F + 2^-126.
            const __m256 sum = _mm256_add_ps(xn, _mm256_loadu_ps(a.cnorm + i));
            __m256 e, b;
            if (Fused) {
                e = _mm256_fnmadd_ps(two, s[r][h], sum);
                b = _mm256_fmadd_ps(sum, scale, absolute);
            } else {
                e = _mm256_sub_ps(sum, _mm256_mul_ps(two, s[r][h]));
                b = _mm256_add_ps(_mm256_mul_ps(sum, scale), absolute);
            }
            // Lanes past the last code are written too, so each row of lo and hi needs room for
            // whole panels.
            const long long at = static_cast<long long>(r0 + r) * a.stride + i;
            _mm256_storeu_ps(a.lo + at, _mm256_sub_ps(e, b));
            _mm256_storeu_ps(a.hi + at, _mm256_add_ps(e, b));
        }
    }
}

template <bool Fused>
CBTRAIN_AVX2 void bounds(const DotArgs& a) {
    for (int r0 = 0; r0 < a.m; r0 += kRows) {
        const int rows = a.m - r0 < kRows ? a.m - r0 : kRows;
        for (int p = 0; p < a.panels; p++)
            pass<Fused>(a, r0, rows, p);
    }
}

}  // namespace

CBTRAIN_AVX2 void dot_bounds_avx2(const DotArgs& a, bool fused) {
    if (fused)
        bounds<true>(a);
    else
        bounds<false>(a);
}

CBTRAIN_AVX2 float dot_norm_avx2(const float* x, int dim) {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    int k = 0;
    for (; k + 16 <= dim; k += 16) {
        const __m256d v0 = _mm256_cvtps_pd(_mm_loadu_ps(x + k));
        const __m256d v1 = _mm256_cvtps_pd(_mm_loadu_ps(x + k + 4));
        const __m256d v2 = _mm256_cvtps_pd(_mm_loadu_ps(x + k + 8));
        const __m256d v3 = _mm256_cvtps_pd(_mm_loadu_ps(x + k + 12));
        // The square of a float widened to double is exact (at most 48 significant bits), so only
        // the additions round.
        s0 = _mm256_add_pd(s0, _mm256_mul_pd(v0, v0));
        s1 = _mm256_add_pd(s1, _mm256_mul_pd(v1, v1));
        s2 = _mm256_add_pd(s2, _mm256_mul_pd(v2, v2));
        s3 = _mm256_add_pd(s3, _mm256_mul_pd(v3, v3));
    }
    // For dim = 23 the loop above takes 16 components, this one 4 and the scalar loop the last 3.
    for (; k + 4 <= dim; k += 4) {
        const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(x + k));
        s0 = _mm256_add_pd(s0, _mm256_mul_pd(v, v));
    }
    s0 = _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3));
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s0), _mm256_extractf128_pd(s0, 1));
    double sum = _mm_cvtsd_f64(h) + _mm_cvtsd_f64(_mm_unpackhi_pd(h, h));
    for (; k < dim; k++)
        sum += static_cast<double>(x[k]) * x[k];
    return static_cast<float>(sum);
}

// cand needs room for codes entries, since every code may survive.
CBTRAIN_AVX2 int dot_survivors_avx2(const float* lo, const float* hi, int codes, int* cand) {
    // Four minima in flight; the tail compared one by one.
    __m256 m0 = _mm256_set1_ps(__builtin_inff()), m1 = m0, m2 = m0, m3 = m0;
    int i = 0;
    for (; i + 32 <= codes; i += 32) {
        m0 = _mm256_min_ps(m0, _mm256_loadu_ps(hi + i));
        m1 = _mm256_min_ps(m1, _mm256_loadu_ps(hi + i + 8));
        m2 = _mm256_min_ps(m2, _mm256_loadu_ps(hi + i + 16));
        m3 = _mm256_min_ps(m3, _mm256_loadu_ps(hi + i + 24));
    }
    for (; i + 8 <= codes; i += 8)
        m0 = _mm256_min_ps(m0, _mm256_loadu_ps(hi + i));
    m0 = _mm256_min_ps(_mm256_min_ps(m0, m1), _mm256_min_ps(m2, m3));
    __m128 h = _mm_min_ps(_mm256_castps256_ps128(m0), _mm256_extractf128_ps(m0, 1));
    h = _mm_min_ps(h, _mm_movehl_ps(h, h));
    h = _mm_min_ss(h, _mm_shuffle_ps(h, h, 1));
    float cut = _mm_cvtss_f32(h);
    // The tail stops at codes because padding lanes hold bounds of a zero vector, which could
    // lower cut below every real code's bound.
    for (; i < codes; i++)
        cut = hi[i] < cut ? hi[i] : cut;
    const __m256 c = _mm256_set1_ps(cut);
    int count = 0;
    i = 0;
    for (; i + 8 <= codes; i += 8) {
        // Equality survives, as a tie may still be the nearest. Taking the lowest set bit first
        // keeps cand increasing: bits 2 and 5 at i = 16 give codes 18 and 21.
        unsigned bits = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(lo + i), c, _CMP_LE_OQ)));
        while (bits != 0) {
            cand[count++] = i + __builtin_ctz(bits);
            bits &= bits - 1;
        }
    }
    for (; i < codes; i++)
        if (lo[i] <= cut)
            cand[count++] = i;
    return count;
}
