// Exact nearest-code searches for the LVQ trainers by filter and refine.
//
// The trainers compare running float sums e (rounded to float after every
// component, the squares formed in extended precision). A float SIMD pass gives an
// approximation a of every code vector's distance; a proven bound on |a - e| then
// rules out every code vector that cannot be among the ones searched for, and the
// few that are left get their exact e (running_distances: from running_distance
// itself, or from a double-precision sum proven to round alike), compared in
// index order, so ties and the strict comparisons come out as in the plain
// search.
//
// The bound. Let u = 2^-24, v = 2^-64, n = dimension, eta = 2^-150 (half the
// smallest subnormal float) and S = sum_k (c_k - x_k)^2, exactly.
// Float pass: d_k = fl(c_k - x_k) = (c_k - x_k)(1 + al), |al| <= u (a float
// difference that underflows is exact); p_k = fl(d_k^2) = d_k^2 (1 + be) + et,
// |be| <= u, |et| <= eta; the n - 1 additions of nonnegative terms each multiply
// by (1 + ga), |ga| <= u. So
//     (1-u)^(n+2) S - n eta  <=  a  <=  (1+u)^(n+2) S + 2 n eta.
// Exact sum: D_k = (c_k - x_k)(1 + al'), Q_k = D_k^2 (1 + be'), |al'|, |be'| <= v
// (nothing under- or overflows in extended); each step rounds to extended and
// then to float: (s + Q_k)(1 + ch)(1 + ph) + ps, |ch| <= v, |ph| <= u,
// |ps| <= eta. So e lies within (1 -+ v)^(n+2) (1 -+ u)^n S -+ 2 n eta, which
// for (n + 2) v <= u is inside the same interval. With L = (1-u)^(n+2),
// H = (1+u)^(n+2), tau = n 2^-149 and r = H / L, both a and e lie in
// [L S - tau, H S + tau]; hence
//     (a - tau) / r - tau  <=  e  <=  r (a + tau) + tau.
// If m is the k-th smallest a, k code vectors have e <= U = r (m + tau) + tau, so
// a code vector with e > U is not among the k nearest; it can be only if
//     a <= r^2 m + (r + 1)^2 tau.
// For n <= kMaxDim, 4 (n + 2) u <= 0.01, r^2 (1 + 3u) <= 1 + 8 (n + 3) u =: K1
// and 2 (r + 1)^2 tau + eta <= 2^-126 =: K2. The cut fl(fl(m K1) + K2), formed in
// float, is at least (1-u)^2 K1 m + (1-u)(K2 - eta) >= r^2 m + (r + 1)^2 tau, so
// every code vector that can matter passes a <= cut.
// All this needs finite values: a code vector whose a is NaN or not below 2^96
// (then e could reach the sentinel 1e30) sends the whole search to the plain path.
//
// Abandoned blocks. The nearest-two pass may stop a block of eight early. A
// partial sum p over the first j components (its bound is that of a sum over
// j components, as above) never decreases with j. A
// block is abandoned once p > cut_t = fl(fl(m_t K1) + K2) in every lane that
// is in the pass, m_t the second smallest full approximation finished so far
// (in a search-ahead piece, where up to 2 depth finished code vectors are
// stale, the (2 depth + 2)-th: two of those are fresh). If p did not overflow,
// p <= H S_j + tau <= H S + tau, and e >= L S - tau (or e = +inf), so
// e >= (p - tau) / r - tau > U_t = r (m_t + tau) + tau; if it did, S >= 2^127
// and e > U_t too. Two finished code vectors (values below kLimit, or the pass
// fails) have e <= U_t: the abandoned one is not among the nearest two,
// whatever its value, so one that would reach kLimit need not fail the pass.
// The final second smallest m is at most m_t and the cut is monotone, so its
// full a would have exceeded the final cut: it is not a survivor of the full
// pass either, and +inf in its slot (above every finite cut; m is finite once
// two code vectors are in the pass) keeps the survivors those of the full
// pass, and the lanes' two smallest theirs. Lanes left out or unused count as
// above any cut. A NaN sum is never above the cut, so a NaN in x, which makes
// every sum NaN from its component on, lets no finite value finish: the cut
// stays +inf, nothing is abandoned and the pass fails. An infinite component of
// x makes every sum +inf: the same.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/simd.h"
#include "search/nearest.h"
#include "store/allo_arr.h"

