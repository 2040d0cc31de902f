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
//
// A relevance metric (all lambda_j >= 0) or a matrix takes the extended sums
// only for the code vectors whose bounds from double sums (a matrix: from the
// projections of vector and code vector, taken once) may make them their
// class's nearest; the plain pass, class_gaps_plain, takes every one. Both
// give the same bytes.
void class_gaps(const MetricRef& m, float* const* codebook, const int* code_class, int codes,
                int classes, const float* const* data, int count, double* gaps, int* predicted,
                Workers* team);

void class_gaps_plain(const MetricRef& m, float* const* codebook, const int* code_class, int codes,
                      int classes, const float* const* data, int count, double* gaps,
                      int* predicted, Workers* team);

// A row of class_gaps from nearest[k], the extended distance of class k's
// nearest code vector (+inf for none at a finite distance), and best_d, the
// smallest of them where it is below the sentinel (else the sentinel: the row
// is all NaN).
void gap_row(const extended* nearest, extended best_d, int classes, double* g);

// The temperature that maximises the training log-likelihood
//   L(tau) = sum_t [ -g_t,y_t / tau - log sum_k exp(-g_t,k / tau) ]
// over the vectors whose class column truth[t] is 0 or more and whose own gap
// is finite (the others' likelihood does not depend on tau). In beta = 1 / tau
// L is concave: dL/dbeta = sum_t (E_t - g_t,y_t) and d2L/dbeta2 = -sum_t V_t,
// E_t and V_t the mean and variance of vector t's finite gaps under its
// probabilities at beta. The search is Newton's method on dL/dbeta = 0 in
// u = log beta (a step moves u by -(dL/dbeta) / (beta d2L/dbeta2)) inside
// the bracket [1 / (s 2^20), 2^20 / s], s the mean of the positive finite
// gaps of those vectors (1 when there is none), from beta = 1 / s. At each
// beta: a zero dL/dbeta ends the search there; otherwise its sign moves the
// bracket's low end (positive) or high end (negative) to beta; with
// d2L < 0 a Newton step of at most 2^-40 ends the search at the Newton
// point. The next beta is the Newton point; where d2L < 0 and it is at or
// past an end of the bracket never evaluated, that end; else, where d2L is
// not negative, it is not strictly inside the bracket, or its step is more
// than half the step before the last in u (the first: the bracket's width),
// the bracket's geometric midpoint. A step of at most 2^-40 in u ends the
// search at the new beta, as do 100 steps at the last one; tau = 1 / beta.
// Each derivative is summed in double over blocks of 2048 vectors in data
// order, the block sums added in order: the same on any thread count.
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
