// The LVQ family's rules: one step by hand for each, the steps that change
// nothing, lambda's clipping and normalisation, Omega's normalisation, the
// fast paths against the plain ones, threads, and the faults that must be
// refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/scope.h"
#include "base/simd.h"
#include "base/threads.h"
#include "cbtrain/cbtrain.h"
#include "lvq/lvq_engi.h"
#include "lvq/lvq_kern.h"
#include "lvq/lvq_rules.h"
#include "search/metric.h"
#include "store/metric_file.h"

namespace {

using cbtrain::Activation;
using cbtrain::Algorithm;

// Owned vectors from rows of numbers and labels.
cbtrain::VectorSet make_set(const std::vector<std::vector<float>>& rows,
                            const std::vector<int>& labels) {
    // The width comes from the first row, so there must be at least one row, none may be shorter
    // than the first, and labels needs an entry for each row. Nothing here checks this.
    const int dim = static_cast<int>(rows[0].size());
    cbtrain::VectorSet s(static_cast<long long>(rows.size()), dim);
    for (std::size_t i = 0; i < rows.size(); i++) {
        for (int k = 0; k < dim; k++)
            s.rows[i][k] = rows[i][static_cast<std::size_t>(k)];
        s.labels[i] = labels[i];
        if (labels[i] > s.max_label)
            s.max_label = labels[i];
    }
    return s;
}

// Copies one row out as a vector, so that a test can compare it by value and a failure prints its
// numbers. The index counts from 0 and is not checked.
std::vector<float> row_of(const cbtrain::VectorSet& s, int i) {
    return std::vector<float>(s.rows[i], s.rows[i] + s.dim);
}

// Joins the rows in order into one vector, so a single comparison covers a whole codebook. Labels
// are left out; tests that care about them compare them apart.
std::vector<float> all_of(const cbtrain::VectorSet& s) {
    std::vector<float> v;
    for (int i = 0; i < s.count; i++)
        v.insert(v.end(), s.rows[i], s.rows[i] + s.dim);
    return v;
}

// A sink's write callback that drops the text, for runs whose warnings are expected and would only
// clutter the test output.
void discard(void*, const char*, std::size_t) {}

// Shared by the tests through hear, which appends a report per epoch. Whoever reads it must clear
// it before the run: one_step does, but the thread test feeds it without clearing, so leftovers
// can be present.
std::vector<cbtrain::EpochReport> heard;
void hear(void*, const cbtrain::EpochReport& r) {
    heard.push_back(r);
}

// One training vector drawn twice (one epoch each): with alpha 0.5 the first
// step has G = 0.25 and the second G = 0, which moves nothing.
cbtrain::Model one_step(Algorithm rule, const cbtrain::VectorSet& data,
                        const cbtrain::VectorSet& start, float relevance_rate = 0.5f,
                        int rank = 0) {
    cbtrain::Settings s;
    s.algorithm = rule;
    s.alpha = 0.5f;
    // With one training vector the run has T = 2 steps, and the rate is t alpha / T for t = 1, 0:
    // 1 x 0.5 / 2 = 0.25, then 0. The tests by hand count on data holding one row. olvq1 keeps
    // rates of its own, so there both steps move.
    s.epoch = 2;
    s.relevance_rate = relevance_rate;
    s.rank = rank;
    cbtrain::Random random;
    cbtrain::FitHooks hooks;
    hooks.epoch = hear;
    heard.clear();
    // No start metric is given, so lambda and Omega begin at their built-in values, which the
    // worked numbers of the grlvq and gmlvq tests build on.
    return cbtrain::fit(cbtrain::view(data), s, random, cbtrain::Sink{}, &start, nullptr, &hooks);
}

// The squared distances are 1 + 4 = 5 to code 0 and 9 + 4 = 13 to code 1, so code 0 is the nearest
// and has the wrong label. It moves away from x by G = 0.25: 0 - 0.25 x (1, 2) = (-0.25, -0.5).
// Code 1 has the right label but is not the nearest, and stays.
TEST(RuleStep, Lvq1PushesTheWrongNearestCode) {
    const auto data = make_set({{1, 2}}, {2});
    const auto start = make_set({{0, 0}, {4, 0}}, {1, 2});
    const auto m = one_step(Algorithm::lvq1, data, start);
    EXPECT_EQ(row_of(m.codebook, 0), (std::vector<float>{-0.25f, -0.5f}));
    EXPECT_EQ(row_of(m.codebook, 1), (std::vector<float>{4, 0}));
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].errors, 1);
    EXPECT_EQ(heard[0].steps, 1);
    // Exact equality is fine here: 0.25 is a power of two and an epoch has a single step, so the
    // mean rounds nothing.
    EXPECT_EQ(heard[0].rate_mean, 0.25);
    EXPECT_EQ(heard[1].rate_mean, 0.0);
    EXPECT_TRUE(m.metric.lambda.empty() && m.metric.omega.empty());
    EXPECT_EQ(m.metric.rule, Algorithm::lvq1);
}

