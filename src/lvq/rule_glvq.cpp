// glvq, grlvq and gmlvq: w+ the nearest code vector of the vector's label and
// w- the nearest of another, by the rule's distance; mu = (d+ - d-)/(d+ + d-);
// both moved along the gradient of f(mu), and grlvq's lambda or gmlvq's Omega
// with them. Everything of a step is formed in extended precision from the
// values before it and stored as floats at its end.
#include <cmath>
#include <utility>

#include "lvq/lvq_steps.h"
#include "lvq/rule_lanes.h"
#include "lvq/rule_update.h"
#include "search/metric.h"
#include "store/allo_arr.h"

namespace {

using cbtrain::Activation;
using cbtrain::Algorithm;

// The nearest right (p) and wrong (m) code vectors of a step, -1 for none.
struct Nearest {
    int ip = -1, im = -1;
    extended dp = 0, dm = 0;
};

// Bounds on the extended distance of every code vector from double sums:
// every term of glvq's and grlvq's sums is 0 or at least 2^-447, so nothing
// underflows, and the double sum lies within (dim + 4) 2^-53 of the exact one
// as the extended sum does within (dim + 3) 2^-64: a margin of (dim + 8) 2^-52
// holds both. gmlvq's components p_r get a margin of (dim + 4) 2^-52 of the sum
// of |omega_rj (x_j - w_j)|, their squares' sum (rank + 4) 2^-52 and 2^-1000
// for what underflows.
struct Bounds {
    int dim = 0, rank = 0;
    Owned1D<double> x;      // the step's vector
    Owned1D<double> scale;  // grlvq: lambda
    Owned1D<double> omega;  // gmlvq: omega, then |omega|, rank x dim each
    Owned1D<double> diff;   // gmlvq: x - w
    Owned1D<double> lo, hi;
};

double sum_squares_plain(const double* x, const float* w, const double* scale, int dim) {
    double sum = 0;
    for (int k = 0; k < dim; k++) {
        const double d = x[k] - w[k];
        sum += scale != nullptr ? d * d * scale[k] : d * d;
    }
    return sum;
}

// omega (x - w) in doubles: p and the sums of |omega_rj (x_j - w_j)|, a.
void project_plain(const double* omega, const double* magnitude, const double* diff, int rank,
                   int dim, double* p, double* a) {
    for (int r = 0; r < rank; r++) {
        const double* o = omega + static_cast<long long>(r) * dim;
        const double* m = magnitude + static_cast<long long>(r) * dim;
        double ps = 0, pa = 0;
        for (int k = 0; k < dim; k++) {
            ps += o[k] * diff[k];
            pa += m[k] * std::fabs(diff[k]);
        }
        p[r] = ps;
        a[r] = pa;
    }
}

struct GlvqRule {
    const RuleRun& run;
    int dim, rank;
    RuleLanes lanes;
    bool lanes_open = false;
    Relay* relay = nullptr;  // the lanes' pieces go there where they are shared
    Owned1D<int> list;       // the lanes' candidates
    Bounds b;
    MoveScratch scratch;  // the plain move's
    bool sure_move;       // the sure move is tried first
    SureScratch sure;     // and its scratch
    // gmlvq: the projections of the nearest right and wrong codes so far and of
    // the candidate weighed last (three buffers that change places).
    Owned1D<extended> projections;
    extended *pp = nullptr, *pm = nullptr, *pc = nullptr, *pd = nullptr;
    Owned1D<double> proj;  // gmlvq: 2 x rank doubles
    MetricRef metric;

    explicit GlvqRule(const RuleRun& r)
        : run(r),
          dim(r.dimension),
          rank(r.rule == Algorithm::gmlvq ? r.rank : 0),
          lanes_open(r.fast &&
                     rule_lanes_open(lanes, r.CodeBook, r.CodeClass, r.CodeNum, r.dimension, rank)),
          scratch(dim, rank),
          sure_move(r.fast && (r.lambda != nullptr || rank > 0) &&
                    static_cast<long long>(rank) * dim <= kSureMatrixMost),
          sure(sure_move ? dim : 0, sure_move ? rank : 0, r.lambda != nullptr || rank > 0) {
        metric.lambda = run.lambda;
        metric.omega = run.lambda == nullptr ? run.omega : nullptr;
        metric.rank = rank;
        metric.dim = dim;
        if (rank > 0) {
            projections = Owned1D<extended>(4LL * rank, "Step");
            pp = projections;
            pm = pp + rank;
            pc = pm + rank;
            pd = pc + rank;
        }
        if (lanes_open)
            list = Owned1D<int>(run.CodeNum, "Candidates");
        if (run.fast) {
            b.dim = dim;
            b.rank = rank;
            b.x = Owned1D<double>(dim, "Bounds");
            b.lo = Owned1D<double>(run.CodeNum, "Bounds");
            b.hi = Owned1D<double>(run.CodeNum, "Bounds");
            if (run.lambda != nullptr)
                b.scale = Owned1D<double>(dim, "Bounds");
            if (rank > 0) {
                b.omega = Owned1D<double>(2LL * rank * dim, "Bounds");
                b.diff = Owned1D<double>(dim, "Bounds");
                proj = Owned1D<double>(2LL * rank, "Bounds");
            }
        }
    }

