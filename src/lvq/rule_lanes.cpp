#include "lvq/rule_lanes.h"

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "base/simd.h"
#include "store/allo_arr.h"

// The bounds. With u = 2^-24, a float sum of d terms each formed in up to four
// roundings lies within (d + 4) u of the exact sum relatively, and within
// (d + 2) 2^-148 absolutely for what underflows; the extended distance within
// (d + 3) 2^-64 of the exact one. The margins below are twice that.
// gmlvq: a component p_r of the projection is within (d + 2) u |omega_r| |x - w|
// (Cauchy-Schwarz bounds the sum of |omega_rj (x_j - w_j)|) and (d + 1) 2^-148;
// so |p_r| -+ e_r bound it, and the sums of their squares the distance, within
// (rank + 3) u and (rank + 2) 2^-148 for their own roundings.

namespace {

// The least work of a pass (codes x components, x rank for gmlvq) worth sharing.
constexpr long long kMinShareWork = 1 << 17;

float* floats(long long count) {
    return static_cast<float*>(allo_detail::zero_block(count, sizeof(float)));
}

template <bool Fma>
__attribute__((target("avx2,fma"), always_inline)) inline __m256 mul_add(__m256 a, __m256 b,
                                                                         __m256 c) {
    return Fma ? _mm256_fmadd_ps(a, b, c) : _mm256_add_ps(_mm256_mul_ps(a, b), c);
}

// Block b's values (approximations or upper bounds) into the smallest of each
// side: x's label (yy) and the other used slots; a value not below infinity
// (NaN too) is out of the float range.
__attribute__((target("avx2"), always_inline)) inline void take_block(const RuleLanes& L, int b,
                                                                      __m256 value, __m256i yy,
                                                                      __m256* best_r,
                                                                      __m256* best_w, __m256* bad) {
    const __m256 inf = _mm256_set1_ps(INFINITY);
    const __m256i lab = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(L.label + 8 * b));
    const __m256 right = _mm256_castsi256_ps(_mm256_cmpeq_epi32(lab, yy));
    const __m256 used = _mm256_castsi256_ps(_mm256_xor_si256(
        _mm256_cmpeq_epi32(lab, _mm256_set1_epi32(INT_MIN)), _mm256_set1_epi32(-1)));
    const __m256 wrong = _mm256_andnot_ps(right, used);
    *best_r = _mm256_min_ps(*best_r, _mm256_blendv_ps(inf, value, right));
    *best_w = _mm256_min_ps(*best_w, _mm256_blendv_ps(inf, value, wrong));
    *bad = _mm256_or_ps(*bad, _mm256_and_ps(used, _mm256_cmp_ps(value, inf, _CMP_NLT_UQ)));
}

// The lanes' smallest of each side into *min_right and *min_wrong; false when
// a value was out of the float range.
__attribute__((target("avx2"), always_inline)) inline bool side_minima(__m256 best_r, __m256 best_w,
                                                                       __m256 bad, float* min_right,
                                                                       float* min_wrong) {
    if (_mm256_movemask_ps(bad) != 0)
        return false;
    float r[8], w[8];
    _mm256_storeu_ps(r, best_r);
    _mm256_storeu_ps(w, best_w);
    for (int q = 0; q < 8; q++) {
        *min_right = r[q] < *min_right ? r[q] : *min_right;
        *min_wrong = w[q] < *min_wrong ? w[q] : *min_wrong;
    }
    return true;
}

// The sums of N blocks from block b on, side by side (their chains overlap).
template <bool Fma, int N>
__attribute__((target("avx2,fma"), always_inline)) inline void block_sums(const RuleLanes& L, int b,
                                                                          const float* x,
                                                                          const float* lambda,
                                                                          __m256* acc) {
    const long long stride = static_cast<long long>(L.dim) * 8;
    const float* c = L.comp + b * stride;
    for (int q = 0; q < N; q++)
        acc[q] = _mm256_setzero_ps();
    for (int k = 0; k < L.dim; k++) {
        const __m256 xk = _mm256_set1_ps(x[k]);
        if (lambda == nullptr) {
            for (int q = 0; q < N; q++) {
                const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(c + q * stride + 8 * k), xk);
                acc[q] = mul_add<Fma>(d, d, acc[q]);
            }
        } else {
            const __m256 lk = _mm256_set1_ps(lambda[k]);
            for (int q = 0; q < N; q++) {
                const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(c + q * stride + 8 * k), xk);
                acc[q] = mul_add<Fma>(_mm256_mul_ps(d, d), lk, acc[q]);
            }
        }
    }
}

