// Exactly N code vectors per class: the program's design at powers of two,
// one cell split at a time between them, and classes with too few vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cbtrain/cbtrain.h"
#include "lbg/lbg_exact.h"
#include "support.h"

namespace {

using cbtrain::Settings;
using cbtrain::VectorSet;

struct Captured {
    std::string text;
    cbtrain::Sink sink() {
        cbtrain::Sink s;
        s.context = this;
        s.write = [](void* c, const char* t, std::size_t n) {
            static_cast<Captured*>(c)->text.append(t, n);
        };
        return s;
    }
};

// Rows and labels as text, bit for bit (hex floats).
std::string dump(const VectorSet& b) {
    std::string out;
    char buf[64];
    for (int i = 0; i < b.count; i++) {
        for (int k = 0; k < b.dim; k++) {
            std::snprintf(buf, sizeof buf, "%a ", static_cast<double>(b.rows[i][k]));
            out += buf;
        }
        out += std::to_string(b.labels[i]) + "\n";
    }
    return out;
}

Settings with_codes(int codes, int threads, int verbose = 0) {
    Settings s;
    s.codes = codes;
    s.threads = threads;
    s.verbose = verbose;
    return s;
}

TEST(DesignExact, PowersOfTwoAreTheProgramsDesign) {
    const VectorSet iris = cbtrain::read_vectors(source_path("examples/iris.dat").c_str());
    const VectorSet letter =
        cbtrain::read_vectors(source_path("examples/letter-train.dat").c_str());
    for (const VectorSet* data : {&iris, &letter}) {
        for (int codes : {1, 2, 4, 8, 16}) {
            for (int threads : {1, 4}) {
                Captured said, exact_said;
                const Settings s = with_codes(codes, threads, 2);
                const VectorSet program = cbtrain::design(view(*data), s, said.sink());
                const VectorSet exact = cbtrain::design_exact(view(*data), s, exact_said.sink());
                ASSERT_EQ(dump(exact), dump(program)) << codes << " codes, " << threads;
                EXPECT_EQ(exact_said.text, said.text);
                EXPECT_EQ(exact.max_label, program.max_label);
            }
        }
    }
}

// One dimension, worked by hand. {0, 2, 10, 12, 20, 40}: two cells {0, 2, 10,
// 12} at 6 and {20, 40} at 30; the second has the larger distortion (2 x 10^4
// against 3104), so it splits and 20 and 40 become codes of their own.
// {0, 2, 10, 12, 20, 22}: the cells at 4 and 18 tie exactly, the lower one
// splits, and Lloyd moves 12 over: 1, 21, 11 (splitting the upper one would
// give 1, 11, 21).
TEST(DesignExact, ThreeCodesByHand) {
    struct Case {
        std::vector<float> values;
        std::vector<float> codes;
    } cases[] = {
        {{0, 2, 10, 12, 20, 40}, {6, 20, 40}},
        {{0, 2, 10, 12, 20, 22}, {1, 21, 11}},
    };
    for (const Case& c : cases) {
        const VectorSet data = labelled_set(1, c.values, std::vector<int>(c.values.size(), 1));
        Captured said;
        const VectorSet book = cbtrain::design_exact(view(data), with_codes(3, 1, 1), said.sink());
        ASSERT_EQ(book.count, 3);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(book.rows[i][0], c.codes[static_cast<std::size_t>(i)]) << i;
            EXPECT_EQ(book.labels[i], 1);
        }
        EXPECT_EQ(said.text,
                  "VQLBG for class 1\nCurrent code vector number: 2\n"
                  "Current code vector number: 3\n");
    }
}