namespace {

constexpr int kLanes = 8;
constexpr float kLimit = 0x1p96f;
// Below this many code x component units a thread's share of a step's pass does
// not pay for waking it.
constexpr long long kMinStepShare = 1 << 17;

__attribute__((target("avx2"))) bool finite_row_avx2(const float* row, int dim) {
    __m256 bad = _mm256_setzero_ps();
    int k = 0;
    for (; k + 8 <= dim; k += 8) {
        const __m256 v = _mm256_loadu_ps(row + k);
        bad =
            _mm256_or_ps(bad, _mm256_cmp_ps(_mm256_sub_ps(v, v), _mm256_setzero_ps(), _CMP_NEQ_UQ));
    }
    bool ok = _mm256_movemask_ps(bad) == 0;
    for (; k < dim; k++)
        ok = ok && row[k] - row[k] == 0;
    return ok;
}

bool finite_row(const float* row, int dim) {
    if (simd_avx2())
        return finite_row_avx2(row, dim);
    for (int k = 0; k < dim; k++)
        if (!(row[k] - row[k] == 0))  // NaN or infinite
            return false;
    return true;
}

template <typename T>
T* block_of(long long count) {
    return static_cast<T*>(allo_detail::zero_block(count, sizeof(T)));
}

// The float pass: approx gets every slot's approximation (unused slots +inf),
// blockmin each block's smallest, low the two smallest of every lane (low[0..7]
// the smallest, low[8..15] the second). False when a code slot's value is NaN or
// not below kLimit.
// Into out (L.approx unless given); without Blockmin the blocks' smallest are
// left as they were (the nearest-two searches read the approximations themselves).
template <bool Blockmin = true>
bool approx_sse2(const CodeLanes& L, const float* x, int b0, int b1, float* low,
                 float* out = nullptr) {
    if (out == nullptr)
        out = L.approx;
    const int dim = L.dim;
    const __m128 limit = _mm_set1_ps(kLimit);
    const __m128 inf = _mm_set1_ps(__builtin_inff());
    __m128 bad = _mm_setzero_ps();
    __m128 lo0 = inf, lo1 = inf, hi0 = inf, hi1 = inf;
    for (int b = b0; b < b1; b++) {
        const float* p = L.comp + static_cast<long long>(b) * dim * kLanes;
        __m128 xk = _mm_set1_ps(x[0]);
        __m128 d0 = _mm_sub_ps(_mm_loadu_ps(p), xk);
        __m128 d1 = _mm_sub_ps(_mm_loadu_ps(p + 4), xk);
        __m128 a0 = _mm_mul_ps(d0, d0);
        __m128 a1 = _mm_mul_ps(d1, d1);
        for (int k = 1; k < dim; k++) {
            p += kLanes;
            xk = _mm_set1_ps(x[k]);
            d0 = _mm_sub_ps(_mm_loadu_ps(p), xk);
            d1 = _mm_sub_ps(_mm_loadu_ps(p + 4), xk);
            a0 = _mm_add_ps(a0, _mm_mul_ps(d0, d0));
            a1 = _mm_add_ps(a1, _mm_mul_ps(d1, d1));
        }
        const __m128 pad0 = _mm_castsi128_ps(_mm_loadu_si128(
            reinterpret_cast<const __m128i*>(L.pad + static_cast<long long>(b) * kLanes)));
        const __m128 pad1 = _mm_castsi128_ps(_mm_loadu_si128(
            reinterpret_cast<const __m128i*>(L.pad + static_cast<long long>(b) * kLanes + 4)));
        bad = _mm_or_ps(bad, _mm_andnot_ps(pad0, _mm_cmpnlt_ps(a0, limit)));
        bad = _mm_or_ps(bad, _mm_andnot_ps(pad1, _mm_cmpnlt_ps(a1, limit)));
        a0 = _mm_or_ps(_mm_andnot_ps(pad0, a0), _mm_and_ps(pad0, inf));
        a1 = _mm_or_ps(_mm_andnot_ps(pad1, a1), _mm_and_ps(pad1, inf));
        _mm_storeu_ps(out + static_cast<long long>(b) * kLanes, a0);
        _mm_storeu_ps(out + static_cast<long long>(b) * kLanes + 4, a1);
        hi0 = _mm_min_ps(hi0, _mm_max_ps(lo0, a0));
        hi1 = _mm_min_ps(hi1, _mm_max_ps(lo1, a1));
        lo0 = _mm_min_ps(lo0, a0);
        lo1 = _mm_min_ps(lo1, a1);
        if (Blockmin) {
            __m128 m = _mm_min_ps(a0, a1);
            m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
            m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
            L.blockmin[b] = _mm_cvtss_f32(m);
        }
    }
    _mm_storeu_ps(low, lo0);
    _mm_storeu_ps(low + 4, lo1);
    _mm_storeu_ps(low + 8, hi0);
    _mm_storeu_ps(low + 12, hi1);
    return _mm_movemask_ps(bad) == 0;
}

// approx_sse2 with AVX2. With low_slot, also the slots of the smallest of
// every lane (low_slot[0..7], the first of equal ones).
template <bool Blockmin = true>
__attribute__((target("avx2"))) bool approx_avx2(const CodeLanes& L, const float* x, int b0, int b1,
                                                 float* low, float* out = nullptr,
                                                 int* low_slot = nullptr) {
    if (out == nullptr)
        out = L.approx;
    const int dim = L.dim;
    const long long stride = static_cast<long long>(dim) * kLanes;
    const __m256 limit = _mm256_set1_ps(kLimit);
    const __m256 inf = _mm256_set1_ps(__builtin_inff());
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256i lo_slot = _mm256_setzero_si256();
    __m256 bad = _mm256_setzero_ps();
    __m256 lo = inf, hi = inf;
    int b = b0;
    for (;;) {
        // Four blocks at a time keep four independent sums in flight.
        const int group = b1 - b >= 4 ? 4 : b1 - b;
        if (group == 0)
            break;
        __m256 a[4];
        const float* p = L.comp + b * stride;
        if (group == 4) {
            __m256 xk = _mm256_set1_ps(x[0]);
            __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(p), xk);
            __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(p + stride), xk);
            __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(p + 2 * stride), xk);
            __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(p + 3 * stride), xk);
            a[0] = _mm256_mul_ps(d0, d0);
            a[1] = _mm256_mul_ps(d1, d1);
            a[2] = _mm256_mul_ps(d2, d2);
            a[3] = _mm256_mul_ps(d3, d3);
            for (int k = 1; k < dim; k++) {
                p += kLanes;
                xk = _mm256_set1_ps(x[k]);
                d0 = _mm256_sub_ps(_mm256_loadu_ps(p), xk);
                d1 = _mm256_sub_ps(_mm256_loadu_ps(p + stride), xk);
                d2 = _mm256_sub_ps(_mm256_loadu_ps(p + 2 * stride), xk);
                d3 = _mm256_sub_ps(_mm256_loadu_ps(p + 3 * stride), xk);
                a[0] = _mm256_add_ps(a[0], _mm256_mul_ps(d0, d0));
                a[1] = _mm256_add_ps(a[1], _mm256_mul_ps(d1, d1));
                a[2] = _mm256_add_ps(a[2], _mm256_mul_ps(d2, d2));
                a[3] = _mm256_add_ps(a[3], _mm256_mul_ps(d3, d3));
            }
        } else {
            // Fewer than four blocks (a thread's piece of a shared pass may be
            // one block): where the dimension is long, four sums over the
            // components in turn, so that one block is not a chain of dim
            // dependent additions (short chains of consecutive blocks overlap
            // anyway). Any order of the additions keeps the bound, and no
            // term passes more of them.
            const int split = dim >= 64 ? dim : 0;
            for (int g = 0; g < group; g++) {
                const float* q = p + g * stride;
                __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
                int k = 0;
                for (; k + 4 <= split; k += 4, q += 4 * kLanes) {
                    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(q), _mm256_set1_ps(x[k]));
                    const __m256 d1 =
                        _mm256_sub_ps(_mm256_loadu_ps(q + kLanes), _mm256_set1_ps(x[k + 1]));
                    const __m256 d2 =
                        _mm256_sub_ps(_mm256_loadu_ps(q + 2 * kLanes), _mm256_set1_ps(x[k + 2]));
                    const __m256 d3 =
                        _mm256_sub_ps(_mm256_loadu_ps(q + 3 * kLanes), _mm256_set1_ps(x[k + 3]));
                    s0 = _mm256_add_ps(s0, _mm256_mul_ps(d0, d0));
                    s1 = _mm256_add_ps(s1, _mm256_mul_ps(d1, d1));
                    s2 = _mm256_add_ps(s2, _mm256_mul_ps(d2, d2));
                    s3 = _mm256_add_ps(s3, _mm256_mul_ps(d3, d3));
                }
                for (; k < dim; k++, q += kLanes) {
                    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(q), _mm256_set1_ps(x[k]));
                    s0 = _mm256_add_ps(s0, _mm256_mul_ps(d, d));
                }
                a[g] = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
            }
        }
        for (int g = 0; g < group; g++, b++) {
            const __m256 pad = _mm256_castsi256_ps(_mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(L.pad + static_cast<long long>(b) * kLanes)));
            __m256 v = a[g];
            bad = _mm256_or_ps(bad, _mm256_andnot_ps(pad, _mm256_cmp_ps(v, limit, _CMP_NLT_UQ)));
            v = _mm256_blendv_ps(v, inf, pad);
            _mm256_storeu_ps(out + static_cast<long long>(b) * kLanes, v);
            if (low_slot != nullptr) {
                const __m256 below = _mm256_cmp_ps(v, lo, _CMP_LT_OQ);
                lo_slot = _mm256_castps_si256(_mm256_blendv_ps(
                    _mm256_castsi256_ps(lo_slot),
                    _mm256_castsi256_ps(_mm256_add_epi32(lane, _mm256_set1_epi32(b * kLanes))),
                    below));
            }
            hi = _mm256_min_ps(hi, _mm256_max_ps(lo, v));
            lo = _mm256_min_ps(lo, v);
            if (Blockmin) {
                __m128 m = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
                m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
                m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
                L.blockmin[b] = _mm_cvtss_f32(m);
            }
        }
    }
    _mm256_storeu_ps(low, lo);
    _mm256_storeu_ps(low + 8, hi);
    if (low_slot != nullptr)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(low_slot), lo_slot);
    return _mm256_movemask_ps(bad) == 0;
}

// Components between two looks at whether a block can be abandoned.
constexpr int kChunk = 32;
// The components between two looks: a divisor of dim from kChunk down to
// kChunk / 2 where there is one (the first dim % chunk of every block are
// summed one block at a time), else kChunk.
int chunk_for(int dim) {
    for (int c = kChunk; c >= kChunk / 2; c--)
        if (dim % c == 0)
            return c;
    return kChunk;
}

// Fewer blocks than this in a piece of the search ahead: no abandoning.
constexpr int kCutBlocks = 8;
// Fewer components than this: no abandoning either (with few looks per block
// it cost more than it saved: 39 components ran a third slower).
constexpr int kCutDim = 4 * kChunk;

// len components of G blocks: a[g] += (p[g][k] - xs[g][k])^2, k in order.
template <int G>
__attribute__((target("avx2"), always_inline)) inline void chunk_avx2(const float* const* p,
                                                                      const float* const* xs,
                                                                      __m256* a, int len) {
    __m256 s[G];
    for (int g = 0; g < G; g++)
        s[g] = a[g];
    for (int k = 0; k < len; k++)
        for (int g = 0; g < G; g++) {
            const __m256 d =
                _mm256_sub_ps(_mm256_loadu_ps(p[g] + k * kLanes), _mm256_broadcast_ss(xs[g] + k));
            s[g] = _mm256_add_ps(s[g], _mm256_mul_ps(d, d));
        }
    for (int g = 0; g < G; g++)
        a[g] = s[g];
}

