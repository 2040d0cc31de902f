// Group LVQ's class sums: exact values only for the classes that can still win.
//
// The search runs over the lane copy of code_lanes.cpp, and its bounds are the
// ones proven there.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "base/simd.h"
#include "search/nearest.h"
#include "store/allo_arr.h"

namespace {

constexpr int kLanes = 8;
constexpr float kLimit = 0x1p96f;  // the lane search's limit of a usable approximation
// As the lane search: below this many code x component units a thread's share
// of a step's pass does not pay for waking it.
constexpr long long kMinStepShare = 1 << 17;
// Members summed against a code block at once.
constexpr int kChunk = 8;

template <typename T>
T* block_of(long long count) {
    return static_cast<T*>(allo_detail::zero_block(count, sizeof(T)));
}

}  // namespace

// ---- Group LVQ: exact class sums only where the class can still win --------
//
// AccuDist[c] is the float sum, in member order, of every member's nearest
// running distance in class c. With m the smallest approximation of the class
// for a member, that distance e lies in [(m - tau) / r - tau, r (m + tau) + tau]
// (the bound of code_lanes.cpp), and each of the count float additions of nonnegative
// terms multiplies by at most 1 + u. So the sums of these bounds, widened by
// (1 -+ u)^count and a margin for the double arithmetic, enclose AccuDist[c].
// A class whose lower bound lies above the smallest upper bound has a sum above
// another class's exact one: it cannot be the strict minimum, and its exact
// values are never needed.

namespace {

// Covers the rounding of the double arithmetic of the bounds (a few thousand
// operations at 2^-53 each, far below it).
constexpr double kBoundMargin = 0x1p-30;

// M members' float passes over blocks b .. b+NB-1, each block loaded once for
// all of them; the sums are the lane search's own, operation for operation.
// Row j of member j gets every slot's approximation (unused slots +inf); bad
// gains the lanes where a code slot's value is NaN or not below kLimit.
template <int M, int NB>
__attribute__((target("avx2"), always_inline)) inline __m256 sums_step(const CodeLanes& L,
                                                                       const float* const* xs,
                                                                       int b, float* const* rows,
                                                                       __m256 bad) {
    const int dim = L.dim;
    const long long stride = static_cast<long long>(dim) * kLanes;
    const float* p = L.comp + b * stride;
    __m256 a[M * NB];
    for (int q = 0; q < NB; q++) {
        const __m256 c = _mm256_loadu_ps(p + q * stride);
        for (int j = 0; j < M; j++) {
            const __m256 d = _mm256_sub_ps(c, _mm256_set1_ps(xs[j][0]));
            a[j * NB + q] = _mm256_mul_ps(d, d);
        }
    }
    for (int k = 1; k < dim; k++) {
        p += kLanes;
        for (int q = 0; q < NB; q++) {
            const __m256 c = _mm256_loadu_ps(p + q * stride);
            for (int j = 0; j < M; j++) {
                const __m256 d = _mm256_sub_ps(c, _mm256_set1_ps(xs[j][k]));
                a[j * NB + q] = _mm256_add_ps(a[j * NB + q], _mm256_mul_ps(d, d));
            }
        }
    }
    const __m256 limit = _mm256_set1_ps(kLimit);
    const __m256 inf = _mm256_set1_ps(__builtin_inff());
    for (int q = 0; q < NB; q++) {
        const long long at = static_cast<long long>(b + q) * kLanes;
        const __m256 pad =
            _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(L.pad + at)));
        for (int j = 0; j < M; j++) {
            const __m256 v = a[j * NB + q];
            bad = _mm256_or_ps(bad, _mm256_andnot_ps(pad, _mm256_cmp_ps(v, limit, _CMP_NLT_UQ)));
            _mm256_storeu_ps(rows[j] + at, _mm256_blendv_ps(v, inf, pad));
        }
    }
    return bad;
}

// The passes over blocks b0 .. b1-1; true when some value is unusable.
template <int M>
__attribute__((target("avx2"))) bool sums_avx2(const CodeLanes& L, const float* const* xs, int b0,
                                               int b1, float* const* rows) {
    // Enough independent sums in flight for the adders.
    constexpr int NB = M == 1 ? 4 : M <= 4 ? 2 : 1;
    __m256 bad = _mm256_setzero_ps();
    int b = b0;
    for (; b + NB <= b1; b += NB)
        bad = sums_step<M, NB>(L, xs, b, rows, bad);
    for (; b < b1; b++)
        bad = sums_step<M, 1>(L, xs, b, rows, bad);
    return _mm256_movemask_ps(bad) != 0;
}