    ~GlvqRule() { rule_lanes_close(lanes); }
    GlvqRule(const GlvqRule&) = delete;
    GlvqRule& operator=(const GlvqRule&) = delete;

    extended distance(const float* x, int i) const {
        return metric_distance(metric, run.CodeBook[i], x);
    }

    // Code vector i for its side (x's label or another): a strictly smaller
    // distance wins, so of equal ones the first that comes.
    // gmlvq keeps the winners' projections for the update (their sum of squares
    // is matrix_distance's value).
    void consider(const float* x, int y, int i, Nearest* n) {
        extended d;
        if (rank > 0) {
            rule_project(x, run.CodeBook[i], run.omega, rank, dim, pc);
            d = projected_distance(pc);
        } else {
            d = distance(x, i);
        }
        weigh(y, i, d, n, pc);
    }

    // Candidates i and j (i before j) in turn, their distances formed side by
    // side where the metric allows (the same sums, overlapped).
    void consider_two(const float* x, int y, int i, int j, Nearest* n) {
        extended di, dj;
        if (rank > 0) {
            rule_project_two(x, run.CodeBook[i], run.CodeBook[j], run.omega, rank, dim, pc, pd);
            di = projected_distance(pc);
            dj = projected_distance(pd);
        } else {
            metric_distance_two(metric, run.CodeBook[i], run.CodeBook[j], x, &di, &dj);
        }
        weigh(y, i, di, n, pc);
        weigh(y, j, dj, n, pd);
    }

    // gmlvq's distance from a projection p: sum_r p_r p_r in index order, as
    // matrix_distance forms it.
    extended projected_distance(const extended* p) const {
        extended d = 0;
        for (int r = 0; r < rank; r++)
            d += p[r] * p[r];
        return d;
    }

    // Candidate i at distance d for its side; gmlvq's winner keeps its
    // projection (in buf, which changes places with the side's).
    void weigh(int y, int i, extended d, Nearest* n, extended*& buf) {
        if (run.CodeClass[i] == y) {
            if (n->ip < 0 || d < n->dp) {
                n->ip = i;
                n->dp = d;
                std::swap(pp, buf);
            }
        } else if (n->im < 0 || d < n->dm) {
            n->im = i;
            n->dm = d;
            std::swap(pm, buf);
        }
    }

    // The plain search: every code vector's extended distance, first minimum wins.
    void nearest_plain(const float* x, int y, Nearest* n) {
        for (int i = 0; i < run.CodeNum; i++)
            consider(x, y, i, n);
    }

    // The fast search: bounds for all (from the lanes, or in double where they
    // cannot be used), the extended distance only for code vectors whose lower
    // bound reaches the smallest upper bound of their side (which must hold the
    // first minimum), in index order as the plain search.

    void nearest_fast(const float* x, int y, Nearest* n) {
        if (lanes_open) {
            const int count = rule_lanes_candidates(lanes, x, y, run.lambda,
                                                    rank > 0 ? run.omega : nullptr, list, relay);
            if (count >= 0) {
                int q = 0;
                for (; q + 2 <= count; q += 2)
                    consider_two(x, y, list[q], list[q + 1], n);
                if (q < count)
                    consider(x, y, list[q], n);
                return;
            }
        }
        for (int k = 0; k < dim; k++)
            b.x[k] = x[k];
        const double* scale = nullptr;
        if (run.lambda != nullptr) {
            for (int k = 0; k < dim; k++)
                b.scale[k] = run.lambda[k];
            scale = b.scale;
        }
        const long long size = static_cast<long long>(rank) * dim;
        for (long long q = 0; q < size; q++) {
            b.omega[q] = run.omega[q];
            b.omega[size + q] = std::fabs(b.omega[q]);
        }
        const double margin = (dim + 8) * 0x1p-52;
        const double margin_p = (dim + 4) * 0x1p-52, margin_sum = (rank + 4) * 0x1p-52;
        double best_p = HUGE_VAL, best_m = HUGE_VAL;
        for (int i = 0; i < run.CodeNum; i++) {
            const float* w = run.CodeBook[i];
            double lo, hi;
            if (rank == 0) {
                const double s = sum_squares_plain(b.x, w, scale, dim);
                lo = s * (1 - margin);
                hi = s * (1 + margin) + 0x1p-1000;
            } else {
                for (int k = 0; k < dim; k++)
                    b.diff[k] = b.x[k] - w[k];
                double* p = proj;
                double* a = proj + rank;
                project_plain(b.omega, b.omega + size, b.diff, rank, dim, p, a);
                double sl = 0, sh = 0;
                for (int r = 0; r < rank; r++) {
                    const double e = a[r] * margin_p;
                    const double m = std::fabs(p[r]);
                    const double l = m > e ? (m - e) * (1 - 0x1p-50) : 0;
                    const double h = (m + e) * (1 + 0x1p-50);
                    sl += l * l;
                    sh += h * h;
                }
                lo = sl * (1 - margin_sum);
                hi = sh * (1 + margin_sum) + 0x1p-1000;
            }
            b.lo[i] = lo;
            b.hi[i] = hi;
            double& best = run.CodeClass[i] == y ? best_p : best_m;
            if (hi < best)
                best = hi;
        }
        for (int i = 0; i < run.CodeNum; i++) {
            const bool right = run.CodeClass[i] == y;
            if (b.lo[i] <= (right ? best_p : best_m))
                consider(x, y, i, n);
        }
    }