// The pass of blocks b0 .. b1-1 into out (as approx_avx2 gives it) for a
// nearest-two search, which abandons a block, +inf into out, once all its
// partial sums exceed the cut of the Keep-th smallest full approximation so
// far (see the top of the file). The blocks of class y go first where the
// lanes list classes and the pass covers all blocks. False when a finished
// code slot's value is NaN or not below kLimit.
template <int Keep>
__attribute__((target("avx2"))) bool approx_cut_avx2(const CodeLanes& L, const float* x, int y,
                                                     int b0, int b1, float* out) {
    alignas(32) static const float zeros[kChunk * kLanes] = {};
    const int dim = L.dim;
    const int chunk = chunk_for(dim);
    const int head = dim % chunk, full = dim / chunk;
    const long long stride = static_cast<long long>(dim) * kLanes;
    const __m256 limit = _mm256_set1_ps(kLimit);
    const __m256 inf = _mm256_set1_ps(__builtin_inff());
    // The order: class y's blocks, then the others ascending.
    const int* first = nullptr;
    int first_n = 0;
    if (L.class_start != nullptr && y >= 0 && y < L.classes && b0 == 0 && b1 == L.blocks) {
        first = L.class_block + L.class_start[y];
        first_n = L.class_start[y + 1] - L.class_start[y];
    }
    int fi = 0, skip = 0, nb = b0;
    auto next = [&]() {
        if (fi < first_n)
            return first[fi++];
        while (nb < b1) {
            const int b = nb++;
            if (skip < first_n && first[skip] == b) {
                skip++;
                continue;
            }
            return b;
        }
        return -1;
    };
    float top[Keep];  // the Keep smallest full approximations, ascending
    for (int j = 0; j < Keep; j++)
        top[j] = __builtin_inff();
    __m256 cut = inf;
    __m256 bad = _mm256_setzero_ps();
    // A block in the pass: where its sums stand, and the chunks left.
    struct Slot {
        const float* p;
        const float* xs;
        __m256 a, pad;
        int blk, left;
    };
    auto finish = [&](Slot & t) __attribute__((target("avx2"))) {
        const __m256 v = _mm256_blendv_ps(t.a, inf, t.pad);
        bad = _mm256_or_ps(bad, _mm256_andnot_ps(t.pad, _mm256_cmp_ps(v, limit, _CMP_NLT_UQ)));
        float* o = out + static_cast<long long>(t.blk) * kLanes;
        _mm256_storeu_ps(o, v);
        unsigned mask = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_cmp_ps(v, _mm256_set1_ps(top[Keep - 1]), _CMP_LT_OQ)));
        if (mask == 0)
            return;
        for (; mask != 0; mask &= mask - 1) {
            const float e = o[__builtin_ctz(mask)];
            // The mask was taken before the lanes before this one went in.
            if (!(e < top[Keep - 1]))
                continue;
            int j = Keep - 1;
            for (; j > 0 && top[j - 1] > e; j--)
                top[j] = top[j - 1];
            top[j] = e;
        }
        cut = _mm256_set1_ps(survivor_cut(top[Keep - 1], dim));
    };
    // t takes the next block that its first dim % chunk components do not
    // finish; false when none is left.
    auto take = [&](Slot & t) __attribute__((target("avx2"))) {
        for (;;) {
            const int b = next();
            if (b < 0)
                return false;
            t.blk = b;
            t.pad = _mm256_castsi256_ps(_mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(L.pad + static_cast<long long>(b) * kLanes)));
            const float* q = L.comp + b * stride;
            __m256 sum = _mm256_setzero_ps();
            for (int k = 0; k < head; k++) {
                const __m256 d =
                    _mm256_sub_ps(_mm256_loadu_ps(q + k * kLanes), _mm256_set1_ps(x[k]));
                sum = _mm256_add_ps(sum, _mm256_mul_ps(d, d));
            }
            t.a = sum;
            t.p = q + head * kLanes;
            t.xs = x + head;
            t.left = full;
            if (full > 0)
                return true;
            finish(t);
        }
    };
    // After a chunk: whether t goes on with its block (or a new one).
    auto after = [&](Slot & t) __attribute__((target("avx2"))) {
        t.p += chunk * kLanes;
        t.xs += chunk;
        if (--t.left == 0)
            finish(t);
        else if (_mm256_movemask_ps(_mm256_or_ps(_mm256_cmp_ps(t.a, cut, _CMP_GT_OQ), t.pad)) ==
                 0xff)
            _mm256_storeu_ps(out + static_cast<long long>(t.blk) * kLanes, inf);
        else
            return true;
        return take(t);
    };
    Slot sl[4];
    int n = 0;
    while (n < 4 && take(sl[n]))
        n++;
    if (n == 4) {
        // Four blocks at a time, kept in registers, while blocks are left.
        Slot s0 = sl[0], s1 = sl[1], s2 = sl[2], s3 = sl[3];
        for (;;) {
            const float* p[4] = {s0.p, s1.p, s2.p, s3.p};
            const float* xs[4] = {s0.xs, s1.xs, s2.xs, s3.xs};
            __m256 a[4] = {s0.a, s1.a, s2.a, s3.a};
            chunk_avx2<4>(p, xs, a, chunk);
            s0.a = a[0];
            s1.a = a[1];
            s2.a = a[2];
            s3.a = a[3];
            const bool k0 = after(s0), k1 = after(s1), k2 = after(s2), k3 = after(s3);
            if (!(k0 && k1 && k2 && k3)) {
                // The order has run out: the blocks still going, to the loop below.
                n = 0;
                if (k0)
                    sl[n++] = s0;
                if (k1)
                    sl[n++] = s1;
                if (k2)
                    sl[n++] = s2;
                if (k3)
                    sl[n++] = s3;
                break;
            }
        }
    }
    while (n > 0) {
        const float* p[4];
        const float* xs[4];
        __m256 a[4];
        for (int g = 0; g < 4; g++) {
            // A fourth sum on zeros keeps the four-block loop for three.
            p[g] = g < n ? sl[g].p : zeros;
            xs[g] = g < n ? sl[g].xs : zeros;
            a[g] = g < n ? sl[g].a : _mm256_setzero_ps();
        }
        if (n >= 3) {
            chunk_avx2<4>(p, xs, a, chunk);
        } else if (n == 2) {
            chunk_avx2<2>(p, xs, a, chunk);
        } else {
            chunk_avx2<1>(p, xs, a, chunk);
        }
        for (int g = 0; g < n; g++)
            sl[g].a = a[g];
        for (int g = 0; g < n;) {
            if (after(sl[g])) {
                g++;
                continue;
            }
            sl[g] = sl[--n];
        }
    }
    return _mm256_movemask_ps(bad) == 0;
}

// The two smallest of every lane of approx over all blocks into low, and the
// slots of the smallest (the first of equal ones) into low_slot.
__attribute__((target("avx2"))) void lane_lows_slots_avx2(const CodeLanes& L, const float* approx,
                                                          float* low, int* low_slot) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256i lo_slot = _mm256_setzero_si256();
    __m256 lo = _mm256_set1_ps(__builtin_inff()), hi = lo;
    for (int b = 0; b < L.blocks; b++) {
        const __m256 v = _mm256_loadu_ps(approx + static_cast<long long>(b) * kLanes);
        const __m256 below = _mm256_cmp_ps(v, lo, _CMP_LT_OQ);
        lo_slot = _mm256_castps_si256(_mm256_blendv_ps(
            _mm256_castsi256_ps(lo_slot),
            _mm256_castsi256_ps(_mm256_add_epi32(lane, _mm256_set1_epi32(b * kLanes))), below));
        hi = _mm256_min_ps(hi, _mm256_max_ps(lo, v));
        lo = _mm256_min_ps(lo, v);
    }
    _mm256_storeu_ps(low, lo);
    _mm256_storeu_ps(low + kLanes, hi);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(low_slot), lo_slot);
}