TEST(RuleStep, Olvq1RatesShrinkAndReturnToAlpha) {
    const auto start = make_set({{0, 0}, {4, 0}}, {1, 2});
    // Wrong twice: r / (1 - r) = 1 leaves (0, alpha], back to 0.5 each time.
    const auto wrong = one_step(Algorithm::olvq1, make_set({{1, 2}}, {2}), start);
    // Both steps push by 0.5. First 0 - 0.5 x (1, 2) = (-0.5, -1); then -0.5 - 0.5 x 1.5 = -1.25
    // and -1 - 0.5 x 3 = -2.5.
    EXPECT_EQ(row_of(wrong.codebook, 0), (std::vector<float>{-1.25f, -2.5f}));
    // This must be read before the next one_step, which clears heard.
    EXPECT_EQ(heard[1].rate_mean, (0.5 + 0.5) / 2);
    // Right twice: r = float(0.5 / 1.5), then float(r / (1 + r)).
    const auto right = one_step(Algorithm::olvq1, make_set({{1, 2}}, {1}), start);
    // The rate is updated before the move it governs, so the first right step already moves by
    // 1/3, not by 0.5, and the second by (1/3) / (4/3) = 1/4. The code goes from (0, 0) to about
    // (1/3, 2/3) and ends near (0.5, 1).
    const float r1 = static_cast<float>(0.5L / 1.5L);
    // The expected values repeat the rule's rounding: each component is formed in extended
    // precision and stored as a float after each step. Carrying c0 and c1 on unrounded could
    // change the last bit, and the comparison is exact.
    const float c0 = static_cast<float>(0 + (1.0L - 0) * r1);
    const float c1 = static_cast<float>(0 + (2.0L - 0) * r1);
    const float r2 =
        static_cast<float>(static_cast<long double>(r1) / (1 + static_cast<long double>(r1)));
    const float c0b = static_cast<float>(c0 + (1.0L - c0) * r2);
    const float c1b = static_cast<float>(c1 + (2.0L - c1) * r2);
    EXPECT_EQ(row_of(right.codebook, 0), (std::vector<float>{c0b, c1b}));
    EXPECT_EQ(heard[0].errors, 0);
}

TEST(RuleStep, GlvqMovesTheNearestRightAndWrongCodes) {
    // d+ = 1, d- = 3: mu = -1/2, xi+ = 3/8, xi- = 1/8; G = 1/4.
    const auto data = make_set({{0, 0, 0}}, {1});
    // Code 2 has the right label too but is farther than code 0, so it must stay where it is: one
    // code of each side moves per step.
    const auto start = make_set({{1, 0, 0}, {1, 1, 1}, {9, 9, 9}}, {1, 2, 1});
    const auto m = one_step(Algorithm::glvq, data, start);
    // The moves are G xi 2: 1/4 x 3/8 x 2 = 0.1875 towards x for the right code, 1 - 0.1875 =
    // 0.8125, and 1/4 x 1/8 x 2 = 0.0625 away from x for the wrong one, 1 + 0.0625 = 1.0625.
    EXPECT_EQ(row_of(m.codebook, 0), (std::vector<float>{0.8125f, 0, 0}));
    EXPECT_EQ(row_of(m.codebook, 1), (std::vector<float>{1.0625f, 1.0625f, 1.0625f}));
    EXPECT_EQ(row_of(m.codebook, 2), (std::vector<float>{9, 9, 9}));
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].cost, -0.5);
    EXPECT_EQ(heard[0].errors, 0);
    // The second epoch's rate is 0, but its cost is still measured, now on the moved codes: about
    // (0.660 - 3.387) / 4.047 = -0.674, down from -0.5.
    const long double dp = 0.8125L * 0.8125L, dm = 3 * 1.0625L * 1.0625L;
    EXPECT_EQ(heard[1].cost, static_cast<double>((dp - dm) / (dp + dm)));
}

TEST(RuleStep, GlvqSigmoidScalesByTheSlope) {
    const auto data = make_set({{0, 0, 0}}, {1});
    const auto start = make_set({{1, 0, 0}, {1, 1, 1}}, {1, 2});
    cbtrain::Settings s;
    s.algorithm = Algorithm::glvq;
    s.alpha = 0.5f;
    s.epoch = 2;
    s.activation = Activation::sigmoid;
    cbtrain::Random random;
    const auto m = cbtrain::fit(cbtrain::view(data), s, random, cbtrain::Sink{}, &start);
    // Same distances as in the test before, so mu = -1/2. The settings leave beta alone and the
    // expected value takes it as 2: sg = 1 / (1 + e), about 0.269, and the slope is 2 x 0.269 x
    // 0.731, about 0.393. The right code then moves by 0.1875 x 0.393 = 0.074 instead of 0.1875.
    const long double sg = 1 / (1 + std::exp(-(2 * -0.5L)));
    const long double slope = 2 * sg * (1 - sg);
    const long double a_p = 0.25L * (slope * 2 * 3 / 16) * 2;
    EXPECT_EQ(m.codebook.rows[0][0], static_cast<float>(1 + a_p * (0 - 1.0L)));
}

TEST(RuleStep, GrlvqClipsAndNormalisesLambda) {
    // lambda = 1/4 each, d+ = 1/4, d- = 3/4: xi+ = 3/2, xi- = 1/2, G = Gr = 1/4 x 2.
    const auto data = make_set({{0, 0, 0, 0}}, {1});
    const auto start = make_set({{1, 0, 0, 0}, {1, 1, 1, 0}}, {1, 2});
    const auto m = one_step(Algorithm::grlvq, data, start, 1.0f);
    // Each component's move also carries its relevance, taken before lambda is updated: 1/4 x 3/2
    // x 2 x 1/4 = 0.1875 for the right code and 1/4 x 1/2 x 2 x 1/4 = 0.0625 for the wrong one.
    EXPECT_EQ(row_of(m.codebook, 0), (std::vector<float>{0.8125f, 0, 0, 0}));
    EXPECT_EQ(row_of(m.codebook, 1), (std::vector<float>{1.0625f, 1.0625f, 1.0625f, 0}));
    // 1/4 - 1/2 (3/2 - 1/2) < 0 clipped; 1/4 + 1/4 twice; 1/4: divided by 5/4.
    // The second step (Gr = 0) divides by a sum that rounding left near 1.
    std::vector<long double> l = {0, 0.5L / 1.25L, 0.5L / 1.25L, 0.25L / 1.25L};
    std::vector<float> once(4);
    // The total adds the stored floats, not the values in l: the assignment inside the sum yields
    // the rounded float. The second step can divide only by what the first one stored, so summing
    // l would give a different last bit.
    long double total = 0;
    for (int k = 0; k < 4; k++)
        total += once[static_cast<std::size_t>(k)] =
            static_cast<float>(l[static_cast<std::size_t>(k)]);
    std::vector<float> twice(4);
    for (int k = 0; k < 4; k++)
        twice[static_cast<std::size_t>(k)] =
            static_cast<float>(once[static_cast<std::size_t>(k)] / total);
    // The model holds lambda after both steps, hence twice, while heard[0] was reported after the
    // first one and is held against once. Its largest relevance is 0.5 / 1.25 = 0.4, shared by
    // components 1 and 2.
    EXPECT_EQ(m.metric.lambda, twice);
    EXPECT_EQ(m.metric.rule, Algorithm::grlvq);
    EXPECT_FLOAT_EQ(static_cast<float>(heard[0].relevance_sum), 1.0f);
    EXPECT_EQ(heard[0].relevance_max, static_cast<double>(once[1]));
}

