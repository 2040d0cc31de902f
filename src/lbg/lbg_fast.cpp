// Exact nearest-code search and centroids for the Lloyd iteration, fast.
//
// winning_cell compares extended-precision sums E and reports float(E) of the
// winner. The search here filters twice and refines the rest:
//
// 1. A float SIMD pass over eight training vectors at a time gives an
//    approximation a of every (vector, code) distance. With u = 2^-24,
//    n = dim, tau = n 2^-149 and S the exact sum of squared differences, a lies
//    in [(1-u)^(n+2) S - tau, (1+u)^(n+2) S + tau] (each difference, square and
//    addition rounds by at most u, or a fused square and addition once; a square
//    or sum that underflows loses at most 2^-150). E, with the 64-bit
//    significand (v = 2^-64, nothing underflows),
//    lies in [(1-v)^(n+1) S, (1+v)^(n+1) S], inside the same interval. With
//    r = ((1+u)/(1-u))^(n+2), E <= r (a + tau) + tau and E >= (a - tau) / r - tau,
//    so a code can win only if a <= r^2 m + (r+1)^2 tau, m the smallest a. For
//    n <= kMaxFastDim, r^2 (1 + 3u) <= 1 + 8 (n+3) u = K1 and
//    2 (r+1)^2 tau + 2^-150 <= 2^-126 = K2, and the cut fl(fl(m K1) + K2) is at
//    least (1-u)^2 K1 m + (1-u)(K2 - 2^-150), above that bound.
// 2. For the survivors, a double-precision sum S_d (any summation order; no
//    underflow or overflow from float inputs): S_d and E both lie in
//    [(1-w)^(n+2) S, (1+w)^(n+2) S], w = 2^-53. With rd = ((1+w)/(1-w))^(n+2),
//    only a code with S_d <= rd^2 min S_d can win; for 4 (n+2) w <= 0.01,
//    rd^2 (1 + 2w) <= 1 + 8 (n+3) w, and rounding the product once keeps it
//    above rd^2 min S_d.
// 3. One code left: it wins, and float(E) is needed. |E - S_d| <= (rd - 1) S_d
//    < 2.02 (n+2) ulp(S_d), so when S_d (a normal float magnitude) is more than
//    4 (n+4) double ulps from every midpoint between two floats, E and S_d
//    round to the same float. Between floats of one binade the midpoints are
//    where the low 29 of the 52 fraction bits equal 2^28.
//    Several codes left (true near ties), or a value too close to a midpoint:
//    the exact extended sums, in index order, exactly as winning_cell.
// Lanes with a value that is NaN, or not below 2^96 (E might reach the 1e30
// sentinel), take winning_cell itself.
#include <immintrin.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "base/simd.h"
#include "lbg/lbg_engi.h"
#include "search/dot_filter.h"
#include "store/allo_arr.h"

