// fit(): the whole run for any rule, the program's and the LVQ family's.
#include <cmath>
#include <cstring>
#include <utility>

#include "base/error.h"
#include "base/threads.h"
#include "cbtrain/cbtrain.h"
#include "driver/api_detail.h"
#include "lvq/lvq_rules.h"
#include "search/metric.h"
#include "store/metric_file.h"

namespace {

using cbtrain::Algorithm;

// The rules whose Metric carries values: lambda for grlvq, omega for gmlvq. For the other rules
// start_metric_of returns before filling either.
bool learns_metric(Algorithm rule) {
    return rule == Algorithm::grlvq || rule == Algorithm::gmlvq;
}

// Picks the path in fit(): a rule missing from this list goes to train_heard and never reaches
// check_settings or lvq_rule_run.
bool family(Algorithm rule) {
    return rule == Algorithm::lvq1 || rule == Algorithm::olvq1 || rule == Algorithm::glvq ||
           learns_metric(rule);
}

// The settings a family rule reads, checked before anything is designed.
void check_settings(const cbtrain::Settings& s, int dim) {
    if (!(std::isfinite(s.alpha) && s.alpha >= 0))
        cb_fail(1, "ERROR: alpha must be a finite number, 0 or more\n");
    // A negative rate passes on purpose: fit() replaces it with a fiftieth of alpha.
    if (std::isnan(s.relevance_rate) || std::isinf(s.relevance_rate))
        cb_fail(1, "ERROR: relevance_rate must be finite (below 0: alpha / 50)\n");
    if (!(std::isfinite(s.beta) && s.beta > 0))
        cb_fail(1, "ERROR: beta must be a finite number above 0\n");
    if (s.activation != cbtrain::Activation::identity &&
        s.activation != cbtrain::Activation::sigmoid)
        cb_fail(1, "ERROR: activation must be identity or sigmoid\n");
    // Rank matters to gmlvq alone. With dimension 12, ranks 0 to 12 pass and -1 and 13 fail;
    // start_metric_of later turns 0 into a rank.
    if (s.algorithm == Algorithm::gmlvq && (s.rank < 0 || s.rank > dim))
        cb_fail(1, "ERROR: rank %d is outside 1 .. %d (the dimension; 0 takes it)\n", s.rank, dim);
}

// Stops at the first bad value in row order and counts from 1: a NaN in rows[0][2] is reported as
// vector 1, component 3.
void check_finite(const cbtrain::VectorView& v, const char* what) {
    for (int t = 0; t < v.count; t++)
        for (int k = 0; k < v.dim; k++)
            if (!std::isfinite(v.rows[t][k]))
                cb_fail(255, "ERROR: %s %d, component %d, is not finite\n", what, t + 1, k + 1);
}

cbtrain::VectorSet copy_of(const cbtrain::VectorSet& from) {
    cbtrain::VectorSet copy(from.count, from.dim, "CodeBook", "CodeClass");
    if (from.count > 0) {
        // One copy from rows[0] takes the whole set, which needs the rows of both sets to lie back
        // to back: 3 vectors of dimension 4 are 12 floats. The casts come before the product so
        // that it cannot overflow int.
        std::memcpy(copy.rows[0], from.rows[0],
                    sizeof(float) * static_cast<std::size_t>(from.count) *
                        static_cast<std::size_t>(from.dim));
        std::memcpy(copy.labels, from.labels, sizeof(int) * static_cast<std::size_t>(from.count));
    }
    copy.max_label = from.max_label;
    return copy;
}

// The metric a rule starts from: *given when it is of the rule, else the start.
cbtrain::Metric start_metric_of(const cbtrain::Settings& s, int dim, const cbtrain::Metric* given) {
    cbtrain::Metric m;
    m.rule = s.algorithm;
    m.dim = dim;
    // A given metric is neither read nor checked for a rule that learns none.
    if (!learns_metric(s.algorithm))
        return m;
    if (given != nullptr && given->rule == s.algorithm) {
        check_metric(*given, dim);
        // A rank of 0 in the settings accepts whatever rank the given metric has; another value
        // must match it.
        if (s.algorithm == Algorithm::gmlvq && s.rank != 0 && s.rank != given->rank)
            cb_fail(1, "ERROR: rank %d differs from the start metric's rank %d\n", s.rank,
                    given->rank);
        m.rank = given->rank;
        m.lambda = given->lambda;
        m.omega = given->omega;
        // A metric that measures nothing starts afresh, as a collapse does.
        bool any = false;
        for (float v : m.lambda)
            any = any || v != 0;
        for (float v : m.omega)
            any = any || v != 0;
        // If all values are zero, control falls through to the fresh start below, with m.rank
        // already taken from *given.
        if (any)
            return m;
    } else if (given != nullptr && learns_metric(given->rule)) {
        // Only a metric of the other learning rule is an error; one marked with a rule that learns
        // none is passed over and the fresh start is used.
        cb_fail(1, "ERROR: the start metric is of rule %s, not %s\n", rule_name(given->rule),
                rule_name(s.algorithm));
    }
    if (s.algorithm == Algorithm::grlvq) {
        m.lambda.assign(static_cast<std::size_t>(dim), 0.0f);
        rule_lambda_start(m.lambda.data(), dim);
    } else {
        // A start of zeros keeps its own rank.
        if (m.rank == 0)
            m.rank = s.rank == 0 ? dim : s.rank;
        // rank rows of dim values in one block: rank 2 in dimension 12 makes 24 floats, rank 0
        // became 12 above and makes 144.
        m.omega.assign(static_cast<std::size_t>(m.rank) * static_cast<std::size_t>(dim), 0.0f);
        rule_omega_start(m.omega.data(), m.rank, dim);
    }
    return m;
}

}  // namespace