TEST(RuleStep, GmlvqMovesOmegaAndNormalisesIt) {
    // rank 1: Omega = (1, 0); p+ = -2, p- = 2, d+ = d- = 4: mu = 0, xi = 1/8.
    const auto data = make_set({{0, 0}}, {1});
    const auto start = make_set({{2, 1}, {-2, 3}}, {1, 2});
    // The relevance rate of 0.5 falls like alpha: Gr = 0.5 x 1/2 = 0.25 in the first step and 0 in
    // the second.
    const auto m = one_step(Algorithm::gmlvq, data, start, 0.5f, 1);
    // w -+= G xi 2 Omega^T p = 1/16 (-+2, 0).
    EXPECT_EQ(m.codebook.rows[0][0], 1.875f);
    EXPECT_EQ(m.codebook.rows[1][0], -2.125f);
    // The second components stay because Omega's second column is still 0 when the codes move.
    // Updating Omega before the codes would make that column -1/2 and shift them.
    EXPECT_EQ(m.codebook.rows[0][1], 1.0f);
    EXPECT_EQ(m.codebook.rows[1][1], 3.0f);
    // Omega - 2 Gr (xi+ p+ e+ - xi- p- e-) = (1, -1/2), divided by sqrt(5/4); the
    // second step (Gr = 0) divides by the root of what the floats sum to.
    const long double n1 = std::sqrt(1.25L);
    // With e+ = (-2, -1) and e- = (2, -3) the bracket is 1/8 x (4, 2) - 1/8 x (4, -6) = (0, 1);
    // times 2 Gr = 1/2 it takes 1/2 off the second entry alone. The sum of squares is then 1 +
    // 1/4.
    const float o0 = static_cast<float>(1 / n1), o1 = static_cast<float>(-0.5L / n1);
    const long double n2 =
        std::sqrt(static_cast<long double>(o0) * o0 + static_cast<long double>(o1) * o1);
    EXPECT_EQ(m.metric.omega,
              (std::vector<float>{static_cast<float>(o0 / n2), static_cast<float>(o1 / n2)}));
    EXPECT_EQ(m.metric.rank, 1);
    EXPECT_EQ(heard[0].errors, 0);  // d+ = d-: the lower index, w+, is the nearest
}

TEST(RuleStep, StepsWithoutBothCodesOrWithZeroDistancesChangeNothing) {
    // These three rules need a nearest code on each side, right and wrong. lvq1 and olvq1 move the
    // nearest code whatever its label, so they have no such empty step.
    for (Algorithm rule : {Algorithm::glvq, Algorithm::grlvq, Algorithm::gmlvq}) {
        // No code of another label; then no code of the vector's label.
        const auto only = make_set({{1, 2}, {3, 5}}, {1, 1});
        const auto m = one_step(rule, make_set({{0, 1}}, {1}), only);
        EXPECT_EQ(all_of(m.codebook), all_of(only));
        EXPECT_EQ(heard[0].cost, 0.0);
        // Errors are counted even where nothing moves: here the nearest code has the vector's
        // label, so there is none, while below every code has another label and the step counts as
        // one error.
        EXPECT_EQ(heard[0].errors, 0);
        const auto other = make_set({{1, 2}, {3, 5}}, {2, 2});
        const auto wrong = one_step(rule, make_set({{0, 1}}, {1}), other);
        EXPECT_EQ(all_of(wrong.codebook), all_of(other));
        EXPECT_EQ(heard[0].errors, 1);
        // d+ + d- = 0: x on both codes.
        const auto same = make_set({{1, 1}, {1, 1}}, {1, 2});
        // With both distances 0 the factor 2 d / (d+ + d-)^2 would be 0 / 0, and a NaN would
        // spread to the codes and the metric. The step has to be skipped before that division.
        const auto z = one_step(rule, make_set({{1, 1}}, {1}), same);
        EXPECT_EQ(all_of(z.codebook), all_of(same));
        if (rule == Algorithm::grlvq) {
            EXPECT_EQ(z.metric.lambda, (std::vector<float>{0.5f, 0.5f}));
        }
    }
}

// Random data on a coarse grid (ties of distances are common) in a few classes.
// scale takes them where float squares underflow or overflow.
cbtrain::VectorSet grid_data(std::mt19937& gen, int count, int dim, int classes,
                             float scale = 0.5f) {
    cbtrain::VectorSet s(count, dim);
    std::uniform_int_distribution<int> value(-4, 4), label(1, classes);
    for (int i = 0; i < count; i++) {
        for (int k = 0; k < dim; k++)
            s.rows[i][k] = static_cast<float>(value(gen)) * scale;
        s.labels[i] = label(gen);
    }
    // Labels are drawn at random, so a small set may miss a class altogether. max_label is still
    // set to the number asked for, so that data and start codes agree on the range of classes.
    s.max_label = classes;
    return s;
}

