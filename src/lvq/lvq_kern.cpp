/*
 * Trains a labelled codebook in steps that each draw a group of training vectors, looking for
 * members that share the first one's label. For each class, the members' distances to their
 * nearest code of that class are summed, and the class with the lowest sum wins. A wrong winner is
 * pushed away and the drawn class pulled in, member by member; a right one may let two codes move
 * slightly towards the first member. The entry points share one routine and differ in the search
 * paths, workers and hooks they pass. The search holds its own state on the codebook, so every
 * moved code must be reported to it before the next search.
 */
#include "lvq/lvq_kern.h"

#include <climits>

#include "base/numeric.h"
#include "base/scope.h"
#include "base/sink.h"
#include "cbtrain/common.h"
#include "lvq/lvq_progress.h"
#include "search/nearest.h"
#include "store/allo_arr.h"

namespace {

void lvq_kern_run(float** CodeBook, float** DataMatrix, const int* CodeClass, const int* DataClass,
                  int CodeNum, int DataNum, int dimension, float alpha, float epsilon, int epoch,
                  int group, bool fast, cbtrain::Random& random, int verbose,
                  const cbtrain::Sink& sink, Workers* team, const cbtrain::FitHooks* hooks);

}  // namespace

// win has no effect here: the winner comes from the class sums alone, with no window test.
void lvq_kern(float** CodeBook, float** DataMatrix, const int* CodeClass, const int* DataClass,
              int CodeNum, int DataNum, int dimension, float alpha, float epsilon, float /*win*/,
              int epoch, int group, cbtrain::Random& random, int verbose, const cbtrain::Sink& sink,
              Workers* team, const cbtrain::FitHooks* hooks) {
    lvq_kern_run(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, dimension, alpha,
                 epsilon, epoch, group, kFastPaths, random, verbose, sink, team, hooks);
}

void lvq_kern_plain(float** CodeBook, float** DataMatrix, const int* CodeClass,
                    const int* DataClass, int CodeNum, int DataNum, int dimension, float alpha,
                    float epsilon, float /*win*/, int epoch, int group, cbtrain::Random& random,
                    int verbose, const cbtrain::Sink& sink, const cbtrain::FitHooks* hooks) {
    lvq_kern_run(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, dimension, alpha,
                 epsilon, epoch, group, false, random, verbose, sink, nullptr, hooks);
}

void lvq_kern_plain(float** CodeBook, float** DataMatrix, const int* CodeClass,
                    const int* DataClass, int CodeNum, int DataNum, int dimension, float alpha,
                    float epsilon, float win, int epoch, int group, cbtrain::Random& random,
                    int verbose, const cbtrain::Sink& sink) {
    lvq_kern_plain(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, dimension, alpha,
                   epsilon, win, epoch, group, random, verbose, sink, nullptr);
}