    void step(int l, const Schedule& s, StepTally& tally) {
        const float* x = run.DataMatrix[l];
        const int y = run.DataClass[l];
        Nearest n;
        if (run.fast)
            nearest_fast(x, y, &n);
        else
            nearest_plain(x, y, &n);
        // The nearest of all: the lower distance, at equal ones the lower index.
        if (n.ip < 0 || (n.im >= 0 && (n.dm < n.dp || (n.dm == n.dp && n.im < n.ip))))
            tally.errors++;
        if (n.ip < 0 || n.im < 0)
            return;
        const extended sum = n.dp + n.dm;
        if (sum == 0)
            return;
        const extended mu = (n.dp - n.dm) / sum;
        extended slope = 1, f = mu;
        if (run.activation == Activation::sigmoid) {
            const extended z = run.beta * mu;
            const extended sg = 1 / (1 + std::exp(-z));
            slope = run.beta * sg * (1 - sg);
            f = sg;
        }
        tally.cost += f;
        const extended square = sum * sum;
        const extended xi_p = slope * 2 * n.dm / square;
        const extended xi_m = slope * 2 * n.dp / square;
        const extended a_p = s.G * xi_p * 2;
        const extended a_m = s.G * xi_m * 2;
        const extended Gr = (static_cast<extended>(s.t) * run.relevance_rate) / s.T;

        GlvqMove move;
        move.x = x;
        move.wp = run.CodeBook[n.ip];
        move.wm = run.CodeBook[n.im];
        move.lambda = rank > 0 ? nullptr : run.lambda;
        move.omega = rank > 0 ? run.omega : nullptr;
        move.dim = dim;
        move.rank = rank;
        move.pp = pp;
        move.pm = pm;
        move.a_p = a_p;
        move.a_m = a_m;
        move.xi_p = xi_p;
        move.xi_m = xi_m;
        move.Gr = Gr;
        float* wp = move.wp;
        float* wm = move.wm;
        // A sure move's floats are all finite.
        if (!(sure_move && glvq_move_sure(move, sure))) {
            if (!glvq_move_plain(move, scratch))
                rule_diverged("Omega", s);
            if (!all_finite(wp, dim) || !all_finite(wm, dim))
                rule_diverged("a code vector", s);
        }
        if (lanes_open) {
            rule_lanes_set(lanes, n.ip, wp);
            rule_lanes_set(lanes, n.im, wm);
        }
    }

    void internals(cbtrain::EpochReport& r) const {
        if (run.lambda != nullptr) {
            extended sum = 0, top = 0;
            for (int k = 0; k < dim; k++) {
                sum += run.lambda[k];
                if (run.lambda[k] > top)
                    top = run.lambda[k];
            }
            r.relevance_sum = static_cast<double>(sum);
            r.relevance_max = static_cast<double>(top);
        } else if (rank > 0) {
            extended sum = 0, top = 0;
            for (int k = 0; k < dim; k++) {
                extended diagonal = 0;
                for (int q = 0; q < rank; q++) {
                    const extended o = run.omega[static_cast<long long>(q) * dim + k];
                    diagonal += o * o;
                }
                sum += diagonal;
                if (diagonal > top)
                    top = diagonal;
            }
            r.relevance_sum = static_cast<double>(sum);
            r.relevance_max = static_cast<double>(top);
        }
    }
};

}  // namespace

void run_glvq(const RuleRun& run, cbtrain::Random& random, const cbtrain::Sink& sink,
              const cbtrain::FitHooks* hooks) {
    GlvqRule rule(run);
    if (rule.lanes_open && rule_lanes_share(rule.lanes, run.team)) {
        run.team->relay(rule.lanes.helpers, [&](Relay& relay) {
            rule.relay = &relay;
            run_steps(rule, run.DataNum, run.epoch, run.alpha, random, sink, hooks);
        });
        return;
    }
    run_steps(rule, run.DataNum, run.epoch, run.alpha, random, sink, hooks);
}
