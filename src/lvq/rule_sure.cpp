// The sure moves: a step's new floats formed in double, four components at a
// time, each with a bound on its distance from the value the plain move forms
// in extended precision. Where no float's rounding boundary lies within the
// bound, both round to the same float. A code component that is not certain
// is formed the plain way on its own; a metric value that is not certain
// needs the plain sum of all of them, so the whole step goes the plain way.
//
// With v = 2^-53 and u = 2^-64, every double and extended operation is within
// v or u of its exact result relatively. Every scalar taken into double is 0
// or between 2^-300 and 2^300 in magnitude (otherwise the step goes the plain
// way), so that no product formed here falls below the normal range, except
// the squares of gmlvq's values, given an absolute 2^-1070 each.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "base/simd.h"
#include "lvq/rule_update.h"

SureScratch::SureScratch(int d, int r, bool metric) : dim(d), rank(r), padded((d + 3) / 4 * 4) {
    const long long rows = r > 0 ? r : 1;
    if (r > 0)  // grlvq forms its rows in registers
        vec = Owned1D<double>(6LL * padded, "Step");
    if (metric) {
        value = Owned1D<double>(rows * padded, "Step");
        bound = Owned1D<double>(rows * padded, "Step");
    }
    if (r > 0)
        scalars = Owned1D<double>(4LL * r, "Step");
    out = Owned1D<float>((2 + (metric ? rows : 0)) * padded, "Step");
}

namespace {

constexpr double kV = 0x1p-53, kU = 0x1p-64;
constexpr double kTiny = 0x1p-1070;

// e as a double when it is 0 or of a tame magnitude.
bool tame(extended e, double* d) {
    *d = static_cast<double>(e);
    const double a = std::fabs(*d);
    return e == 0 || (a >= 0x1p-300 && a <= 0x1p300);
}

__attribute__((target("avx2,fma"), always_inline)) inline __m256d abs4(__m256d a) {
    return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a);
}

// The first n (1 .. 4) lanes.
__attribute__((target("avx2,fma"), always_inline)) inline __m128i lanes32(int n) {
    return _mm_cmpgt_epi32(_mm_set1_epi32(n), _mm_setr_epi32(0, 1, 2, 3));
}

// Four floats from p as doubles, the lanes from n on 0.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d load4(const float* p, int n) {
    return _mm256_cvtps_pd(n >= 4 ? _mm_loadu_ps(p) : _mm_maskload_ps(p, lanes32(n)));
}

// The lanes of d (as a mask) whose every value within b rounds to one finite
// nonzero float, that float in *f. Rounding is monotone, so that is so when
// both ends of the interval round to it; the ends are widened by 2^-52 |d|
// (and b by 2^-50) to hold the exact ones despite their own rounding.
__attribute__((target("avx2,fma"), always_inline)) inline int certain4(__m256d d, __m256d b,
                                                                       __m128* f) {
    const __m256d room = _mm256_fmadd_pd(abs4(d), _mm256_set1_pd(0x1p-52),
                                         _mm256_mul_pd(b, _mm256_set1_pd(1 + 0x1p-50)));
    const __m128 lo = _mm256_cvtpd_ps(_mm256_sub_pd(d, room));
    const __m128 hi = _mm256_cvtpd_ps(_mm256_add_pd(d, room));
    const __m128 same =
        _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(lo), _mm_castps_si128(hi)));
    const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), lo);
    const __m128 usable = _mm_and_ps(_mm_cmplt_ps(magnitude, _mm_set1_ps(INFINITY)),
                                     _mm_cmpneq_ps(lo, _mm_setzero_ps()));
    *f = lo;
    return _mm_movemask_ps(_mm_and_ps(same, usable));
}

__attribute__((target("avx2,fma"), always_inline)) inline double sum4(__m256d a) {
    double l[4];
    _mm256_storeu_pd(l, a);
    return (l[0] + l[1]) + (l[2] + l[3]);
}

// A sum of n nonnegative terms in double, in lanes of four and then their
// tree: within (n / 4 + 5) v of the exact sum, relatively.
double lane_sum_factor(long long n) {
    return (static_cast<double>(n) / 4 + 5) * kV;
}

struct Scalars {
    double a_p, a_m;
};