// The pass over the blocks: approx, and the two sides' smallest.
template <bool Fma>
__attribute__((target("avx2,fma"))) bool pass_euclid(RuleLanes& L, int from, int to, const float* x,
                                                     int y, const float* lambda, float* min_right,
                                                     float* min_wrong) {
    const __m256 inf = _mm256_set1_ps(INFINITY);
    const __m256i yy = _mm256_set1_epi32(y);
    __m256 best_r = inf, best_w = inf, bad = _mm256_setzero_ps();
    for (int b = from; b < to;) {
        // Eight blocks at a time where there are (their broadcasts shared; more
        // would not fit the registers), then four, then one.
        __m256 acc[8];
        int n = 8;
        if (b + 8 <= to) {
            block_sums<Fma, 8>(L, b, x, lambda, acc);
        } else if (b + 4 <= to) {
            block_sums<Fma, 4>(L, b, x, lambda, acc);
            n = 4;
        } else {
            block_sums<Fma, 1>(L, b, x, lambda, acc);
            n = 1;
        }
        for (int q = 0; q < n; q++, b++) {
            _mm256_storeu_ps(L.approx + 8 * b, acc[q]);
            take_block(L, b, acc[q], yy, &best_r, &best_w, &bad);
        }
    }
    return side_minima(best_r, best_w, bad, min_right, min_wrong);
}

// p[q][n] = row q of the N rows from omega (dim apart) times block n's x - w
// (NB blocks, dim x 8 apart in diff): the broadcasts shared by the blocks.
template <bool Fma, int N, int NB>
__attribute__((target("avx2,fma"), always_inline)) inline void project_rows(const float* omega,
                                                                            int dim,
                                                                            const float* diff,
                                                                            __m256 (*p)[NB]) {
    const long long apart = 8LL * dim;
    for (int q = 0; q < N; q++)
        for (int n = 0; n < NB; n++)
            p[q][n] = _mm256_setzero_ps();
    for (int k = 0; k < dim; k++) {
        __m256 d[NB];
        for (int n = 0; n < NB; n++)
            d[n] = _mm256_loadu_ps(diff + n * apart + 8 * k);
        for (int q = 0; q < N; q++) {
            const __m256 o = _mm256_set1_ps(omega[static_cast<long long>(q) * dim + k]);
            for (int n = 0; n < NB; n++)
                p[q][n] = mul_add<Fma>(o, d[n], p[q][n]);
        }
    }
}

// The squares of |p| -+ e added to the bounds, e the row's margin.
__attribute__((target("avx2"), always_inline)) inline void add_bounds(__m256 p, float row_bound,
                                                                      __m256 length, __m256 floor,
                                                                      __m256* lo, __m256* hi) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 e = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(row_bound), length), floor);
    const __m256 m = _mm256_and_ps(p, magnitude);
    const __m256 l = _mm256_max_ps(_mm256_sub_ps(m, e), _mm256_setzero_ps());
    const __m256 h = _mm256_add_ps(m, e);
    *lo = _mm256_add_ps(*lo, _mm256_mul_ps(l, l));
    *hi = _mm256_add_ps(*hi, _mm256_mul_ps(h, h));
}

