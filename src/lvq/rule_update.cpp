// The plain moves: every quantity in extended precision from the stored
// floats, components in index order, stored as floats at the end.
#include "lvq/rule_update.h"

#include <cmath>

#include "lvq/lvq_rules.h"

MoveScratch::MoveScratch(int dim, int rank)
    : ep(dim, "Step"),
      em(dim, "Step"),
      up(dim, "Step"),
      um(dim, "Step"),
      next(rank > 0 ? static_cast<long long>(rank) * dim : dim, "Step") {}

namespace {

// Lambda (x - w) = Omega^T p of each code, from the metric before the step.
// Two components at a time, so that four sums overlap.
void matrix_directions(const GlvqMove& m, MoveScratch& s) {
    const int dim = m.dim, rank = m.rank;
    int k = 0;
    for (; k + 2 <= dim; k += 2) {
        extended sp0 = 0, sm0 = 0, sp1 = 0, sm1 = 0;
        for (int r = 0; r < rank; r++) {
            const float* o = m.omega + static_cast<long long>(r) * dim + k;
            const extended o0 = o[0], o1 = o[1];
            sp0 += o0 * m.pp[r];
            sm0 += o0 * m.pm[r];
            sp1 += o1 * m.pp[r];
            sm1 += o1 * m.pm[r];
        }
        s.up[k] = sp0;
        s.um[k] = sm0;
        s.up[k + 1] = sp1;
        s.um[k + 1] = sm1;
    }
    for (; k < dim; k++) {
        extended sp = 0, sm = 0;
        for (int r = 0; r < rank; r++) {
            const extended o = m.omega[static_cast<long long>(r) * dim + k];
            sp += o * m.pp[r];
            sm += o * m.pm[r];
        }
        s.up[k] = sp;
        s.um[k] = sm;
    }
}

// Omega - 2 Gr (xi+ p+ (x - w+)^T - xi- p- (x - w-)^T), divided by the root of
// its sum of squares; all 0 (or no number): back to the start.
bool update_omega(const GlvqMove& m, MoveScratch& s) {
    const int dim = m.dim, rank = m.rank;
    const extended g2 = m.Gr * 2;
    extended total = 0;
    for (int r = 0; r < rank; r++) {
        const extended cp = m.xi_p * m.pp[r], cm = m.xi_m * m.pm[r];
        for (int k = 0; k < dim; k++) {
            const long long q = static_cast<long long>(r) * dim + k;
            const extended v = m.omega[q] - g2 * (cp * s.ep[k] - cm * s.em[k]);
            s.next[q] = v;
            total += v * v;
        }
    }
    if (!(total > 0)) {
        rule_omega_start(m.omega, rank, dim);
        return true;
    }
    if (!std::isfinite(total))
        return false;
    const extended norm = std::sqrt(total);
    const long long size = static_cast<long long>(rank) * dim;
    for (long long q = 0; q < size; q++)
        m.omega[q] = static_cast<float>(s.next[q] / norm);
    return true;
}

}  // namespace

bool glvq_move_plain(const GlvqMove& m, MoveScratch& s) {
    const int dim = m.dim;
    float* wp = m.wp;
    float* wm = m.wm;
    const float* x = m.x;
    if (m.omega != nullptr) {
        for (int k = 0; k < dim; k++) {
            s.ep[k] = static_cast<extended>(x[k]) - wp[k];
            s.em[k] = static_cast<extended>(x[k]) - wm[k];
        }
        matrix_directions(m, s);
        if (!update_omega(m, s))
            return false;
        for (int k = 0; k < dim; k++) {
            wp[k] = static_cast<float>(wp[k] + m.a_p * s.up[k]);
            wm[k] = static_cast<float>(wm[k] - m.a_m * s.um[k]);
        }
    } else if (m.lambda != nullptr) {
        // Component by component: lambda's new value before its normalisation,
        // and both codes moved by the lambda before the step.
        extended total = 0;
        for (int k = 0; k < dim; k++) {
            const extended e_p = static_cast<extended>(x[k]) - wp[k];
            const extended e_m = static_cast<extended>(x[k]) - wm[k];
            const extended lk = m.lambda[k];
            const extended v = lk - m.Gr * (m.xi_p * (e_p * e_p) - m.xi_m * (e_m * e_m));
            s.next[k] = v > 0 ? v : 0;
            total += s.next[k];
            wp[k] = static_cast<float>(wp[k] + m.a_p * (lk * e_p));
            wm[k] = static_cast<float>(wm[k] - m.a_m * (lk * e_m));
        }
        // Divided by its sum; all 0: back to 1/d.
        if (!(total > 0)) {
            rule_lambda_start(m.lambda, dim);
        } else {
            for (int k = 0; k < dim; k++)
                m.lambda[k] = static_cast<float>(s.next[k] / total);
        }
    } else {
        for (int k = 0; k < dim; k++) {
            const extended xk = x[k];
            wp[k] = static_cast<float>(wp[k] + m.a_p * (xk - wp[k]));
            wm[k] = static_cast<float>(wm[k] - m.a_m * (xk - wm[k]));
        }
    }
    return true;
}
