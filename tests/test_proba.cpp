// Distances, nearest codes and class probabilities under a learnt metric, and
// the fitted temperature: hand-worked cases, the argmax rule on ties, and the
// same bytes on any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/threads.h"
#include "cbtrain/cbtrain.h"
#include "search/proba.h"
#include "support.h"

namespace {

using cbtrain::Algorithm;
using cbtrain::Metric;
using cbtrain::VectorSet;

Metric euclidean(int dim, double tau = 0) {
    Metric m;
    m.rule = Algorithm::glvq;
    m.dim = dim;
    m.temperature = tau;
    return m;
}
Metric relevance(std::vector<float> lambda, double tau = 0) {
    Metric m = euclidean(static_cast<int>(lambda.size()), tau);
    m.rule = Algorithm::grlvq;
    m.lambda = std::move(lambda);
    return m;
}
Metric matrix(int rank, std::vector<float> omega, double tau = 0) {
    Metric m = euclidean(static_cast<int>(omega.size()) / rank, tau);
    m.rule = Algorithm::gmlvq;
    m.rank = rank;
    m.omega = std::move(omega);
    return m;
}

// Random vectors on a coarse grid (so that exact ties of distances happen)
// or spread out.
VectorSet random_set(std::mt19937& gen, int count, int dim, int classes, bool grid) {
    std::uniform_int_distribution<int> cell(-3, 3), label(1, classes);
    std::normal_distribution<float> spread(0.0f, 2.0f);
    std::vector<float> v(static_cast<std::size_t>(count) * dim);
    std::vector<int> l(static_cast<std::size_t>(count));
    for (float& x : v)
        x = grid ? static_cast<float>(cell(gen)) : spread(gen);
    for (int& x : l)
        x = label(gen);
    return labelled_set(dim, v, l);
}

std::vector<Metric> metrics_of(std::mt19937& gen, int dim) {
    std::uniform_int_distribution<int> small(0, 4);
    std::vector<float> lambda(static_cast<std::size_t>(dim)),
        omega(2 * static_cast<std::size_t>(dim));
    for (float& x : lambda)
        x = static_cast<float>(small(gen)) / 8;
    for (float& x : omega)
        x = static_cast<float>(small(gen) - 2) / 2;
    return {euclidean(dim, 0.7), relevance(lambda, 0.7), matrix(2, omega, 0.7)};
}

TEST(MetricApi, DistancesAndNearestByHand) {
    // x = (5, 0); w0 = (0, 1), w1 = (5, 2). Euclidean: 26 and 4, so code 1;
    // only the second component counting: 1 and 4, so code 0.
    const VectorSet book = labelled_set(2, {0, 1, 5, 2}, {1, 2});
    const VectorSet data = labelled_set(2, {5, 0}, {1});
    float d[2];
    cbtrain::metric_distances(book, euclidean(2), view(data), d);
    EXPECT_EQ(d[0], 26.0f);
    EXPECT_EQ(d[1], 4.0f);
    cbtrain::metric_distances(book, relevance({0, 1}), view(data), d);
    EXPECT_EQ(d[0], 1.0f);
    EXPECT_EQ(d[1], 4.0f);
    cbtrain::metric_distances(book, matrix(1, {1, 1}), view(data), d);  // (5 - 1)^2, (0 - 2)^2
    EXPECT_EQ(d[0], 16.0f);
    EXPECT_EQ(d[1], 4.0f);
    int code = -1;
    float dist = 0;
    cbtrain::metric_classify(book, euclidean(2), view(data), &code, &dist);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(dist, 4.0f);
    cbtrain::metric_classify(book, relevance({0, 1}), view(data), &code, &dist);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(dist, 1.0f);
    // Only the first component: 20 and 0, so code 1; no component: a tie at
    // 0, the lower index.
    cbtrain::metric_classify(book, relevance({0.8f, 0}), view(data), &code, &dist);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(dist, 0.0f);
    cbtrain::metric_classify(book, relevance({0, 0}), view(data), &code, &dist);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(dist, 0.0f);
}

TEST(MetricApi, Errors) {
    const VectorSet book = labelled_set(2, {0, 1, 5, 2}, {1, 2});
    const VectorSet data = labelled_set(2, {5, 0}, {1});
    const VectorSet narrow = labelled_set(1, {5}, {1});
    const VectorSet empty(0, 2);
    float d[2];
    int c[2];
    double p[2];
    expect_error([&] { cbtrain::metric_distances(book, euclidean(2), view(narrow), d); }, 255,
                 "ERROR: CodeDim != DataDim\n");
    expect_error([&] { cbtrain::metric_classify(book, relevance({1}), view(data), c, d); }, 255,
                 "ERROR: the metric is for dimension 1, the vectors have 2\n");
    expect_error([&] { cbtrain::metric_classify(empty, euclidean(2), view(data), c, d); }, 255,
                 "ERROR: no code vectors to classify with\n");
    expect_error([&] { cbtrain::class_probabilities(book, euclidean(2), view(data), p); }, 255,
                 "ERROR: the metric has no temperature to give class probabilities with\n");
    // No training vector of a class the codebook has.
    const VectorSet other = labelled_set(2, {5, 0}, {3});
    expect_error([&] { cbtrain::fit_temperature(book, euclidean(2), view(other)); }, 255,
                 "ERROR: no training vector has a code vector of its class to fit the "
                 "temperature with\n");
}

TEST(MetricApi, EuclideanIsTheProgramsSearch) {
    const VectorSet iris = cbtrain::read_vectors(source_path("examples/iris.dat").c_str());
    cbtrain::Settings s;
    s.codes = 4;
    const VectorSet book = cbtrain::design(view(iris), s);
    const std::size_t n = static_cast<std::size_t>(iris.count);
    std::vector<float> a(n * book.count), b(n * book.count), da(n), db(n);
    std::vector<int> ia(n), ib(n);
    cbtrain::distances(book, view(iris), a.data());
    cbtrain::metric_distances(book, euclidean(4), view(iris), b.data(), 3);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * a.size()), 0);
    cbtrain::classify(book, view(iris), ia.data(), da.data());
    cbtrain::metric_classify(book, euclidean(4), view(iris), ib.data(), db.data(), 2);
    EXPECT_EQ(ia, ib);
    EXPECT_EQ(std::memcmp(da.data(), db.data(), sizeof(float) * n), 0);
}