namespace {

constexpr int kLanes = 8;
constexpr float kLimit = 0x1p96f;
// Below this many vector x code x component units a thread's share of a search
// does not pay for waking it.
constexpr long long kMinShareCodes = kSearchShareUnits;

// What the float pass gives for one block of eight training vectors.
struct LanePass {
    float cut[kLanes];  // the cut of each lane's smallest approximation
    int arg[kLanes];    // the first code with that smallest approximation
    int count[kLanes];  // codes with an approximation at most the cut
    int bad;            // bit l: lane l had a value that is NaN or not below kLimit
};

// a[i * 8 + l] for code i and lane l, and the summary of the pass. Codes go four
// at a time for four independent sums; a short last group repeats its last code,
// whose values are then counted again in nothing but the minimum, harmlessly.
void approx_sse2(const float* xt, float** codebook, int n, int dim, float scale, float* a,
                 LanePass* out) {
    const __m128 limit = _mm_set1_ps(kLimit);
    __m128 bad[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
    __m128 lo[2] = {_mm_set1_ps(__builtin_inff()), _mm_set1_ps(__builtin_inff())};
    __m128i arg[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
    for (int i = 0; i < n; i += 2) {
        const int i1 = i + 1 < n ? i + 1 : i;
        const float* c0 = codebook[i];
        const float* c1 = codebook[i1];
        __m128 s00 = _mm_setzero_ps(), s01 = s00, s10 = s00, s11 = s00;
        for (int k = 0; k < dim; k++) {
            const __m128 x0 = _mm_loadu_ps(xt + k * kLanes);
            const __m128 x1 = _mm_loadu_ps(xt + k * kLanes + 4);
            const __m128 b0 = _mm_set1_ps(c0[k]);
            const __m128 b1 = _mm_set1_ps(c1[k]);
            const __m128 d00 = _mm_sub_ps(b0, x0), d01 = _mm_sub_ps(b0, x1);
            const __m128 d10 = _mm_sub_ps(b1, x0), d11 = _mm_sub_ps(b1, x1);
            s00 = _mm_add_ps(s00, _mm_mul_ps(d00, d00));
            s01 = _mm_add_ps(s01, _mm_mul_ps(d01, d01));
            s10 = _mm_add_ps(s10, _mm_mul_ps(d10, d10));
            s11 = _mm_add_ps(s11, _mm_mul_ps(d11, d11));
        }
        const __m128 sv[2][2] = {{s00, s01}, {s10, s11}};
        const int idx[2] = {i, i1};
        for (int q = 0; q < 2; q++) {
            for (int h = 0; h < 2; h++) {
                const __m128 v = sv[q][h];
                _mm_storeu_ps(a + idx[q] * kLanes + 4 * h, v);
                bad[h] = _mm_or_ps(bad[h], _mm_cmpnlt_ps(v, limit));
                const __m128i less = _mm_castps_si128(_mm_cmplt_ps(v, lo[h]));
                arg[h] = _mm_or_si128(_mm_andnot_si128(less, arg[h]),
                                      _mm_and_si128(less, _mm_set1_epi32(idx[q])));
                lo[h] = _mm_min_ps(lo[h], v);
            }
        }
    }
    const __m128 add = _mm_set1_ps(0x1p-126f);
    for (int h = 0; h < 2; h++) {
        const __m128 cut = _mm_add_ps(_mm_mul_ps(lo[h], _mm_set1_ps(scale)), add);
        __m128i count = _mm_setzero_si128();
        for (int i = 0; i < n; i++)
            count = _mm_sub_epi32(
                count, _mm_castps_si128(_mm_cmple_ps(_mm_loadu_ps(a + i * kLanes + 4 * h), cut)));
        _mm_storeu_ps(out->cut + 4 * h, cut);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out->arg + 4 * h), arg[h]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out->count + 4 * h), count);
    }
    out->bad = _mm_movemask_ps(bad[0]) | _mm_movemask_ps(bad[1]) << 4;
}

// The end of an AVX2 pass over n codes' approximations a (eight lanes each):
// every lane's cut from its smallest lo, the codes within it, the arg-min and
// the lanes whose values failed.
__attribute__((target("avx2"))) void lane_pass_end(const float* a, int n, float scale, __m256 lo,
                                                   __m256i arg, __m256 bad, LanePass* out) {
    const __m256 cut =
        _mm256_add_ps(_mm256_mul_ps(lo, _mm256_set1_ps(scale)), _mm256_set1_ps(0x1p-126f));
    __m256i count = _mm256_setzero_si256();
    for (int i = 0; i < n; i++)
        count = _mm256_sub_epi32(count, _mm256_castps_si256(_mm256_cmp_ps(
                                            _mm256_loadu_ps(a + i * kLanes), cut, _CMP_LE_OQ)));
    _mm256_storeu_ps(out->cut, cut);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out->arg), arg);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out->count), count);
    out->bad = _mm256_movemask_ps(bad);
}

// With Fused, each square added with one rounding instead of two (the bound
// takes any rounding of the terms); the plain form has no fused instruction
// though its target allows them, as the build never fuses on its own.
template <bool Fused>
__attribute__((target("avx2,fma"))) void approx_avx2(const float* xt, float** codebook, int n,
                                                     int dim, float scale, float* a,
                                                     LanePass* out) {
    const __m256 limit = _mm256_set1_ps(kLimit);
    __m256 bad = _mm256_setzero_ps();
    __m256 lo = _mm256_set1_ps(__builtin_inff());
    __m256i arg = _mm256_setzero_si256();
    for (int i = 0; i < n; i += 4) {
        int idx[4];
        for (int q = 0; q < 4; q++)
            idx[q] = i + q < n ? i + q : n - 1;
        const float* c0 = codebook[idx[0]];
        const float* c1 = codebook[idx[1]];
        const float* c2 = codebook[idx[2]];
        const float* c3 = codebook[idx[3]];
        __m256 s[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                       _mm256_setzero_ps()};
        for (int k = 0; k < dim; k++) {
            const __m256 x = _mm256_loadu_ps(xt + k * kLanes);
            const __m256 d0 = _mm256_sub_ps(_mm256_set1_ps(c0[k]), x);
            const __m256 d1 = _mm256_sub_ps(_mm256_set1_ps(c1[k]), x);
            const __m256 d2 = _mm256_sub_ps(_mm256_set1_ps(c2[k]), x);
            const __m256 d3 = _mm256_sub_ps(_mm256_set1_ps(c3[k]), x);
            if (Fused) {
                s[0] = _mm256_fmadd_ps(d0, d0, s[0]);
                s[1] = _mm256_fmadd_ps(d1, d1, s[1]);
                s[2] = _mm256_fmadd_ps(d2, d2, s[2]);
                s[3] = _mm256_fmadd_ps(d3, d3, s[3]);
            } else {
                s[0] = _mm256_add_ps(s[0], _mm256_mul_ps(d0, d0));
                s[1] = _mm256_add_ps(s[1], _mm256_mul_ps(d1, d1));
                s[2] = _mm256_add_ps(s[2], _mm256_mul_ps(d2, d2));
                s[3] = _mm256_add_ps(s[3], _mm256_mul_ps(d3, d3));
            }
        }
        for (int q = 0; q < 4; q++) {
            _mm256_storeu_ps(a + idx[q] * kLanes, s[q]);
            bad = _mm256_or_ps(bad, _mm256_cmp_ps(s[q], limit, _CMP_NLT_UQ));
            const __m256 less = _mm256_cmp_ps(s[q], lo, _CMP_LT_OQ);
            arg = _mm256_castps_si256(_mm256_blendv_ps(
                _mm256_castsi256_ps(arg), _mm256_castsi256_ps(_mm256_set1_epi32(idx[q])), less));
            lo = _mm256_min_ps(lo, s[q]);
        }
    }
    lane_pass_end(a, n, scale, lo, arg, bad, out);
}