namespace {

void lvq_kern_run(float** CodeBook, float** DataMatrix, const int* CodeClass, const int* DataClass,
                  int CodeNum, int DataNum, int dimension, float alpha, float epsilon, int epoch,
                  int group, bool fast, cbtrain::Random& random, int verbose,
                  const cbtrain::Sink& sink, Workers* team, const cbtrain::FitHooks* hooks) {
    // Widened before multiplying, since 100,000 vectors over 50,000 epochs make 5,000,000,000
    // steps, too many for an int. With DataNum or epoch 0 the loop never starts, so nothing is
    // divided by zero.
    const long long total = static_cast<long long>(DataNum) * epoch;
    const float T = static_cast<float>(total);
    int epoch_number = 1;
    long long wrong_count = 0, epsilon_count = 0;

    // K is the highest label, not the number of classes: labels 1 and 3 give K = 3. An empty
    // codebook or only negative labels give 0, which keeps the K + 1 sizes below at least 1.
    int K = 0;
    if (CodeNum > 0) {
        K = CodeClass[0];
        for (int i = 1; i < CodeNum; i++)
            if (CodeClass[i] > K)
                K = CodeClass[i];
    }
    if (K < 0)
        K = 0;

    Owned1D<float> CurrDist(CodeNum, "CurrDist");
    Owned1D<float> AccuDist(static_cast<long long>(K) + 1, "AccuDist");
    // NCode[j][c] is the index of the code of class c nearest to member j.
    Owned2D<int> NCode(static_cast<long long>(group) + 1, static_cast<long long>(K) + 1, "NCode");
    Owned1D<int> Members(group > 1 ? group : 1, "Members");
    const long long retry_limit = 100LL * K;
    // The fast class search keeps the codebook in lanes grouped by class, and
    // each member's nearest per class in Best.
    fast = fast && K < INT_MAX;
    // If this block can't be had, only the search drops its fast path; draw and the prefetches
    // still go by fast.
    float* Best = fast ? static_cast<float*>(
                             allo_detail::zero_block(static_cast<long long>(K) + 1, sizeof(float)))
                       : nullptr;
    ScopeExit release_best([&] { Free1d(Best); });
    NearestSearch search(CodeBook, CodeClass, fast ? K + 1 : 1, CodeNum, dimension, CurrDist,
                         fast && Best != nullptr);
    nearest_shared(search, team);
    // Exact class sums only for the classes that can still win.
    GroupScratch sums;
    ScopeExit release_sums([&] { group_scratch_close(sums); });
    const bool by_bounds = group_scratch_open(sums, search, group);
    if (by_bounds)
        group_scratch_shared(sums, search, team);
    const bool report = sink.progress != nullptr;
    const bool hear = hooks != nullptr && hooks->epoch != nullptr;
    long long heard_errors = 0;
    extended heard_rates = 0;
    // Same-class members take dozens of draws each.
    const Remainder by_count(DataNum > 0 ? static_cast<std::uint32_t>(DataNum) : 1);
    // Both branches must turn the same random number into the same index, or fast and plain runs
    // would train on different vectors.
    auto draw = [&] {
        const int r = random.next();
        return fast ? static_cast<int>(by_count.of(static_cast<std::uint32_t>(r))) : r % DataNum;
    };

    // t counts down so that G falls linearly to 0 at the last step. With DataNum 4, epoch 2 and
    // alpha 0.1, t runs from 7 to 0 and G from 0.0875 to 0.
    for (long long t = total - 1; t >= 0; t--) {
        // True before an epoch's last step has made its moves. With DataNum 4 and epoch 2 this is
        // t = 4 and t = 0, so the first line counts the moves of t = 7, 6 and 5.
        if (t % DataNum == 0) {
            if (verbose)
                sink_printf(sink, "Epoch %d, Vector Updated %lld %lld\n", epoch_number++,
                            wrong_count, epsilon_count);
            wrong_count = epsilon_count = 0;
        }
        Members[0] = draw();
        const int y = DataClass[Members[0]];
        // Each member's row is fetched while the next one is drawn.
        if (fast)
            __builtin_prefetch(DataMatrix[Members[0]]);
        for (int j = 1; j < group; j++) {
            for (long long attempt = 0;; attempt++) {
                const int r = draw();
                Members[j] = r;
                // Tested before the label, so the draw that passes the limit is kept whatever its
                // label. With K = 3, attempts 0 to 300 are checked and attempt 301 is taken as it
                // is.
                if (attempt > retry_limit) {
                    sink_printf(sink, "No more same class vectors found!\n");
                    break;
                }
                if (DataClass[r] == y)
                    break;
            }
            if (fast)
                __builtin_prefetch(DataMatrix[Members[j]]);
        }

        const extended G = (static_cast<extended>(alpha) * t) / T;
        if (hear) {
            // Each member's nearest of all codes, before any of the step's
            // moves (the group's own search keeps class nearests only).
            for (int j = 0; j < group; j++) {
                int i1, i2;
                float d1, d2;
                const int member = Members[j];
                nearest_two(search, DataMatrix[member], &i1, &d1, &i2, &d2, DataClass[member]);
                heard_errors += CodeClass[i1] != DataClass[member];
            }
            heard_rates += G;
        }

        AccuDist[0] = Sentinel;
        // Labels outside 1 .. K use column 0, which is never written and holds 0.
        const int ycol = y >= 1 && y <= K ? y : 0;
        if (by_bounds) {
            // Whichever pass runs, the code below reads only the lowest sum and the NCode columns
            // winner and ycol, so those must be right for every member.
            group_accumulate(search, sums, DataMatrix, Members, ycol, AccuDist, NCode);
        } else if (search.fast) {
            // Members one by one; every class sum still adds its members in order.
            for (int c = 1; c <= K; c++)
                AccuDist[c] = 0;
            for (int j = 0; j < group; j++) {
                class_nearest_all(search, DataMatrix[Members[j]], Best, NCode[j]);
                for (int c = 1; c <= K; c++)
                    AccuDist[c] = AccuDist[c] + Best[c];
            }
        } else {
            for (int c = 1; c <= K; c++) {
                AccuDist[c] = 0;
                for (int j = 0; j < group; j++) {
                    const float* x = DataMatrix[Members[j]];
                    AccuDist[c] = AccuDist[c] + class_nearest_plain(CodeBook, CodeClass, CodeNum, x,
                                                                    dimension, c, &NCode[j][c]);
                }
            }
        }
        int winner = 0;
        float best = AccuDist[0];
        // The strict test gives ties to the lower label: sums of 5, 3 and 3 for classes 1 to 3
        // make class 2 the winner.
        for (int c = 1; c <= K; c++) {
            if (AccuDist[c] < best) {
                best = AccuDist[c];
                winner = c;
            }
        }

        if (winner != y) {
            for (int j = 0; j < group; j++) {
                const float* x = DataMatrix[Members[j]];
                float* w = CodeBook[NCode[j][winner]];
                float* v = CodeBook[NCode[j][ycol]];
                // Measured afresh because an earlier member of the group may have moved these same
                // codes since the class pass.
                const extended dw = squared_distance(w, x, dimension);
                const extended dv = squared_distance(v, x, dimension);
                // Only members nearer to the winner's code than to their own class's are acted on;
                // equal or NaN distances are skipped.
                if (!(dv > dw))
                    continue;
                wrong_count++;
                // With x = 1, w = 0.5, v = 0 and G = 0.1, w moves away to 0.45 and v moves closer
                // to 0.1.
                for (int k = 0; k < dimension; k++) {
                    w[k] = static_cast<float>(w[k] - (static_cast<extended>(x[k]) - w[k]) * G);
                    v[k] = static_cast<float>(v[k] + (static_cast<extended>(x[k]) - v[k]) * G);
                }
                nearest_moved(search, NCode[j][winner]);
                nearest_moved(search, NCode[j][ycol]);
            }
        } else {
            // Only the first member moves codes here, whatever the group size.
            const float* x = DataMatrix[Members[0]];
            int i1, i2;
            float d1, d2;
            // No code vector has moved since the group's pass.
            if (by_bounds)
                group_nearest_two(search, sums, x, &i1, &d1, &i2, &d2);
            else
                nearest_two(search, x, &i1, &d1, &i2, &d2);
            // The group's win is not enough: both of this vector's nearest codes must carry y.
            // With y = 2 and nearest labels 2 and 3, nothing moves.
            if (CodeClass[i2] == CodeClass[i1] && y == CodeClass[i1]) {
                float* c1 = CodeBook[i1];
                float* c2 = CodeBook[i2];
                for (int k = 0; k < dimension; k++) {
                    // With x = 1, c1 = 0.5, G = 0.1 and epsilon = 0.2, c1 becomes 0.51. Regrouping
                    // the products could change the rounded float.
                    c1[k] = static_cast<float>(c1[k] + ((static_cast<extended>(x[k]) - c1[k]) * G) *
                                                           epsilon);
                    c2[k] = static_cast<float>(c2[k] + ((static_cast<extended>(x[k]) - c2[k]) * G) *
                                                           epsilon);
                }
                epsilon_count++;
                nearest_moved(search, i1);
                nearest_moved(search, i2);
            }
        }
        // total - t counts the steps done, this one included, so the report covers whole epochs:
        // with DataNum 4, t = 4 closes epoch 1.
        if (hear && (total - t) % DataNum == 0) {
            cbtrain::EpochReport r{};
            r.epoch = static_cast<int>((total - t) / DataNum);
            r.epochs = epoch;
            r.errors = heard_errors;
            // Errors are counted per member but G once per step, hence DataNum times group here
            // and DataNum alone for the mean.
            r.steps = static_cast<long long>(DataNum) * group;
            r.rate_mean = static_cast<double>(heard_rates / DataNum);
            hooks->epoch(hooks->context, r);
            heard_errors = 0;
            heard_rates = 0;
        }
        if (report)
            report_steps(sink, total, t, DataNum, epoch);
    }
}

}  // namespace
