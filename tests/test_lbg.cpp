// Nearest-code search, Lloyd iteration and per-class splitting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "lbg/lbg_engi.h"
#include "support.h"

namespace {

// Small in-memory tables go through winning_cell, centroid, LBG_Codebook and Split_Codebook, and
// the results are compared with hand-computed values, bit for bit where rounding or an untouched
// code matters. Some Lloyd tests also capture stderr, since the number of "VQ error" lines shows
// how many passes ran before the stop. The last test runs the cbtrain program on a written data
// file and checks its messages and the rows of the saved codebook.
int count_lines(const std::string& s, const std::string& prefix) {
    int n = 0;
    // The search resumes after the whole match, so matches never overlap. The prefix must not be
    // empty: the position would stop advancing and the loop would not end.
    for (size_t at = 0; (at = s.find(prefix, at)) != std::string::npos; at += prefix.size())
        n++;
    return n;
}

TEST(WinningCell, TiesNaNAndFarVectors) {
    struct SearchCase {
        const char* name;
        std::vector<float> codes;  // one-dimensional code vectors
        float x;
        int index;
        float dist;
    };
    const float nan = std::nanf("");
    const SearchCase cases[] = {
        {"TieGoesToLowerIndex", {-1, 1, 1}, 0, 0, 1},
        {"StrictlySmallerWins", {3, -2, 2}, 0, 1, 4},
        {"NaNNeverWins", {nan, 5}, 1, 1, 16},
        {"AllNaN", {nan, nan}, 1, 0, Sentinel},
        {"BeyondSentinelGoesToZero", {1e16f, 2e16f}, 0, 0, Sentinel},
        {"InfinityNeverWins", {INFINITY, 2}, 0, 1, 4},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        int n = static_cast<int>(c.codes.size());
        Rows book(n, 1, c.codes);
        float d = -1;
        EXPECT_EQ(winning_cell(book, &c.x, n, 1, &d), c.index);
        EXPECT_EQ(float_bits(d), float_bits(c.dist));
    }
    // With no codes the index is still 0, which names no row, so a caller has to check the count
    // itself.
    Rows none(0, 1, {});
    float x = 3, d = 0;
    EXPECT_EQ(winning_cell(none, &x, 0, 1, &d), 0);
    EXPECT_EQ(float_bits(d), float_bits(Sentinel));
}

TEST(WinningCell, ComparesExtendedSumsAndReportsThemRounded) {
    // 1 + 2^-30 against 1 + 2^-32: both round to 1.0f, only the unrounded sums
    // tell them apart.
    Rows book(2, 2, {1, 0x1p-15f, 1, 0x1p-16f});
    const float x[2] = {0, 0};
    float d = 0;
    // Rounding before the comparison would make a tie, and the tie rule would return row 0.
    EXPECT_EQ(winning_cell(book, x, 2, 2, &d), 1);
    EXPECT_EQ(float_bits(d), float_bits(1.0f));
}

TEST(Centroid, MeanOfMembersWithFloatSumsAndEmptyCellUnchanged) {
    // Float sums lose the small members: 2^24 + 1 + 1 stays 2^24 in float.
    Rows data(4, 1, {16777216.0f, 1, 1, 7});
    const int labels[4] = {0, 0, 0, 1};
    float code[1] = {-3};
    centroid(data, code, labels, 4, 1, 0);
    EXPECT_EQ(code[0], 16777216.0f / 3);
    float empty[1] = {0.1f};
    centroid(data, empty, labels, 4, 1, 2);
    EXPECT_EQ(float_bits(empty[0]), float_bits(0.1f));
}

TEST(Lloyd, TwoCellsConvergeAndTheFarCodeKeepsItsBits) {
    const int verbose = 0;
    Rows data(4, 1, {1, 2, 10, 11});
    Rows book(3, 1, {5.99994f, 6.00006f, -1e6f});
    // The distortion averages the square of the reported distance, itself a square: a vector 0.5
    // from its code counts 0.25 * 0.25 = 0.0625.
    extended D = LBG_Codebook(book, data, 3, 4, 1, verbose);
    EXPECT_EQ(book.m[0][0], 1.5f);
    EXPECT_EQ(book.m[1][0], 10.5f);
    EXPECT_EQ(book.m[2][0], -1e6f);
    // Each distance is 0.25, so D = 4 * 0.0625 / 4.
    EXPECT_EQ(D, 0.0625L);
}

TEST(Lloyd, FixedPointStopsOrRepeatsByFloatRounding) {
    struct FixedCase {
        const char* name;
        std::vector<float> data;
        float code;
        int lines;
        std::string first_line;
    };
    // D = 1/16 is a float: the unchanged pass ends the iteration. D = 2/3 rounds
    // up to float, so the repeated measurement keeps "falling" until the cap.
    const FixedCase cases[] = {
        {"ExactDistortion", {0, 1}, 0.5f, 1, "VQ error 0.062500\n"},
        {"RoundedUp", {0, 1, 2}, 1, 100, "VQ error 0.666667\n"},
    };
    for (const FixedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int verbose = 2;
        int n = static_cast<int>(c.data.size());
        Rows data(n, 1, c.data);
        Rows book(1, 1, {c.code});
        ::testing::internal::CaptureStderr();
        LBG_Codebook(book, data, 1, n, 1, verbose);
        std::string err = ::testing::internal::GetCapturedStderr();
        // The pass that ends the iteration prints nothing. For {0, 1} the second pass measures
        // 1/16 again, which is not below the stored value, so one line remains; for {0, 1, 2} the
        // extended 2/3 stays below its rounded-up float copy.
        EXPECT_EQ(count_lines(err, "VQ error "), c.lines);
        EXPECT_EQ(err.substr(0, c.first_line.size()), c.first_line);
        EXPECT_EQ(book.m[0][0], c.code);
    }
}

TEST(Lloyd, NoVectorsRunsTheCapAndReturnsNaN) {
    const int verbose = 2;
    Rows data(0, 2, {});
    Rows book(2, 2, {1, 2, 3, 4});
    ::testing::internal::CaptureStderr();
    // Zero over zero gives NaN, and ordered comparisons with NaN are false, so the test for a
    // distortion that no longer falls does not fire. Rewriting that test as the negation of "less
    // than" would end the run on the first pass.
    extended D = LBG_Codebook(book, data, 2, 0, 2, verbose);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::isnan(D));
    EXPECT_EQ(count_lines(err, "VQ error "), 100);
    EXPECT_EQ(book.m[1][1], 4.0f);
}