// Sums of squared differences in double precision (any summation order is
// covered by the bound).
double double_sum_sse2(const float* c, const float* x, int dim) {
    __m128d s0 = _mm_setzero_pd(), s1 = s0;
    int k = 0;
    for (; k + 4 <= dim; k += 4) {
        const __m128 cv = _mm_loadu_ps(c + k);
        const __m128 xv = _mm_loadu_ps(x + k);
        const __m128d d0 = _mm_sub_pd(_mm_cvtps_pd(cv), _mm_cvtps_pd(xv));
        const __m128d d1 =
            _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(cv, cv)), _mm_cvtps_pd(_mm_movehl_ps(xv, xv)));
        s0 = _mm_add_pd(s0, _mm_mul_pd(d0, d0));
        s1 = _mm_add_pd(s1, _mm_mul_pd(d1, d1));
    }
    s0 = _mm_add_pd(s0, s1);
    double sum = _mm_cvtsd_f64(s0) + _mm_cvtsd_f64(_mm_unpackhi_pd(s0, s0));
    for (; k < dim; k++) {
        const double d = static_cast<double>(c[k]) - x[k];
        sum += d * d;
    }
    return sum;
}

__attribute__((target("avx2"))) double double_sum_avx2(const float* c, const float* x, int dim) {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    int k = 0;
    // Four sums in flight: the additions, not the loads, set the pace.
    for (; k + 16 <= dim; k += 16) {
        const __m256d d0 = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(c + k)),
                                         _mm256_cvtps_pd(_mm_loadu_ps(x + k)));
        const __m256d d1 = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(c + k + 4)),
                                         _mm256_cvtps_pd(_mm_loadu_ps(x + k + 4)));
        const __m256d d2 = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(c + k + 8)),
                                         _mm256_cvtps_pd(_mm_loadu_ps(x + k + 8)));
        const __m256d d3 = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(c + k + 12)),
                                         _mm256_cvtps_pd(_mm_loadu_ps(x + k + 12)));
        s0 = _mm256_add_pd(s0, _mm256_mul_pd(d0, d0));
        s1 = _mm256_add_pd(s1, _mm256_mul_pd(d1, d1));
        s2 = _mm256_add_pd(s2, _mm256_mul_pd(d2, d2));
        s3 = _mm256_add_pd(s3, _mm256_mul_pd(d3, d3));
    }
    s0 = _mm256_add_pd(s0, s2);
    s1 = _mm256_add_pd(s1, s3);
    for (; k + 8 <= dim; k += 8) {
        const __m256d d0 = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(c + k)),
                                         _mm256_cvtps_pd(_mm_loadu_ps(x + k)));
        const __m256d d1 = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(c + k + 4)),
                                         _mm256_cvtps_pd(_mm_loadu_ps(x + k + 4)));
        s0 = _mm256_add_pd(s0, _mm256_mul_pd(d0, d0));
        s1 = _mm256_add_pd(s1, _mm256_mul_pd(d1, d1));
    }
    if (k + 4 <= dim) {
        const __m256d d0 = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(c + k)),
                                         _mm256_cvtps_pd(_mm_loadu_ps(x + k)));
        s0 = _mm256_add_pd(s0, _mm256_mul_pd(d0, d0));
        k += 4;
    }
    s0 = _mm256_add_pd(s0, s1);
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s0), _mm256_extractf128_pd(s0, 1));
    double sum = _mm_cvtsd_f64(h) + _mm_cvtsd_f64(_mm_unpackhi_pd(h, h));
    for (; k < dim; k++) {
        const double d = static_cast<double>(c[k]) - x[k];
        sum += d * d;
    }
    return sum;
}

