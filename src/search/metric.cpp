/*
 * Measures how far a vector lies from code vectors under a learnt metric and picks the nearest
 * one. check_metric tests the owning metric, metric_ref reduces it to borrowed pointers, and
 * metric_distance chooses the form by which pointer is set, lambda before omega. The distance
 * loops test no sizes or pointers themselves, so the check has to come before the view is used.
 */
#include "search/metric.h"

#include <cmath>

#include "base/error.h"
#include "search/distance.h"
#include "store/metric_file.h"

namespace {

bool all_finite(const std::vector<float>& v) {
    for (float f : v)
        if (!std::isfinite(f))
            return false;
    return true;
}

}  // namespace

// The pointers lead into metric's own vectors, so the result must not outlive metric or a resize
// of them. With neither vector filled both pointers stay null, which selects the Euclidean form.
MetricRef metric_ref(const cbtrain::Metric& metric) {
    MetricRef m;
    m.dim = metric.dim;
    if (!metric.lambda.empty()) {
        m.lambda = metric.lambda.data();
    } else if (!metric.omega.empty()) {
        m.omega = metric.omega.data();
        m.rank = metric.rank;
    }
    return m;
}

extended relevance_distance(const float* w, const float* x, const float* lambda, int dim) {
    extended sum = 0;
    for (int j = 0; j < dim; j++) {
        // Widening x[j] first makes the subtraction extended; a float difference could already
        // have lost low bits.
        const extended e = static_cast<extended>(x[j]) - w[j];
        sum += static_cast<extended>(lambda[j]) * (e * e);
    }
    return sum;
}

extended matrix_distance(const float* w, const float* x, const float* omega, int rank, int dim) {
    extended sum = 0;
    for (int r = 0; r < rank; r++) {
        // The cast comes before the product, so a large rank times dim cannot overflow int.
        const float* row = omega + static_cast<long long>(r) * dim;
        extended p = 0;
        for (int j = 0; j < dim; j++)
            p += static_cast<extended>(row[j]) * (static_cast<extended>(x[j]) - w[j]);
        // With row (1, 2) and differences (3, -1), p is 3 - 2 = 1 and the row adds 1.
        sum += p * p;
    }
    return sum;
}

extended metric_distance(const MetricRef& m, const float* w, const float* x) {
    if (m.lambda != nullptr)
        return relevance_distance(w, x, m.lambda, m.dim);
    if (m.omega != nullptr)
        return matrix_distance(w, x, m.omega, m.rank, m.dim);
    // squared_distance forms c - x; the square is the same.
    return squared_distance(w, x, m.dim);
}

void metric_distance_two(const MetricRef& m, const float* w1, const float* w2, const float* x,
                         extended* d1, extended* d2) {
    // Only the matrix form goes through two separate calls; the loops below repeat the other two
    // forms' arithmetic step for step, so a change there must be made here too.
    if (m.lambda == nullptr && m.omega != nullptr) {
        *d1 = metric_distance(m, w1, x);
        *d2 = metric_distance(m, w2, x);
        return;
    }
    extended s1 = 0, s2 = 0;
    if (m.lambda != nullptr) {
        for (int j = 0; j < m.dim; j++) {
            const extended l = m.lambda[j];
            const extended e1 = static_cast<extended>(x[j]) - w1[j];
            const extended e2 = static_cast<extended>(x[j]) - w2[j];
            s1 += l * (e1 * e1);
            s2 += l * (e2 * e2);
        }
    } else {
        for (int k = 0; k < m.dim; k++) {
            const extended e1 = static_cast<extended>(w1[k]) - x[k];
            const extended e2 = static_cast<extended>(w2[k]) - x[k];
            s1 += e1 * e1;
            s2 += e2 * e2;
        }
    }
    *d1 = s1;
    *d2 = s2;
}

int metric_nearest(const MetricRef& m, float* const* codebook, int n, const float* x, float* dist) {
    int best = 0;
    extended best_d = Sentinel;
    for (int i = 0; i < n; i++) {
        const extended d = metric_distance(m, codebook[i], x);
        // The comparison is in extended, so two distances that round to the same float are still
        // told apart.
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    *dist = static_cast<float>(best_d);
    return best;
}

void check_metric(const cbtrain::Metric& metric, int dim) {
    using cbtrain::Algorithm;
    if (dim < 1)
        cb_fail(255, "ERROR: the metric's dimension %d is not 1 or more\n", dim);
    if (metric.dim != dim)
        cb_fail(255, "ERROR: the metric is for dimension %d, the vectors have %d\n", metric.dim,
                dim);
    const bool relevance = metric.rule == Algorithm::grlvq;
    const bool matrix = metric.rule == Algorithm::gmlvq;
    const long long need_lambda = relevance ? dim : 0;
    if (static_cast<long long>(metric.lambda.size()) != need_lambda)
        cb_fail(255, "ERROR: the metric of rule %s needs %lld relevances, it has %zu\n",
                rule_name(metric.rule), need_lambda, metric.lambda.size());
    if (matrix && (metric.rank < 1 || metric.rank > dim))
        cb_fail(255, "ERROR: the metric's rank %d is outside 1 .. %d\n", metric.rank, dim);
    if (!matrix && metric.rank != 0)
        cb_fail(255, "ERROR: the metric of rule %s has rank %d (0 expected)\n",
                rule_name(metric.rule), metric.rank);
    // Rank is already known to lie in 1 .. dim here; rank 2 with dim 3 needs 6 entries.
    const long long need_omega = matrix ? static_cast<long long>(metric.rank) * dim : 0;
    if (static_cast<long long>(metric.omega.size()) != need_omega)
        cb_fail(255, "ERROR: the metric of rule %s needs %lld matrix entries, it has %zu\n",
                rule_name(metric.rule), need_omega, metric.omega.size());
    if (!all_finite(metric.lambda) || !all_finite(metric.omega))
        cb_fail(255, "ERROR: the metric holds a value that is not finite\n");
    // A negative weight would let a larger difference lower the sum. Omega entries may be
    // negative, since each row's projection is squared.
    for (float l : metric.lambda)
        if (l < 0)
            cb_fail(255, "ERROR: the metric holds a negative relevance\n");
    if (!(std::isfinite(metric.temperature) && metric.temperature >= 0))
        cb_fail(255, "ERROR: the metric's temperature must be finite and 0 or more\n");
}