// What a run leaves behind. lambda and omega are both filled whatever the rule, but a rule is
// handed just its own, so the other keeps its start values and compares equal.
struct Trained {
    std::vector<float> book, lambda, omega;
};

Trained run_rule(Algorithm rule, const cbtrain::VectorSet& data, const cbtrain::VectorSet& start,
                 bool fast, int rank, Activation activation) {
    // lvq_rule_run trains the codebook in place, so each run works on its own copy; otherwise the
    // plain run would change the start that the fast run is to begin from.
    cbtrain::VectorSet book(start.count, start.dim);
    for (int i = 0; i < start.count; i++) {
        std::memcpy(book.rows[i], start.rows[i],
                    sizeof(float) * static_cast<std::size_t>(start.dim));
        book.labels[i] = start.labels[i];
    }
    Trained out;
    out.lambda.assign(static_cast<std::size_t>(data.dim), 0);
    rule_lambda_start(out.lambda.data(), data.dim);
    out.omega.assign(static_cast<std::size_t>(rank) * static_cast<std::size_t>(data.dim), 0);
    rule_omega_start(out.omega.data(), rank, data.dim);
    RuleRun run;
    run.rule = rule;
    run.CodeBook = book.rows;
    run.CodeClass = book.labels;
    run.CodeNum = book.count;
    run.DataMatrix = data.rows;
    run.DataClass = data.labels;
    run.DataNum = data.count;
    run.dimension = data.dim;
    run.epoch = 3;
    run.alpha = rule == Algorithm::olvq1 ? 0.3f : 0.1f;
    run.relevance_rate = 0.01f;
    run.activation = activation;
    run.rank = rank;
    // Null tells the run that a metric is not in use. The pointers reach into the vectors of out,
    // so these must not be resized between here and the end of the run.
    run.lambda = rule == Algorithm::grlvq ? out.lambda.data() : nullptr;
    run.omega = rule == Algorithm::gmlvq ? out.omega.data() : nullptr;
    run.fast = fast;
    // A fresh generator for each run makes the plain and the fast run draw the same vectors in the
    // same order. One shared between runs would go on where the last stopped, and the results
    // would differ for that reason alone.
    cbtrain::Random random;
    lvq_rule_run(run, random);
    out.book = all_of(book);
    return out;
}

// The fast run gave the plain run's codebook and metric, bit for bit.
void expect_same_run(const Trained& plain, const Trained& fast, const std::string& what) {
    // Comparing bytes also tells 0 from -0, which == does not. Both books are copies of the same
    // start, so the plain one's size holds for both.
    EXPECT_EQ(std::memcmp(plain.book.data(), fast.book.data(), plain.book.size() * 4), 0) << what;
    EXPECT_EQ(plain.lambda, fast.lambda) << what;
    EXPECT_EQ(plain.omega, fast.omega) << what;
}

TEST(RuleFast, SameFloatsAsThePlainPathOnRandomInputs) {
    std::mt19937 gen(7);
    for (int trial = 0; trial < 18; trial++) {
        // The first nine trials have dimensions 1 to 7, the later ones 14 to 20, so both short and
        // long vectors are covered.
        const int dim = 1 + trial % 7 + (trial > 8 ? 13 : 0);
        const int classes = 2 + trial % 3;
        // The square of 3e-23 is about 9e-46, below the smallest float above 0 (1.4e-45), and that
        // of 2e19 is 4e38, past the largest (3.4e38). Distances in float cannot rank codes at
        // these scales, yet the fast path must still match the plain one.
        const float scale = trial % 3 == 0 ? 0.5f : trial % 3 == 1 ? 3e-23f : 2e19f;
        const auto data = grid_data(gen, 60, dim, classes, scale);
        // Up to 60 codes: lanes of several blocks, four at a time and alone.
        const auto start = grid_data(gen, classes * (4 + 4 * (trial % 4)), dim, classes, scale);
        // Stays within 1 .. dim, from a single row up to a square Omega: trial 5 has dimension 6
        // and rank 6.
        const int rank = 1 + trial % dim;
        const Activation act = trial % 2 ? Activation::sigmoid : Activation::identity;
        for (Algorithm rule : {Algorithm::lvq1, Algorithm::olvq1, Algorithm::glvq, Algorithm::grlvq,
                               Algorithm::gmlvq}) {
            const Trained plain = run_rule(rule, data, start, false, rank, act);
            // The plain result is formed once per rule and both settings of the baseline switch
            // are held against it, so the two fast variants are also shown to agree with each
            // other.
            for (bool baseline : {false, true}) {
                simd_force_baseline(baseline);
                const Trained fast = run_rule(rule, data, start, true, rank, act);
                // The switch outlives the call, so it is set back at once; left on, it would force
                // the baseline code on later runs and tests.
                simd_force_baseline(false);
                expect_same_run(plain, fast,
                                "trial " + std::to_string(trial) + " rule " + rule_name(rule) +
                                    " " + std::to_string(baseline));
            }
        }
    }
}

// Codebooks of many blocks of eight, whose passes take eight blocks at a
// time, then four, then one (137 codes: 8 + 8 + 1 blocks; 100: 8 + 4 + 1),
// on values without ties, so that any code may be the nearest.
TEST(RuleFast, ManyBlocksOfCodes) {
    std::mt19937 gen(13);
    std::normal_distribution<float> value(0, 1);
    auto normal_set = [&](int count, int dim, int classes) {
        cbtrain::VectorSet s(count, dim);
        for (int i = 0; i < count; i++) {
            for (int k = 0; k < dim; k++)
                s.rows[i][k] = value(gen);
            // Labels go round 1 .. classes, so every class has codes and vectors, unlike in
            // grid_data, where chance decides.
            s.labels[i] = 1 + i % classes;
        }
        s.max_label = classes;
        return s;
    };
    for (const int codes : {137, 100}) {
        const auto data = normal_set(150, 6, 5);
        const auto start = normal_set(codes, 6, 5);
        for (Algorithm rule : {Algorithm::glvq, Algorithm::grlvq, Algorithm::gmlvq}) {
            const Trained plain = run_rule(rule, data, start, false, 3, Activation::identity);
            const Trained fast = run_rule(rule, data, start, true, 3, Activation::identity);
            expect_same_run(plain, fast,
                            std::string(rule_name(rule)) + " " + std::to_string(codes));
        }
    }
}