double double_sum(const float* c, const float* x, int dim) {
    if (simd_avx512())
        return double_sum_avx512(c, x, dim);
    return simd_avx2() ? double_sum_avx2(c, x, dim) : double_sum_sse2(c, x, dim);
}

// float(E) from S_d when no rounding boundary can lie between them (step 3).
bool rounds_alike(double s, int dim, float* out) {
    if (s == 0) {
        *out = 0;  // every difference was 0, so E is 0 too
        return true;
    }
    if (!(s >= 0x1p-125))
        return false;
    std::uint64_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    const long long low = static_cast<long long>(bits & ((1ULL << 29) - 1));
    const long long off = low - (1LL << 28);
    if ((off < 0 ? -off : off) <= 4LL * (dim + 4))
        return false;
    *out = static_cast<float>(s);
    return true;
}

// The winner among the given candidates, in index order, with winning_cell's rule.
int exact_winner(float** codebook, const float* x, int dim, const int* cand, int count,
                 float* dist) {
    int best = 0;
    extended best_dist = Sentinel;
    for (int j = 0; j < count; j++) {
        const extended sum = squared_distance(codebook[cand[j]], x, dim);
        if (sum < best_dist) {
            best_dist = sum;
            best = cand[j];
        }
    }
    *dist = static_cast<float>(best_dist);
    return best;
}

}  // namespace

// The refinement of steps 2 and 3 above.
int refine_candidates(float** codebook, const float* x, int dim, int* cand, double* exact,
                      int count, float* dist) {
    if (count == 1) {
        exact[0] = double_sum(codebook[cand[0]], x, dim);
    } else {
        double m = __builtin_inf();
        for (int j = 0; j < count; j++) {
            exact[j] = double_sum(codebook[cand[j]], x, dim);
            if (exact[j] < m)
                m = exact[j];
        }
        const double cut_d = m * (1.0 + static_cast<double>(8 * (dim + 3)) * 0x1p-53);
        int kept = 0;
        for (int j = 0; j < count; j++) {
            if (exact[j] <= cut_d) {
                cand[kept] = cand[j];
                exact[kept] = exact[j];
                kept++;
            }
        }
        count = kept;
    }
    if (count == 1 && rounds_alike(exact[0], dim, dist))
        return cand[0];
    return exact_winner(codebook, x, dim, cand, count, dist);
}

void distances_exact(float** codebook, int n, float** data, int count, int dim, float* out,
                     Workers* team) {
    const bool fast = kFastPaths && dim <= kMaxFastDim;
    search_stretches(team, count, n, dim, [&](int b, int e) {
        for (long long t = b; t < e; t++) {
            float* row = out + t * n;
            for (int i = 0; i < n; i++) {
                if (!(fast && rounds_alike(double_sum(codebook[i], data[t], dim), dim, &row[i])))
                    row[i] = static_cast<float>(squared_distance(codebook[i], data[t], dim));
            }
        }
    });
}

// The dot-product filter's scratch for lanes searching among at most codes
// code vectors, where the filter pays for them; null otherwise (and when
// memory is short: the lanes' pass then searches).
DotTile* dot_tile_new(int codes, int dim) {
    if (!kFastPaths || dim > kDotMaxDim || !dot_search_pays(codes, dim))
        return nullptr;
    void* block = allo_detail::zero_block(1, sizeof(DotTile));
    if (block == nullptr)
        return nullptr;
    DotTile* tile = new (block) DotTile();
    if (!dot_tile_open(*tile, codes, dim)) {
        Free1d(tile);
        return nullptr;
    }
    return tile;
}

void dot_tile_free(DotTile*& tile) {
    if (tile != nullptr) {
        dot_tile_close(*tile);
        Free1d(tile);
    }
    tile = nullptr;
}