TEST(ClassProbabilities, HandWorked) {
    // Codes at 0 (class 1) and 2 (class 2); x = 0.5: D = 0.25 and 2.25.
    const VectorSet book = labelled_set(1, {0, 2}, {1, 2});
    const VectorSet data = labelled_set(1, {0.5f}, {1});
    double p[2], lp[2];
    cbtrain::class_probabilities(book, euclidean(1, 1.0), view(data), p, lp);
    const double s = 1 + std::exp(-2.0);
    EXPECT_EQ(p[0], 1 / s);
    EXPECT_EQ(p[1], std::exp(-2.0) / s);
    EXPECT_EQ(lp[0], -std::log(s));
    EXPECT_EQ(lp[1], -2.0 - std::log(s));
    // Columns are the codebook's labels in increasing order, whatever they are.
    const VectorSet odd = labelled_set(1, {2, 0, 9}, {7, -3, 7});
    int labels[3];
    ASSERT_EQ(cbtrain::codebook_classes(odd, labels), 2);
    EXPECT_EQ(labels[0], -3);
    EXPECT_EQ(labels[1], 7);
    cbtrain::class_probabilities(odd, euclidean(1, 1.0), view(data), p);
    EXPECT_EQ(p[0], 1 / s);
}

TEST(ClassProbabilities, PredictedClassIsLargestAndSpecialRows) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Code 0 (class 2) and code 1 (class 1) tie for x = 0: classify picks code
    // 0, so class 2 (column 1) must come out above class 1. Class 3's only code
    // is NaN: probability 0. x = 1e20 is beyond the sentinel from every code,
    // and x = NaN at a NaN distance: both certain of code 0's class.
    const VectorSet book = labelled_set(1, {1, -1, nan}, {2, 1, 3});
    const VectorSet data = labelled_set(1, {0, 1e20f, nan, inf}, {1, 1, 1, 1});
    double p[12], lp[12];
    cbtrain::class_probabilities(book, euclidean(1, 1.0), view(data), p, lp);
    EXPECT_EQ(p[1], 0.5);
    EXPECT_EQ(p[0], std::nextafter(0.5, 0.0));
    EXPECT_EQ(p[2], 0.0);
    EXPECT_EQ(lp[1], -std::log(2.0));
    EXPECT_EQ(lp[0], std::nextafter(-std::log(2.0), -INFINITY));
    EXPECT_EQ(lp[2], -INFINITY);
    for (int row = 1; row < 4; row++) {
        EXPECT_EQ(p[row * 3 + 0], 0.0) << row;
        EXPECT_EQ(p[row * 3 + 1], 1.0) << row;
        EXPECT_EQ(p[row * 3 + 2], 0.0) << row;
        EXPECT_EQ(lp[row * 3 + 1], 0.0) << row;
        EXPECT_EQ(lp[row * 3 + 0], -INFINITY) << row;
    }
}