// Code vectors a float step or two from each other and from training vectors:
// distances that agree in float and differ only in extended precision.
TEST(RuleFast, NearTiesAreSettledAsThePlainPathSettlesThem) {
    std::mt19937 gen(21);
    std::normal_distribution<float> value(0, 1);
    for (int dim : {3, 17, 40}) {
        cbtrain::VectorSet data(80, dim);
        for (int i = 0; i < 80; i++) {
            for (int k = 0; k < dim; k++)
                data.rows[i][k] = value(gen);
            data.labels[i] = 1 + i % 3;
        }
        data.max_label = 3;
        cbtrain::VectorSet start(48, dim);
        for (int i = 0; i < 48; i++) {
            // Codes come in pairs: code 2j is training vector j itself and code 2j + 1 the same
            // vector with each component one float higher. With 48 codes, i / 2 ends at 23, well
            // inside the 80 vectors.
            const float* from = data.rows[(i / 2) % 80];
            for (int k = 0; k < dim; k++)
                start.rows[i][k] = i % 2 == 0 ? from[k] : std::nextafter(from[k], INFINITY);
            // Labels change every three codes but pairs every two, so some pairs share a label
            // (codes 0 and 1) and others do not (codes 2 and 3 have labels 1 and 2). Near ties
            // thus occur within a class and between the nearest right and wrong codes.
            start.labels[i] = 1 + (i / 3) % 3;
        }
        start.max_label = 3;
        for (Algorithm rule : {Algorithm::lvq1, Algorithm::olvq1, Algorithm::glvq, Algorithm::grlvq,
                               Algorithm::gmlvq}) {
            const Trained plain = run_rule(rule, data, start, false, dim, Activation::identity);
            const Trained fast = run_rule(rule, data, start, true, dim, Activation::identity);
            expect_same_run(plain, fast, std::string(rule_name(rule)) + " " + std::to_string(dim));
        }
    }
}

TEST(RuleFast, ProjectionIsTheMatrixDistances) {
    std::mt19937 gen(3);
    std::normal_distribution<float> v(0, 3);
    // Ranks below, at and past the four rows formed side by side.
    for (int rank : {1, 2, 3, 4, 7, 9}) {
        std::vector<float> x(9), w(9), omega(rank * 9);
        for (int trial = 0; trial < 50; trial++) {
            for (auto* a : {&x, &w, &omega})
                for (float& f : *a)
                    f = v(gen);
            // Room for 9 rows, the largest rank in the list above; a larger rank there needs
            // larger arrays here and below.
            extended p[9];
            rule_project(x.data(), w.data(), omega.data(), rank, 9, p);
            extended sum = 0;
            for (int r = 0; r < rank; r++)
                sum += p[r] * p[r];
            // The two calls take the vector and the code in opposite order; that flips the sign of
            // each projection, which squaring removes. The comparison is exact, so the squares
            // must be summed in row order and in extended precision, as above.
            EXPECT_EQ(sum, matrix_distance(w.data(), x.data(), omega.data(), rank, 9)) << rank;
            // Two codes at once: each one's projection, bit for bit.
            std::vector<float> w2(9);
            for (float& f : w2)
                f = v(gen);
            extended p1[9], p2[9], q[9];
            rule_project_two(x.data(), w.data(), w2.data(), omega.data(), rank, 9, p1, p2);
            rule_project(x.data(), w2.data(), omega.data(), rank, 9, q);
            for (int r = 0; r < rank; r++) {
                EXPECT_EQ(p1[r], p[r]) << rank;
                EXPECT_EQ(p2[r], q[r]) << rank;
            }
        }
    }
}

TEST(RuleThreads, SameBytesOnAnyThreadCount) {
    std::mt19937 gen(11);
    // Small and wide: every shared piece as fine as the team allows.
    threads_force_split(true);
    // Puts the switch back however the test ends, also when fit throws, so that later tests are
    // not split this finely.
    ScopeExit unforce([] { threads_force_split(false); });
    for (const auto& data : {grid_data(gen, 300, 6, 3), grid_data(gen, 120, 300, 3)})
        for (Algorithm rule : {Algorithm::lvq1, Algorithm::olvq1, Algorithm::glvq, Algorithm::grlvq,
                               Algorithm::gmlvq}) {
            if (data.dim > 100 && rule == Algorithm::gmlvq)
                continue;  // a wide Omega is slow and takes no shared passes
            std::vector<float> first, metric_first;
            // The list must begin with 1: that run fills first and metric_first, which the runs on
            // 2, 3 and 8 threads are held against.
            for (int threads : {1, 2, 3, 8}) {
                cbtrain::Settings s;
                s.algorithm = rule;
                s.codes = 3;
                s.threads = threads;
                cbtrain::Random random;
                // Listening (epoch reports, a status line) changes nothing either.
                cbtrain::FitHooks hooks;
                hooks.epoch = hear;
                cbtrain::Sink sink;
                sink.progress = [](void*, const cbtrain::Progress&) {};
                const bool listen = threads == 3;
                const auto m =
                    cbtrain::fit(cbtrain::view(data), s, random, listen ? sink : cbtrain::Sink{},
                                 nullptr, nullptr, listen ? &hooks : nullptr);
                // Both metrics are joined into one vector, so one comparison serves every rule;
                // for lvq1 it is empty.
                std::vector<float> metric = m.metric.lambda;
                metric.insert(metric.end(), m.metric.omega.begin(), m.metric.omega.end());
                if (threads == 1) {
                    first = all_of(m.codebook);
                    metric_first = metric;
                    // 3 codes for each of 3 classes. It holds because every class occurs in the
                    // data.
                    EXPECT_EQ(m.codebook.count, 9);
                } else {
                    EXPECT_EQ(all_of(m.codebook), first) << rule_name(rule) << " " << threads;
                    EXPECT_EQ(metric, metric_first);
                }
            }
        }
}