// The running distances of four code vectors (rows r[0..3]) to x in double
// precision. Each component k gives r = fl(e + fl(d * d)), d = fl(c_k - x_k),
// e the float so far; with w = 2^-53 and R = e + (c_k - x_k)^2 exactly,
// r lies in [R (1-w)^4, R (1+w)^4], and the extended value that
// running_distance rounds to float lies in [R (1-2^-64)^4, R (1+2^-64)^4].
// The two differ by less than 8.2 w r, under 8.2 ulps of r. So when r is at
// least 2^-125 and more than 16 ulps from every midpoint between two floats
// (the low 29 of its 52 fraction bits are then more than 16 from 2^28; the
// overflow threshold between the largest float and 2^128 is such a midpoint
// too), both round to the same float; r = 0 means c_k = x_k and e = 0, where
// both are 0. NaN fails the test. Lanes where some component fails it are
// marked in the result.
//
// The rounding to float inside the chain works on the bits (add half a float
// ulp, then clear the 29 bits a float does not hold): the same value as
// converting to float and back for every sum from 2^-126 up that is not a tie,
// and ties fail the test above; a shorter wait than the two conversions. Below 2^-125 (0
// aside) the lane has failed anyway; from 2^128 on the sums stay there (no term
// is negative) and the last conversion gives infinity, as the float sums do.
// G groups of four, independent of each other, run side by side.
template <int G>
__attribute__((target("avx2"))) void running_avx2(const float* const* r, const float* x, int dim,
                                                  float* out, int* fails) {
    const __m256d tiny = _mm256_set1_pd(0x1p-125);
    const __m256i low_bits = _mm256_set1_epi64x((1LL << 29) - 1);
    const __m256i centre = _mm256_set1_epi64x((1LL << 28) - 16);
    const __m256i width = _mm256_set1_epi64x(32);
    const __m256i half = _mm256_set1_epi64x(1LL << 28);
    const __m256i keep = _mm256_set1_epi64x(~((1LL << 29) - 1));
    __m256d e[G];
    __m256i fail[G];
    for (int g = 0; g < G; g++) {
        e[g] = _mm256_setzero_pd();
        fail[g] = _mm256_setzero_si256();
    }
    for (int k = 0; k < dim; k++) {
        const __m256d xk = _mm256_set1_pd(static_cast<double>(x[k]));
        for (int g = 0; g < G; g++) {
            const float* const* q = r + 4 * g;
            const __m256d c = _mm256_cvtps_pd(_mm_setr_ps(q[0][k], q[1][k], q[2][k], q[3][k]));
            const __m256d d = _mm256_sub_pd(c, xk);
            const __m256d sum = _mm256_add_pd(e[g], _mm256_mul_pd(d, d));
            const __m256i bits = _mm256_castpd_si256(sum);
            // off = low 29 bits - 2^28 + 16: near a midpoint when 0 <= off <= 32.
            const __m256i off = _mm256_sub_epi64(_mm256_and_si256(bits, low_bits), centre);
            const __m256i far = _mm256_or_si256(_mm256_cmpgt_epi64(off, width),
                                                _mm256_cmpgt_epi64(_mm256_setzero_si256(), off));
            const __m256i zero =
                _mm256_castpd_si256(_mm256_cmp_pd(sum, _mm256_setzero_pd(), _CMP_EQ_OQ));
            const __m256i normal = _mm256_castpd_si256(_mm256_cmp_pd(sum, tiny, _CMP_GE_OQ));
            fail[g] = _mm256_or_si256(
                fail[g],
                _mm256_andnot_si256(zero, _mm256_andnot_si256(_mm256_and_si256(far, normal),
                                                              _mm256_set1_epi64x(-1))));
            e[g] = _mm256_castsi256_pd(_mm256_and_si256(_mm256_add_epi64(bits, half), keep));
        }
    }
    for (int g = 0; g < G; g++) {
        _mm_storeu_ps(out + 4 * g, _mm256_cvtpd_ps(e[g]));
        fails[g] = _mm256_movemask_pd(_mm256_castsi256_pd(fail[g]));
    }
}

__attribute__((target("avx2"))) int running4_avx2(const float* const* r, const float* x, int dim,
                                                  float* out) {
    int fail;
    running_avx2<1>(r, x, dim, out, &fail);
    return fail;
}

// The code vectors of blocks b0 .. b1-1 whose approximation is within cut, in
// slot order, stored into the survivors from position n on; returns the new end.
int collect_survivors(const CodeLanes& L, const float* approx, int b0, int b1, float cut, int n) {
    for (int b = b0; b < b1; b++) {
        if (!(L.blockmin[b] <= cut))
            continue;
        for (int l = 0; l < kLanes; l++) {
            const int s = b * kLanes + l;
            if (approx[s] <= cut)
                L.survivors[n++] = L.code[s];
        }
    }
    return n;
}

// collect_survivors over all blocks from the approximations alone.
__attribute__((target("avx2"))) int collect_survivors_avx2(const CodeLanes& L, const float* approx,
                                                           float cut) {
    const __m256 limit = _mm256_set1_ps(cut);
    int n = 0;
    int b = 0;
    // Four blocks to a test: survivors are few.
    for (; b + 4 <= L.blocks; b += 4) {
        const float* p = approx + static_cast<long long>(b) * kLanes;
        const __m256 any = _mm256_or_ps(
            _mm256_or_ps(_mm256_cmp_ps(_mm256_loadu_ps(p), limit, _CMP_LE_OQ),
                         _mm256_cmp_ps(_mm256_loadu_ps(p + kLanes), limit, _CMP_LE_OQ)),
            _mm256_or_ps(_mm256_cmp_ps(_mm256_loadu_ps(p + 2 * kLanes), limit, _CMP_LE_OQ),
                         _mm256_cmp_ps(_mm256_loadu_ps(p + 3 * kLanes), limit, _CMP_LE_OQ)));
        if (_mm256_movemask_ps(any) == 0)
            continue;
        for (int q = b; q < b + 4; q++) {
            unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(
                _mm256_loadu_ps(approx + static_cast<long long>(q) * kLanes), limit, _CMP_LE_OQ)));
            while (mask != 0) {
                L.survivors[n++] = L.code[q * kLanes + __builtin_ctz(mask)];
                mask &= mask - 1;
            }
        }
    }
    for (; b < L.blocks; b++) {
        unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(
            _mm256_loadu_ps(approx + static_cast<long long>(b) * kLanes), limit, _CMP_LE_OQ)));
        while (mask != 0) {
            L.survivors[n++] = L.code[b * kLanes + __builtin_ctz(mask)];
            mask &= mask - 1;
        }
    }
    return n;
}

// collect_survivors_avx2 without AVX2.
int collect_survivors_plain(const CodeLanes& L, const float* approx, float cut) {
    int n = 0;
    for (long long s = 0; s < static_cast<long long>(L.blocks) * kLanes; s++)
        if (approx[s] <= cut)
            L.survivors[n++] = L.code[s];
    return n;
}

bool nearest_two_from(const CodeLanes& L, const float* approx, const float* low, float** CodeBook,
                      const float* x, int* i1, float* d1, int* i2, float* d2,
                      const int* low_slot = nullptr);
bool nearest_two_from(const CodeLanes& L, const float* approx, const float* low, float** CodeBook,
                      const float* x, NearTwo* r, bool exact, const int* low_slot = nullptr);

// The pass of the nearest-two search for x of class y, which needs no blocks'
// smallest; on one thread with AVX2 it also finds the slots of the lanes'
// smallest (into low_slot, else marked -1), and abandons blocks where the
// dimension leaves room for that.
bool approx_for_two(const CodeLanes& L, const float* x, int y, int* low_slot) {
    if (L.parts < 2 && L.avx2 && L.dim >= kCutDim) {
        if (!approx_cut_avx2<2>(L, x, y, 0, L.blocks, L.approx))
            return false;
        lane_lows_slots_avx2(L, L.approx, L.low, low_slot);
        return true;
    }
    if (L.parts < 2 && L.avx2)
        return approx_avx2<false>(L, x, 0, L.blocks, L.low, nullptr, low_slot);
    low_slot[0] = -1;
    return code_lanes_approx_shared(L, x);
}

}  // namespace

float survivor_scale(int dimension) {
    return 1.0f + static_cast<float>(8 * (dimension + 3)) * 0x1p-24f;
}

void running_distances(float** CodeBook, const int* codes, int count, const float* x, int dimension,
                       float* out) {
    int j = 0;
    if (simd_avx2()) {
        // Eight at a time where there are more than four: two chains in flight.
        for (; j + 4 < count; j += 8) {
            const float* r[8];
            for (int q = 0; q < 8; q++)
                r[q] = CodeBook[codes[j + q < count ? j + q : count - 1]];
            float e[8];
            int fail[2];
            running_avx2<2>(r, x, dimension, e, fail);
            for (int q = 0; q < 8 && j + q < count; q++)
                out[j + q] =
                    fail[q / 4] >> (q % 4) & 1 ? running_distance(r[q], x, dimension) : e[q];
        }
        for (; j < count; j += 4) {
            // A short last group repeats its last code vector.
            const float* r[4];
            for (int q = 0; q < 4; q++)
                r[q] = CodeBook[codes[j + q < count ? j + q : count - 1]];
            float e[4];
            const int fail = running4_avx2(r, x, dimension, e);
            for (int q = 0; q < 4 && j + q < count; q++)
                out[j + q] = fail >> q & 1 ? running_distance(r[q], x, dimension) : e[q];
        }
    }
    for (; j < count; j++)
        out[j] = running_distance(CodeBook[codes[j]], x, dimension);
}

float survivor_cut(float m, int dimension) {
    return m * survivor_scale(dimension) + 0x1p-126f;
}