TEST(DesignExact, EveryCountAndThreadsAlike) {
    const VectorSet iris = cbtrain::read_vectors(source_path("examples/iris.dat").c_str());
    for (int codes = 1; codes <= 9; codes++) {
        const VectorSet one = cbtrain::design_exact(view(iris), with_codes(codes, 1));
        ASSERT_EQ(one.count, 3 * codes);
        for (int i = 0; i < one.count; i++)
            EXPECT_EQ(one.labels[i], 1 + i / codes);
        // No two code vectors of a class coincide: every split was followed
        // through (iris classes have well over 9 distinct vectors).
        for (int i = 0; i < one.count; i++)
            for (int j = i + 1; j < one.count && one.labels[j] == one.labels[i]; j++)
                EXPECT_NE(std::memcmp(one.rows[i], one.rows[j], sizeof(float) * 4), 0)
                    << codes << ": " << i << " " << j;
        for (int threads : {2, 3, 8})
            EXPECT_EQ(dump(cbtrain::design_exact(view(iris), with_codes(codes, threads))),
                      dump(one))
                << codes << " codes, " << threads << " threads";
        // Class after class (as a run drawing progress designs) or all classes
        // at once up to the power of two: the same rows.
        cbtrain::Sink drawing;
        drawing.progress = [](void*, const cbtrain::Progress&) {};
        EXPECT_EQ(dump(cbtrain::design_exact(view(iris), with_codes(codes, 4), drawing)), dump(one))
            << codes << " codes, class after class";
    }
}

// Class 1: three distinct vectors (0 and -0 are one point), class 2 none,
// class 3 five; labels 0 and below take no part.
TEST(DesignExact, ClassesWithTooFewVectors) {
    const VectorSet data = labelled_set(
        2, {1, 2, 3, 4, 1, 2, 0, 0, 3, 4, -0.0f, 0, 9, 9, 5, 5, 6, 6, 7, 7, 8, 8, 50, 50},
        {1, 1, 1, 1, 1, 1, 0, 3, 3, 3, 3, 3});
    Captured said;
    const VectorSet book = cbtrain::design_exact(view(data), with_codes(4, 1), said.sink());
    EXPECT_EQ(said.text,
              "warning: class 1 has 3 distinct training vectors, fewer than 4: it gets 3 code "
              "vectors\n"
              "warning: class 2 has 0 distinct training vectors, fewer than 4: it gets 0 code "
              "vectors\n");
    ASSERT_EQ(book.count, 3 + 4);
    EXPECT_EQ(book.max_label, 3);
    const float first[3][2] = {{1, 2}, {3, 4}, {0, 0}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(book.labels[i], 1);
        EXPECT_EQ(std::memcmp(book.rows[i], first[i], sizeof first[i]), 0)
            << i;  // +0, as first met
    }
    for (int i = 3; i < 7; i++)
        EXPECT_EQ(book.labels[i], 3);
    // Exactly four distinct vectors: no warning, four codes.
    const VectorSet four = labelled_set(1, {1, 2, 2, 3, 4}, {1, 1, 1, 1, 1});
    Captured quiet;
    EXPECT_EQ(cbtrain::design_exact(view(four), with_codes(4, 1), quiet.sink()).count, 4);
    EXPECT_EQ(quiet.text, "");
}

TEST(DesignExact, BadCountsAndEmptyData) {
    const VectorSet data = labelled_set(1, {1, 2}, {1, 1});
    for (int codes : {0, -3})
        expect_error([&] { cbtrain::design_exact(view(data), with_codes(codes, 1)); }, 1,
                     "ERROR: -c needs 1 or more code vectors per class\n");
    const VectorSet none = labelled_set(1, {1, 2}, {0, -1});
    const VectorSet book = cbtrain::design_exact(view(none), with_codes(3, 1));
    EXPECT_EQ(book.count, 0);
    EXPECT_EQ(book.max_label, -1);
}

TEST(DesignExact, DistinctRowsStopsAtTheLimit) {
    float a[] = {1, 2}, b[] = {1, 3}, c[] = {1, 2};
    float* rows[] = {a, b, c, b, a};
    int first[3] = {-1, -1, -1};
    EXPECT_EQ(distinct_rows(rows, 5, 2, 3, first), 2);
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(first[1], 1);
    EXPECT_EQ(distinct_rows(rows, 5, 2, 1, first), 1);
    EXPECT_EQ(distinct_rows(rows, 5, 1, 3, nullptr), 1);  // first components only
}

}  // namespace
