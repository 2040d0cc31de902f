// Distances under a learnt metric: hand-checked values, the extended sums they
// are defined by, the nearest-code rule and the checks of a metric.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cbtrain/cbtrain.h"
#include "search/distance.h"
#include "search/metric.h"
#include "store/metric_file.h"

namespace {

using cbtrain::Algorithm;
using cbtrain::Metric;

// Sets neither weights nor a matrix, which is what the checks further down expect of glvq: 0
// relevances and rank 0.
Metric euclidean(int dim) {
    Metric m;
    m.rule = Algorithm::glvq;
    m.dim = dim;
    return m;
}
Metric relevance(std::vector<float> lambda) {
    Metric m;
    m.rule = Algorithm::grlvq;
    // The size must be read before the next line moves the weights out of the parameter.
    m.dim = static_cast<int>(lambda.size());
    m.lambda = std::move(lambda);
    return m;
}
// Omega is stored row by row: with rank 2, {1, 0, 1, 1} means the rows (1, 0) and (1, 1).
Metric matrix(int rank, std::vector<float> omega) {
    Metric m;
    m.rule = Algorithm::gmlvq;
    m.rank = rank;
    // Omega's size must be a multiple of rank, and rank must not be 0, as this is an integer
    // division. Cases that need a bad rank therefore set it after the metric is built.
    m.dim = static_cast<int>(omega.size()) / rank;
    m.omega = std::move(omega);
    return m;
}

TEST(MetricDistance, HandCheckedValues) {
    const float w[] = {1, 2};
    const float x[] = {3, -2};  // x - w = (2, -4)
    struct Case {
        const char* what;
        Metric metric;
        long double expected;
    } cases[] = {
        {"euclidean", euclidean(2), 20},
        {"relevance", relevance({0.25f, 0.75f}), 0.25L * 4 + 0.75L * 16},
        {"matrix, one row", matrix(1, {1, 2}), 36},            // (2 - 8)^2
        {"matrix, two rows", matrix(2, {1, 0, 1, 1}), 4 + 4},  // 2^2 + (-2)^2
        {"matrix, identity", matrix(2, {1, 0, 0, 1}), 20},     // = euclidean
        {"relevance, one weight", relevance({0, 1}), 16},
    };
    for (const Case& c : cases) {
        const MetricRef m = metric_ref(c.metric);
        EXPECT_EQ(metric_distance(m, w, x), c.expected) << c.what;
        // Swapping the vectors only flips the sign of each difference, which squaring removes, so
        // the values must match exactly.
        EXPECT_EQ(metric_distance(m, x, w), c.expected) << c.what << " (symmetric)";
    }
}

// Each projected component is summed in extended precision before it is
// squared: 2^24 + 1 is no float, and summing in float would lose the 1.
TEST(MetricDistance, ProjectionSummedInExtendedPrecision) {
    // With a zero code the differences are x itself, so the single projected component is 2^24 +
    // 1.
    const float w[] = {0, 0};
    const float x[] = {16777216.0f, 1.0f};
    const Metric m = matrix(1, {1, 1});
    const extended d = metric_distance(metric_ref(m), w, x);
    EXPECT_EQ(d, 281475010265089.0L);  // (2^24 + 1)^2, exact
    // Near 2^48 floats are 2^25 apart, so the exact 2^48 + 2^25 + 1 rounds to 2^48 + 2^25. That is
    // one float step above the value that float sums would give, so the lost 1 still shows after
    // the conversion.
    EXPECT_EQ(static_cast<float>(d), 281475010265088.0f);
    EXPECT_NE(static_cast<float>(d), 281474976710656.0f);  // float sums: (2^24)^2
    // The relevance sum too: 2^48 + 1 only in extended.
    const float x2[] = {16777216.0f, 1.0f};
    EXPECT_EQ(metric_distance(metric_ref(relevance({1, 1})), w, x2), 281474976710657.0L);
}

TEST(MetricDistance, EuclideanIsTheProgramsSquaredDistance) {
    const float w[] = {0.1f, -7.25f, 3e10f};
    const float x[] = {1e-3f, 2.5f, -1e10f};
    // The comparison is exact. The squares run from about 0.01 to 1.6e21, so a sum kept in another
    // precision could round differently.
    EXPECT_EQ(metric_distance(metric_ref(euclidean(3)), w, x), squared_distance(w, x, 3));
}

// Two sums overlapped give each one's value, in every form.
TEST(MetricDistance, TwoAtOnceAreEachAlone) {
    // A fixed seed makes a failure repeatable.
    std::mt19937 gen(4);
    std::normal_distribution<float> v(0, 10);
    for (int dim : {1, 2, 7, 36}) {
        // The matrix entries fill two rows of dim values, from which matrix(2, o) works out dim
        // again.
        std::vector<float> w1(dim), w2(dim), x(dim), l(dim), o(2 * dim);
        for (auto* a : {&w1, &w2, &x, &l, &o})
            for (float& f : *a)
                f = v(gen);
        // Relevances may not be negative, while the normal draws are of either sign.
        for (float& f : l)
            f = std::fabs(f);
        for (const Metric& m : {euclidean(dim), relevance(l), matrix(2, o)}) {
            const MetricRef r = metric_ref(m);
            extended d1, d2;
            metric_distance_two(r, w1.data(), w2.data(), x.data(), &d1, &d2);
            // Exact equality is meant: working on two codes at once may not change the rounding of
            // either sum.
            EXPECT_EQ(d1, metric_distance(r, w1.data(), x.data())) << dim;
            EXPECT_EQ(d2, metric_distance(r, w2.data(), x.data())) << dim;
        }
    }
}

TEST(MetricNearest, TiesNaNAndSentinel) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // From the origin with weights of 0.5, codes 1 and 2 both give 0.5 * 4 = 2. Code 3 gives about
    // 5e39, beyond the largest float of about 3.4e38.
    float rows[4][2] = {{nan, 0}, {2, 0}, {0, 2}, {1e20f, 0}};
    float* book[] = {rows[0], rows[1], rows[2], rows[3]};
    const float x[] = {0, 0};
    const Metric metric = relevance({0.5f, 0.5f});
    const MetricRef m = metric_ref(metric);
    float d = 0;
    // Code 0 is NaN (never wins), codes 1 and 2 tie at 2: the lower index.
    EXPECT_EQ(metric_nearest(m, book, 4, x, &d), 1);
    EXPECT_EQ(d, 2.0f);
    // Only the far code: nothing below the sentinel, so code 0 and the sentinel.
    float* far[] = {rows[3]};
    EXPECT_EQ(metric_nearest(m, far, 1, x, &d), 0);
    EXPECT_EQ(d, Sentinel);
    // With a count of 0 no code can win, whatever the book holds. The index 0 is then the same as
    // for a real win by code 0, so only the distance tells a caller that nothing was found.
    EXPECT_EQ(metric_nearest(m, book, 0, x, &d), 0);
    EXPECT_EQ(d, Sentinel);
}