namespace {

// Labels above this get no list of blocks of their own.
constexpr int kMaxListed = 1 << 16;

// For lanes in one group, in code index order, with CodeClass: each class's
// blocks. False when memory is short.
bool lanes_order(CodeLanes& L, const int* CodeClass, int CodeNum) {
    if (CodeClass == nullptr)
        return true;
    int top = -1;
    for (int i = 0; i < CodeNum; i++)
        if (CodeClass[i] >= 0 && CodeClass[i] < kMaxListed)
            top = std::max(top, CodeClass[i]);
    if (top < 0)
        return true;
    L.classes = top + 1;
    L.class_start = block_of<int>(static_cast<long long>(L.classes) + 1);
    if (L.class_start == nullptr)
        return false;
    // Slot i holds code i: block b holds codes 8b .. 8b+7. Pairs (class, block)
    // counted, then laid out class by class, blocks ascending.
    auto each_pair = [&](auto&& use) {
        for (int b = 0; b * kLanes < CodeNum; b++) {
            const int end = std::min(CodeNum, (b + 1) * kLanes);
            for (int i = b * kLanes; i < end; i++) {
                const int c = CodeClass[i];
                if (c < 0 || c >= L.classes)
                    continue;
                bool seen = false;
                for (int j = b * kLanes; j < i && !seen; j++)
                    seen = CodeClass[j] == c;
                if (!seen)
                    use(c, b);
            }
        }
    };
    long long pairs = 0;
    each_pair([&](int c, int) {
        L.class_start[c + 1]++;
        pairs++;
    });
    for (int c = 0; c < L.classes; c++)
        L.class_start[c + 1] += L.class_start[c];
    L.class_block = block_of<int>(std::max(pairs, 1LL));
    int* at = block_of<int>(L.classes);
    if (L.class_block == nullptr || at == nullptr) {
        Free1d(at);
        return false;
    }
    each_pair([&](int c, int b) { L.class_block[L.class_start[c] + at[c]++] = b; });
    Free1d(at);
    return true;
}

}  // namespace

bool code_lanes_open(CodeLanes& L, float** CodeBook, const int* CodeClass, int groups, int CodeNum,
                     int dimension) {
    L = CodeLanes();
    if (CodeNum < 2 || dimension < 1 || dimension > kMaxDim || groups < 1)
        return false;
    L.dim = dimension;
    L.groups = groups;
    L.avx2 = simd_avx2();
    L.group_block = block_of<int>(static_cast<long long>(groups) + 1);
    L.slot = block_of<int>(CodeNum);
    L.survivors = block_of<int>(CodeNum);
    L.exact = block_of<float>(CodeNum);
    L.group_end = block_of<int>(static_cast<long long>(groups) + 1);
    L.low = block_of<float>(2 * kLanes);
    L.off = block_of<unsigned char>(CodeNum);
    L.codes = CodeNum;
    int* fill = block_of<int>(groups);
    if (L.group_block == nullptr || L.slot == nullptr || L.survivors == nullptr ||
        L.exact == nullptr || L.group_end == nullptr || L.low == nullptr || L.off == nullptr ||
        fill == nullptr) {
        Free1d(fill);
        code_lanes_close(L);
        return false;
    }
    // Slots by group, code index order inside each group; every group starts a block.
    auto group_of = [&](int i) {
        if (CodeClass == nullptr)
            return 0;
        const int c = CodeClass[i];
        return c >= 1 && c < groups ? c : 0;
    };
    for (int i = 0; i < CodeNum; i++)
        fill[group_of(i)]++;
    long long blocks = 0;
    for (int g = 0; g < groups; g++) {
        L.group_block[g] = static_cast<int>(blocks);
        blocks += (fill[g] + kLanes - 1) / kLanes;
        fill[g] = 0;
    }
    L.group_block[groups] = static_cast<int>(blocks);
    L.blocks = static_cast<int>(blocks);
    L.comp = block_of<float>(blocks * dimension * kLanes);
    L.pad = block_of<int>(blocks * kLanes);
    L.code = block_of<int>(blocks * kLanes);
    L.approx = block_of<float>(blocks * kLanes);
    L.blockmin = block_of<float>(blocks);
    if (L.comp == nullptr || L.pad == nullptr || L.code == nullptr || L.approx == nullptr ||
        L.blockmin == nullptr) {
        Free1d(fill);
        code_lanes_close(L);
        return false;
    }
    for (long long s = 0; s < blocks * kLanes; s++) {
        L.pad[s] = -1;
        L.code[s] = -1;
    }
    if (groups == 1 && !lanes_order(L, CodeClass, CodeNum)) {
        Free1d(fill);
        code_lanes_close(L);
        return false;
    }
    for (int i = 0; i < CodeNum; i++) {
        const int g = group_of(i);
        const int s = L.group_block[g] * kLanes + fill[g]++;
        L.pad[s] = 0;
        L.code[s] = i;
        L.slot[i] = s;
        code_lanes_set(L, CodeBook[i], i);
    }
    Free1d(fill);
    return true;
}

namespace {

// The lane copy of code vector code: its components, and whether it is left out.
void lanes_put(const CodeLanes& L, const float* row, int code, bool off) {
    const int s = L.slot[code];
    L.pad[s] = off ? -1 : 0;
    float* p = L.comp + static_cast<long long>(s / kLanes) * L.dim * kLanes + s % kLanes;
    for (int k = 0; k < L.dim; k++)
        p[static_cast<long long>(k) * kLanes] = row[k];
}

// The count of code vectors left out, after code's row became row; whether it is.
bool lanes_mark(CodeLanes& L, const float* row, int code) {
    const unsigned char off = finite_row(row, L.dim) ? 0 : 1;
    L.left_out += off - L.off[code];
    L.off[code] = off;
    return off != 0;
}

}  // namespace

void code_lanes_set(CodeLanes& L, const float* row, int code) {
    lanes_put(L, row, code, lanes_mark(L, row, code));
}

void code_lanes_close(CodeLanes& L) {
    Free1d(L.comp);
    Free1d(L.pad);
    Free1d(L.code);
    Free1d(L.slot);
    Free1d(L.survivors);
    Free1d(L.exact);
    Free1d(L.group_end);
    Free1d(L.group_block);
    Free1d(L.approx);
    Free1d(L.blockmin);
    Free1d(L.low);
    Free1d(L.off);
    Free1d(L.part_low);
    Free1d(L.part_bad);
    Free1d(L.class_start);
    Free1d(L.class_block);
    L = CodeLanes();
}

bool code_lanes_approx(const CodeLanes& L, const float* x) {
    return simd_avx2() ? approx_avx2(L, x, 0, L.blocks, L.low)
                       : approx_sse2(L, x, 0, L.blocks, L.low);
}

bool code_lanes_shared(CodeLanes& L, Workers* team) {
    L.team = nullptr;
    L.parts = 1;
    if (team == nullptr || team->size() < 2)
        return false;
    const long long work = static_cast<long long>(L.blocks) * kLanes * L.dim;
    const int parts =
        team->chunk_count(L.blocks, (share_floor(kMinStepShare) * L.blocks + work - 1) / work);
    if (parts < 2)
        return false;
    L.part_low = block_of<float>(static_cast<long long>(parts) * 2 * kLanes);
    L.part_bad = block_of<int>(parts);
    if (L.part_low == nullptr || L.part_bad == nullptr) {
        Free1d(L.part_low);
        Free1d(L.part_bad);
        L.part_low = nullptr;
        L.part_bad = nullptr;
        return false;
    }
    L.team = team;
    L.parts = parts;
    return true;
}

bool code_lanes_approx_shared(const CodeLanes& L, const float* x) {
    if (L.parts < 2)
        return code_lanes_approx(L, x);
    const bool avx2 = simd_avx2();
    const int parts = L.parts;
    L.team->run(parts, [&](int p) {
        const int b0 = static_cast<int>(Workers::chunk_begin(L.blocks, parts, p));
        const int b1 = static_cast<int>(Workers::chunk_begin(L.blocks, parts, p + 1));
        float* low = L.part_low + 2 * kLanes * p;
        L.part_bad[p] = !(avx2 ? approx_avx2(L, x, b0, b1, low) : approx_sse2(L, x, b0, b1, low));
    });
    // The two smallest of every lane over all parts: the same values as one pass.
    bool good = true;
    for (int l = 0; l < kLanes; l++) {
        float lo = __builtin_inff(), hi = __builtin_inff();
        for (int p = 0; p < parts; p++) {
            const float a = L.part_low[2 * kLanes * p + l],
                        b = L.part_low[2 * kLanes * p + kLanes + l];
            hi = std::min(std::min(hi, b), std::max(lo, a));
            lo = std::min(lo, a);
        }
        L.low[l] = lo;
        L.low[kLanes + l] = hi;
    }
    for (int p = 0; p < parts; p++)
        good = good && !L.part_bad[p];
    return good;
}