namespace cbtrain {

Model fit(const VectorView& data, const Settings& settings, Random& random, const Sink& sink,
          const VectorSet* start, const Metric* start_metric, const FitHooks* hooks) {
    Model model;
    model.metric.rule = settings.algorithm;
    model.metric.dim = data.dim;
    // On this path start_metric is ignored, and the returned metric holds just the rule and the
    // dimension.
    if (!family(settings.algorithm)) {
        model.codebook = train_heard(data, settings, random, sink, start, hooks);
        return model;
    }
    check_settings(settings, data.dim);
    check_finite(data, "training vector");
    // Comes before the codebook so that a wrong rule or rank is reported before any design work is
    // spent.
    Metric metric = start_metric_of(settings, data.dim, start_metric);
    VectorSet book;
    if (start != nullptr) {
        check_retrain(*start, data);
        check_finite(view(*start), "start code vector");
        // Training works on a copy, because RuleRun takes plain pointers and the caller's start is
        // const.
        book = copy_of(*start);
    } else {
        book = design_exact(data, settings, sink);
    }
    if (book.count == 0)
        cb_fail(255, "ERROR: no code vectors to train\n");

    // RuleRun borrows its arrays: book, metric, data and team must stay alive and keep their
    // storage until lvq_rule_run returns.
    RuleRun run;
    run.rule = settings.algorithm;
    run.CodeBook = book.rows;
    run.CodeClass = book.labels;
    run.CodeNum = book.count;
    run.DataMatrix = data.rows;
    run.DataClass = data.labels;
    run.DataNum = data.count;
    run.dimension = data.dim;
    run.epoch = settings.epoch;
    run.alpha = settings.alpha;
    // Below 0 means derived: alpha 0.05 gives 0.001. A rate of exactly 0 is kept as 0.
    run.relevance_rate =
        settings.relevance_rate < 0 ? settings.alpha / 50.0f : settings.relevance_rate;
    run.activation = settings.activation;
    run.beta = settings.beta;
    run.rank = metric.rank;
    // A vector the rule does not use is empty and is passed as null.
    run.lambda = metric.lambda.empty() ? nullptr : metric.lambda.data();
    run.omega = metric.omega.empty() ? nullptr : metric.omega.data();
    Workers team(resolve_threads(settings.threads));
    run.team = &team;
    lvq_rule_run(run, random, sink, hooks);
    // Moved only after the run, since run points into both until then.
    model.codebook = std::move(book);
    model.metric = std::move(metric);
    return model;
}

}  // namespace cbtrain