// The message and status fit() throws, or "" when it does not.
std::string fit_error(const cbtrain::VectorSet& data, const cbtrain::Settings& s,
                      const cbtrain::VectorSet* start = nullptr,
                      const cbtrain::Metric* metric = nullptr, int* status = nullptr) {
    cbtrain::Random random;
    try {
        cbtrain::fit(cbtrain::view(data), s, random, cbtrain::Sink{}, start, metric);
    } catch (const cbtrain::Error& e) {
        // The status is written only when fit throws. After a run that succeeds the caller's
        // variable keeps its old value, so it says nothing without the message beside it.
        if (status != nullptr)
            *status = e.status();
        return e.what();
    }
    return "";
}

TEST(RuleFaults, BadSettingsAreRefusedByName) {
    const auto data = make_set({{0, 1}, {1, 0}, {2, 2}, {3, 1}}, {1, 1, 2, 2});
    struct Case {
        // Lambdas without captures turn into plain function pointers, so each case is just a
        // change to the settings and the message it must cause.
        void (*set)(cbtrain::Settings&);
        const char* message;
    } cases[] = {
        {[](cbtrain::Settings& s) { s.alpha = -0.1f; },
         "ERROR: alpha must be a finite number, 0 or more\n"},
        {[](cbtrain::Settings& s) { s.alpha = NAN; },
         "ERROR: alpha must be a finite number, 0 or more\n"},
        {[](cbtrain::Settings& s) { s.relevance_rate = INFINITY; },
         "ERROR: relevance_rate must be finite (below 0: alpha / 50)\n"},
        {[](cbtrain::Settings& s) { s.beta = 0; }, "ERROR: beta must be a finite number above 0\n"},
        {[](cbtrain::Settings& s) { s.rank = 3; },
         "ERROR: rank 3 is outside 1 .. 2 (the dimension; 0 takes it)\n"},
        {[](cbtrain::Settings& s) { s.rank = -1; },
         "ERROR: rank -1 is outside 1 .. 2 (the dimension; 0 takes it)\n"},
        {[](cbtrain::Settings& s) { s.codes = 0; },
         "ERROR: -c needs 1 or more code vectors per class\n"},
    };
    for (const Case& c : cases) {
        // Fresh settings for every case, so that exactly one value is wrong and the message can
        // come from no other.
        cbtrain::Settings s;
        // gmlvq is the rule that takes a rank. The data has dimension 2, so rank 3 is one past the
        // top of the range and -1 below it.
        s.algorithm = Algorithm::gmlvq;
        c.set(s);
        int status = 0;
        EXPECT_EQ(fit_error(data, s, nullptr, nullptr, &status), c.message);
        // Bad settings end with status 1; bad numbers in the data or a run that diverges, as in
        // the next test, end with 255.
        EXPECT_EQ(status, 1);
    }
}

TEST(RuleFaults, NonFiniteInputsAndWrongStartsAreRefused) {
    cbtrain::Settings s;
    s.algorithm = Algorithm::grlvq;
    auto data = make_set({{0, 1}, {1, 0}, {2, 2}, {3, 1}}, {1, 1, 2, 2});
    const auto start = make_set({{0, 0}, {2, 2}}, {1, 2});
    int status = 0;
    // The message counts from 1: row 2, column 1 here is vector 3, component 2 there.
    data.rows[2][1] = NAN;
    EXPECT_EQ(fit_error(data, s, nullptr, nullptr, &status),
              "ERROR: training vector 3, component 2, is not finite\n");
    EXPECT_EQ(status, 255);
    // Put right again before the start codes are tested, since a bad training vector would be
    // refused with its own message.
    data.rows[2][1] = 2;
    auto bad = make_set({{0, 0}, {INFINITY, 2}}, {1, 2});
    EXPECT_EQ(fit_error(data, s, &bad), "ERROR: start code vector 2, component 1, is not finite\n");
    cbtrain::Metric m;
    m.rule = Algorithm::grlvq;
    m.dim = 2;
    m.lambda = {0.5f, NAN};
    EXPECT_EQ(fit_error(data, s, &start, &m, &status),
              "ERROR: the metric holds a value that is not finite\n");
    // Turns the metric into a sound one of the other rule: the NaN goes with lambda, and omega
    // holds rank x dim = 1 x 2 numbers. What is left to refuse is the rule.
    m.rule = Algorithm::gmlvq;
    m.lambda.clear();
    m.rank = 1;
    m.omega = {1, 0};
    EXPECT_EQ(fit_error(data, s, &start, &m, &status),
              "ERROR: the start metric is of rule gmlvq, not grlvq\n");
    const auto empty = make_set({{0, 0}}, {0});
    EXPECT_EQ(fit_error(data, s, &empty, nullptr, &status),
              "ERROR: too many classes in data file!\n");
    cbtrain::VectorSet none(0, 2);
    EXPECT_EQ(fit_error(make_set({{0, 0}}, {-1}), s, &none), "ERROR: no code vectors to train\n");
    // A run the rate throws out of the float range stops instead of writing inf.
    s.algorithm = Algorithm::lvq1;
    // A move at this rate throws a code to about 1e30, still a float, but a second move of the
    // same code would reach about 1e60, past 3.4e38. The 40 steps are 4 vectors x 10 epochs, the
    // default. Which step fails depends on the draws, fixed by the fresh generator in fit_error;
    // another draw order would change the 4.
    s.alpha = 1e30f;
    EXPECT_EQ(fit_error(data, s, &start, nullptr, &status),
              "ERROR: a code vector left the finite range at step 4 of 40: the learning rate "
              "is too large for the data\n");
    EXPECT_EQ(status, 255);
}