bool data_lanes_open(DataLanes& L, float** data, int nvec, int dim, int codes) {
    L = DataLanes();
    if (dim < 1 || dim > kMaxFastDim || codes < 1 || nvec < 0)
        return false;
    const long long blocks = (static_cast<long long>(nvec) + kLanes - 1) / kLanes;
    L.comp = static_cast<float*>(allo_detail::zero_block(blocks * dim * kLanes, sizeof(float)));
    L.approx = static_cast<float*>(
        allo_detail::zero_block(static_cast<long long>(codes) * kLanes, sizeof(float)));
    L.cand = static_cast<int*>(allo_detail::zero_block(codes, sizeof(int)));
    L.exact = static_cast<double*>(allo_detail::zero_block(codes, sizeof(double)));
    if (L.comp == nullptr || L.approx == nullptr || L.cand == nullptr || L.exact == nullptr) {
        data_lanes_close(L);
        return false;
    }
    L.blocks = static_cast<int>(blocks);
    L.nvec = nvec;
    L.dim = dim;
    L.codes = codes;
    L.dot = dot_tile_new(codes, dim);
    if (L.dot != nullptr)
        L.norm = static_cast<float*>(allo_detail::zero_block(nvec, sizeof(float)));
    for (int t = 0; t < nvec; t++) {
        float* p = L.comp + static_cast<long long>(t / kLanes) * dim * kLanes + t % kLanes;
        for (int k = 0; k < dim; k++)
            p[k * kLanes] = data[t][k];
        if (L.norm != nullptr)
            L.norm[t] = dot_norm(data[t], dim);
    }
    return true;
}

void data_lanes_close(DataLanes& L) {
    dot_tile_free(L.dot);
    Free1d(L.norm);
    Free1d(L.comp);
    Free1d(L.approx);
    Free1d(L.cand);
    Free1d(L.exact);
    L = DataLanes();
}

namespace {

// The candidates of every lane of a float pass (in L.approx) refined, as
// winning_cell decides: x[l] the vector of lane l, for l < m.
void refine_lanes(const DataLanes& L, float** codebook, float* const* x_rows, int used, int n,
                  const LanePass& pass, int* labels, float* dists, const FullBook* full) {
    const int dim = L.dim;
    const float* a = L.approx;
    for (int l = 0; l < used; l++) {
        const float* x = x_rows[l];
        float* dist = &dists[l];
        if (pass.bad >> l & 1) {
            labels[l] = full != nullptr ? winning_cell(full->rows, x, full->n, dim, dist)
                                        : winning_cell(codebook, x, n, dim, dist);
            continue;
        }
        int count = pass.count[l];
        if (count == 1) {
            L.cand[0] = pass.arg[l];
        } else {
            const float cut = pass.cut[l];
            count = 0;
            for (int i = 0; i < n; i++)
                if (a[i * kLanes + l] <= cut)
                    L.cand[count++] = i;
        }
        const int winner = refine_candidates(codebook, x, dim, L.cand, L.exact, count, dist);
        labels[l] = full != nullptr ? full->map[winner] : winner;
    }
}

// approx_avx2 for eight vectors read from their rows, against code lanes (see
// winning_cells_rows): every approximation the same sum, in the same order.
__attribute__((target("avx2"))) void approx_rows_avx2(float* const* x, const float* lanes, int n,
                                                      int dim, float scale, float* a,
                                                      LanePass* out) {
    alignas(32) float s[4][kLanes];
    for (int g = 0; g * kLanes < n; g++) {
        const float* c = lanes + static_cast<long long>(g) * dim * kLanes;
        for (int h = 0; h < kLanes; h += 4) {
            const float* x0 = x[h];
            const float* x1 = x[h + 1];
            const float* x2 = x[h + 2];
            const float* x3 = x[h + 3];
            __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
            for (int k = 0; k < dim; k++) {
                const __m256 cv = _mm256_loadu_ps(c + k * kLanes);
                const __m256 d0 = _mm256_sub_ps(cv, _mm256_set1_ps(x0[k]));
                const __m256 d1 = _mm256_sub_ps(cv, _mm256_set1_ps(x1[k]));
                const __m256 d2 = _mm256_sub_ps(cv, _mm256_set1_ps(x2[k]));
                const __m256 d3 = _mm256_sub_ps(cv, _mm256_set1_ps(x3[k]));
                s0 = _mm256_add_ps(s0, _mm256_mul_ps(d0, d0));
                s1 = _mm256_add_ps(s1, _mm256_mul_ps(d1, d1));
                s2 = _mm256_add_ps(s2, _mm256_mul_ps(d2, d2));
                s3 = _mm256_add_ps(s3, _mm256_mul_ps(d3, d3));
            }
            _mm256_store_ps(s[0], s0);
            _mm256_store_ps(s[1], s1);
            _mm256_store_ps(s[2], s2);
            _mm256_store_ps(s[3], s3);
            const int codes = n - g * kLanes < kLanes ? n - g * kLanes : kLanes;
            for (int r = 0; r < 4; r++)
                for (int j = 0; j < codes; j++)
                    a[(g * kLanes + j) * kLanes + h + r] = s[r][j];
        }
    }
    // The summary as approx_avx2 forms it, code after code.
    const __m256 limit = _mm256_set1_ps(kLimit);
    __m256 bad = _mm256_setzero_ps();
    __m256 lo = _mm256_set1_ps(__builtin_inff());
    __m256i arg = _mm256_setzero_si256();
    for (int i = 0; i < n; i++) {
        const __m256 v = _mm256_loadu_ps(a + i * kLanes);
        bad = _mm256_or_ps(bad, _mm256_cmp_ps(v, limit, _CMP_NLT_UQ));
        const __m256 less = _mm256_cmp_ps(v, lo, _CMP_LT_OQ);
        arg = _mm256_castps_si256(_mm256_blendv_ps(
            _mm256_castsi256_ps(arg), _mm256_castsi256_ps(_mm256_set1_epi32(i)), less));
        lo = _mm256_min_ps(lo, v);
    }
    lane_pass_end(a, n, scale, lo, arg, bad, out);
}

}  // namespace

