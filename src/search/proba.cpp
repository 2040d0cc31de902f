#include "search/proba.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "store/allo_arr.h"

namespace {

constexpr int kBlock = 2048;
constexpr int kSteps = 80;
constexpr double kHalfWidth = 20;  // the bracket, in powers of two either side of s

long long blocks_of(int count) {
    return (static_cast<long long>(count) + kBlock - 1) / kBlock;
}

// L(tau) over the vectors of use, in blocks summed in order.
double likelihood(const double* gaps, const int* truth, int count, int classes, double tau,
                  double* block_sums, Workers* team) {
    const int blocks = static_cast<int>(blocks_of(count));
    auto block = [&](int b) {
        double sum = 0;
        const int end = std::min(count, (b + 1) * kBlock);
        for (int t = b * kBlock; t < end; t++) {
            if (truth[t] < 0)
                continue;
            const double* g = gaps + static_cast<long long>(t) * classes;
            if (!std::isfinite(g[truth[t]]))
                continue;
            double s = 0;
            for (int k = 0; k < classes; k++)
                s += std::exp(-g[k] / tau);
            sum += -g[truth[t]] / tau - std::log(s);
        }
        block_sums[b] = sum;
    };
    if (team != nullptr && blocks > 1)
        team->run(blocks, block);
    else
        for (int b = 0; b < blocks; b++)
            block(b);
    double total = 0;
    for (int b = 0; b < blocks; b++)
        total += block_sums[b];
    return total;
}

}  // namespace

void class_gaps(const MetricRef& m, float* const* codebook, const int* code_class, int codes,
                int classes, const float* const* data, int count, double* gaps, int* predicted,
                Workers* team) {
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
            double* g = gaps + t * classes;
            const bool fallback = !(best_d < Sentinel);
            predicted[t] = code_class[best];
            for (int k = 0; k < classes; k++)
                g[k] = fallback ? std::numeric_limits<double>::quiet_NaN()
                                : static_cast<double>(nearest[k] - best_d);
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
    Owned1D<double> block_sums(blocks_of(count), "Likelihood");
    auto L = [&](double x) {
        return likelihood(gaps, truth, count, classes, std::exp(x), block_sums, team);
    };
    const double golden = (std::sqrt(5.0) - 1) / 2;
    double a = std::log(scale) - kHalfWidth * std::log(2.0);
    double b = std::log(scale) + kHalfWidth * std::log(2.0);
    double c = b - golden * (b - a), d = a + golden * (b - a);
    double fc = L(c), fd = L(d);
    for (int step = 0; step < kSteps; step++) {
        if (fc >= fd) {
            b = d;
            d = c;
            fd = fc;
            c = b - golden * (b - a);
            fc = L(c);
        } else {
            a = c;
            c = d;
            fc = fd;
            d = a + golden * (b - a);
            fd = L(d);
        }
    }
    return std::exp((a + b) / 2);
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