// The bounds of NB blocks from block b into approx and upper, and the sides'
// smallest upper bounds into best_r and best_w (bad: out of the float range).
template <bool Fma, int NB>
__attribute__((target("avx2,fma"), always_inline)) inline void matrix_blocks(
    RuleLanes& L, int b, float* diff, const float* x, __m256i yy, const float* omega, __m256 grow,
    __m256 tiny, __m256 floor, __m256* best_r, __m256* best_w, __m256* bad) {
    const int dim = L.dim, rank = L.rank;
    __m256 length[NB], lo[NB], hi[NB];
    for (int n = 0; n < NB; n++) {
        const float* c = L.comp + static_cast<long long>(b + n) * dim * 8;
        float* d_n = diff + n * 8LL * dim;
        __m256 norm = _mm256_setzero_ps();
        for (int k = 0; k < dim; k++) {
            const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(c + 8 * k), _mm256_set1_ps(x[k]));
            _mm256_storeu_ps(d_n + 8 * k, d);
            norm = _mm256_add_ps(norm, _mm256_mul_ps(d, d));
        }
        length[n] = _mm256_add_ps(_mm256_mul_ps(_mm256_sqrt_ps(norm), grow), tiny);
        lo[n] = hi[n] = _mm256_setzero_ps();
    }
    // Four rows at a time: their chains overlap and share the loads.
    int r = 0;
    for (; r + 4 <= rank; r += 4) {
        __m256 p[4][NB];
        project_rows<Fma, 4, NB>(omega + static_cast<long long>(r) * dim, dim, diff, p);
        for (int q = 0; q < 4; q++)
            for (int n = 0; n < NB; n++)
                add_bounds(p[q][n], L.row_bound[r + q], length[n], floor, &lo[n], &hi[n]);
    }
    for (; r < rank; r++) {
        __m256 p[1][NB];
        project_rows<Fma, 1, NB>(omega + static_cast<long long>(r) * dim, dim, diff, p);
        for (int n = 0; n < NB; n++)
            add_bounds(p[0][n], L.row_bound[r], length[n], floor, &lo[n], &hi[n]);
    }
    for (int n = 0; n < NB; n++) {
        const int at = b + n;
        _mm256_storeu_ps(L.approx + 8 * at, lo[n]);
        _mm256_storeu_ps(L.upper + 8 * at, hi[n]);
        take_block(L, at, hi[n], yy, best_r, best_w, bad);
    }
}

template <bool Fma>
__attribute__((target("avx2,fma"))) bool pass_matrix(RuleLanes& L, int from, int to, float* diff,
                                                     const float* x, int y, const float* omega,
                                                     float* min_right, float* min_wrong) {
    const int dim = L.dim;
    const __m256 inf = _mm256_set1_ps(INFINITY);
    const __m256i yy = _mm256_set1_epi32(y);
    const __m256 grow = _mm256_set1_ps(static_cast<float>(1 + (dim + 9) * 0x1p-23));
    const __m256 tiny = _mm256_set1_ps(0x1p-60f);
    const __m256 floor = _mm256_set1_ps(static_cast<float>((dim + 1) * 0x1p-147));
    __m256 best_r = inf, best_w = inf, bad = _mm256_setzero_ps();
    int b = from;
    for (; b + 2 <= to; b += 2)
        matrix_blocks<Fma, 2>(L, b, diff, x, yy, omega, grow, tiny, floor, &best_r, &best_w, &bad);
    if (b < to)
        matrix_blocks<Fma, 1>(L, b, diff, x, yy, omega, grow, tiny, floor, &best_r, &best_w, &bad);
    return side_minima(best_r, best_w, bad, min_right, min_wrong);
}

// The codes of approx at or below their side's cut, in index order (slot order
// is index order).
__attribute__((target("avx2"))) int gather(const RuleLanes& L, int y, float cut_right,
                                           float cut_wrong, int* list) {
    const __m256i yy = _mm256_set1_epi32(y), unused = _mm256_set1_epi32(INT_MIN);
    const __m256 cr = _mm256_set1_ps(cut_right), cw = _mm256_set1_ps(cut_wrong);
    int n = 0;
    for (int b = 0; b < L.blocks; b++) {
        const __m256 a = _mm256_loadu_ps(L.approx + 8 * b);
        const __m256i lab = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(L.label + 8 * b));
        const __m256 right = _mm256_castsi256_ps(_mm256_cmpeq_epi32(lab, yy));
        const __m256 used = _mm256_castsi256_ps(
            _mm256_xor_si256(_mm256_cmpeq_epi32(lab, unused), _mm256_set1_epi32(-1)));
        const __m256 cut = _mm256_blendv_ps(cw, cr, right);
        int mask = _mm256_movemask_ps(_mm256_and_ps(used, _mm256_cmp_ps(a, cut, _CMP_LE_OQ)));
        while (mask != 0) {
            const int q = __builtin_ctz(static_cast<unsigned>(mask));
            list[n++] = 8 * b + q;
            mask &= mask - 1;
        }
    }
    return n;
}