bool nearest_two_fast(const CodeLanes& L, float** CodeBook, const float* x, int* i1, float* d1,
                      int* i2, float* d2) {
    return nearest_two_from(L, L.approx, L.low, CodeBook, x, i1, d1, i2, d2);
}

namespace {

// Bounds on a code vector's running distance e from its approximation a in a
// pass (any order of the float additions), with n = dimension, u, v, eta and S
// as above.
// The pass: a float difference is exact where it underflows, so d_k^2 is
// within (1 -+ u)^2 of (c_k - x_k)^2; fl(z) for z >= 0 lies in
// [(1-u) z - eta, (1+u) z + eta]; an addition whose result is subnormal is
// exact, and a term passes at most n - 1 of them. With all terms nonnegative,
//     (1-u)^(n+2) S - n eta  <=  a  <=  (1+u)^(n+2) S + 1.0003 n eta.
// The chain: e_k = fl(x(e_(k-1) + Q_k)), Q_k within (1 -+ v)^3 of the exact
// square, x() rounding to extended (relative v, nothing under- or overflows
// there). Each step is at least (1-u)(1-v)(e_(k-1) + Q_k) - eta and at most
// (1+u)(1+v)(e_(k-1) + Q_k) + eta, monotone in e_(k-1); unrolled over the n
// steps (e never overflows: it is at most its final value, under 2^98 here),
//     (1-u)^n (1-v)^(n+3) S - n eta  <=  e  <=  (1+u)^n (1+v)^(n+3) S + 1.0003 n eta.
// Eliminating S: for n <= kMaxDim the quotients of the factors lie within
// 1 -+ (2n + 3)(1 + 2^-10) u, so with k = (2n + 5) u, which also covers the
// double roundings of a (1 -+ k) (each 2^-53, against the margin u),
//     a (1 - k) - 4 n eta  <=  e  <=  a (1 + k) + 4 n eta,
// the extra n eta covering the double rounding of the sum (n eta is a double).
// e is a float, so rounding these bounds to float keeps them on either side of
// it. a = 0 leaves e between 0 and a subnormal; a row equal to x has e = 0.
void approx_bounds(float a, const float* row, const float* x, int n, float* lo, float* hi) {
    if (a == 0) {
        int k = 0;
        while (k < n && row[k] == x[k])
            k++;
        if (k == n) {
            *lo = *hi = 0;
            return;
        }
    }
    const double k = (2.0 * n + 5) * 0x1p-24;
    const double t = n * 0x1p-148;
    const double ad = a;
    *lo = static_cast<float>(std::max(ad * (1 - k) - t, 0.0));
    *hi = static_cast<float>(ad * (1 + k) + t);
}

// At most this many survivors are ranked by their bounds; more take the exact path.
constexpr int kBounded = 16;

// The first of the survivors p (positions in index order) with the smallest
// running distance, from the bounds, as min_distance picks it among them; -1
// when the bounds do not settle it. skip: a position left out.
int first_least(const float* lo, const float* hi, int n, int skip) {
    int best = -1;
    for (int j = 0; j < n; j++)
        if (j != skip && (best < 0 || lo[j] < lo[best]))
            best = j;
    // Only the first smallest lower end can be the one: a later one must be
    // below everything before it, an earlier one at most everything after.
    for (int j = 0; j < n; j++) {
        if (j == skip || j == best)
            continue;
        if (j > best ? !(hi[best] <= lo[j]) : !(hi[best] < lo[j]))
            return -1;
    }
    return best;
}

// nearest_two_fast from the pass in approx, whose two smallest of every lane
// are in low, with bounds on the distances where they settle which code
// vectors are the nearest two (with exact, the distances themselves).
bool nearest_two_from(const CodeLanes& L, const float* approx, const float* low, float** CodeBook,
                      const float* x, NearTwo* r, bool exact, const int* low_slot) {
    // Fewer than two code vectors in the pass: the plain search.
    if (L.codes - L.left_out < 2)
        return false;
    // The second smallest approximation over all slots.
    float m1 = __builtin_inff(), m2 = __builtin_inff();
    for (int l = 0; l < 2 * kLanes; l++) {
        const float v = low[l];
        if (v < m1) {
            m2 = m1;
            m1 = v;
        } else if (v < m2) {
            m2 = v;
        }
    }
    const float cut = survivor_cut(m2, L.dim);
    // Survivors in index order (slot order is index order in one group). Where
    // no lane's second smallest is within the cut, every survivor is the
    // smallest of its lane, whose slot the pass may have kept.
    bool from_lanes = low_slot != nullptr && low_slot[0] >= 0;
    for (int l = 0; l < kLanes && from_lanes; l++)
        from_lanes = !(low[kLanes + l] <= cut);
    int n = 0;
    if (from_lanes) {
        for (int l = 0; l < kLanes; l++) {
            if (!(low[l] <= cut))
                continue;
            const int slot = low_slot[l];
            int j = n++;
            for (; j > 0 && L.survivors[j - 1] > slot; j--)
                L.survivors[j] = L.survivors[j - 1];
            L.survivors[j] = slot;
        }
        for (int j = 0; j < n; j++)
            L.survivors[j] = L.code[L.survivors[j]];
    } else {
        n = L.avx2 ? collect_survivors_avx2(L, approx, cut)
                   : collect_survivors_plain(L, approx, cut);
    }
    if (L.groups > 1)
        std::sort(L.survivors, L.survivors + n);
    // The best two with the plain search's tie rule (the lower index wins, a
    // later one replaces only when strictly smaller): from the bounds where
    // they settle it, else from the exact running distances of all survivors.
    int b1 = -1, b2 = -1;
    float lo[kBounded], hi[kBounded];
    if (n >= 2 && n <= kBounded) {
        for (int j = 0; j < n; j++) {
            const int code = L.survivors[j];
            approx_bounds(approx[L.slot[code]], CodeBook[code], x, L.dim, &lo[j], &hi[j]);
        }
        const int p1 = first_least(lo, hi, n, -1);
        const int p2 = p1 < 0 ? -1 : first_least(lo, hi, n, p1);
        if (p2 >= 0) {
            b1 = L.survivors[p1];
            b2 = L.survivors[p2];
            r->lo1 = lo[p1];
            r->hi1 = hi[p1];
            r->lo2 = lo[p2];
            r->hi2 = hi[p2];
            if (exact && !(r->lo1 == r->hi1 && r->lo2 == r->hi2)) {
                const int two[2] = {b1, b2};
                float e[2];
                running_distances(CodeBook, two, 2, x, L.dim, e);
                r->lo1 = r->hi1 = e[0];
                r->lo2 = r->hi2 = e[1];
            }
        }
    }
    if (b2 < 0) {
        running_distances(CodeBook, L.survivors, n, x, L.dim, L.exact);
        float e1 = Sentinel, e2 = Sentinel;
        for (int j = 0; j < n; j++) {
            const float e = L.exact[j];
            if (e < e1) {
                b2 = b1;
                e2 = e1;
                b1 = L.survivors[j];
                e1 = e;
            } else if (e < e2) {
                b2 = L.survivors[j];
                e2 = e;
            }
        }
        if (b2 < 0)
            return false;  // cannot happen with finite values below the limit
        r->lo1 = r->hi1 = e1;
        r->lo2 = r->hi2 = e2;
    }
    // The code vectors left out are at NaN or infinite distances, which never
    // replace a best so far; but the plain search starts from code 0, so a NaN
    // distance of code 0 is the nearest, and the nearest of the rest (all below
    // the sentinel) then the second.
    if (L.off[0]) {
        const float e0 = running_distance(CodeBook[0], x, L.dim);
        if (e0 != e0) {
            r->i1 = 0;
            r->i2 = b1;
            r->lo2 = r->lo1;
            r->hi2 = r->hi1;
            r->lo1 = r->hi1 = e0;
            return true;
        }
    }
    r->i1 = b1;
    r->i2 = b2;
    return true;
}

bool nearest_two_from(const CodeLanes& L, const float* approx, const float* low, float** CodeBook,
                      const float* x, int* i1, float* d1, int* i2, float* d2, const int* low_slot) {
    NearTwo r;
    if (!nearest_two_from(L, approx, low, CodeBook, x, &r, true, low_slot))
        return false;
    *i1 = r.i1;
    *d1 = r.lo1;
    *i2 = r.i2;
    *d2 = r.lo2;
    return true;
}

}  // namespace