void code_lanes_fill(float* lanes, float** codebook, int n, int dim) {
    // A short last group repeats the last code vector (its results are not kept).
    const int padded = (n + kLanes - 1) / kLanes * kLanes;
    for (int i = 0; i < padded; i++)
        for (int k = 0; k < dim; k++)
            lanes[(static_cast<long long>(i / kLanes) * dim + k) * kLanes + i % kLanes] =
                codebook[i < n ? i : n - 1][k];
}

void winning_cells_rows(DataLanes& L, float** codebook, const float* code_lanes, float* const* rows,
                        int m, int n, int* labels, float* dists) {
    if (!simd_avx2() || code_lanes == nullptr) {
        data_lanes_fill(L, rows, m);
        winning_cells_fast(L, codebook, const_cast<float**>(rows), n, 0, labels, dists);
        return;
    }
    // Lanes past m repeat the first vector (their results are not used).
    float* x[kLanes];
    for (int l = 0; l < kLanes; l++)
        x[l] = rows[l < m ? l : 0];
    const float scale = 1.0f + static_cast<float>(8 * (L.dim + 3)) * 0x1p-24f;  // K1
    LanePass pass;
    approx_rows_avx2(x, code_lanes, n, L.dim, scale, L.approx, &pass);
    refine_lanes(L, codebook, x, m, n, pass, labels, dists, nullptr);
}

void winning_cells_fast(const DataLanes& L, float** codebook, float** data, int n, int block,
                        int* labels, float* dists, const FullBook* full) {
    const int dim = L.dim;
    const float* xt = L.comp + static_cast<long long>(block) * dim * kLanes;
    float* a = L.approx;
    const float scale = 1.0f + static_cast<float>(8 * (dim + 3)) * 0x1p-24f;  // K1
    LanePass pass;
    if (simd_fma())
        approx_avx2<true>(xt, codebook, n, dim, scale, a, &pass);
    else if (simd_avx2())
        approx_avx2<false>(xt, codebook, n, dim, scale, a, &pass);
    else
        approx_sse2(xt, codebook, n, dim, scale, a, &pass);
    const int t0 = block * kLanes;
    const int m = L.nvec - t0 < kLanes ? L.nvec - t0 : kLanes;
    refine_lanes(L, codebook, data + t0, m, n, pass, labels, dists, full);
}

void winning_cells_dot(const DataLanes& L, const DotBook& dot, float** codebook, float* const* rows,
                       int m, int n, int* labels, float* dists, const float* norms,
                       const FullBook* full) {
    DotTile& tile = *L.dot;
    const unsigned plain = dot_tile_fill(tile, dot, rows, m, norms);
    dot_bounds(tile, dot, m, dot_level());
    for (int r = 0; r < m; r++) {
        const float* x = rows[r];
        if (plain >> r & 1) {
            labels[r] = full != nullptr ? winning_cell(full->rows, x, full->n, L.dim, &dists[r])
                                        : winning_cell(codebook, x, n, L.dim, &dists[r]);
            continue;
        }
        const int count = dot_survivors(tile, dot, r, L.cand);
        const int winner = refine_candidates(codebook, x, L.dim, L.cand, L.exact, count, &dists[r]);
        labels[r] = full != nullptr ? full->map[winner] : winner;
    }
}

bool data_lanes_scratch(DataLanes& L, const DataLanes& shared) {
    L = shared;
    L.dot = shared.dot != nullptr ? dot_tile_new(shared.codes, shared.dim) : nullptr;
    L.approx = static_cast<float*>(
        allo_detail::zero_block(static_cast<long long>(shared.codes) * kLanes, sizeof(float)));
    L.cand = static_cast<int*>(allo_detail::zero_block(shared.codes, sizeof(int)));
    L.exact = static_cast<double*>(allo_detail::zero_block(shared.codes, sizeof(double)));
    if (L.approx == nullptr || L.cand == nullptr || L.exact == nullptr ||
        (shared.dot != nullptr && L.dot == nullptr)) {
        data_lanes_scratch_close(L);
        return false;
    }
    return true;
}