// Every member's pass over blocks b0 .. b1-1, kChunk members at a time.
bool sums_blocks(const CodeLanes& L, const float* const* xs, int count, int b0, int b1,
                 float* const* rows) {
    bool bad = false;
    for (int j = 0; j < count; j += kChunk) {
        const int m = std::min(kChunk, count - j);
        const float* const* x = xs + j;
        float* const* r = rows + j;
        switch (m) {
            case 1:
                bad |= sums_avx2<1>(L, x, b0, b1, r);
                break;
            case 2:
                bad |= sums_avx2<2>(L, x, b0, b1, r);
                break;
            case 3:
                bad |= sums_avx2<3>(L, x, b0, b1, r);
                break;
            case 4:
                bad |= sums_avx2<4>(L, x, b0, b1, r);
                break;
            case 5:
                bad |= sums_avx2<5>(L, x, b0, b1, r);
                break;
            case 6:
                bad |= sums_avx2<6>(L, x, b0, b1, r);
                break;
            case 7:
                bad |= sums_avx2<7>(L, x, b0, b1, r);
                break;
            default:
                bad |= sums_avx2<8>(L, x, b0, b1, r);
                break;
        }
    }
    return bad;
}

// True when the pass in row holds a code slot whose value is NaN or not below
// kLimit: the filter cannot take that member.
bool row_unusable(const CodeLanes& L, const float* row) {
    const long long slots = static_cast<long long>(L.blocks) * kLanes;
    for (long long s = 0; s < slots; s++)
        if (L.pad[s] == 0 && !(row[s] < kLimit))
            return true;
    return false;
}

// The smallest approximation of every class 1 .. groups-1 in row (+inf for a
// class without code vectors in the pass).
void class_minima(const CodeLanes& L, const float* row, float* m) {
    for (int c = 1; c < L.groups; c++) {
        float v[kLanes];
        for (int l = 0; l < kLanes; l++)
            v[l] = __builtin_inff();
        for (int b = L.group_block[c]; b < L.group_block[c + 1]; b++)
            for (int l = 0; l < kLanes; l++)
                v[l] = std::min(v[l], row[b * kLanes + l]);
        float w = v[0];
        for (int l = 1; l < kLanes; l++)
            w = std::min(w, v[l]);
        m[c] = w;
    }
}

__attribute__((target("avx2"))) float lane_min(__m256 v) {
    __m128 m = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(m);
}

// Eight classes' minima at once: the smallest lane of each of v[0..7], in order.
__attribute__((target("avx2"))) __m256 lane_mins8(const __m256* v) {
    __m256 t[4];
    for (int i = 0; i < 4; i++)
        t[i] = _mm256_min_ps(_mm256_unpacklo_ps(v[2 * i], v[2 * i + 1]),
                             _mm256_unpackhi_ps(v[2 * i], v[2 * i + 1]));
    const __m256 u0 = _mm256_min_ps(_mm256_shuffle_ps(t[0], t[1], _MM_SHUFFLE(1, 0, 1, 0)),
                                    _mm256_shuffle_ps(t[0], t[1], _MM_SHUFFLE(3, 2, 3, 2)));
    const __m256 u1 = _mm256_min_ps(_mm256_shuffle_ps(t[2], t[3], _MM_SHUFFLE(1, 0, 1, 0)),
                                    _mm256_shuffle_ps(t[2], t[3], _MM_SHUFFLE(3, 2, 3, 2)));
    return _mm256_min_ps(_mm256_permute2f128_ps(u0, u1, 0x20),
                         _mm256_permute2f128_ps(u0, u1, 0x31));
}

