#include "search/proba.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "store/allo_arr.h"

namespace {

constexpr int kBlock = 2048;
constexpr int kMaxSteps = 100;
constexpr double kHalfWidth = 20;  // the bracket, in powers of two either side of 1 / s
constexpr double kTolerance = 0x1p-40;

long long blocks_of(int count) {
    return (static_cast<long long>(count) + kBlock - 1) / kBlock;
}

// dL/dbeta and d2L/dbeta2 at beta over the vectors of use, in blocks summed in
// order. A vector adds E - g_y and -V, E and V the mean and variance of its
// finite gaps under its probabilities at beta (the infinite ones have
// probability 0).
void derivatives(const double* gaps, const int* truth, int count, int classes, double beta,
                 double* block_sums, Workers* team, double* d1, double* d2) {
    const int blocks = static_cast<int>(blocks_of(count));
    auto block = [&](int b) {
        Owned1D<double> w(classes, "Weights");
        double first = 0, second = 0;
        const int end = std::min(count, (b + 1) * kBlock);
        for (int t = b * kBlock; t < end; t++) {
            if (truth[t] < 0)
                continue;
            const double* g = gaps + static_cast<long long>(t) * classes;
            if (!std::isfinite(g[truth[t]]))
                continue;
            double s = 0, m = 0;
            for (int k = 0; k < classes; k++) {
                w[k] = std::isfinite(g[k]) ? std::exp(-beta * g[k]) : 0;
                s += w[k];
                m += w[k] * (w[k] > 0 ? g[k] : 0);
            }
            const double mean = m / s;
            double v = 0;
            for (int k = 0; k < classes; k++)
                if (w[k] > 0) {
                    const double e = g[k] - mean;
                    v += w[k] * (e * e);
                }
            first += mean - g[truth[t]];
            second -= v / s;
        }
        block_sums[2 * b] = first;
        block_sums[2 * b + 1] = second;
    };
    if (team != nullptr && blocks > 1)
        team->run(blocks, block);
    else
        for (int b = 0; b < blocks; b++)
            block(b);
    *d1 = 0;
    *d2 = 0;
    for (int b = 0; b < blocks; b++) {
        *d1 += block_sums[2 * b];
        *d2 += block_sums[2 * b + 1];
    }
}

}  // namespace

void gap_row(const extended* nearest, extended best_d, int classes, double* g) {
    const bool fallback = !(best_d < Sentinel);
    for (int k = 0; k < classes; k++)
        g[k] = fallback ? std::numeric_limits<double>::quiet_NaN()
                        : static_cast<double>(nearest[k] - best_d);
}

void class_gaps_plain(const MetricRef& m, float* const* codebook, const int* code_class, int codes,
                      int classes, const float* const* data, int count, double* gaps,
                      int* predicted, Workers* team) {
    auto rows = [&](long long begin, long long end) {
        Owned1D<extended> nearest(classes, "Nearest");
        const extended inf = std::numeric_limits<extended>::infinity();
        for (long long t = begin; t < end; t++) {
            for (int k = 0; k < classes; k++)
                nearest[k] = inf;
            int best = 0;
            extended best_d = Sentinel;
            for (int i = 0; i < codes; i++) {
                const extended d = metric_distance(m, codebook[i], data[t]);
                if (d < best_d) {
                    best_d = d;
                    best = i;
                }
                if (d < nearest[code_class[i]])
                    nearest[code_class[i]] = d;
            }
            predicted[t] = code_class[best];
            gap_row(nearest, best_d, classes, gaps + t * classes);
        }
    };
    if (team != nullptr)
        team->for_chunks(count, share_floor(std::max<long long>(1, (1 << 16) / (codes + 1))), rows);
    else
        rows(0, count);
}