// The largest lower bound that may still hold the smallest distance, a float
// at or above the exact cut.
float cut_of(double smallest_upper, double relative, double absolute) {
    if (std::isinf(smallest_upper))
        return -1;  // no code vector of this side
    // lower (1 - r) - a <= upper (1 + r) + a, with room for this double arithmetic.
    const double up =
        (smallest_upper * (1 + relative) + 2 * absolute) / (1 - relative) * (1 + 0x1p-50);
    const float f = static_cast<float>(up);
    return static_cast<double>(f) >= up ? f : std::nextafter(f, INFINITY);
}

__attribute__((target("avx2"))) double sum_squares(const float* v, int n) {
    __m256d a = _mm256_setzero_pd(), b = _mm256_setzero_pd();
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256d p = _mm256_cvtps_pd(_mm_loadu_ps(v + k));
        const __m256d q = _mm256_cvtps_pd(_mm_loadu_ps(v + k + 4));
        a = _mm256_add_pd(_mm256_mul_pd(p, p), a);
        b = _mm256_add_pd(_mm256_mul_pd(q, q), b);
    }
    double l[4];
    _mm256_storeu_pd(l, _mm256_add_pd(a, b));
    double s = (l[0] + l[1]) + (l[2] + l[3]);
    for (; k < n; k++)
        s += static_cast<double>(v[k]) * v[k];
    return s;
}

}  // namespace

bool rule_lanes_open(RuleLanes& L, float* const* book, const int* labels, int codes, int dim,
                     int rank) {
    if (!simd_avx2() || codes < 1 || dim < 1)
        return false;
    L.blocks = (codes + 7) / 8;
    L.dim = dim;
    L.rank = rank;
    L.codes = codes;
    L.fma = simd_fma();
    L.comp = floats(static_cast<long long>(L.blocks) * dim * 8);
    L.label = static_cast<int*>(allo_detail::zero_block(L.blocks * 8LL, sizeof(int)));
    L.approx = floats(L.blocks * 8LL);
    if (rank > 0) {
        L.upper = floats(L.blocks * 8LL);
        L.diff = floats(16LL * dim);  // two blocks; grown by rule_lanes_share
        L.row_bound = floats(rank);
    }
    if (L.comp == nullptr || L.label == nullptr || L.approx == nullptr ||
        (rank > 0 && (L.upper == nullptr || L.diff == nullptr || L.row_bound == nullptr))) {
        rule_lanes_close(L);
        return false;
    }
    for (int s = 0; s < L.blocks * 8; s++)
        L.label[s] = s < codes ? labels[s] : INT_MIN;
    for (int i = 0; i < codes; i++)
        rule_lanes_set(L, i, book[i]);
    return true;
}

void rule_lanes_close(RuleLanes& L) {
    for (void* p :
         {static_cast<void*>(L.comp), static_cast<void*>(L.label), static_cast<void*>(L.approx),
          static_cast<void*>(L.upper), static_cast<void*>(L.diff), static_cast<void*>(L.row_bound),
          static_cast<void*>(L.part_min), static_cast<void*>(L.part_bad)})
        allo_detail::release(p);
    L = RuleLanes{};
}

void rule_lanes_set(RuleLanes& L, int code, const float* row) {
    float* c = L.comp + static_cast<long long>(code / 8) * L.dim * 8 + code % 8;
    for (int k = 0; k < L.dim; k++)
        c[8 * k] = row[k];
}