__attribute__((target("avx2"))) void class_minima_avx2(const CodeLanes& L, const float* row,
                                                       float* m) {
    const __m256 inf = _mm256_set1_ps(__builtin_inff());
    int c = 1;
    for (; c + 8 <= L.groups; c += 8) {
        __m256 v[8];
        for (int i = 0; i < 8; i++) {
            v[i] = inf;
            for (int b = L.group_block[c + i]; b < L.group_block[c + i + 1]; b++)
                v[i] = _mm256_min_ps(v[i], _mm256_loadu_ps(row + b * kLanes));
        }
        _mm256_storeu_ps(m + c, lane_mins8(v));
    }
    for (; c < L.groups; c++) {
        __m256 v = inf;
        for (int b = L.group_block[c]; b < L.group_block[c + 1]; b++)
            v = _mm256_min_ps(v, _mm256_loadu_ps(row + b * kLanes));
        m[c] = lane_min(v);
    }
}

// The code vectors of class c whose approximation in approx is within cut, in
// slot order, into out; returns how many.
int class_survivors(const CodeLanes& L, const float* approx, int c, float cut, int* out) {
    int n = 0;
    for (int s = L.group_block[c] * kLanes; s < L.group_block[c + 1] * kLanes; s++)
        if (approx[s] <= cut)
            out[n++] = L.code[s];
    return n;
}

__attribute__((target("avx2"))) int class_survivors_avx2(const CodeLanes& L, const float* approx,
                                                         int c, float cut, int* out) {
    int n = 0;
    const __m256 limit = _mm256_set1_ps(cut);
    for (int b = L.group_block[c]; b < L.group_block[c + 1]; b++) {
        unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(
            _mm256_cmp_ps(_mm256_loadu_ps(approx + b * kLanes), limit, _CMP_LE_OQ)));
        for (; bits != 0; bits &= bits - 1)
            out[n++] = L.code[b * kLanes + __builtin_ctz(bits)];
    }
    return n;
}

// code_lanes.cpp's four running distances in double precision, each lane with
// a vector of its own (the proof there holds lane by lane): code rows r[0..3]
// against x[0..3]. Lanes where some component fails the test are marked in the
// result. Four components at a time are loaded and transposed.
__attribute__((target("avx2"), always_inline)) inline void exact_step(__m128 c4, __m128 x4,
                                                                      __m256d& e, __m256i& fail) {
    const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(c4), _mm256_cvtps_pd(x4));
    const __m256d sum = _mm256_add_pd(e, _mm256_mul_pd(d, d));
    // off = low 29 bits - 2^28 + 16: near a midpoint when 0 <= off <= 32.
    const __m256i off = _mm256_sub_epi64(
        _mm256_and_si256(_mm256_castpd_si256(sum), _mm256_set1_epi64x((1LL << 29) - 1)),
        _mm256_set1_epi64x((1LL << 28) - 16));
    const __m256i far = _mm256_or_si256(_mm256_cmpgt_epi64(off, _mm256_set1_epi64x(32)),
                                        _mm256_cmpgt_epi64(_mm256_setzero_si256(), off));
    const __m256i zero = _mm256_castpd_si256(_mm256_cmp_pd(sum, _mm256_setzero_pd(), _CMP_EQ_OQ));
    const __m256i normal =
        _mm256_castpd_si256(_mm256_cmp_pd(sum, _mm256_set1_pd(0x1p-125), _CMP_GE_OQ));
    fail = _mm256_or_si256(
        fail, _mm256_andnot_si256(zero, _mm256_andnot_si256(_mm256_and_si256(far, normal),
                                                            _mm256_set1_epi64x(-1))));
    e = _mm256_cvtps_pd(_mm256_cvtpd_ps(sum));
}