namespace {

// The first w of eight components (w of 1 .. 8) without touching the rest.
__attribute__((target("avx2"))) __m256i first_lanes(int w) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(w), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

__attribute__((target("avx2"))) void lanes_fill_avx2(float* comp, float* const* rows, int dim) {
    // Eight rows at a time through an 8 x 8 transpose; the last components
    // with masked loads, and only as many stored.
    for (int k = 0; k < dim; k += 8) {
        const int w = dim - k < 8 ? dim - k : 8;
        __m256 r[8];
        if (w == 8) {
            for (int l = 0; l < 8; l++)
                r[l] = _mm256_loadu_ps(rows[l] + k);
        } else {
            const __m256i mask = first_lanes(w);
            for (int l = 0; l < 8; l++)
                r[l] = _mm256_maskload_ps(rows[l] + k, mask);
        }
        const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
        const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
        const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
        const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 out[8] = {
            _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
            _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
            _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
            _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
        float* p = comp + static_cast<long long>(k) * kLanes;
        for (int j = 0; j < w; j++)
            _mm256_storeu_ps(p + j * kLanes, out[j]);
    }
}

__attribute__((target("avx2"))) void add_to_row_avx2(float* row, const float* x, int dim) {
    int k = 0;
    for (; k + 8 <= dim; k += 8)
        _mm256_storeu_ps(row + k, _mm256_add_ps(_mm256_loadu_ps(row + k), _mm256_loadu_ps(x + k)));
    if (k < dim) {
        const __m256i mask = first_lanes(dim - k);
        _mm256_maskstore_ps(
            row + k, mask,
            _mm256_add_ps(_mm256_maskload_ps(row + k, mask), _mm256_maskload_ps(x + k, mask)));
    }
}

__attribute__((target("avx2"))) void add_rows_avx2(float* sums, long long stride,
                                                   float* const* rows, const int* labels,
                                                   long long count, int k0, int w) {
    for (long long t = 0; t < count; t++)
        add_to_row_avx2(sums + labels[t] * stride + k0, rows[t] + k0, w);
}

}  // namespace

void data_lanes_fill(DataLanes& L, float* const* rows, int m) {
    const int dim = L.dim;
    L.nvec = m;
    if (m == kLanes && simd_avx2()) {
        lanes_fill_avx2(L.comp, rows, dim);
        return;
    }
    for (int l = 0; l < kLanes; l++) {
        float* p = L.comp + l;
        if (l < m) {
            const float* x = rows[l];
            for (int k = 0; k < dim; k++)
                p[k * kLanes] = x[k];
        } else {
            for (int k = 0; k < dim; k++)
                p[k * kLanes] = 0.0f;
        }
    }
}

void add_to_row(float* row, const float* x, int dim) {
    if (simd_avx2()) {
        add_to_row_avx2(row, x, dim);
        return;
    }
    int k = 0;
    for (; k + 4 <= dim; k += 4)
        _mm_storeu_ps(row + k, _mm_add_ps(_mm_loadu_ps(row + k), _mm_loadu_ps(x + k)));
    for (; k < dim; k++)
        row[k] = row[k] + x[k];
}

void add_rows(float* sums, long long stride, float* const* rows, const int* labels, long long count,
              int k0, int w) {
    if (simd_avx2()) {
        add_rows_avx2(sums, stride, rows, labels, count, k0, w);
        return;
    }
    for (long long t = 0; t < count; t++)
        add_to_row(sums + labels[t] * stride + k0, rows[t] + k0, w);
}

void data_lanes_scratch_close(DataLanes& L) {
    dot_tile_free(L.dot);
    Free1d(L.approx);
    Free1d(L.cand);
    Free1d(L.exact);
    L = DataLanes();
}

namespace {

// The cell sums of components [k0, k1) into sums (n rows of k1 - k0): one pass
// over the data, each cell still summing its members in data order. True when
// none of them is NaN.
bool cell_sums(float** data, float* sums, const int* labels, int nvec, int n, int k0, int k1) {
    const int w = k1 - k0;
    for (int t = 0; t < nvec; t++) {
        float* row = sums + static_cast<long long>(labels[t]) * w;
        const float* x = data[t] + k0;
        int k = 0;
        for (; k + 4 <= w; k += 4)
            _mm_storeu_ps(row + k, _mm_add_ps(_mm_loadu_ps(row + k), _mm_loadu_ps(x + k)));
        for (; k < w; k++)
            row[k] = row[k] + x[k];
    }
    // Which NaN a sum of two NaNs keeps depends on the order of the operands in
    // the machine instruction, which the compiler may choose; a NaN sum (NaN
    // stays NaN once it appears) is therefore left to the plain centroid.
    for (long long j = 0; j < static_cast<long long>(n) * w; j++)
        if (sums[j] != sums[j])
            return false;
    return true;
}

// Components a thread takes at least, so that its share is worth waking it for.
int min_components(int nvec) {
    const long long floor = share_floor(kMinShareCodes);
    const long long per = nvec > 0 ? (floor + nvec - 1) / nvec : floor;
    return per > INT_MAX ? INT_MAX : static_cast<int>(per);
}

// The class mean of components [k0, k1) walking the vectors once, four
// components at a time.
void class_mean_rows(float** data, float* mean, int nvec, int k0, int k1) {
    int k = k0;
    for (; k + 4 <= k1; k += 4) {
        extended s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (int t = 0; t < nvec; t++) {
            const float* x = data[t] + k;
            s0 += x[0];
            s1 += x[1];
            s2 += x[2];
            s3 += x[3];
        }
        mean[k] = static_cast<float>(s0 / nvec);
        mean[k + 1] = static_cast<float>(s1 / nvec);
        mean[k + 2] = static_cast<float>(s2 / nvec);
        mean[k + 3] = static_cast<float>(s3 / nvec);
    }
    for (; k < k1; k++) {
        extended sum = 0;
        for (int t = 0; t < nvec; t++)
            sum += data[t][k];
        mean[k] = static_cast<float>(sum / nvec);
    }
}

}  // namespace

bool centroids_fast(float** data, float** codebook, const int* labels, int nvec, int dim, int n,
                    Workers* team) {
    // Threads take ranges of components, each summing into a block of its own
    // (no cache line written by two): every sum is formed as on one thread.
    const int parts = team != nullptr ? team->chunk_count(dim, min_components(nvec)) : 1;
    auto width = [&](int part) {
        return static_cast<int>(Workers::chunk_begin(dim, parts, part + 1) -
                                Workers::chunk_begin(dim, parts, part));
    };
    // Each block starts on a fresh 64-byte line.
    std::vector<long long> offset(parts + 1, 0);
    for (int p = 0; p < parts; p++)
        offset[p + 1] = offset[p] + (static_cast<long long>(n) * width(p) + 15) / 16 * 16;
    float* sums = static_cast<float*>(allo_detail::zero_block(offset[parts] + 16, sizeof(float)));
    long long* members = static_cast<long long*>(allo_detail::zero_block(n, sizeof(long long)));
    if (sums == nullptr || members == nullptr) {
        Free1d(sums);
        Free1d(members);
        return false;
    }
    float* base = reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(sums) + 63) & ~63ULL);
    for (int t = 0; t < nvec; t++)
        members[labels[t]]++;
    std::vector<char> ok(parts, 0);
    auto part_sums = [&](int part) {
        ok[part] = cell_sums(data, base + offset[part], labels, nvec, n,
                             static_cast<int>(Workers::chunk_begin(dim, parts, part)),
                             static_cast<int>(Workers::chunk_begin(dim, parts, part + 1)));
    };
    if (parts > 1)
        team->run(parts, part_sums);
    else
        part_sums(0);
    bool clean = true;
    for (char c : ok)
        clean = clean && c;
    if (clean) {
        for (int p = 0; p < parts; p++) {
            const int k0 = static_cast<int>(Workers::chunk_begin(dim, parts, p));
            const int w = width(p);
            for (int i = 0; i < n; i++) {
                if (members[i] == 0)
                    continue;
                const float* row = base + offset[p] + static_cast<long long>(i) * w;
                for (int k = 0; k < w; k++)
                    codebook[i][k0 + k] =
                        static_cast<float>(static_cast<extended>(row[k]) / members[i]);
            }
        }
    }
    Free1d(sums);
    Free1d(members);
    return clean;
}

void class_mean_fast(float** data, float* mean, int nvec, int dim, Workers* team) {
    // Four sums in flight instead of one; each component still sums its vectors in
    // order. (x87 keeps the same NaN of two whatever their order.) Threads take
    // ranges of components.
    const int parts = team != nullptr ? team->chunk_count(dim, min_components(nvec)) : 1;
    if (parts > 1)
        team->run(parts, [&](int part) {
            class_mean_rows(data, mean, nvec,
                            static_cast<int>(Workers::chunk_begin(dim, parts, part)),
                            static_cast<int>(Workers::chunk_begin(dim, parts, part + 1)));
        });
    else
        class_mean_rows(data, mean, nvec, 0, dim);
}
