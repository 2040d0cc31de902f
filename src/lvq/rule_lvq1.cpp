// lvq1 and olvq1: the nearest code vector (the program's running distance,
// first minimum wins) pulled towards the vector when its label is the
// vector's, pushed away otherwise; lvq1 at the schedule's rate G, olvq1 at a
// rate of each code's own.
#include "lvq/lvq_engi.h"
#include "lvq/lvq_steps.h"
#include "search/nearest.h"
#include "store/allo_arr.h"

namespace {

struct Lvq1Rule {
    const RuleRun& run;
    NearestSearch& search;
    float* rate;  // olvq1: each code's rate; null for lvq1

    void step(int l, const Schedule& s, StepTally& tally) {
        const float* x = run.DataMatrix[l];
        const int y = run.DataClass[l];
        int i1, i2;
        float d1, d2;
        nearest_two(search, x, &i1, &d1, &i2, &d2, y);
        const bool right = run.CodeClass[i1] == y;
        if (!right)
            tally.errors++;
        extended G = s.G;
        if (rate != nullptr) {
            // r / (1 + s r), s = +1 or -1, and back to alpha outside (0, alpha].
            const extended r = rate[i1];
            float next = static_cast<float>(r / (1 + (right ? r : -r)));
            if (!(next > 0 && next <= run.alpha))
                next = run.alpha;
            rate[i1] = next;
            G = next;
        }
        float* c = run.CodeBook[i1];
        lvq_move(c, x, run.dimension, G, 0.0f, right ? 0 : 1, run.fast);
        if (!all_finite(c, run.dimension))
            rule_diverged("a code vector", s);
        nearest_moved(search, i1);
    }

    void internals(cbtrain::EpochReport& r) const {
        if (rate == nullptr)
            return;
        extended sum = 0;
        for (int i = 0; i < run.CodeNum; i++)
            sum += rate[i];
        r.rate_mean = static_cast<double>(sum / run.CodeNum);
    }
};

}  // namespace

void run_lvq1(const RuleRun& run, cbtrain::Random& random, const cbtrain::Sink& sink,
              const cbtrain::FitHooks* hooks) {
    Owned1D<float> CurrDist(run.CodeNum, "CurrDist");
    NearestSearch search(run.CodeBook, run.CodeClass, 1, run.CodeNum, run.dimension, CurrDist,
                         run.fast);
    if (run.fast)
        nearest_shared(search, run.team);
    Owned1D<float> rate;
    if (run.rule == cbtrain::Algorithm::olvq1) {
        rate = Owned1D<float>(run.CodeNum, "Rate");
        for (int i = 0; i < run.CodeNum; i++)
            rate[i] = run.alpha;
    }
    Lvq1Rule rule{run, search, rate};
    run_steps(rule, run.DataNum, run.epoch, run.alpha, random, sink, hooks);
}