// Q groups of four side by side, whose chains of dependent steps overlap:
// pairs r[0 .. 4Q-1], x[0 .. 4Q-1].
template <int Q>
__attribute__((target("avx2"))) int running_pairs_avx2(const float* const* r, const float* const* x,
                                                       int dim, float* out) {
    __m256d e[Q];
    __m256i fail[Q];
    for (int g = 0; g < Q; g++) {
        e[g] = _mm256_setzero_pd();
        fail[g] = _mm256_setzero_si256();
    }
    int k = 0;
    for (; k + 4 <= dim; k += 4) {
        for (int g = 0; g < Q; g++) {
            const float* const* rg = r + 4 * g;
            const float* const* xg = x + 4 * g;
            __m128 c0 = _mm_loadu_ps(rg[0] + k), c1 = _mm_loadu_ps(rg[1] + k);
            __m128 c2 = _mm_loadu_ps(rg[2] + k), c3 = _mm_loadu_ps(rg[3] + k);
            __m128 x0 = _mm_loadu_ps(xg[0] + k), x1 = _mm_loadu_ps(xg[1] + k);
            __m128 x2 = _mm_loadu_ps(xg[2] + k), x3 = _mm_loadu_ps(xg[3] + k);
            _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
            _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
            exact_step(c0, x0, e[g], fail[g]);
            exact_step(c1, x1, e[g], fail[g]);
            exact_step(c2, x2, e[g], fail[g]);
            exact_step(c3, x3, e[g], fail[g]);
        }
    }
    for (; k < dim; k++)
        for (int g = 0; g < Q; g++) {
            const float* const* rg = r + 4 * g;
            const float* const* xg = x + 4 * g;
            exact_step(_mm_setr_ps(rg[0][k], rg[1][k], rg[2][k], rg[3][k]),
                       _mm_setr_ps(xg[0][k], xg[1][k], xg[2][k], xg[3][k]), e[g], fail[g]);
        }
    int marks = 0;
    for (int g = 0; g < Q; g++) {
        _mm_storeu_ps(out + 4 * g, _mm256_cvtpd_ps(e[g]));
        marks |= _mm256_movemask_pd(_mm256_castsi256_pd(fail[g])) << (4 * g);
    }
    return marks;
}

// running_distance of code rows codes[q] against vectors xs[q], q < count.
void pair_distances(float** CodeBook, const int* codes, const float* const* xs, int count, int dim,
                    float* out) {
    int q = 0;
    if (simd_avx2()) {
        constexpr int kMost = 12;
        while (q < count) {
            const int left = count - q;
            const int width = left > 8 ? 12 : left > 4 ? 8 : 4;
            // A short last group repeats its last pair.
            const float* r[kMost];
            const float* x[kMost];
            for (int i = 0; i < width; i++) {
                const int at = q + i < count ? q + i : count - 1;
                r[i] = CodeBook[codes[at]];
                x[i] = xs[at];
            }
            float e[kMost];
            const int fail = width == 12  ? running_pairs_avx2<3>(r, x, dim, e)
                             : width == 8 ? running_pairs_avx2<2>(r, x, dim, e)
                                          : running_pairs_avx2<1>(r, x, dim, e);
            for (int i = 0; i < width && q + i < count; i++)
                out[q + i] = fail >> i & 1 ? running_distance(r[i], x[i], dim) : e[i];
            q += width;
        }
    }
    for (; q < count; q++)
        out[q] = running_distance(CodeBook[codes[q]], xs[q], dim);
}

// AccuDist of class c: every member's nearest running distance in class c,
// added in member order, with the rows into NCode. The survivors of all
// members are measured together.
float class_sum(const NearestSearch& s, GroupScratch& g, float** DataMatrix, const int* members,
                int c, int** NCode) {
    const CodeLanes& L = s.lanes;
    const int count = g.members, groups = s.groups;
    const long long slots = static_cast<long long>(L.blocks) * kLanes;
    const bool avx2 = simd_avx2();
    int n = 0;
    for (int j = 0; j < count; j++) {
        g.pair_start[j] = n;
        const float m = g.low[static_cast<long long>(j) * groups + c];
        // A class whose code vectors are all left out, or that has none, keeps the
        // sentinel: their distances never pass the plain search's strict comparison.
        if (g.plain[j] || !(m < __builtin_inff()))
            continue;
        const float cut = survivor_cut(m, L.dim);
        const float* approx = g.approx + j * slots;
        const int added = avx2 ? class_survivors_avx2(L, approx, c, cut, g.pair_code + n)
                               : class_survivors(L, approx, c, cut, g.pair_code + n);
        for (int q = n; q < n + added; q++)
            g.pair_x[q] = DataMatrix[members[j]];
        n += added;
    }
    g.pair_start[count] = n;
    pair_distances(s.CodeBook, g.pair_code, g.pair_x, n, L.dim, g.pair_exact);
    float sum = 0;
    for (int j = 0; j < count; j++) {
        float e = g.best[static_cast<long long>(j) * groups + c];
        if (!g.plain[j]) {
            e = Sentinel;
            int index = 0;
            for (int q = g.pair_start[j]; q < g.pair_start[j + 1]; q++) {
                if (g.pair_exact[q] < e) {
                    e = g.pair_exact[q];
                    index = g.pair_code[q];
                }
            }
            NCode[j][c] = index;
        }
        sum = sum + e;
    }
    return sum;
}