// On random data, ties included: the largest probability (first maximum) is
// always the class metric_classify gives, p and log p agree, and threads
// change no byte.
TEST(ClassProbabilities, ArgmaxIsThePredictionOnRandomData) {
    std::mt19937 gen(11);
    for (bool grid : {true, false}) {
        const VectorSet book = random_set(gen, 12, 3, 4, grid);
        const VectorSet data = random_set(gen, 3000, 3, 4, grid);
        const int classes = cbtrain::codebook_classes(book, nullptr);
        std::vector<int> labels(static_cast<std::size_t>(classes));
        cbtrain::codebook_classes(book, labels.data());
        for (Metric m : metrics_of(gen, 3)) {
            const std::size_t n = static_cast<std::size_t>(data.count) * classes;
            std::vector<double> p(n), lp(n), p3(n), lp3(n);
            std::vector<int> code(static_cast<std::size_t>(data.count));
            cbtrain::metric_classify(book, m, view(data), code.data(), nullptr, 1);
            cbtrain::class_probabilities(book, m, view(data), p.data(), lp.data(), 1);
            cbtrain::class_probabilities(book, m, view(data), p3.data(), lp3.data(), 3);
            EXPECT_EQ(std::memcmp(p.data(), p3.data(), sizeof(double) * n), 0);
            EXPECT_EQ(std::memcmp(lp.data(), lp3.data(), sizeof(double) * n), 0);
            int ties = 0;
            for (int t = 0; t < data.count; t++) {
                const double* row = p.data() + static_cast<std::size_t>(t) * classes;
                const double* lrow = lp.data() + static_cast<std::size_t>(t) * classes;
                int best = 0, lbest = 0;
                double sum = 0;
                for (int k = 0; k < classes; k++) {
                    sum += row[k];
                    best = row[k] > row[best] ? k : best;
                    lbest = lrow[k] > lrow[lbest] ? k : lbest;
                    ties += k != best && row[k] == std::nextafter(row[best], 0.0);
                }
                ASSERT_EQ(labels[best], book.labels[code[t]]) << "vector " << t;
                ASSERT_EQ(lbest, best) << "vector " << t;
                EXPECT_NEAR(sum, 1.0, 1e-12);
            }
            if (grid) {
                EXPECT_GT(ties, 0) << "the grid should produce exact ties";
            }
        }
    }
}