// Both codes: w+ + a+ dir+ and w- - a- dir-, dir the direction of the rule
// (x - w, lambda (x - w), or Omega^T Omega (x - w) given in dirs with their
// bounds), into out; a component that is not certain is formed the plain way.
// The plain forms, component k.
struct PlainCode {
    const GlvqMove& m;
    // gmlvq's Omega^T p or grlvq's lambda (x - w), side 0 for w+, 1 for w-.
    extended dir(int side, int k) const {
        if (m.omega != nullptr) {
            const extended* p = side == 0 ? m.pp : m.pm;
            extended s = 0;
            for (int r = 0; r < m.rank; r++)
                s += static_cast<extended>(m.omega[static_cast<long long>(r) * m.dim + k]) * p[r];
            return s;
        }
        const float* w = side == 0 ? m.wp : m.wm;
        return static_cast<extended>(m.lambda[k]) * (static_cast<extended>(m.x[k]) - w[k]);
    }
    float code(int side, int k) const {
        if (side == 0)
            return static_cast<float>(m.wp[k] + m.a_p * dir(0, k));
        return static_cast<float>(m.wm[k] - m.a_m * dir(1, k));
    }
};

// Four components of one code, w + a d (wv, dv), moved: their floats into
// out, the certain ones' mask returned; bd the directions' bounds or null.
__attribute__((target("avx2,fma"), always_inline)) inline int move_lanes(
    __m256d wv, __m256d dv, const double* db, __m256d av, double rel, bool exact_zero, float* out) {
    const __m256d aa = abs4(av);
    const __m256d next = _mm256_fmadd_pd(av, dv, wv);
    __m256d b = _mm256_mul_pd(_mm256_set1_pd(rel), _mm256_fmadd_pd(aa, abs4(dv), abs4(wv)));
    if (db != nullptr)
        b = _mm256_fmadd_pd(_mm256_mul_pd(aa, _mm256_set1_pd(1 + 0x1p-40)), _mm256_loadu_pd(db), b);
    b = _mm256_add_pd(b, _mm256_set1_pd(kTiny));
    __m128 f;
    int sure = certain4(next, b, &f);
    if (exact_zero) {  // always: a branch on the data would be mispredicted
        // A direction of exactly 0 (a constant component, a relevance of 0)
        // leaves w + 0, zero signs as the extended sum gives them.
        const __m256i z = _mm256_castpd_si256(_mm256_cmp_pd(dv, _mm256_setzero_pd(), _CMP_EQ_OQ));
        const __m128 zero = _mm_castsi128_ps(_mm256_castsi256_si128(
            _mm256_permutevar8x32_epi32(z, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6))));
        f = _mm_blendv_ps(f, _mm256_cvtpd_ps(next), zero);
        sure |= _mm_movemask_ps(zero);
    }
    _mm_storeu_ps(out, f);
    return sure;
}

// The lanes of neither mask formed the plain way (of the first n, component
// k on); false where one is past the float range.
inline bool plain_lanes(const PlainCode& plain, int sp, int sm, int n, int k, float* op,
                        float* om) {
    for (int q = 0; q < n; q++) {
        if (!(sp >> q & 1))
            op[k + q] = plain.code(0, k + q);
        if (!(sm >> q & 1))
            om[k + q] = plain.code(1, k + q);
        // A plain value past the float range: the plain move reports it.
        if (!std::isfinite(op[k + q]) || !std::isfinite(om[k + q]))
            return false;
    }
    return true;
}

// The codes' new floats into s.out, false where one is not finite: dir
// (padded) holds each side's direction and dir_bound its bound (null: the
// direction is a double product bound by rel times its magnitude);
// exact_zero: a direction of 0 is exactly the extended one's, signs included.
__attribute__((target("avx2,fma"))) bool move_codes(const GlvqMove& m, SureScratch& s,
                                                    const Scalars& c, const double* dir,
                                                    const double* dir_bound, double rel,
                                                    bool exact_zero) {
    const PlainCode plain{m};
    const __m256d ap = _mm256_set1_pd(c.a_p), am = _mm256_set1_pd(-c.a_m);
    const double* dp = dir;
    const double* dm = dir + s.padded;
    const double* bp = dir_bound;
    const double* bm = dir_bound != nullptr ? dir_bound + s.padded : nullptr;
    float* op = s.out;
    float* om = s.out + s.padded;
    // Both codes at each four components: two chains side by side.
    for (int k = 0; k < m.dim; k += 4) {
        const int n = m.dim - k < 4 ? m.dim - k : 4;
        const int sp = move_lanes(load4(m.wp + k, n), _mm256_loadu_pd(dp + k),
                                  bp != nullptr ? bp + k : nullptr, ap, rel, exact_zero, op + k);
        const int sm = move_lanes(load4(m.wm + k, n), _mm256_loadu_pd(dm + k),
                                  bm != nullptr ? bm + k : nullptr, am, rel, exact_zero, om + k);
        if ((sp & sm) != 0xf && !plain_lanes(plain, sp, sm, n, k, op, om))
            return false;
    }
    return true;
}