bool rule_lanes_share(RuleLanes& L, Workers* team) {
    if (team == nullptr || team->size() < 2)
        return false;
    // A piece pays a hand-over: at least a sixteenth of the least work worth
    // sharing, and four blocks; helpers only on cores of their own.
    const long long per_block = 8LL * L.dim * (L.rank > 0 ? L.rank : 1);
    const long long work = per_block * L.blocks;
    if (work < share_floor(kMinShareWork))
        return false;
    const int cores = threads_split_forced() ? team->size() : available_cores();
    const int helpers = (team->size() < cores ? team->size() : cores) - 1;
    const long long per_piece =
        std::max(share_floor(kMinShareWork / 16), share_floor(4 * per_block));
    const long long least = (per_piece + per_block - 1) / per_block;
    long long parts = L.blocks / (least > 0 ? least : 1);
    parts = std::min(std::min(parts, static_cast<long long>(helpers + 1)),
                     static_cast<long long>(Relay::kMaxPieces));
    if (parts < 2)
        return false;
    float* part_min = floats(2 * parts);
    int* part_bad = static_cast<int*>(allo_detail::zero_block(parts, sizeof(int)));
    float* diff = L.rank > 0 ? floats(parts * 16LL * L.dim) : nullptr;
    if (part_min == nullptr || part_bad == nullptr || (L.rank > 0 && diff == nullptr)) {
        for (void* p :
             {static_cast<void*>(part_min), static_cast<void*>(part_bad), static_cast<void*>(diff)})
            allo_detail::release(p);
        return false;
    }
    L.part_min = part_min;
    L.part_bad = part_bad;
    if (diff != nullptr) {
        allo_detail::release(L.diff);
        L.diff = diff;
    }
    L.parts = static_cast<int>(parts);
    L.helpers = L.parts - 1;
    return true;
}

int rule_lanes_candidates(RuleLanes& L, const float* x, int y, const float* lambda,
                          const float* omega, int* list, Relay* relay) {
    if (omega != nullptr) {
        // The rows' lengths, each a double sum within dim 2^-53 of the exact one
        // in whatever order: the factor 1 + 2^-20 covers it.
        for (int r = 0; r < L.rank; r++) {
            const double s = sum_squares(omega + static_cast<long long>(r) * L.dim, L.dim);
            L.row_bound[r] =
                static_cast<float>(std::sqrt(s) * (L.dim + 2) * 0x1p-23 * (1 + 0x1p-20));
        }
    }
    // Piece part: its blocks of the pass, its smallest of each side.
    auto piece = [&](int part, int parts, float* mins) -> bool {
        const int from = static_cast<int>(static_cast<long long>(L.blocks) * part / parts);
        const int to = static_cast<int>(static_cast<long long>(L.blocks) * (part + 1) / parts);
        mins[0] = mins[1] = INFINITY;
        if (omega == nullptr)
            return L.fma ? pass_euclid<true>(L, from, to, x, y, lambda, &mins[0], &mins[1])
                         : pass_euclid<false>(L, from, to, x, y, lambda, &mins[0], &mins[1]);
        float* diff = L.diff + static_cast<long long>(part) * 16 * L.dim;
        return L.fma ? pass_matrix<true>(L, from, to, diff, x, y, omega, &mins[0], &mins[1])
                     : pass_matrix<false>(L, from, to, diff, x, y, omega, &mins[0], &mins[1]);
    };
    float min_right = INFINITY, min_wrong = INFINITY;
    if (relay != nullptr && L.parts > 1) {
        auto task = [&](int part, int) {
            L.part_bad[part] = !piece(part, L.parts, L.part_min + 2 * part);
        };
        relay->offer(L.parts, task);
        relay->finish();
        for (int part = 0; part < L.parts; part++) {
            if (L.part_bad[part])
                return -1;
            const float r = L.part_min[2 * part], w = L.part_min[2 * part + 1];
            min_right = r < min_right ? r : min_right;
            min_wrong = w < min_wrong ? w : min_wrong;
        }
    } else {
        float mins[2];
        if (!piece(0, 1, mins))
            return -1;
        min_right = mins[0];
        min_wrong = mins[1];
    }
    // A lower bound at or below its side's cut may hold the smallest distance:
    // approx (1 - r) - a <= smallest upper. gmlvq's bounds are the sums of
    // squares of the component bounds, widened for their own roundings.
    const double relative =
        omega == nullptr ? (2.0 * L.dim + 14) * 0x1p-24 : (2.0 * L.rank + 8) * 0x1p-24;
    const double absolute = omega == nullptr ? (L.dim + 2) * 0x1p-146 : (L.rank + 2) * 0x1p-146;
    return gather(L, y, cut_of(min_right, relative, absolute),
                  cut_of(min_wrong, relative, absolute), list);
}