// From the slots of L.approx: each block's smallest and the two smallest of
// every lane, as the lane search's own pass leaves them.
void lane_lows(const CodeLanes& L) {
    float* lo = L.low;
    float* hi = L.low + kLanes;
    for (int l = 0; l < kLanes; l++)
        lo[l] = hi[l] = __builtin_inff();
    for (int b = 0; b < L.blocks; b++) {
        const float* v = L.approx + static_cast<long long>(b) * kLanes;
        float m = v[0];
        for (int l = 0; l < kLanes; l++) {
            hi[l] = std::min(hi[l], std::max(lo[l], v[l]));
            lo[l] = std::min(lo[l], v[l]);
            m = std::min(m, v[l]);
        }
        L.blockmin[b] = m;
    }
}

__attribute__((target("avx2"))) void lane_lows_avx2(const CodeLanes& L) {
    __m256 lo = _mm256_set1_ps(__builtin_inff()), hi = lo;
    for (int b = 0; b < L.blocks; b++) {
        const __m256 v = _mm256_loadu_ps(L.approx + static_cast<long long>(b) * kLanes);
        hi = _mm256_min_ps(hi, _mm256_max_ps(lo, v));
        lo = _mm256_min_ps(lo, v);
        L.blockmin[b] = lane_min(v);
    }
    _mm256_storeu_ps(L.low, lo);
    _mm256_storeu_ps(L.low + kLanes, hi);
}

// Every member's pass into its row of g.approx, in one sweep over the code
// blocks (shared out among g.parts threads), or member after member by the
// lane search without AVX2; g.plain marks the members the filter cannot take.
void group_passes(const NearestSearch& s, GroupScratch& g, float** DataMatrix, const int* members) {
    const CodeLanes& L = s.lanes;
    const int count = g.members;
    const long long slots = static_cast<long long>(L.blocks) * kLanes;
    if (!simd_avx2()) {
        for (int j = 0; j < count; j++) {
            g.plain[j] = !code_lanes_approx_shared(L, DataMatrix[members[j]]);
            if (!g.plain[j])
                std::memcpy(g.approx + j * slots, L.approx, sizeof(float) * slots);
        }
        return;
    }
    for (int j = 0; j < count; j++) {
        g.xs[j] = DataMatrix[members[j]];
        g.rows[j] = g.approx + j * slots;
    }
    bool bad;
    if (g.parts < 2) {
        bad = sums_blocks(L, g.xs, count, 0, L.blocks, g.rows);
    } else {
        const int parts = g.parts;
        g.team->run(parts, [&](int p) {
            const int b0 = static_cast<int>(Workers::chunk_begin(L.blocks, parts, p));
            const int b1 = static_cast<int>(Workers::chunk_begin(L.blocks, parts, p + 1));
            g.part_bad[p] = sums_blocks(L, g.xs, count, b0, b1, g.rows);
        });
        bad = false;
        for (int p = 0; p < parts; p++)
            bad = bad || g.part_bad[p];
    }
    for (int j = 0; j < count; j++)
        g.plain[j] = bad && row_unusable(L, g.rows[j]);
}

// The constants of a member's bounds on its distance to a class.
struct BoundTerms {
    double tau, rinv, r, shrink, grow;
};