// The lanes of open (of the first n, component k on) formed the plain way by
// exact(component): each value as a double, and its bound, the rounding to
// double (0 for an exact zero).
template <class Exact>
void exact_lanes(int open, int n, int k, double* value, double* bound, Exact exact) {
    for (int q = 0; q < n; q++)
        if (open >> q & 1) {
            value[q] = static_cast<double>(exact(k + q));
            bound[q] = std::fabs(value[q]) * (kV * (1 + 0x1p-50));
        }
}

// The differences x - w+ and x - w- into rows 0 and 1 of s.vec (padded with 0).
__attribute__((target("avx2,fma"))) void differences(const GlvqMove& m, SureScratch& s) {
    double* ep = s.vec;
    double* em = s.vec + s.padded;
    for (int k = 0; k < s.padded; k += 4) {
        const int n = m.dim - k < 4 ? m.dim - k : 4;
        const __m256d x = load4(m.x + k, n);
        _mm256_storeu_pd(ep + k, _mm256_sub_pd(x, load4(m.wp + k, n)));
        _mm256_storeu_pd(em + k, _mm256_sub_pd(x, load4(m.wm + k, n)));
    }
}

void commit_codes(const GlvqMove& m, const SureScratch& s) {
    std::memcpy(m.wp, s.out, static_cast<size_t>(m.dim) * sizeof(float));
    std::memcpy(m.wm, s.out + s.padded, static_cast<size_t>(m.dim) * sizeof(float));
}

// The bound of a quotient value / the total (both in double, the total's
// relative bound rho, at most 2^-20) from the extended one: see sure_matrix.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d quotient_bound(__m256d inv,
                                                                                 __m256d value,
                                                                                 __m256d bound,
                                                                                 double rho) {
    const __m256d rel = _mm256_set1_pd(rho + 3 * kV + 2 * kU);
    return _mm256_mul_pd(_mm256_mul_pd(inv, _mm256_set1_pd(1 + 0x1p-18)),
                         _mm256_fmadd_pd(abs4(value), rel, bound));
}

// The metric's new values (value / total, count in rows of s.padded) into
// out; false unless every one is certain. An exact zero (bound 0) is one.
__attribute__((target("avx2,fma"))) bool scale_metric(const SureScratch& s, int rows, int dim,
                                                      double inv, double rho, float* out) {
    const __m256d iv = _mm256_set1_pd(inv);
    const __m256d zero = _mm256_setzero_pd();
    for (int r = 0; r < rows; r++) {
        const double* val = s.value + static_cast<long long>(r) * s.padded;
        const double* bnd = s.bound + static_cast<long long>(r) * s.padded;
        float* o = out + static_cast<long long>(r) * s.padded;
        for (int k = 0; k < dim; k += 4) {
            const int n = dim - k < 4 ? dim - k : 4;
            const __m256d v = _mm256_loadu_pd(val + k), b = _mm256_loadu_pd(bnd + k);
            __m128 f;
            int sure = certain4(_mm256_mul_pd(v, iv), quotient_bound(iv, v, b, rho), &f);
            sure |= _mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(v, zero, _CMP_EQ_OQ),
                                                     _mm256_cmp_pd(b, zero, _CMP_EQ_OQ)));
            const int want = (1 << n) - 1;
            if ((sure & want) != want)
                return false;
            _mm_storeu_ps(o + k, f);
        }
    }
    return true;
}

