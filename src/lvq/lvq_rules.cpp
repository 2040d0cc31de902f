// The LVQ family's entry and what its rules share: the distances and the
// starting metrics.
#include "lvq/lvq_rules.h"

#include <cmath>

#include "lvq/lvq_steps.h"

void rule_project(const float* x, const float* w, const float* omega, int rank, int dim,
                  extended* p) {
    // Four rows side by side: each row's sum keeps its own order, and the four
    // chains of additions overlap instead of waiting on one another.
    int r = 0;
    for (; r + 4 <= rank; r += 4) {
        const float* o0 = omega + static_cast<long long>(r) * dim;
        const float* o1 = o0 + dim;
        const float* o2 = o1 + dim;
        const float* o3 = o2 + dim;
        extended p0 = 0, p1 = 0, p2 = 0, p3 = 0;
        for (int j = 0; j < dim; j++) {
            const extended e = static_cast<extended>(x[j]) - w[j];
            p0 += static_cast<extended>(o0[j]) * e;
            p1 += static_cast<extended>(o1[j]) * e;
            p2 += static_cast<extended>(o2[j]) * e;
            p3 += static_cast<extended>(o3[j]) * e;
        }
        p[r] = p0;
        p[r + 1] = p1;
        p[r + 2] = p2;
        p[r + 3] = p3;
    }
    for (; r < rank; r++) {
        const float* row = omega + static_cast<long long>(r) * dim;
        extended pr = 0;
        for (int j = 0; j < dim; j++)
            pr += static_cast<extended>(row[j]) * (static_cast<extended>(x[j]) - w[j]);
        p[r] = pr;
    }
}

void rule_project_two(const float* x, const float* w1, const float* w2, const float* omega,
                      int rank, int dim, extended* p1, extended* p2) {
    if (rank >= 4) {
        rule_project(x, w1, omega, rank, dim, p1);
        rule_project(x, w2, omega, rank, dim, p2);
        return;
    }
    // Few rows: the two codes' sums side by side (more chains would not fit
    // the x87 registers).
    for (int r = 0; r < rank; r++) {
        const float* o = omega + static_cast<long long>(r) * dim;
        extended a = 0, b = 0;
        for (int j = 0; j < dim; j++) {
            const extended u = o[j];
            a += u * (static_cast<extended>(x[j]) - w1[j]);
            b += u * (static_cast<extended>(x[j]) - w2[j]);
        }
        p1[r] = a;
        p2[r] = b;
    }
}

void rule_lambda_start(float* lambda, int dim) {
    const float each = static_cast<float>(1 / static_cast<extended>(dim));
    for (int k = 0; k < dim; k++)
        lambda[k] = each;
}

void rule_omega_start(float* omega, int rank, int dim) {
    const float diagonal = static_cast<float>(1 / std::sqrt(static_cast<extended>(rank)));
    for (long long q = 0; q < static_cast<long long>(rank) * dim; q++)
        omega[q] = 0;
    for (int r = 0; r < rank && r < dim; r++)
        omega[static_cast<long long>(r) * dim + r] = diagonal;
}

void lvq_rule_run(const RuleRun& run, cbtrain::Random& random, const cbtrain::Sink& sink,
                  const cbtrain::FitHooks* hooks) {
    switch (run.rule) {
        case cbtrain::Algorithm::lvq1:
        case cbtrain::Algorithm::olvq1:
            run_lvq1(run, random, sink, hooks);
            break;
        default:
            run_glvq(run, random, sink, hooks);
    }
}
