// The step loop of the LVQ family: draw, schedule, the rule's step (its
// search, update and store), the epoch's report. A rule is a type with
//   void step(int l, const Schedule& s, StepTally& tally);
//   void internals(cbtrain::EpochReport& r) const;  // its own part of a report
// and nothing else of the loop; see rule_lvq1.cpp and rule_glvq.cpp.
#ifndef CBTRAIN_LVQ_LVQ_STEPS_H
#define CBTRAIN_LVQ_LVQ_STEPS_H

#include <cmath>

#include "base/error.h"
#include "base/numeric.h"
#include "cbtrain/common.h"
#include "lvq/lvq_progress.h"
#include "lvq/lvq_rules.h"

// The step with countdown t of T (the step total as a float): G = (t alpha) / T.
struct Schedule {
    long long t;
    long long total;
    float T;
    extended G;
};

// What the steps of an epoch add up for its report.
struct StepTally {
    extended cost = 0;
    long long errors = 0;
};

// Whether every one of count floats is finite.
inline bool all_finite(const float* v, long long count) {
    for (long long k = 0; k < count; k++)
        if (!std::isfinite(v[k]))
            return false;
    return true;
}

// A stored value left the finite range at the step with countdown t: the run
// stops rather than train on.
[[noreturn]] inline void rule_diverged(const char* what, const Schedule& s) {
    cb_fail(255,
            "ERROR: %s left the finite range at step %lld of %lld: the learning rate is too "
            "large for the data\n",
            what, s.total - s.t, s.total);
}

// Each rule's run: lvq_rule_run's for that rule.
void run_lvq1(const RuleRun& run, cbtrain::Random& random, const cbtrain::Sink& sink,
              const cbtrain::FitHooks* hooks);
void run_glvq(const RuleRun& run, cbtrain::Random& random, const cbtrain::Sink& sink,
              const cbtrain::FitHooks* hooks);

// DataNum x epoch steps, t from the total - 1 down to 0, each drawing
// l = random mod DataNum as the program's rules do.
template <class Rule>
void run_steps(Rule& rule, int DataNum, int epoch, float alpha, cbtrain::Random& random,
               const cbtrain::Sink& sink, const cbtrain::FitHooks* hooks) {
    const long long total = DataNum > 0 && epoch > 0 ? static_cast<long long>(DataNum) * epoch : 0;
    const float T = static_cast<float>(total);
    const bool report = sink.progress != nullptr;
    const bool hear = hooks != nullptr && hooks->epoch != nullptr;
    StepTally tally;
    extended rates = 0;
    for (long long t = total - 1; t >= 0; t--) {
        const int l = random.next() % DataNum;
        const Schedule s{t, total, T, (static_cast<extended>(t) * alpha) / T};
        rule.step(l, s, tally);
        rates += s.G;
        const long long done = total - t;
        if (hear && done % DataNum == 0) {
            cbtrain::EpochReport r{};
            r.epoch = static_cast<int>(done / DataNum);
            r.epochs = epoch;
            r.cost = static_cast<double>(tally.cost);
            r.errors = tally.errors;
            r.steps = DataNum;
            r.rate_mean = static_cast<double>(rates / DataNum);
            rule.internals(r);
            hooks->epoch(hooks->context, r);
            tally = StepTally{};
            rates = 0;
        }
        if (report)
            report_steps(sink, total, t, DataNum, epoch);
    }
}

#endif