// grlvq: the codes by lambda (x - w), lambda by the squares, in one pass
// over the components; then lambda divided by its sum.
__attribute__((target("avx2,fma"))) bool sure_relevance(const GlvqMove& m, SureScratch& s,
                                                        const Scalars& c, double xi_p, double xi_m,
                                                        double gr) {
    const int dim = m.dim;
    const PlainCode plain{m};
    float* op = s.out;
    float* om = s.out + s.padded;
    const __m256d ap = _mm256_set1_pd(c.a_p), am = _mm256_set1_pd(-c.a_m);
    const __m256d xp = _mm256_set1_pd(xi_p), xm = _mm256_set1_pd(xi_m), g = _mm256_set1_pd(gr);
    const __m256d xpa = abs4(xp), xma = abs4(xm), ga = abs4(g);
    // A value's new form lambda - Gr (xi+ e+^2 - xi- e-^2) within 9v of
    // |lambda| + |Gr| (|xi+| e+^2 + |xi-| e-^2): the squares of differences
    // within v carry 3v, the products one more each, the difference and the
    // fused step one each, the extended form 7u, and this bound's own sum.
    const __m256d rel = _mm256_set1_pd(9 * kV), tiny = _mm256_set1_pd(kTiny);
    __m256d total = _mm256_setzero_pd(), spread = _mm256_setzero_pd();
    for (int k = 0; k < dim; k += 4) {
        const int n = dim - k < 4 ? dim - k : 4;
        const __m256d x = load4(m.x + k, n);
        const __m256d wp = load4(m.wp + k, n), wm = load4(m.wm + k, n);
        const __m256d l = load4(m.lambda + k, n);
        const __m256d p = _mm256_sub_pd(x, wp), q = _mm256_sub_pd(x, wm);
        // The codes along lambda (x - w): the product of the difference (within
        // v) by lambda exactly, one rounding: 6v of |w| + |a| |dir| covers both
        // forms.
        const int sp = move_lanes(wp, _mm256_mul_pd(l, p), nullptr, ap, 6 * kV, true, op + k);
        const int sm = move_lanes(wm, _mm256_mul_pd(l, q), nullptr, am, 6 * kV, true, om + k);
        if ((sp & sm) != 0xf && !plain_lanes(plain, sp, sm, n, k, op, om))
            return false;
        const __m256d pp = _mm256_mul_pd(p, p), qq = _mm256_mul_pd(q, q);
        const __m256d v =
            _mm256_fnmadd_pd(g, _mm256_sub_pd(_mm256_mul_pd(xp, pp), _mm256_mul_pd(xm, qq)), l);
        const __m256d size =
            _mm256_fmadd_pd(ga, _mm256_fmadd_pd(xpa, pp, _mm256_mul_pd(xma, qq)), abs4(l));
        const __m256d bv = _mm256_fmadd_pd(rel, size, tiny);
        // Clipped at 0: certain where the bound keeps the value off 0.
        const __m256d above = _mm256_cmp_pd(_mm256_sub_pd(v, bv), _mm256_setzero_pd(), _CMP_GT_OQ);
        const __m256d below = _mm256_cmp_pd(_mm256_add_pd(v, bv), _mm256_setzero_pd(), _CMP_LT_OQ);
        __m256d next = _mm256_and_pd(above, v);
        __m256d nb = _mm256_and_pd(above, bv);
        const int open = ~(_mm256_movemask_pd(above) | _mm256_movemask_pd(below)) & ((1 << n) - 1);
        if (open != 0) {
            // Near 0: the plain value itself, within its rounding to double.
            double nv[4], nbv[4];
            _mm256_storeu_pd(nv, next);
            _mm256_storeu_pd(nbv, nb);
            exact_lanes(open, n, k, nv, nbv, [&](int j) {
                const extended e_p = static_cast<extended>(m.x[j]) - m.wp[j];
                const extended e_m = static_cast<extended>(m.x[j]) - m.wm[j];
                const extended lk = m.lambda[j];
                const extended w = lk - m.Gr * (m.xi_p * (e_p * e_p) - m.xi_m * (e_m * e_m));
                return w > 0 ? w : 0;
            });
            next = _mm256_loadu_pd(nv);
            nb = _mm256_loadu_pd(nbv);
        }
        _mm256_storeu_pd(s.value + k, next);
        _mm256_storeu_pd(s.bound + k, nb);
        total = _mm256_add_pd(total, next);
        spread = _mm256_add_pd(spread, nb);
    }
    const double td = sum4(total);
    const double eb = sum4(spread) * (1 + lane_sum_factor(dim) + 0x1p-40);
    // The extended sum in index order is within dim u of the exact one.
    const double bt = (lane_sum_factor(dim) + (dim + 1) * kU) * (td + eb) * (1 + 0x1p-40) + eb;
    if (!(td > 0 && td < HUGE_VAL && bt <= td * 0x1p-20))
        return false;
    float* out = s.out + 2LL * s.padded;
    if (!scale_metric(s, 1, dim, 1 / td, bt / td, out))
        return false;
    commit_codes(m, s);
    std::memcpy(m.lambda, out, static_cast<size_t>(dim) * sizeof(float));
    return true;
}