// The member's terms of the class bounds (the loop of group_accumulate, four
// classes at a time, the same operations in the same order) for classes 1 ..
// 4n; returns the first class left.
__attribute__((target("avx2"))) int add_bounds_avx2(const float* m, double* lower, double* upper,
                                                    int groups, const BoundTerms& t) {
    const __m256d tau = _mm256_set1_pd(t.tau), rinv = _mm256_set1_pd(t.rinv);
    const __m256d r = _mm256_set1_pd(t.r), shrink = _mm256_set1_pd(t.shrink);
    const __m256d grow = _mm256_set1_pd(t.grow), inf = _mm256_set1_pd(__builtin_inf());
    const __m256d sentinel = _mm256_set1_pd(static_cast<double>(Sentinel));
    int c = 1;
    for (; c + 4 <= groups; c += 4) {
        const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(m + c));
        const __m256d none = _mm256_cmp_pd(v, inf, _CMP_NLT_UQ);
        const __m256d lo = _mm256_max_pd(
            _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_sub_pd(v, tau), rinv), tau), shrink),
            _mm256_setzero_pd());
        const __m256d hi =
            _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(r, _mm256_add_pd(v, tau)), tau), grow);
        _mm256_storeu_pd(lower + c, _mm256_add_pd(_mm256_loadu_pd(lower + c),
                                                  _mm256_blendv_pd(lo, sentinel, none)));
        _mm256_storeu_pd(upper + c, _mm256_add_pd(_mm256_loadu_pd(upper + c),
                                                  _mm256_blendv_pd(hi, sentinel, none)));
    }
    return c;
}

}  // namespace

bool group_scratch_open(GroupScratch& g, const NearestSearch& s, int members) {
    g = GroupScratch();
    if (!s.fast || members < 1)
        return false;
    const long long slots = static_cast<long long>(s.lanes.blocks) * kLanes;
    g.approx = block_of<float>(members * slots);
    g.best = block_of<float>(static_cast<long long>(members) * s.groups);
    g.low = block_of<float>(static_cast<long long>(members) * s.groups);
    g.plain = block_of<unsigned char>(members);
    g.lower = block_of<double>(s.groups);
    g.upper = block_of<double>(s.groups);
    g.xs = block_of<const float*>(members);
    g.rows = block_of<float*>(members);
    // A member's survivors in one class are at most the class's slots.
    int widest = 0;
    for (int c = 1; c < s.groups; c++)
        widest = std::max(widest, s.lanes.group_block[c + 1] - s.lanes.group_block[c]);
    const long long pairs = static_cast<long long>(members) * widest * kLanes + 1;
    g.pair_code = block_of<int>(pairs);
    g.pair_x = block_of<const float*>(pairs);
    g.pair_exact = block_of<float>(pairs);
    g.pair_start = block_of<int>(static_cast<long long>(members) + 1);
    if (g.pair_code == nullptr || g.pair_x == nullptr || g.pair_exact == nullptr ||
        g.pair_start == nullptr || g.approx == nullptr || g.best == nullptr || g.low == nullptr ||
        g.plain == nullptr || g.lower == nullptr || g.upper == nullptr || g.xs == nullptr ||
        g.rows == nullptr) {
        group_scratch_close(g);
        return false;
    }
    g.members = members;
    const double u = 0x1p-24;
    g.ratio = std::pow((1 + u) / (1 - u), s.lanes.dim + 2) * (1 + kBoundMargin);
    g.shrink = std::pow(1 - u, members) * (1 - kBoundMargin);
    g.grow = std::pow(1 + u, members) * (1 + kBoundMargin);
    return true;
}

bool group_scratch_shared(GroupScratch& g, const NearestSearch& s, Workers* team) {
    g.team = nullptr;
    g.parts = 1;
    if (g.members < 1 || team == nullptr || team->size() < 2)
        return false;
    const CodeLanes& L = s.lanes;
    const long long work = static_cast<long long>(L.blocks) * kLanes * L.dim * g.members;
    const int parts =
        team->chunk_count(L.blocks, (share_floor(kMinStepShare) * L.blocks + work - 1) / work);
    if (parts < 2)
        return false;
    // A team of just the threads the pass uses: a step's pass is short, and
    // waking every thread of a larger team for it costs more than it saves.
    g.part_bad = block_of<int>(parts);
    g.team = new (std::nothrow) Workers(parts);
    if (g.part_bad == nullptr || g.team == nullptr) {
        Free1d(g.part_bad);
        g.part_bad = nullptr;
        delete g.team;
        g.team = nullptr;
        return false;
    }
    g.parts = parts;
    return true;
}

void group_scratch_close(GroupScratch& g) {
    Free1d(g.approx);
    Free1d(g.best);
    Free1d(g.low);
    Free1d(g.plain);
    Free1d(g.lower);
    Free1d(g.upper);
    Free1d(g.xs);
    Free1d(g.rows);
    Free1d(g.part_bad);
    delete g.team;
    Free1d(g.pair_code);
    Free1d(g.pair_x);
    Free1d(g.pair_exact);
    Free1d(g.pair_start);
    g = GroupScratch();
}