// Under relevances or a matrix the gaps take extended sums only where the
// double ones leave a code vector in the running: the same doubles and
// predicted classes as the plain pass over every code vector, on grids (exact
// ties within and across classes; a matrix of small integers whose products
// cancel), spread and large values, zero relevances, spoilt code vectors and
// vectors, and 1, 2 and 3 threads.
TEST(ClassGaps, LearntMetricMatchesPlain) {
    std::mt19937 gen(17);
    const float spoil[] = {std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), 3e38f};
    for (int round = 0; round < 24; round++) {
        const int dim = 1 + static_cast<int>(gen() % 20), classes = 5;
        const bool grid = round % 2 == 0;
        VectorSet book = random_set(gen, 40, dim, classes, grid);
        VectorSet data = random_set(gen, 500, dim, classes, grid);
        if (round % 3 == 2)  // large values: sums near the float range's square
            for (VectorSet* v : {&book, &data})
                for (long long r = 0; r < v->count; r++)
                    for (int j = 0; j < dim; j++)
                        v->rows[r][j] *= 1e37f;
        book.rows[gen() % 40][gen() % dim] = spoil[gen() % 3];
        data.rows[gen() % 500][gen() % dim] = spoil[gen() % 3];
        std::memcpy(book.rows[39], book.rows[3], sizeof(float) * dim);  // a tie across classes
        book.labels[39] = book.labels[3] % classes + 1;
        std::vector<float> lambda(static_cast<std::size_t>(dim));
        for (float& l : lambda)
            l = gen() % 4 == 0 ? 0.0f : static_cast<float>(gen() % 1000) / 999;
        const int rank = 1 + static_cast<int>(gen() % dim);
        std::vector<float> omega(static_cast<std::size_t>(rank) * dim);
        for (float& w : omega)
            w = grid ? static_cast<float>(static_cast<int>(gen() % 5) - 2)
                     : static_cast<float>(static_cast<int>(gen() % 2001) - 1000) / 997;
        MetricRef m;
        m.dim = dim;
        if (round < 12) {
            m.lambda = lambda.data();
        } else {
            m.omega = omega.data();
            m.rank = rank;
        }
        std::vector<int> column(40);
        for (int i = 0; i < 40; i++)
            column[static_cast<std::size_t>(i)] = book.labels[i] - 1;
        const std::size_t n = static_cast<std::size_t>(data.count) * classes;
        std::vector<double> want(n), got(n);
        std::vector<int> want_class(static_cast<std::size_t>(data.count)), got_class(want_class);
        class_gaps_plain(m, book.rows, column.data(), 40, classes, data.rows, data.count,
                         want.data(), want_class.data(), nullptr);
        for (int threads : {1, 2, 3}) {
            Workers team(threads);
            std::fill(got.begin(), got.end(), -1.0);
            class_gaps(m, book.rows, column.data(), 40, classes, data.rows, data.count, got.data(),
                       got_class.data(), &team);
            ASSERT_EQ(got_class, want_class) << "round " << round << " threads " << threads;
            ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof(double) * n), 0)
                << "round " << round << " threads " << threads;
        }
    }
}

// n_c vectors right and n_w wrong, all at the same gap g between two classes:
// the likelihood n_c log s(g / tau) + n_w log s(-g / tau) peaks at
// tau = g / log(n_c / n_w).
TEST(FitTemperature, KnownOptimumAndThreads) {
    const VectorSet book = labelled_set(1, {0, 2}, {1, 2});
    const VectorSet data = labelled_set(1, {0, 0, 0, 0, 2, 2}, {1, 1, 1, 2, 2, 5});  // gap 4
    const double tau = cbtrain::fit_temperature(book, euclidean(1), view(data));
    EXPECT_NEAR(tau, 4 / std::log(4.0 / 1.0), 1e-12 * tau);
    // Under a metric the gaps scale: lambda 0.25 makes them 1.
    const double scaled = cbtrain::fit_temperature(book, relevance({0.25f}), view(data));
    EXPECT_NEAR(scaled, 1 / std::log(4.0), 1e-12 * scaled);
    // Every vector right by its margin: L grows without end in 1 / tau, and
    // the search ends towards the bracket's low end s / 2^20 (s = 4), where the
    // terms exp(-4 / tau) vanish; every vector wrong: the high end s 2^20
    // exactly.
    // Every gap 0: L is flat, its derivative 0 at the start 1 / s (s = 1).
    const VectorSet right = labelled_set(1, {0, 2}, {1, 2});
    const VectorSet wrong = labelled_set(1, {0, 2}, {2, 1});
    const VectorSet flat = labelled_set(1, {1}, {2});
    const double low = cbtrain::fit_temperature(book, euclidean(1), view(right));
    EXPECT_GE(low, 4 / std::exp2(20));
    EXPECT_LT(low, 4 / 745.0);  // exp(-745) is below the smallest double
    const double high = cbtrain::fit_temperature(book, euclidean(1), view(wrong));
    EXPECT_EQ(high, 4 * std::exp2(20));  // the end itself, once Newton points past it
    EXPECT_EQ(cbtrain::fit_temperature(book, euclidean(1), view(flat)), 1.0);

    std::mt19937 gen(5);
    const VectorSet many = random_set(gen, 20000, 4, 3, false);
    const VectorSet codes = random_set(gen, 9, 4, 3, false);
    for (Metric m : metrics_of(gen, 4)) {
        const double one = cbtrain::fit_temperature(codes, m, view(many), 1);
        for (int threads : {2, 3, 5, 8})
            EXPECT_EQ(cbtrain::fit_temperature(codes, m, view(many), threads), one);
        EXPECT_GT(one, 0);
    }
}

}  // namespace
