// The LVQ family beside the program's rules: lvq1, olvq1, glvq, grlvq and
// gmlvq, each a small update of its own over the one step loop of
// lvq_steps.h.
#ifndef CBTRAIN_LVQ_LVQ_RULES_H
#define CBTRAIN_LVQ_LVQ_RULES_H

#include "base/numeric.h"
#include "base/threads.h"
#include "cbtrain/common.h"

// One run of a rule: the codebook (rows changed in place), the training data,
// the settings, and the metric a rule learns (in place too).
struct RuleRun {
    cbtrain::Algorithm rule = cbtrain::Algorithm::lvq1;
    float** CodeBook = nullptr;
    const int* CodeClass = nullptr;
    int CodeNum = 0;
    const float* const* DataMatrix = nullptr;
    const int* DataClass = nullptr;
    int DataNum = 0;
    int dimension = 0;
    int epoch = 0;
    float alpha = 0;           // taken as given
    float relevance_rate = 0;  // grlvq, gmlvq: already resolved (not below 0)
    cbtrain::Activation activation = cbtrain::Activation::identity;
    float beta = cbtrain::kDefaultBeta;
    int rank = 0;             // gmlvq: rows of omega
    float* lambda = nullptr;  // grlvq: dimension relevances
    float* omega = nullptr;   // gmlvq: rank x dimension, row-major
    bool fast = kFastPaths;   // false: the plain searches and updates only
    Workers* team = nullptr;  // lvq1, olvq1: shares the search's passes (same results)
};

// Trains run's codebook (and metric) in place: DataNum x epoch steps, one draw
// of random each. hooks, when given, hears every epoch. Throws Error(255) when
// a stored value leaves the finite range.
void lvq_rule_run(const RuleRun& run, cbtrain::Random& random,
                  const cbtrain::Sink& sink = cbtrain::Sink{},
                  const cbtrain::FitHooks* hooks = nullptr);

// gmlvq's projected difference p_r = sum_j omega_rj (x_j - w_j), each in
// extended precision as matrix_distance forms it (whose value is sum_r p_r p_r).
void rule_project(const float* x, const float* w, const float* omega, int rank, int dim,
                  extended* p);

// rule_project of w1 into p1 and of w2 into p2 (the same values, their sums
// overlapped).
void rule_project_two(const float* x, const float* w1, const float* w2, const float* omega,
                      int rank, int dim, extended* p1, extended* p2);

// The start of a metric: lambda = float(1/d) each; omega = the first rank rows
// of the identity divided by sqrt(rank).
void rule_lambda_start(float* lambda, int dim);
void rule_omega_start(float* omega, int rank, int dim);

#endif