void class_nearest_fast(const CodeLanes& L, float** CodeBook, const float* x, float* best,
                        int* index) {
    const float* approx = L.approx;
    // The survivors of every class, class after class, each in index order.
    int n = 0;
    for (int c = 1; c < L.groups; c++) {
        const int b0 = L.group_block[c], b1 = L.group_block[c + 1];
        float m = __builtin_inff();
        for (int b = b0; b < b1; b++)
            m = std::min(m, L.blockmin[b]);
        // A class whose code vectors are all left out keeps the sentinel: their
        // distances never pass the plain search's strict comparison.
        if (m < __builtin_inff()) {
            n = collect_survivors(L, approx, b0, b1, survivor_cut(m, L.dim), n);
        }
        L.group_end[c] = n;
    }
    running_distances(CodeBook, L.survivors, n, x, L.dim, L.exact);
    int j = 0;
    for (int c = 1; c < L.groups; c++) {
        best[c] = Sentinel;
        index[c] = 0;
        for (; j < L.group_end[c]; j++) {
            if (L.exact[j] < best[c]) {
                best[c] = L.exact[j];
                index[c] = L.survivors[j];
            }
        }
    }
}

// ---- The plain searches, and the search that takes the filter where it can

void nearest_two_plain(float** CodeBook, int CodeNum, const float* x, int dimension,
                       float* CurrDist, int* i1, float* d1, int* i2, float* d2) {
    for (int j = 0; j < CodeNum; j++)
        CurrDist[j] = running_distance(CodeBook[j], x, dimension);
    *i1 = min_distance(CurrDist, CodeNum);
    *d1 = CurrDist[*i1];
    CurrDist[*i1] = Sentinel;
    *i2 = min_distance(CurrDist, CodeNum);
    *d2 = CurrDist[*i2];
}

float class_nearest_plain(float** CodeBook, const int* CodeClass, int CodeNum, const float* x,
                          int dimension, int c, int* index) {
    float best = Sentinel;
    int best_index = 0;
    for (int i = 0; i < CodeNum; i++) {
        if (CodeClass[i] != c)
            continue;
        const float e = running_distance(CodeBook[i], x, dimension);
        if (e < best) {
            best = e;
            best_index = i;
        }
    }
    *index = best_index;
    return best;
}

NearestSearch::NearestSearch(float** book, const int* labels, int group_count, int count, int dim,
                             float* scratch, bool try_fast)
    : CodeBook(book),
      CodeClass(labels),
      CodeNum(count),
      dimension(dim),
      groups(group_count),
      CurrDist(scratch),
      fast(false) {
    fast = try_fast && code_lanes_open(lanes, book, labels, group_count, count, dim);
}

NearestSearch::~NearestSearch() {
    code_lanes_close(lanes);
}

void nearest_two(const NearestSearch& s, const float* x, int* i1, float* d1, int* i2, float* d2,
                 int y) {
    int low_slot[kLanes];
    if (s.fast && approx_for_two(s.lanes, x, y, low_slot) &&
        nearest_two_from(s.lanes, s.lanes.approx, s.lanes.low, s.CodeBook, x, i1, d1, i2, d2,
                         low_slot))
        return;
    nearest_two_plain(s.CodeBook, s.CodeNum, x, s.dimension, s.CurrDist, i1, d1, i2, d2);
}

void nearest_two_bounded(const NearestSearch& s, const float* x, NearTwo* r, int y) {
    int low_slot[kLanes];
    if (s.fast && approx_for_two(s.lanes, x, y, low_slot) &&
        nearest_two_from(s.lanes, s.lanes.approx, s.lanes.low, s.CodeBook, x, r, false, low_slot))
        return;
    nearest_two_plain(s.CodeBook, s.CodeNum, x, s.dimension, s.CurrDist, &r->i1, &r->lo1, &r->i2,
                      &r->lo2);
    r->hi1 = r->lo1;
    r->hi2 = r->lo2;
}

void class_nearest_all(const NearestSearch& s, const float* x, float* best, int* index) {
    if (s.fast && code_lanes_approx_shared(s.lanes, x)) {
        class_nearest_fast(s.lanes, s.CodeBook, x, best, index);
        return;
    }
    for (int c = 1; c < s.groups; c++)
        best[c] =
            class_nearest_plain(s.CodeBook, s.CodeClass, s.CodeNum, x, s.dimension, c, &index[c]);
}

void nearest_moved(NearestSearch& s, int code) {
    if (s.fast)
        code_lanes_set(s.lanes, s.CodeBook[code], code);
}

void nearest_shared(NearestSearch& s, Workers* team) {
    if (s.fast)
        code_lanes_shared(s.lanes, team);
}

// ---- The search ahead
//
// While the calling thread works through a step, the team's other threads make
// the pass of the next step's vector (depth 1), or of the one after on one of
// two lane copies (depth 2), over lanes that lack the moves of the steps in
// between. Those code vectors are stale in the pass; the step takes their
// approximations from their rows (any order of the float additions keeps the
// bound) and then searches as nearest_two_fast does, so the result is the
// plain search's whatever the split. The lanes of moved code vectors are
// written by the threads whose blocks hold them, at the start of a pass, from
// copies made when they moved, so that no lane is written while another thread
// reads it: at depth 2 each copy is read by one pass at a time.

namespace {

// Below this many code x component units in a step's pass the other threads do
// not pay for the hand-over; and no part is made smaller than a sixteenth of it.
constexpr long long kMinAheadWork = 1 << 15;

// The float approximation of one code vector, any order of the additions;
// NaN, or not below kLimit, where the pass would fail.
float row_approx(const CodeLanes& L, const float* c, const float* x) {
    const int dim = L.dim;
    float part[4] = {0, 0, 0, 0};
    int k = 0;
    for (; k + 4 <= dim; k += 4)
        for (int q = 0; q < 4; q++) {
            const float d = c[k + q] - x[k + q];
            part[q] = part[q] + d * d;
        }
    for (; k < dim; k++) {
        const float d = c[k] - x[k];
        part[0] = part[0] + d * d;
    }
    return (part[0] + part[1]) + (part[2] + part[3]);
}

__attribute__((target("avx2"))) float row_approx_avx2(const CodeLanes& L, const float* c,
                                                      const float* x) {
    const int dim = L.dim;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0;
    int k = 0;
    for (; k + 16 <= dim; k += 16) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(c + k), _mm256_loadu_ps(x + k));
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(c + k + 8), _mm256_loadu_ps(x + k + 8));
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(d0, d0));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(d1, d1));
    }
    a0 = _mm256_add_ps(a0, a1);
    __m128 m = _mm_add_ps(_mm256_castps256_ps128(a0), _mm256_extractf128_ps(a0, 1));
    m = _mm_add_ps(m, _mm_movehl_ps(m, m));
    m = _mm_add_ss(m, _mm_shuffle_ps(m, m, 1));
    float sum = _mm_cvtss_f32(m);
    for (; k < dim; k++) {
        const float d = c[k] - x[k];
        sum = sum + d * d;
    }
    return sum;
}

// The two smallest of every lane over the whole pass in approx.
__attribute__((target("avx2"))) void lane_lows_avx2(const CodeLanes& L, const float* approx,
                                                    float* low) {
    __m256 lo = _mm256_set1_ps(__builtin_inff()), hi = lo;
    for (int b = 0; b < L.blocks; b++) {
        const __m256 v = _mm256_loadu_ps(approx + static_cast<long long>(b) * kLanes);
        hi = _mm256_min_ps(hi, _mm256_max_ps(lo, v));
        lo = _mm256_min_ps(lo, v);
    }
    _mm256_storeu_ps(low, lo);
    _mm256_storeu_ps(low + kLanes, hi);
}

void lane_lows(const CodeLanes& L, const float* approx, float* low) {
    if (L.avx2) {
        lane_lows_avx2(L, approx, low);
        return;
    }
    for (int l = 0; l < kLanes; l++) {
        float lo = __builtin_inff(), hi = __builtin_inff();
        for (int b = 0; b < L.blocks; b++) {
            const float v = approx[static_cast<long long>(b) * kLanes + l];
            hi = std::min(hi, std::max(lo, v));
            lo = std::min(lo, v);
        }
        low[l] = lo;
        low[kLanes + l] = hi;
    }
}

}  // namespace