void group_accumulate(const NearestSearch& s, GroupScratch& g, float** DataMatrix,
                      const int* members, int want, float* AccuDist, int** NCode) {
    const CodeLanes& L = s.lanes;
    const int count = g.members, groups = s.groups;
    const long long slots = static_cast<long long>(L.blocks) * kLanes;
    group_passes(s, g, DataMatrix, members);
    // Members the filter cannot take are searched plainly, their values then exact.
    for (int j = 0; j < count; j++) {
        const float* x = DataMatrix[members[j]];
        float* best = g.best + static_cast<long long>(j) * groups;
        if (g.plain[j]) {
            for (int c = 1; c < groups; c++)
                best[c] = class_nearest_plain(s.CodeBook, s.CodeClass, s.CodeNum, x, s.dimension, c,
                                              &NCode[j][c]);
        } else {
            float* m = g.low + static_cast<long long>(j) * groups;
            if (simd_avx2())
                class_minima_avx2(L, g.approx + j * slots, m);
            else
                class_minima(L, g.approx + j * slots, m);
        }
    }
    g.passed = !g.plain[0];
    // 1 / r rounded costs 2^-53 more, well inside the margin.
    const double margin = kBoundMargin, r = g.ratio, rinv = 1 / g.ratio;
    const double tau = L.dim * 0x1p-149;
    const bool avx2 = simd_avx2();
    const BoundTerms bounds{tau, rinv, r, 1 - margin, 1 + margin};
    double* __restrict lower = g.lower;
    double* __restrict upper = g.upper;
    for (int c = 1; c < groups; c++)
        lower[c] = upper[c] = 0;
    // Member after member, so that every class's bounds add in member order.
    for (int j = 0; j < count; j++) {
        const float* __restrict m = g.low + static_cast<long long>(j) * groups;
        if (g.plain[j]) {
            const float* __restrict best = g.best + static_cast<long long>(j) * groups;
            for (int c = 1; c < groups; c++) {
                lower[c] += best[c];
                upper[c] += best[c];
            }
            continue;
        }
        const int from = avx2 ? add_bounds_avx2(m, lower, upper, groups, bounds) : 1;
        for (int c = from; c < groups; c++) {
            const double v = m[c];
            const bool none = !(m[c] < __builtin_inff());
            const double lo = std::max(0.0, ((v - tau) * rinv - tau) * (1 - margin));
            const double hi = (r * (v + tau) + tau) * (1 + margin);
            lower[c] += none ? static_cast<double>(Sentinel) : lo;
            upper[c] += none ? static_cast<double>(Sentinel) : hi;
        }
    }
    for (int c = 1; c < groups; c++) {
        lower[c] *= g.shrink;
        upper[c] *= g.grow;
    }
    double least = __builtin_inf();
    for (int c = 1; c < groups; c++)
        least = std::min(least, g.upper[c]);
    for (int c = 1; c < groups; c++) {
        if (!(g.lower[c] <= least) && c != want) {
            AccuDist[c] = __builtin_inff();  // above a sum that can win
            continue;
        }
        const float sum = class_sum(s, g, DataMatrix, members, c, NCode);
        // Class want is searched for its rows; its sum counts only if it can win.
        AccuDist[c] = g.lower[c] <= least ? sum : __builtin_inff();
    }
}

void group_nearest_two(const NearestSearch& s, GroupScratch& g, const float* x, int* i1, float* d1,
                       int* i2, float* d2) {
    const CodeLanes& L = s.lanes;
    if (!g.passed) {
        nearest_two(s, x, i1, d1, i2, d2);
        return;
    }
    g.passed = false;
    // Member 0's pass as the lane search's own: the slots, each block's
    // smallest and the two smallest of every lane.
    std::memcpy(L.approx, g.approx, sizeof(float) * static_cast<long long>(L.blocks) * kLanes);
    if (simd_avx2())
        lane_lows_avx2(L);
    else
        lane_lows(L);
    if (!nearest_two_fast(L, s.CodeBook, x, i1, d1, i2, d2))
        nearest_two_plain(s.CodeBook, s.CodeNum, x, s.dimension, s.CurrDist, i1, d1, i2, d2);
}