TEST(MetricCheck, BadMetricsAreRefused) {
    const float inf = std::numeric_limits<float>::infinity();
    // Here dim is the dimension of the vectors, passed beside the metric, and a null message marks
    // a metric that must be accepted.
    struct Case {
        Metric metric;
        int dim;
        const char* message;
    } cases[] = {
        {euclidean(3), 2, "ERROR: the metric is for dimension 3, the vectors have 2\n"},
        {relevance({0.5f}), 1, nullptr},
        {[] {
             Metric m = relevance({0.5f, 0.5f});
             // Dropping a weight after building leaves dim at 2. Building with a single weight
             // would set dim to 1, which is the accepted case above.
             m.lambda.pop_back();
             return m;
         }(),
         2, "ERROR: the metric of rule grlvq needs 2 relevances, it has 1\n"},
        {[] {
             Metric m = euclidean(2);
             m.lambda = {1, 1};
             return m;
         }(),
         2, "ERROR: the metric of rule glvq needs 0 relevances, it has 2\n"},
        {relevance({-0.5f, 1.5f}), 2, "ERROR: the metric holds a negative relevance\n"},
        {relevance({inf, 1}), 2, "ERROR: the metric holds a value that is not finite\n"},
        {matrix(1, {1, 2}), 2, nullptr},
        {[] {
             Metric m = matrix(1, {1, 2});
             // Set afterwards so that dim stays 2; passing 3 to matrix would give 2 / 3 = 0.
             m.rank = 3;
             return m;
         }(),
         2, "ERROR: the metric's rank 3 is outside 1 .. 2\n"},
        {[] {
             Metric m = matrix(1, {1, 2});
             m.rank = 0;
             return m;
         }(),
         2, "ERROR: the metric's rank 0 is outside 1 .. 2\n"},
        {[] {
             Metric m = matrix(1, {1, 2});
             // Rank 2 is within the range for dimension 2, so this gets past the rank check and
             // fails on the count: 2 * 2 entries are needed.
             m.rank = 2;
             return m;
         }(),
         2, "ERROR: the metric of rule gmlvq needs 4 matrix entries, it has 2\n"},
        {[] {
             Metric m = euclidean(2);
             m.rank = 1;
             return m;
         }(),
         2, "ERROR: the metric of rule glvq has rank 1 (0 expected)\n"},
        {[] {
             Metric m = euclidean(2);
             m.temperature = -1;
             return m;
         }(),
         2, "ERROR: the metric's temperature must be finite and 0 or more\n"},
        {[] {
             Metric m = euclidean(2);
             // NaN compares false with everything, so a test for below 0 alone would let it
             // through.
             m.temperature = std::nan("");
             return m;
         }(),
         2, "ERROR: the metric's temperature must be finite and 0 or more\n"},
    };
    for (const Case& c : cases) {
        if (c.message == nullptr) {
            EXPECT_NO_THROW(check_metric(c.metric, c.dim));
            continue;
        }
        try {
            check_metric(c.metric, c.dim);
            // Reached only if check_metric returns without throwing. ADD_FAILURE records the
            // failure and the loop goes on to the next case.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const cbtrain::Error& e) {
            // The std::string makes this compare the texts; two C strings would be compared as
            // pointers.
            EXPECT_EQ(e.what(), std::string(c.message));
            EXPECT_EQ(e.status(), 255);
        }
    }
}

TEST(MetricRules, NamesRoundTrip) {
    // The list is kept by hand, so a new rule is covered only once it is added here.
    const Algorithm all[] = {Algorithm::window, Algorithm::group, Algorithm::lbg,
                             Algorithm::lvq1,   Algorithm::olvq1, Algorithm::glvq,
                             Algorithm::grlvq,  Algorithm::gmlvq};
    for (Algorithm a : all) {
        Algorithm back = Algorithm::window;
        ASSERT_TRUE(rule_from_name(rule_name(a), &back)) << rule_name(a);
        EXPECT_EQ(back, a);
    }
    // Starts at a value that neither lookup names, so the last check can show that a failed lookup
    // leaves the result alone. The upper-case name also shows that case matters.
    Algorithm r = Algorithm::glvq;
    EXPECT_FALSE(rule_from_name("GMLVQ", &r));
    EXPECT_FALSE(rule_from_name("", &r));
    EXPECT_EQ(r, Algorithm::glvq);
}

}  // namespace