TEST(RuleFaults, SmallCasesTrainToFiniteValues) {
    // d = 1, a class of one vector, a warm start missing a class, all zero
    // relevances to start from (they start afresh), rank 1 of 1.
    const auto data = make_set({{0}, {1}, {1.5f}, {4}, {5}}, {1, 1, 1, 2, 3});
    const auto missing = make_set({{0.5f}, {2}, {9}}, {1, 1, 3});
    cbtrain::Metric zero;
    zero.rule = Algorithm::grlvq;
    zero.dim = 1;
    zero.lambda = {0};
    for (Algorithm rule :
         {Algorithm::lvq1, Algorithm::olvq1, Algorithm::glvq, Algorithm::grlvq, Algorithm::gmlvq}) {
        // Null lets fit design its own start codes. The cast gives both entries of the list one
        // type, without which the loop would not compile.
        for (const cbtrain::VectorSet* start :
             {static_cast<const cbtrain::VectorSet*>(nullptr), &missing}) {
            cbtrain::Settings s;
            s.algorithm = rule;
            s.codes = 2;
            s.alpha = rule == Algorithm::olvq1 ? cbtrain::kDefaultAlphaOlvq1 : 0.05f;
            cbtrain::Random random;
            cbtrain::Sink quiet;  // the design's warnings of the small classes
            quiet.write = discard;
            // A start metric has to be of the rule being trained, so the zero relevances go to
            // grlvq alone.
            const auto m = cbtrain::fit(cbtrain::view(data), s, random, quiet, start,
                                        rule == Algorithm::grlvq ? &zero : nullptr);
            for (float v : all_of(m.codebook))
                EXPECT_TRUE(std::isfinite(v)) << rule_name(rule);
            if (rule == Algorithm::grlvq) {
                // A single relevance divided by the sum of all relevances is exactly 1. The braces
                // make a vector of one element with value 1.
                EXPECT_EQ(m.metric.lambda, std::vector<float>{1});
            }
            if (rule == Algorithm::gmlvq) {
                ASSERT_EQ(m.metric.omega.size(), 1u);
                // A 1 x 1 Omega scaled to a sum of squares of 1 can be 1 or -1; either sign gives
                // the same distances, so the sign is not fixed.
                EXPECT_EQ(std::fabs(m.metric.omega[0]), 1.0f);
            }
        }
    }
}

// An Omega of zeros to start from starts afresh at its own rank, not at the
// dimension.
TEST(RuleFaults, ZeroStartOmegaKeepsItsRank) {
    const auto data = make_set({{0, 0}, {1, 0.5f}, {4, 4}, {5, 3}}, {1, 1, 2, 2});
    const auto start = make_set({{0.5f, 0.25f}, {4.5f, 3.5f}}, {1, 2});
    cbtrain::Metric zero;
    zero.rule = Algorithm::gmlvq;
    zero.dim = 2;
    zero.rank = 1;
    zero.omega = {0, 0};
    cbtrain::Settings s;
    s.algorithm = Algorithm::gmlvq;
    s.epoch = 1;
    cbtrain::Random random;
    const auto m = cbtrain::fit(cbtrain::view(data), s, random, cbtrain::Sink{}, &start, &zero);
    // The settings ask for no rank, so the 1 can come only from the start metric. Omega then holds
    // 1 x 2 numbers; a restart at the dimension would give rank 2 and 4 numbers.
    EXPECT_EQ(m.metric.rank, 1);
    EXPECT_EQ(m.metric.omega.size(), 2u);
}

TEST(RuleFit, ProgramRulesAreTrainItself) {
    std::mt19937 gen(5);
    const auto data = grid_data(gen, 200, 4, 3);
    for (Algorithm rule : {Algorithm::window, Algorithm::group, Algorithm::lbg}) {
        cbtrain::Settings s;
        s.algorithm = rule;
        s.codes = 2;
        // Two generators in the same fresh state, so that fit and train see the same draws; with
        // one between them, the second run would start where the first stopped.
        cbtrain::Random r1, r2;
        const auto a = cbtrain::fit(cbtrain::view(data), s, r1);
        const auto b = cbtrain::train(cbtrain::view(data), s, r2);
        EXPECT_EQ(all_of(a.codebook), all_of(b));
        // These rules learn no metric, but the model still names the rule and the dimension it was
        // trained for.
        EXPECT_EQ(a.metric.rule, rule);
        EXPECT_EQ(a.metric.dim, 4);
    }
}

