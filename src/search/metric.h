// Distances under a learnt metric: the plain reference every faster path and
// every trainer is checked against.
//
// All three forms use the differences e_j = x_j - w_j formed in extended
// precision from the stored floats, components in index order:
//   Euclidean  sum_j e_j e_j                          (= squared_distance)
//   relevance  sum_j lambda_j (e_j e_j)               (lambda as floats)
//   matrix     sum_r p_r p_r, p_r = sum_j omega_rj e_j (omega rank x dim,
//              row-major; each p_r in extended, then their squares summed)
// Every product and sum is extended precision; nothing is fused or reordered.
#ifndef CBTRAIN_SEARCH_METRIC_H
#define CBTRAIN_SEARCH_METRIC_H

#include "base/numeric.h"
#include "cbtrain/common.h"

// A metric as the trainers hold it: borrowed arrays. lambda non-null: the
// relevance form; otherwise omega non-null: the matrix form with rank rows;
// otherwise Euclidean.
struct MetricRef {
    const float* lambda = nullptr;
    const float* omega = nullptr;
    int rank = 0;
    int dim = 0;
};

// The borrowed form of a checked metric.
MetricRef metric_ref(const cbtrain::Metric& metric);

extended relevance_distance(const float* w, const float* x, const float* lambda, int dim);
extended matrix_distance(const float* w, const float* x, const float* omega, int rank, int dim);
extended metric_distance(const MetricRef& m, const float* w, const float* x);
// metric_distance of w1 and of w2 into *d1 and *d2 (the same values, the two
// sums overlapped).
void metric_distance_two(const MetricRef& m, const float* w1, const float* w2, const float* x,
                         extended* d1, extended* d2);

// Index of the code vector (of the first n) nearest to x under m: strictly
// smaller extended sums win, so ties go to the lower index and a NaN never
// wins; when none comes below the sentinel 1e30 (n is 0, say) the result is 0
// and the reported distance the sentinel. *dist gets the winner's distance
// rounded to float.
int metric_nearest(const MetricRef& m, float* const* codebook, int n, const float* x, float* dist);

// Throws Error(255) unless metric is whole and fits vectors of dim components:
// its dimension is dim, a relevance rule has dim relevances, a matrix rule
// rank (1 .. dim) x dim entries, a Euclidean rule neither, and every value is
// finite.
void check_metric(const cbtrain::Metric& metric, int dim);

#endif