namespace {

bool finite_floats(const float* v, int n) {
    for (int j = 0; j < n; j++)
        if (!std::isfinite(v[j]))
            return false;
    return true;
}

// The relevance distance in double. Every term lambda_j (e_j e_j) is at
// least 0 and comes from three roundings, the sum from dim - 1 more, so both
// this sum and the extended one are within a relative (dim + 2) u (u = 2^-53
// and the extended unit) of the exact value, nothing under- or overflowing
// for finite floats: the extended value lies in [d (1 - kappa), d (1 + kappa)]
// with kappa = (dim + 8) 2^-52.
// Four running sums, any order of adding non-negative terms keeps the bound.
double relevance_double(const float* w, const float* x, const float* lambda, int dim) {
    double s[4] = {0, 0, 0, 0};
    int j = 0;
    for (; j + 4 <= dim; j += 4)
        for (int h = 0; h < 4; h++) {
            const double e = static_cast<double>(x[j + h]) - w[j + h];
            s[h] += static_cast<double>(lambda[j + h]) * (e * e);
        }
    for (; j < dim; j++) {
        const double e = static_cast<double>(x[j]) - w[j];
        s[0] += static_cast<double>(lambda[j]) * (e * e);
    }
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// The projections of a matrix distance's bounds: proj[r] = the double sum
// omega_r . v and size[r] = the double sum |omega_r| . |v|, with any order of
// adding within (dim + 1) u (1 + small) of the exact omega_r . v and
// |omega_r| . |v|.
void project(const float* v, const float* omega, int rank, int dim, double* proj, double* size) {
    for (int r = 0; r < rank; r++) {
        const float* row = omega + static_cast<long long>(r) * dim;
        double p = 0, a = 0;
        for (int j = 0; j < dim; j++) {
            const double t = static_cast<double>(row[j]) * v[j];
            p += t;
            a += std::fabs(t);
        }
        proj[r] = p;
        size[r] = a;
    }
}

// Bounds on the matrix distance's extended sum from the projections of x and
// w. The exact p_r = omega_r . x - omega_r . w; the double difference of the
// projections is within (dim + 1) u (1 + small) (S_r(x) + S_r(w)) + u |p_r|
// of it, the extended p_r (differences first) within (dim + 1) u_e S_r(e) <=
// (dim + 1) u_e (S_r(x) + S_r(w)). So the extended |p_r| lies within delta_r
// = (dim + 8) 2^-52 (size_r(x) + size_r(w)) + 2^-52 |q_r| of the double |q_r|
// (more than twice what is needed); the sums of the squares, of rank + 3
// roundings each, within a relative kappa = (rank + 8) 2^-52 more. Finite
// floats neither under- nor overflow here.
void matrix_bounds(const double* px, const double* sx, const double* pw, const double* sw, int rank,
                   int dim, double* low, double* high) {
    const double rel = (dim + 8) * 0x1p-52, kappa = (rank + 8) * 0x1p-52;
    double lo = 0, hi = 0;
    for (int r = 0; r < rank; r++) {
        const double q = std::fabs(px[r] - pw[r]);
        const double delta = rel * (sx[r] + sw[r]) + 0x1p-52 * q;
        const double below = std::max(0.0, q - delta), above = q + delta;
        lo += below * below;
        hi += above * above;
    }
    *low = lo * (1 - kappa);
    *high = hi * (1 + kappa);
}

}  // namespace

void class_gaps(const MetricRef& m, float* const* codebook, const int* code_class, int codes,
                int classes, const float* const* data, int count, double* gaps, int* predicted,
                Workers* team) {
    // Relevances and matrices: double sums bound every extended one, and only
    // the code vectors of a class that may be its nearest get the extended sum.
    bool fast = kFastPaths && (m.lambda != nullptr || m.omega != nullptr);
    for (int j = 0; fast && m.lambda != nullptr && j < m.dim; j++)
        fast = m.lambda[j] >= 0;
    for (long long j = 0; fast && m.lambda == nullptr && j < static_cast<long long>(m.rank) * m.dim;
         j++)
        fast = std::isfinite(m.omega[j]);
    if (!fast) {
        class_gaps_plain(m, codebook, code_class, codes, classes, data, count, gaps, predicted,
                         team);
        return;
    }
    const int dim = m.dim;
    const double kappa = (dim + 8) * 0x1p-52;
    Owned1D<char> finite(codes, "FiniteCodes");
    for (int i = 0; i < codes; i++)
        finite[i] = finite_floats(codebook[i], dim);
    // A matrix: every code vector's projections once.
    const int rank = m.lambda == nullptr ? m.rank : 1;
    Owned1D<double> pw(static_cast<long long>(codes) * rank, "CodeProjections");
    Owned1D<double> sw(static_cast<long long>(codes) * rank, "CodeProjectionSizes");
    for (int i = 0; m.lambda == nullptr && i < codes; i++)
        if (finite[i])
            project(codebook[i], m.omega, rank, dim, pw + static_cast<long long>(i) * rank,
                    sw + static_cast<long long>(i) * rank);
    auto rows = [&](long long begin, long long end) {
        Owned1D<extended> nearest(classes, "Nearest");
        Owned1D<int> first(classes, "NearestCode");
        Owned1D<double> cut(classes, "Cut");
        Owned1D<double> low(codes, "Low"), high(codes, "High");
        Owned1D<double> px(rank, "Projection"), sx(rank, "ProjectionSize");
        const extended inf = std::numeric_limits<extended>::infinity();
        for (long long t = begin; t < end; t++) {
            const float* x = data[t];
            if (!finite_floats(x, dim)) {
                class_gaps_plain(m, codebook, code_class, codes, classes, data + t, 1,
                                 gaps + t * classes, predicted + t, nullptr);
                continue;
            }
            for (int k = 0; k < classes; k++) {
                nearest[k] = inf;
                first[k] = -1;
                cut[k] = std::numeric_limits<double>::infinity();
            }
            if (m.lambda == nullptr)
                project(x, m.omega, rank, dim, px, sx);
            for (int i = 0; i < codes; i++)
                if (finite[i]) {
                    if (m.lambda != nullptr) {
                        const double d = relevance_double(codebook[i], x, m.lambda, dim);
                        low[i] = d * (1 - kappa);
                        high[i] = d * (1 + kappa);
                    } else {
                        const long long at = static_cast<long long>(i) * rank;
                        matrix_bounds(px, sx, pw + at, sw + at, rank, dim, &low[i], &high[i]);
                    }
                    cut[code_class[i]] = std::min(cut[code_class[i]], high[i]);
                }
            for (int i = 0; i < codes; i++)
                if (finite[i] && low[i] <= cut[code_class[i]]) {
                    const extended d = metric_distance(m, codebook[i], x);
                    if (d < nearest[code_class[i]]) {
                        nearest[code_class[i]] = d;
                        first[code_class[i]] = i;
                    }
                }
            extended best_d = Sentinel;
            int best = 0;
            for (int k = 0; k < classes; k++)
                if (nearest[k] < best_d ||
                    (nearest[k] == best_d && best_d < Sentinel && first[k] < best)) {
                    best_d = nearest[k];
                    best = first[k];
                }
            predicted[t] = code_class[best];
            gap_row(nearest, best_d, classes, gaps + t * classes);
        }
    };
    if (team != nullptr)
        team->for_chunks(count, share_floor(std::max<long long>(1, (1 << 16) / (codes + 1))), rows);
    else
        rows(0, count);
}

double fit_tau(const double* gaps, const int* truth, int count, int classes, Workers* team) {
    double scale = 0;
    long long positive = 0, used = 0;
    for (int t = 0; t < count; t++) {
        const double* g = gaps + static_cast<long long>(t) * classes;
        if (truth[t] < 0 || !std::isfinite(g[truth[t]]))
            continue;
        used++;
        for (int k = 0; k < classes; k++)
            if (std::isfinite(g[k]) && g[k] > 0) {
                scale += g[k];
                positive++;
            }
    }
    if (used == 0)
        return 0;
    scale = positive > 0 ? scale / static_cast<double>(positive) : 1;
    Owned1D<double> block_sums(2 * blocks_of(count), "Likelihood");
    double lo = 1 / (scale * std::exp2(kHalfWidth)), hi = std::exp2(kHalfWidth) / scale;
    double beta = 1 / scale;
    // Newton's steps on dL/dbeta = 0 in log beta (dL/dbeta falls off roughly
    // as a power of beta, which Newton's method in beta itself approaches
    // slowly from below), kept inside the bracket: one past an end not yet
    // evaluated goes to that end (where the maximum lies beyond it); one that
    // would otherwise leave the bracket, or be more than half the step before
    // the last (slow progress, as far out on an exponential tail), is
    // replaced by the bracket's geometric midpoint.
    bool lo_open = true, hi_open = true;  // the ends not yet evaluated
    double step = std::log(hi / lo), before = step;
    for (int n = 0; n < kMaxSteps; n++) {
        double d1, d2;
        derivatives(gaps, truth, count, classes, beta, block_sums, team, &d1, &d2);
        if (d1 > 0) {
            lo = beta;
            lo_open = false;
        } else if (d1 < 0) {
            hi = beta;
            hi_open = false;
        } else {
            return 1 / beta;
        }
        double move = -d1 / (beta * d2);
        double next = beta * std::exp(move);
        if (d2 < 0 && std::fabs(move) <= kTolerance)
            return 1 / next;
        if (d2 < 0 && hi_open && next >= hi)
            next = hi;
        else if (d2 < 0 && lo_open && next <= lo)
            next = lo;
        else if (!(d2 < 0) || !(next > lo && next < hi) ||
                 !(std::fabs(2 * move) <= std::fabs(before)))
            next = std::sqrt(lo * hi);
        move = std::log(next / beta);
        before = step;
        step = move;
        if (std::fabs(step) <= kTolerance)
            return 1 / next;
        beta = next;
    }
    return 1 / beta;
}

void class_proba(const double* gaps, const int* predicted, int count, int classes, double tau,
                 double* p, double* log_p) {
    const double minus_inf = -std::numeric_limits<double>::infinity();
    for (long long t = 0; t < count; t++) {
        const double* g = gaps + t * classes;
        double* pr = p != nullptr ? p + t * classes : nullptr;
        double* lp = log_p != nullptr ? log_p + t * classes : nullptr;
        const int win = predicted[t];
        if (std::isnan(g[win])) {
            for (int k = 0; k < classes; k++) {
                if (pr != nullptr)
                    pr[k] = k == win ? 1 : 0;
                if (lp != nullptr)
                    lp[k] = k == win ? 0 : minus_inf;
            }
            continue;
        }
        double s = 0;
        for (int k = 0; k < classes; k++)
            s += std::exp(-g[k] / tau);
        const double log_s = std::log(s);
        for (int k = 0; k < classes; k++) {
            if (pr != nullptr)
                pr[k] = std::exp(-g[k] / tau) / s;
            if (lp != nullptr)
                lp[k] = -g[k] / tau - log_s;
        }
        for (int k = 0; k < classes; k++) {
            if (k == win)
                continue;
            if (pr != nullptr && pr[k] >= pr[win])
                pr[k] = std::nextafter(pr[win], 0.0);
            if (lp != nullptr && lp[k] >= lp[win])
                lp[k] = std::nextafter(lp[win], minus_inf);
        }
    }
}