// Window and group tell every epoch: with alpha 0 nothing moves, so the errors
// are a recount of the draws against the design's nearest codes; with a rate,
// the plain path, the fast one and any thread count tell the same.
TEST(RuleFit, ProgramRulesReportTheirEpochs) {
    std::mt19937 gen(9);
    const int count = 240, dim = 5, classes = 3, epochs = 3;
    cbtrain::VectorSet data(count, dim);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (int i = 0; i < count; i++) {
        data.labels[i] = 1 + i % classes;
        // Component number label is raised by 1, so labels 1 to 3 shift components 1 to 3 and dim
        // must stay above classes. A shift no larger than the noise makes the classes overlap,
        // which gives the errors that the check on plain[0] needs.
        for (int k = 0; k < dim; k++)
            data.rows[i][k] = noise(gen) + (k == data.labels[i] ? 1.0f : 0.0f);
    }
    data.max_label = classes;
    const cbtrain::VectorView v = cbtrain::view(data);
    struct Case {
        Algorithm rule;
        int group;
    };
    for (const Case c :
         {Case{Algorithm::window, 1}, Case{Algorithm::group, 1}, Case{Algorithm::group, 3}}) {
        SCOPED_TRACE(std::string(rule_name(c.rule)) + " " + std::to_string(c.group));
        cbtrain::Settings s;
        s.algorithm = c.rule;
        s.codes = 2;
        s.epoch = epochs;
        s.OptN = c.group;
        // The codebook as it is before any training. fit makes the same design when it is given no
        // start, so counts taken on this copy hold for its run at alpha 0.
        const cbtrain::VectorSet design = cbtrain::design(v, s);
        std::vector<int> nearest(static_cast<std::size_t>(count));
        cbtrain::classify(design, v, nearest.data(), nullptr);
        auto wrong = [&](int l) {
            return design.labels[nearest[static_cast<std::size_t>(l)]] != data.labels[l] ? 1 : 0;
        };
        // The draws as the rules make them: a group's members share the
        // first one's label.
        cbtrain::Random draws;
        // Must be in the same state as the generator handed to fit below. The recount also relies
        // on fit taking no numbers before its first training draw; one extra draw would shift all
        // that follow.
        std::vector<long long> want(epochs, 0);
        for (int e = 0; e < epochs; e++)
            for (int t = 0; t < count; t++) {
                const int first = draws.next() % count;
                want[static_cast<std::size_t>(e)] += wrong(first);
                for (int j = 1; j < c.group; j++) {
                    int r;
                    // Rejected draws use up numbers as well, so the loop has to reject exactly as
                    // the rule does. It ends because first itself has the label, as do 80 of the
                    // 240 vectors; the same vector may be drawn twice in a group.
                    do
                        r = draws.next() % count;
                    while (data.labels[r] != data.labels[first]);
                    want[static_cast<std::size_t>(e)] += wrong(r);
                }
            }
        s.alpha = 0;
        heard.clear();
        cbtrain::Random still;
        cbtrain::FitHooks hooks;
        hooks.epoch = hear;
        cbtrain::fit(v, s, still, cbtrain::Sink{}, nullptr, nullptr, &hooks);
        ASSERT_EQ(heard.size(), static_cast<std::size_t>(epochs));
        for (int e = 0; e < epochs; e++) {
            const cbtrain::EpochReport& r = heard[static_cast<std::size_t>(e)];
            EXPECT_EQ(r.epoch, e + 1);
            EXPECT_EQ(r.epochs, epochs);
            EXPECT_EQ(r.errors, want[static_cast<std::size_t>(e)]);
            // Each group member counts as a step, rejected draws do not: 240 per epoch for a group
            // of 1, 720 for a group of 3.
            EXPECT_EQ(r.steps, static_cast<long long>(count) * c.group);
            EXPECT_EQ(r.cost, 0.0);
            EXPECT_EQ(r.rate_mean, 0.0);
        }

        // With a rate: the plain path's reports and bytes, then fit's on
        // 1, 3 and 8 threads.
        s.alpha = 0.3f;
        // A new design, because the plain functions train the codebook in place; book ends up as
        // the trained result that fit must reproduce.
        cbtrain::VectorSet book = cbtrain::design(v, s);
        cbtrain::Random plain_draws;
        heard.clear();
        // The plain paths are called directly, with the same settings that fit passes on, and
        // report through the same hook.
        if (c.rule == Algorithm::window)
            lvq_engine_plain(book.rows, data.rows, book.labels, data.labels, book.count, count, dim,
                             s.alpha, s.epsilon, s.win, epochs, plain_draws, 0, cbtrain::Sink{},
                             &hooks);
        else
            lvq_kern_plain(book.rows, data.rows, book.labels, data.labels, book.count, count, dim,
                           s.alpha, s.epsilon, s.win, epochs, c.group, plain_draws, 0,
                           cbtrain::Sink{}, &hooks);
        // Copied, since heard is cleared and filled again by each run below.
        const std::vector<cbtrain::EpochReport> plain = heard;
        ASSERT_EQ(plain.size(), static_cast<std::size_t>(epochs));
        // Without errors in the plain run, equal error counts would prove little.
        EXPECT_GT(plain[0].errors, 0);
        // The mean G of the first epoch's steps: t alpha / T for t from T - 1.
        const double T = static_cast<double>(count) * epochs;
        // In the first epoch t runs from 719 down to 480, with mean 720 - 241 / 2 = 599.5, so the
        // mean rate is 0.3 x 599.5 / 720, about 0.2498. T counts groups, not members, so it is the
        // same for a group of 3.
        EXPECT_NEAR(plain[0].rate_mean, s.alpha * (T - (count + 1) / 2.0) / T, 1e-6);
        threads_force_split(true);
        // The switch goes back at the end of each case, also when an ASSERT below returns early,
        // so the next case's run at alpha 0 is not split by force.
        ScopeExit unforce([] { threads_force_split(false); });
        for (int threads : {1, 3, 8}) {
            s.threads = threads;
            heard.clear();
            cbtrain::Random random;
            const auto m = cbtrain::fit(v, s, random, cbtrain::Sink{}, nullptr, nullptr, &hooks);
            EXPECT_EQ(all_of(m.codebook), all_of(book)) << threads;
            // Fatal on purpose: the loop below indexes heard by the plain run's epochs and would
            // read past its end if reports were missing.
            ASSERT_EQ(heard.size(), plain.size()) << threads;
            for (std::size_t e = 0; e < plain.size(); e++) {
                EXPECT_EQ(heard[e].errors, plain[e].errors) << threads;
                EXPECT_EQ(heard[e].steps, plain[e].steps) << threads;
                EXPECT_EQ(heard[e].rate_mean, plain[e].rate_mean) << threads;
            }
        }
    }
}

}  // namespace