TEST(Lloyd, FirstDistortionNotBelowSentinelChangesNothing) {
    const int verbose = 2;
    Rows data(1, 1, {0});
    Rows book(1, 1, {1e16f});
    ::testing::internal::CaptureStderr();
    // The stop test comes before the message and the centroid step: had the update run, the lone
    // vector would have pulled the code to 0.
    LBG_Codebook(book, data, 1, 1, 1, verbose);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(book.m[0][0], 1e16f);
}

TEST(Split, OneCodeIsTheExtendedPrecisionMean) {
    const int verbose = 2;
    // 2^24 + 3 over four vectors: an extended sum keeps the small terms that a
    // float sum would drop (it would give 2^22 exactly).
    Rows data(4, 2, {16777216.0f, 1, 1, 2, 1, 3, 1, 4});
    Rows book(1, 2, {});
    ::testing::internal::CaptureStderr();
    Split_Codebook(book, data, 1, 4, 2, verbose);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Floats just above 2^22 are 0.5 apart, so the exact mean 4194304.75 is a tie and both sides
    // round to 4194305.
    EXPECT_EQ(book.m[0][0], 4194304.75f);
    EXPECT_EQ(book.m[0][1], 2.5f);
}

TEST(Split, ScalesEachComponentAndZeroStaysZero) {
    const int verbose = 0;
    // One vector, at the same distance from both halves: the lower index takes
    // it, and the other half keeps the value the split gave it.
    Rows data(1, 2, {3, 0});
    Rows book(2, 2, {});
    // Asking for 3 codes designs 2, because the next doubling to 4 would exceed the request, so
    // two rows are enough for the book.
    Split_Codebook(book, data, 3, 1, 2, verbose);
    EXPECT_EQ(book.m[0][0], 3.0f);  // the lone member's centroid
    EXPECT_EQ(book.m[0][1], 0.0f);
    EXPECT_EQ(book.m[1][0], static_cast<float>(3.0L + 3.0L * 1e-5));
    // The offset is a fraction of the component itself, so 0 gets none; the bit test also rules
    // out -0.
    EXPECT_EQ(float_bits(book.m[1][1]), 0u);
}

TEST(Design, ReachedCountAndZeroRowsPerClass) {
    TempDir dir;
    // Class 1 has nine distinct vectors, class 3 seven, class 2 none.
    std::string text = "1\n";
    for (int i = 0; i < 9; i++)
        text += std::to_string(i * i) + " 1\n";
    // Seven vectors cannot fill the eight codes designed for a request of 12, so at least one cell
    // ends up empty and keeps an earlier, nonzero value.
    for (int i = 0; i < 7; i++)
        text += std::to_string(-100 - 3 * i) + " 3\n";
    write_file(dir / "t.dat", text);
    struct LayoutCase {
        int codes;
        int designed;
    };
    for (LayoutCase c : {LayoutCase{3, 2}, {6, 4}, {12, 8}}) {
        SCOPED_TRACE(c.codes);
        RunResult r =
            run_cbtrain({"-g", "-v", "-c", std::to_string(c.codes), dir / "t.dat", dir / "c.cb"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string expected_err = "16 vector loaded, 3 class\n";
        for (int cls = 1; cls <= 3; cls++) {
            expected_err += "VQLBG for class " + std::to_string(cls) + "\n";
            for (int n = 2; n <= c.designed; n *= 2)
                expected_err += "Current code vector number: " + std::to_string(n) + "\n";
        }
        EXPECT_EQ(r.err, expected_err);
        std::vector<std::string> lines;
        std::string out = read_file(dir / "c.cb");
        for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(out.substr(at, nl - at));
        ASSERT_EQ(lines.size(), 1u + 3u * c.codes);
        for (int cls = 1; cls <= 3; cls++) {
            for (int row = 0; row < c.codes; row++) {
                const std::string& line = lines[1 + (cls - 1) * c.codes + row];
                const std::string label = " " + std::to_string(cls);
                EXPECT_EQ(line.substr(line.size() - label.size()), label);
                if (row >= c.designed)
                    EXPECT_EQ(line, "0.000000" + label);
                else if (cls == 2)
                    EXPECT_EQ(line, "-nan" + label);  // no vectors: 0/0
                else
                    EXPECT_NE(line.substr(0, 8), "0.000000");
            }
        }
    }
}

}  // namespace
