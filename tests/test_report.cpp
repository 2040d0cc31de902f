// The HTML report's own pieces: the eigen-decomposition behind the metric's
// map, its two routes for a low-rank Omega, and the report's inputs (feature
// names, image sizes) with their errors. The pages themselves are checked in
// Chromium (tests/browser/html_report.py).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "driver/cbeval_html.h"
#include "support.h"

namespace {

// a v = lambda v for every pair, the vectors orthonormal.
void expect_decomposition(const std::vector<double>& a, int n, const std::vector<double>& values,
                          const std::vector<double>& vectors) {
    // Eigenvector e is row e of vectors, the n numbers from e * n on, not a column. The tolerances
    // are absolute, which suits matrices with entries of about 1 or less.
    for (int e = 0; e < n; e++) {
        const double* v = &vectors[static_cast<std::size_t>(e) * n];
        for (int i = 0; i < n; i++) {
            double av = 0;
            for (int j = 0; j < n; j++)
                av += a[static_cast<std::size_t>(i) * n + j] * v[j];
            EXPECT_NEAR(av, values[e] * v[i], 1e-12) << "pair " << e << ", row " << i;
        }
        // f runs over e as well: there the product is the squared length and must be 1, elsewhere
        // it must be 0. Without the length check a zero vector would pass the test above.
        for (int f = 0; f < n; f++) {
            double dot = 0;
            for (int j = 0; j < n; j++)
                dot += v[j] * vectors[static_cast<std::size_t>(f) * n + j];
            EXPECT_NEAR(dot, e == f ? 1.0 : 0.0, 1e-12);
        }
    }
}

TEST(ReportEigen, HandCasesInOrderWithTheirSigns) {
    // The components of a unit vector along a diagonal of the plane: h * h + h * h = 1.
    const double h = std::sqrt(0.5);
    // Expected vectors are listed row by row in the order of their values. For {2, 1, 1, 2} the
    // row (h, h) gives 2h + h = 3h, so its value is 3, and (h, -h) gives 2h - h = h, so its value
    // is 1. An eigenvector is fixed only up to its sign, hence the sign rule in the cases below.
    struct Case {
        int n;
        std::vector<double> a, values, vectors;
    } cases[] = {
        // diagonal: the features themselves, largest first
        {3, {3, 0, 0, 0, 1, 0, 0, 0, 2}, {3, 2, 1}, {1, 0, 0, 0, 0, 1, 0, 1, 0}},
        // equal components: the first one is made positive
        {2, {2, 1, 1, 2}, {3, 1}, {h, h, h, -h}},
        // a negative largest component is turned over
        {2, {1, -2, -2, 1}, {3, -1}, {h, -h, h, h}},
        // equal eigenvalues keep index order
        {2, {5, 0, 0, 5}, {5, 5}, {1, 0, 0, 1}},
        {1, {7}, {7}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        std::vector<double> a = c.a, values(c.n), vectors(static_cast<std::size_t>(c.n) * c.n);
        symmetric_eigen(a.data(), c.n, values.data(), vectors.data());
        // Comparing entry by entry also pins order and sign, which expect_decomposition leaves
        // open.
        for (int i = 0; i < c.n; i++)
            EXPECT_NEAR(values[i], c.values[i], 1e-14);
        for (std::size_t i = 0; i < vectors.size(); i++)
            EXPECT_NEAR(vectors[i], c.vectors[i], 1e-14) << i;
    }
}

TEST(ReportEigen, RandomSymmetricMatricesDecomposeTheSameEveryRun) {
    // The generator is written out so that the matrices are the same with any standard library,
    // whose distributions may differ. The unsigned product wraps modulo 2^64; the top 53 bits
    // divided by 2^53 give a double in [0, 1), shifted to [-0.5, 0.5).
    std::uint64_t state = 12345;
    const auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    };
    for (int n : {2, 3, 6, 17, 40}) {
        SCOPED_TRACE(n);
        std::vector<double> a(static_cast<std::size_t>(n) * n);
        // One draw fills both mirrored places, so the matrix is exactly symmetric, not just up to
        // rounding.
        for (int i = 0; i < n; i++)
            for (int j = 0; j <= i; j++)
                a[static_cast<std::size_t>(i) * n + j] = a[static_cast<std::size_t>(j) * n + i] =
                    next();
        // symmetric_eigen gets a copy, so the check below uses the matrix as drawn, whatever the
        // call leaves in its input.
        std::vector<double> work = a, values(n), vectors(a.size());
        symmetric_eigen(work.data(), n, values.data(), vectors.data());
        expect_decomposition(a, n, values, vectors);
        for (int i = 1; i < n; i++)
            EXPECT_GE(values[i - 1], values[i]);
        // A second run from the same input must give equal doubles, with no tolerance.
        std::vector<double> again = a, values2(n), vectors2(a.size());
        symmetric_eigen(again.data(), n, values2.data(), vectors2.data());
        EXPECT_EQ(values, values2);
        EXPECT_EQ(vectors, vectors2);
    }
}

// A low-rank Omega is decomposed through the small Omega Omega^T; its axes
// must be those of Omega^T Omega itself.
TEST(ReportEigen, LowRankOmegaGivesTheAxesOfLambda) {
    // Omega has 2 rows of 5 numbers, so Omega Omega^T is 2 by 2 while Omega^T Omega is 5 by 5.
    const int dim = 5, rank = 2;
    cbtrain::Metric metric;
    metric.rule = cbtrain::Algorithm::gmlvq;
    metric.dim = dim;
    metric.rank = rank;
    metric.omega = {0.5f, -0.25f, 0.125f, 0.75f, 0.0f, 0.1f, 0.3f, -0.6f, 0.2f, 0.05f};
    // Starts at zero and gathers Omega^T Omega: entry (i, j) sums omega[q][i] * omega[q][j] over
    // the two rows q. The cast makes the products double; float products would be too coarse for
    // the 1e-12 below.
    std::vector<double> lambda(dim * dim);
    for (int i = 0; i < dim; i++)
        for (int j = 0; j < dim; j++)
            for (int q = 0; q < rank; q++)
                lambda[i * dim + j] +=
                    static_cast<double>(metric.omega[q * dim + i]) * metric.omega[q * dim + j];
    // axes has room for two vectors only. The other three eigenvalues are 0 but for rounding, and
    // their vectors could be any basis of that space, so there is nothing to compare them with.
    std::vector<double> values(dim), vectors(dim * dim), axes(2 * dim);
    std::vector<double> work = lambda;
    symmetric_eigen(work.data(), dim, values.data(), vectors.data());
    Text page;
    ASSERT_TRUE(metric_section(page, metric, nullptr, 0, 0, axes.data()));
    // The string is built from pointer and size and owns its copy, so the page can be freed before
    // the searches.
    const std::string html(page.data, page.size);
    text_free(page);
    // Both routes must follow the same sign rule for this to hold, since v and -v are equally good
    // eigenvectors.
    for (int i = 0; i < 2 * dim; i++)
        EXPECT_NEAR(axes[i], vectors[i], 1e-12) << i;
    // Two eigenvalues drawn, Lambda's nonzero ones.
    for (int e = 0; e < 2; e++) {
        char title[64];
        std::snprintf(title, sizeof title, "<title>eigenvalue %d: %.6g</title>", e + 1, values[e]);
        EXPECT_NE(html.find(title), std::string::npos) << title;
    }
    EXPECT_EQ(html.find("eigenvalue 3:"), std::string::npos);
}

TEST(ReportInputs, ImageSizes) {
    // Each side must be from 1 to 4096 in plain digits around a lower-case x. A leading zero is
    // allowed ("03x2" is 3 by 2); signs, blanks and trailing text are not. The last case is too
    // large for an int and must be refused, not wrapped into range.
    const struct {
        const char* text;
        int width, height;  // 0: refused
    } cases[] = {{"28x28", 28, 28},   {"8x8", 8, 8},  {"4096x1", 4096, 1},
                 {"1x4096", 1, 4096}, {"03x2", 3, 2}, {"4097x1", 0, 0},
                 {"0x5", 0, 0},       {"5x0", 0, 0},  {"x5", 0, 0},
                 {"5x", 0, 0},        {"5x5x", 0, 0}, {" 5x5", 0, 0},
                 {"+5x5", 0, 0},      {"5X5", 0, 0},  {"5*5", 0, 0},
                 {"", 0, 0},          {"-1x4", 0, 0}, {"99999999999x1", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // No accepted size is -1, so a success that leaves one of these unset shows up. After a
        // refusal they are not looked at.
        int w = -1, h = -1;
        const bool ok = parse_image_size(c.text, &w, &h);
        EXPECT_EQ(ok, c.width > 0);
        if (ok) {
            EXPECT_EQ(w, c.width);
            EXPECT_EQ(h, c.height);
        }
    }
}

TEST(ReportInputs, FeatureNamesFile) {
    TempDir dir;
    write_file(dir / "names.txt", "alcohol\r\nmalic acid\n<b>&\nlast without a line end");
    FeatureNames f;
    read_feature_names((dir / "names.txt").c_str(), f);
    // A carriage return before the line feed belongs to the line end, a last line without a line
    // feed still counts, and markup characters stay as they are.
    EXPECT_EQ(f.names, (std::vector<std::string>{"alcohol", "malic acid", "<b>&",
                                                 "last without a line end"}));
    // Escaped as cbdata csv --features writes them; bad escapes, raw tabs and
    // NUL bytes refused where they stand.
    write_file(dir / "escaped.txt", "a\\\\b\\tc\r\nd\\n\\re\n");
    // The file holds backslash pairs, which become one character each: the first name is a,
    // backslash, b, tab, c. f still holds the four names from before, so the read must replace
    // them, not add to them.
    read_feature_names((dir / "escaped.txt").c_str(), f);
    EXPECT_EQ(f.names, (std::vector<std::string>{"a\\b\tc", "d\n\re"}));
    // Columns count characters of the file from 1: in "bad\x" the backslash is the fourth. The
    // last text is given its length, 7, because a string made from the bare literal would end at
    // the NUL.
    const struct {
        std::string text, error;
    } bad[] = {
        {"ok\nbad\\x\n", "line 2, column 4: a backslash must start \\\\, \\t, \\n or \\r"},
        {"ends in\\", "line 1, column 8: a backslash must start \\\\, \\t, \\n or \\r"},
        {"a\tb\n", "line 1, column 2: a raw tab in the feature name (write it as \\t)"},
        {"a\rb\n", "line 1, column 2: a raw carriage return in the feature name (write it as \\r)"},
        {std::string("x\nab\0c\n", 7), "line 2, column 3: a NUL byte in the feature name"},
    };
    for (const auto& c : bad) {
        write_file(dir / "bad.txt", c.text);
        expect_error([&] { read_feature_names((dir / "bad.txt").c_str(), f); }, 255,
                     "ERROR: " + (dir / "bad.txt") + ": " + c.error + "\n");
    }
    // An empty line is an error, not skipped: skipping it would shift the later names to the wrong
    // features.
    write_file(dir / "gap.txt", "a\n\nb\n");
    expect_error([&] { read_feature_names((dir / "gap.txt").c_str(), f); }, 255,
                 "ERROR: " + (dir / "gap.txt") + ": line 2: an empty feature name\n");
    expect_error([&] { read_feature_names((dir / "none.txt").c_str(), f); }, 255,
                 "open " + (dir / "none.txt") + " failed!\n");
}

// Runs the built program, so the tests below see its real exit status and both output streams.
RunResult cbeval(const std::vector<std::string>& args) {
    return run_program(CBEVAL_BINARY, args);
}

// What does not fit the data stops the run before the page or the report.
TEST(ReportInputs, CommandLineErrors) {
    TempDir dir;
    // The first line is the dimension, then come four components and a class per vector. Three
    // names therefore do not fit, nor does an image of 2 * 3 = 6 pixels.
    write_file(dir / "data.dat", "4\n1 2 3 4 1\n2 3 4 5 2\n");
    write_file(dir / "names.txt", "a\nb\nc\n");
    const std::string data = dir / "data.dat", page = dir / "page.html";
    // Status 1 goes with a command line that is wrong in itself, 255 with one that is well formed
    // but does not fit the data.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // its first line
    } cases[] = {
        {{"--image", "2x2", data, data},
         1,
         "cbeval: --features and --image draw in the HTML report: they need --html"},
        {{"--features", dir / "names.txt", data, data},
         1,
         "cbeval: --features and --image draw in the HTML report: they need --html"},
        {{"--html", page, "--image", "2x3", data, data},
         255,
         "ERROR: --image 2x3: 6 pixels for data of dimension 4"},
        {{"--html", page, "--image", "2by2", data, data},
         1,
         "cbeval: --image takes WxH, W and H from 1 to 4096, not \"2by2\""},
        {{"--html", page, "--features", dir / "names.txt", data, data},
         255,
         "ERROR: " + (dir / "names.txt") + ": 3 feature names for data of dimension 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const RunResult r = cbeval(c.args);
        EXPECT_EQ(r.status, c.status);
        // If the output has no line feed, find gives npos and substr takes the whole text.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(file_exists(page));
    }
    // Now four names and 2 * 2 = 4 pixels match the dimension. The same file serves as codebook
    // and data, so each vector finds itself at distance 0 and both are classified right.
    write_file(dir / "names.txt", "a\nb\nc\nd\n");
    const RunResult r =
        cbeval({"--html", page, "--image", "2x2", "--features", dir / "names.txt", data, data});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "accuracy: 100.00% (2/2)");
    const std::string html = read_file(page);
    // Counts the occurrences, starting each search one past the last hit so that it moves on.
    std::size_t images = 0;
    for (std::size_t at = html.find("class=\"codeimage\""); at != std::string::npos;
         at = html.find("class=\"codeimage\"", at + 1))
        images++;
    EXPECT_EQ(images, 2u);
}

}  // namespace