bool search_ahead_open(SearchAhead& a, NearestSearch& s, Workers* team) {
    a = SearchAhead();
    if (!s.fast || team == nullptr || team->size() < 2 || s.lanes.groups != 1)
        return false;
    const CodeLanes& L = s.lanes;
    const long long work = static_cast<long long>(L.blocks) * kLanes * L.dim;
    if (work < share_floor(kMinAheadWork))
        return false;
    // The pass in pieces of at least a sixteenth of that and four blocks (a
    // piece pays a fixed cost in hand-over and in fetching the vector, and
    // four blocks keep four sums in flight), one for each helper where there
    // are blocks enough; helpers only on cores of their own (the calling
    // thread keeps one), where they spin between steps. Two relays where
    // there are helpers for both.
    const int cores = threads_split_forced() ? team->size() : available_cores();
    const int helpers = std::min(team->size(), cores) - 1;
    if (helpers < 1)
        return false;
    a.depth = helpers >= 2 ? 2 : 1;
    const long long per_block = static_cast<long long>(kLanes) * L.dim;
    const long long per_piece =
        std::max(share_floor(kMinAheadWork / 16), share_floor(4 * per_block));
    const long long least = (per_piece + per_block - 1) / per_block;
    long long parts = L.blocks / (least > 0 ? least : 1);
    parts = std::min(std::min(parts, static_cast<long long>(helpers / a.depth)),
                     static_cast<long long>(Relay::kMaxPieces));
    a.parts = static_cast<int>(std::max(parts, 1LL));
    // No helper without a piece of its own: spare ones would take pieces
    // from their owners, whose caches hold those blocks.
    a.helpers = a.parts;
    bool ok = true;
    for (int b = 0; b < SearchAhead::kRing; b++) {
        a.approx[b] = block_of<float>(static_cast<long long>(L.blocks) * kLanes);
        a.stage[b] = block_of<float>(2LL * L.dim);
        ok = ok && a.approx[b] != nullptr && a.stage[b] != nullptr;
    }
    a.bad = block_of<int>(static_cast<long long>(SearchAhead::kRing) * a.parts);
    if (a.depth == 2) {
        // The odd steps' lanes share all but the components and pads.
        a.odd = L;
        a.odd.comp = block_of<float>(static_cast<long long>(L.blocks) * L.dim * kLanes);
        a.odd.pad = block_of<int>(static_cast<long long>(L.blocks) * kLanes);
        ok = ok && a.odd.comp != nullptr && a.odd.pad != nullptr;
        if (ok) {
            std::memcpy(a.odd.comp, L.comp, sizeof(float) * L.blocks * L.dim * kLanes);
            std::memcpy(a.odd.pad, L.pad, sizeof(int) * L.blocks * kLanes);
        }
    }
    if (!ok || a.bad == nullptr) {
        search_ahead_close(a);
        return false;
    }
    a.search = &s;
    a.team = team;
    // The plain per-step passes are not used beside it.
    code_lanes_shared(s.lanes, nullptr);
    return true;
}

void search_ahead_close(SearchAhead& a) {
    for (int b = 0; b < SearchAhead::kRing; b++) {
        Free1d(a.approx[b]);
        Free1d(a.stage[b]);
    }
    Free1d(a.bad);
    Free1d(a.odd.comp);
    Free1d(a.odd.pad);
    a = SearchAhead();
}

namespace {

// Refreshes L with the rows the step of buffer moved, in blocks b0 .. b1-1.
void ahead_refresh(const SearchAhead& a, const CodeLanes& L, int buffer, int b0, int b1) {
    for (int j = 0; j < a.count[buffer]; j++) {
        const int code = a.moved[buffer][j];
        const int b = L.slot[code] / kLanes;
        if (b >= b0 && b < b1) {
            const float* row = a.stage[buffer] + static_cast<long long>(j) * L.dim;
            lanes_put(L, row, code, !finite_row(row, L.dim));
        }
    }
}

}  // namespace

void search_ahead_pass(const SearchAhead& a, int part, const float* x, int buffer) {
    const int ring = SearchAhead::kRing;
    const CodeLanes& L = a.depth == 2 && buffer % 2 == 1 ? a.odd : a.search->lanes;
    const int b0 = static_cast<int>(Workers::chunk_begin(L.blocks, a.parts, part));
    const int b1 = static_cast<int>(Workers::chunk_begin(L.blocks, a.parts, part + 1));
    // Step p's pass may take the moves of the steps before p - depth: at
    // depth 1 the lanes lack step p - 2's, at depth 2 the copy lacks steps
    // p - 4 and p - 3 (it last served step p - 2), the older first.
    if (a.depth == 2) {
        ahead_refresh(a, L, buffer, b0, b1);
        ahead_refresh(a, L, (buffer + 1) % ring, b0, b1);
    } else {
        ahead_refresh(a, L, (buffer + 2) % ring, b0, b1);
    }
    // At most 2 depth code vectors (those the steps beside move) are stale
    // here: the (2 depth + 2)-th smallest of a piece's full approximations
    // bounds the second smallest of the fresh ones. Pieces of few blocks
    // abandon none and keep the four-block pass.
    float low[2 * kLanes];
    float* out = a.approx[buffer];
    const bool cut = L.avx2 && L.dim >= kCutDim && b1 - b0 >= kCutBlocks;
    const bool good = cut && a.depth == 2 ? approx_cut_avx2<6>(L, x, -1, b0, b1, out)
                      : cut               ? approx_cut_avx2<4>(L, x, -1, b0, b1, out)
                      : L.avx2            ? approx_avx2<false>(L, x, b0, b1, low, out)
                                          : approx_sse2<false>(L, x, b0, b1, low, out);
    a.bad[buffer * a.parts + part] = !good;
}

void search_ahead_begin(SearchAhead& a, int buffer) {
    // The stage rows are not fetched for writing here: the moves' stores wait
    // for them beside the arithmetic, where a prefetch of a hundred lines held
    // up the search that follows it.
    a.count[buffer] = 0;
    a.given[buffer][0] = a.given[buffer][1] = false;
}

bool search_ahead_two(SearchAhead& a, const float* x, int buffer, NearTwo* r) {
    CodeLanes& L = a.search->lanes;
    for (int p = 0; p < a.parts; p++)
        if (a.bad[buffer * a.parts + p])
            return false;
    float* approx = a.approx[buffer];
    // The code vectors moved by the steps the pass lacks, stale in it, the
    // older first (a row moved twice takes the later value).
    for (int back = a.depth; back >= 1; back--) {
        const int before = (buffer + SearchAhead::kRing - back) % SearchAhead::kRing;
        for (int j = 0; j < a.count[before]; j++) {
            const int code = a.moved[before][j];
            float v = __builtin_inff();
            if (!L.off[code]) {
                const float* row = a.search->CodeBook[code];
                v = a.given[before][j] ? a.next_approx[before][j][back - 1]
                    : L.avx2           ? row_approx_avx2(L, row, x)
                                       : row_approx(L, row, x);
                if (!(v < kLimit))
                    return false;
            }
            approx[L.slot[code]] = v;
        }
    }
    float low[2 * kLanes];
    lane_lows(L, approx, low);
    return nearest_two_from(L, approx, low, a.search->CodeBook, x, r, false);
}

void search_ahead_moved(SearchAhead& a, int buffer, int code) {
    CodeLanes& L = a.search->lanes;
    const float* row = a.search->CodeBook[code];
    lanes_mark(L, row, code);
    // Moved twice in one step (one row as both nearest): one copy, the last.
    int j = 0;
    while (j < a.count[buffer] && a.moved[buffer][j] != code)
        j++;
    if (j == a.count[buffer])
        a.moved[buffer][a.count[buffer]++] = code;
    std::memcpy(a.stage[buffer] + static_cast<long long>(j) * L.dim, row, sizeof(float) * L.dim);
}

float* search_ahead_stage(SearchAhead& a, int buffer, int code) {
    const int j = a.count[buffer]++;
    a.moved[buffer][j] = code;
    a.given[buffer][j] = false;
    return a.stage[buffer] + static_cast<long long>(j) * a.search->lanes.dim;
}

void search_ahead_staged(SearchAhead& a, int buffer, int code, bool finite, float next,
                         float after) {
    CodeLanes& L = a.search->lanes;
    const unsigned char off = finite ? 0 : 1;
    L.left_out += off - L.off[code];
    L.off[code] = off;
    for (int j = 0; j < a.count[buffer]; j++)
        if (a.moved[buffer][j] == code) {
            a.next_approx[buffer][j][0] = next;
            a.next_approx[buffer][j][1] = after;
            a.given[buffer][j] = true;
        }
}
