// Class probabilities from the distances to each class's nearest code vector:
// p_k = exp(-(D_k - D) / tau) / sum_j exp(-(D_j - D) / tau), D_k the smallest
// distance under the metric to a code vector of class k (extended precision,
// unrounded, as metric_nearest compares them) and D the smallest of all.
#ifndef CBTRAIN_SEARCH_PROBA_H
#define CBTRAIN_SEARCH_PROBA_H

#include "base/threads.h"
#include "search/metric.h"

// For each of the count vectors of data: gaps[t * classes + k] = D_k - D in
// double (+inf for a class whose code vectors are all at an infinite or NaN
// distance), and predicted[t] the class (column) of the code vector
// metric_nearest picks. When that pick is its fallback (no code vector below
// the sentinel 1e30) the row of gaps is all NaN. code_class[i] is code i's
// column, 0 .. classes - 1.
void class_gaps(const MetricRef& m, float* const* codebook, const int* code_class, int codes,
                int classes, const float* const* data, int count, double* gaps, int* predicted,
                Workers* team);

// The temperature that maximises the training log-likelihood
//   L(tau) = sum_t [ -g_t,y_t / tau - log sum_k exp(-g_t,k / tau) ]
// over the vectors whose class column truth[t] is 0 or more and whose own gap
// is finite (the others' likelihood does not depend on tau). L is unimodal in
// log tau (concave in 1/tau), so a golden-section search on x = log tau finds
// it: the bracket is [log s - 20 log 2, log s + 20 log 2], s the mean of the
// positive finite gaps of those vectors (1 when there is none), then 80
// golden-section steps (the interval shrinks by (sqrt 5 - 1) / 2 each; of two
// equal interior values the lower side is kept); tau = exp of the final
// interval's midpoint. Each L is summed in double over blocks of 2048 vectors
// in data order, the block sums added in order: the same on any thread count.
// Returns 0 when no vector qualifies.
double fit_tau(const double* gaps, const int* truth, int count, int classes, Workers* team);

// p and log_p (either may be null) of count rows of classes values from gaps
// and predicted (class_gaps), at temperature tau (above 0). The predicted class
// has the largest value of its row by construction: any other class that
// comes out as large (an exact tie of distances, or a gap too small to show
// at tau) is set to the next double below it. A row of NaN gaps is certain of
// its predicted class (p 1 and 0, log_p 0 and -inf).
void class_proba(const double* gaps, const int* predicted, int count, int classes, double tau,
                 double* p, double* log_p);

#endif