// gmlvq. With p = Omega (x - w) as the search formed it (extended, taken to
// double within v): the directions Omega^T p within (rank + 2) v + (2 rank + 2) u of the
// sum of |omega_rk p_r|; the new values omega - 2 Gr (c+ e+ - c- e-) (c =
// xi p) within 9v of |omega| + |2 Gr| (|c+ e+| + |c- e-|); their sum of
// squares within the lanes' factor and the extended sum's (2n + 2) u, plus
// the values' own bounds; its root within 0.6 of that relatively plus v + u;
// each quotient then within quotient_bound.
__attribute__((target("avx2,fma"))) bool sure_matrix(const GlvqMove& m, SureScratch& s,
                                                     const Scalars& c, double g2) {
    const int dim = m.dim, rank = m.rank;
    double* pd = s.scalars;
    double* md = pd + rank;
    double* cp = md + rank;
    double* cm = cp + rank;
    for (int r = 0; r < rank; r++)
        if (!tame(m.pp[r], &pd[r]) || !tame(m.pm[r], &md[r]) || !tame(m.xi_p * m.pp[r], &cp[r]) ||
            !tame(m.xi_m * m.pm[r], &cm[r]))
            return false;
    differences(m, s);
    const double* ep = s.vec;
    const double* em = s.vec + s.padded;
    double* dir = s.vec + 2LL * s.padded;        // Omega^T p of both, two rows
    double* dir_bound = s.vec + 4LL * s.padded;  // and their bounds
    // The double sum within (rank + 1) v, the extended one within 2 rank u
    // (a rounding of each product and each sum).
    const __m256d reach = _mm256_set1_pd(((rank + 2) * kV + (2 * rank + 2) * kU) * (1 + 0x1p-30));
    for (int k = 0; k < dim; k += 4) {
        const int n = dim - k < 4 ? dim - k : 4;
        __m256d up = _mm256_setzero_pd(), um = up, sp = up, sm = up;
        for (int r = 0; r < rank; r++) {
            const __m256d o = load4(m.omega + static_cast<long long>(r) * dim + k, n);
            const __m256d oa = abs4(o);
            const __m256d p = _mm256_set1_pd(pd[r]), q = _mm256_set1_pd(md[r]);
            up = _mm256_fmadd_pd(o, p, up);
            um = _mm256_fmadd_pd(o, q, um);
            sp = _mm256_fmadd_pd(oa, abs4(p), sp);
            sm = _mm256_fmadd_pd(oa, abs4(q), sm);
        }
        _mm256_storeu_pd(dir + k, up);
        _mm256_storeu_pd(dir + s.padded + k, um);
        _mm256_storeu_pd(dir_bound + k, _mm256_mul_pd(reach, sp));
        _mm256_storeu_pd(dir_bound + s.padded + k, _mm256_mul_pd(reach, sm));
    }
    const __m256d gv = _mm256_set1_pd(g2), ga = abs4(gv);
    const __m256d rel = _mm256_set1_pd(9 * kV), tiny = _mm256_set1_pd(kTiny);
    __m256d total = _mm256_setzero_pd(), spread = _mm256_setzero_pd();
    const extended g2e = m.Gr * 2;
    for (int r = 0; r < rank; r++) {
        const float* row = m.omega + static_cast<long long>(r) * dim;
        double* val = s.value + static_cast<long long>(r) * s.padded;
        double* bnd = s.bound + static_cast<long long>(r) * s.padded;
        const __m256d a = _mm256_set1_pd(cp[r]), b = _mm256_set1_pd(cm[r]);
        const __m256d aa = abs4(a), ba = abs4(b);
        for (int k = 0; k < dim; k += 4) {
            const int n = dim - k < 4 ? dim - k : 4;
            const __m256d o = load4(row + k, n);
            const __m256d p = _mm256_loadu_pd(ep + k), q = _mm256_loadu_pd(em + k);
            const __m256d diff = _mm256_fmsub_pd(a, p, _mm256_mul_pd(b, q));
            __m256d v = _mm256_fnmadd_pd(gv, diff, o);
            const __m256d size = _mm256_fmadd_pd(
                ga, _mm256_fmadd_pd(aa, abs4(p), _mm256_mul_pd(ba, abs4(q))), abs4(o));
            __m256d bv = _mm256_fmadd_pd(rel, size, tiny);
            const int open =
                _mm256_movemask_pd(_mm256_cmp_pd(abs4(v), bv, _CMP_LE_OQ)) & ((1 << n) - 1);
            if (open != 0) {
                // Near 0: the plain value, within its rounding to double (an
                // exact zero with bound 0).
                double nv[4], nbv[4];
                _mm256_storeu_pd(nv, v);
                _mm256_storeu_pd(nbv, bv);
                const extended cpe = m.xi_p * m.pp[r], cme = m.xi_m * m.pm[r];
                exact_lanes(open, n, k, nv, nbv, [&](int j) {
                    const extended e_p = static_cast<extended>(m.x[j]) - m.wp[j];
                    const extended e_m = static_cast<extended>(m.x[j]) - m.wm[j];
                    return row[j] - g2e * (cpe * e_p - cme * e_m);
                });
                v = _mm256_loadu_pd(nv);
                bv = _mm256_loadu_pd(nbv);
            }
            // Tail lanes are 0 with a bound of 2^-1070: their square adds nothing.
            _mm256_storeu_pd(val + k, v);
            _mm256_storeu_pd(bnd + k, bv);
            total = _mm256_fmadd_pd(v, v, total);
            spread = _mm256_fmadd_pd(bv, _mm256_fmadd_pd(_mm256_set1_pd(2), abs4(v), bv), spread);
        }
    }
    const long long count = static_cast<long long>(rank) * s.padded;
    const double td = sum4(total);
    const double eb =
        sum4(spread) * (1 + lane_sum_factor(count) + 0x1p-40) + static_cast<double>(count) * kTiny;
    const double bt = (lane_sum_factor(count) + static_cast<double>(2 * count + 2) * kU) *
                          (td + eb) * (1 + 0x1p-40) +
                      eb + static_cast<double>(count) * kTiny;
    if (!(td > 0 && td < HUGE_VAL && bt <= td * 0x1p-20))
        return false;
    const double norm = std::sqrt(td);
    const double rho = 0.6 * (bt / td) + 1.01 * (kV + kU);
    if (!move_codes(m, s, c, dir, dir_bound, 4 * kV, false))
        return false;
    float* out = s.out + 2LL * s.padded;
    if (!scale_metric(s, rank, dim, 1 / norm, rho, out))
        return false;
    commit_codes(m, s);
    for (int r = 0; r < rank; r++)
        std::memcpy(m.omega + static_cast<long long>(r) * dim,
                    out + static_cast<long long>(r) * s.padded,
                    static_cast<size_t>(dim) * sizeof(float));
    return true;
}

}  // namespace

bool glvq_move_sure(const GlvqMove& m, SureScratch& s) {
    if (!simd_fma())
        return false;
    Scalars c;
    if (!tame(m.a_p, &c.a_p) || !tame(m.a_m, &c.a_m))
        return false;
    if (m.omega != nullptr) {
        double g2;
        return tame(m.Gr * 2, &g2) && sure_matrix(m, s, c, g2);
    }
    if (m.lambda != nullptr) {
        double xi_p, xi_m, gr;
        return tame(m.xi_p, &xi_p) && tame(m.xi_m, &xi_m) && tame(m.Gr, &gr) &&
               sure_relevance(m, s, c, xi_p, xi_m, gr);
    }
    return false;  // glvq's move is a few extended operations a component: plain
}
