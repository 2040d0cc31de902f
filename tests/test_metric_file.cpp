// The metric file: exact text, round trips of awkward values, and a table of
// bad files with the line and column of each fault.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cbtrain/cbtrain.h"
#include "support.h"

namespace {

using cbtrain::Algorithm;
using cbtrain::Metric;

// Metrics are built in memory by make, sent through write_metric, and checked either as file text
// or by reading them back with read_metric and comparing bits. The failure tests hand read_metric
// faulty text or give write_metric a metric it must refuse, and expect_error is given the status
// 255 and the whole message. Each test works in a TempDir of its own, so a directory listing can
// show whether a write left anything beside the target. make checks nothing, which is what lets
// the last test build a metric of dimension 0 or one holding a NaN.
Metric make(Algorithm rule, int dim, int rank, double tau, std::vector<float> lambda,
            std::vector<float> omega) {
    Metric m;
    m.rule = rule;
    m.dim = dim;
    m.rank = rank;
    m.temperature = tau;
    m.lambda = std::move(lambda);
    m.omega = std::move(omega);
    return m;
}

// Compares representation, not value: operator== would take 0 for -0, and the sign of a zero is
// part of what a round trip must keep. The sizes are compared first, so memcmp cannot run past the
// shorter vector.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    // memcmp must not see the null data of an empty vector.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), sizeof(float) * a.size()) == 0);
}

TEST(MetricFile, ExactText) {
    TempDir dir;
    const std::string path = dir / "m.txt";
    // The float 0.1f is not exactly 0.1 (it is nearer 0.100000001), yet the file must say 0.1: a
    // short decimal that still reads back to the same float.
    cbtrain::write_metric(path.c_str(), make(Algorithm::grlvq, 3, 0, 0.5, {0.1f, 0.2f, 0.7f}, {}));
    EXPECT_EQ(read_file(path),
              "cbtrain-metric 1\nrule grlvq\ndim 3\nrank 0\ntau 0.5\nlambda 0.1 0.2 0.7\n");
    // Omega is stored row by row, rank rows of dim numbers, and each row gets a line: {1, -0,
    // 2.5e-8, 3} with dim 2 becomes "1 -0" and "2.5e-08 3". The minus of the zero has to survive.
    cbtrain::write_metric(path.c_str(),
                          make(Algorithm::gmlvq, 2, 2, 0.25, {}, {1, -0.0f, 2.5e-8f, 3}));
    EXPECT_EQ(read_file(path),
              "cbtrain-metric 1\nrule gmlvq\ndim 2\nrank 2\ntau 0.25\n"
              "omega 1 -0\nomega 2.5e-08 3\n");
    // A rule with neither relevances nor a matrix ends at the tau line. The path is the same for
    // all three writes, so each must replace the longer or shorter text before it completely.
    cbtrain::write_metric(path.c_str(), make(Algorithm::window, 5, 0, 0, {}, {}));
    EXPECT_EQ(read_file(path), "cbtrain-metric 1\nrule window\ndim 5\nrank 0\ntau 0\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"m.txt"});  // no temporary left
}

TEST(MetricFile, RoundTripsBitForBit) {
    const float third = 1.0f / 3.0f;
    // The values sit at the edges of their types: 1e-45f rounds to the smallest subnormal float
    // and 4.9e-324 to the smallest subnormal double, FLT_MAX and DBL_MAX are the largest finite
    // ones, and 1/3 needs all its digits. Lambda has dim entries and omega rank * dim, so rank 1
    // with dim 3 takes three numbers.
    const Metric cases[] = {
        make(Algorithm::glvq, 1, 0, 0, {}, {}),
        make(Algorithm::grlvq, 4, 0, 1.0 / 3.0, {third, 1e-45f, FLT_MAX, 0}, {}),
        make(Algorithm::grlvq, 2, 0, DBL_MAX, {FLT_MIN, 0.1f}, {}),
        make(Algorithm::gmlvq, 3, 1, 4.9e-324, {}, {-third, -1e-45f, 16777215.0f}),
        make(Algorithm::gmlvq, 2, 2, 123456.789, {}, {-0.0f, 0.3f, 1e30f, -FLT_MAX}),
        make(Algorithm::olvq1, 7, 0, 0.1, {}, {}),
    };
    TempDir dir;
    const std::string path = dir / "m.txt";
    for (const Metric& m : cases) {
        cbtrain::write_metric(path.c_str(), m);
        const Metric back = cbtrain::read_metric(path.c_str());
        EXPECT_EQ(back.rule, m.rule);
        EXPECT_EQ(back.dim, m.dim);
        EXPECT_EQ(back.rank, m.rank);
        // Bits again, so a temperature that is off by one unit in its last place fails.
        EXPECT_EQ(std::memcmp(&back.temperature, &m.temperature, sizeof(double)), 0)
            << m.temperature;
        EXPECT_TRUE(same_bits(back.lambda, m.lambda)) << read_file(path);
        EXPECT_TRUE(same_bits(back.omega, m.omega)) << read_file(path);
    }
}

TEST(MetricFile, BadFilesNameLineAndColumn) {
    const std::string head = "cbtrain-metric 1\nrule grlvq\ndim 2\nrank 0\ntau 1\n";
    // Columns count from 1. In "lambda 0.5 -0.5" the second number starts at column 12; when it is
    // absent the fault stands just past the text, at column 11. Many texts stop right after their
    // fault, so the reader must report that fault before it misses the later lines. A -0 passes
    // the sign check but still counts as zero in the all-zero check.
    struct Case {
        std::string text;
        const char* where;  // "line L, column C: what"
    } cases[] = {
        {"", "line 1, column 1: the file ends where the 'cbtrain-metric' line should be"},
        {"cbtrain-codebook 1\n",
         "line 1, column 1: expected a line starting with 'cbtrain-metric'"},
        {"\ncbtrain-metric 1\n",
         "line 1, column 1: expected a line starting with 'cbtrain-metric'"},
        {"cbtrain-metric 2\n",
         "line 1, column 16: version '2' of the metric file is not known (1 is read)"},
        {"cbtrain-metric\n",
         "line 1, column 15: expected 1 version after 'cbtrain-metric', found 0"},
        {"cbtrain-metric 1 x\n",
         "line 1, column 18: expected 1 version after 'cbtrain-metric', found more"},
        {"cbtrain-metric 1\nrule GLVQ\n", "line 2, column 6: unknown rule 'GLVQ'"},
        {"cbtrain-metric 1\nrule glvq\n",
         "line 3, column 1: the file ends where the 'dim' line should be"},
        {"cbtrain-metric 1\nrule glvq\ndim 0\n",
         "line 3, column 5: '0' is not a dimension of 1 or more"},
        {"cbtrain-metric 1\nrule glvq\ndim +3\n",
         "line 3, column 5: '+3' is not a dimension of 1 or more"},
        {"cbtrain-metric 1\nrule glvq\ndim 99999999999\n",
         "line 3, column 5: '99999999999' is not a dimension of 1 or more"},
        {"cbtrain-metric 1\nrule glvq\ndim 2\nrank 1\n",
         "line 4, column 6: '1' is not 0 (the rank of a rule without a matrix)"},
        {"cbtrain-metric 1\nrule gmlvq\ndim 2\nrank 3\n",
         "line 4, column 6: '3' is not a rank from 1 to the dimension 2"},
        {"cbtrain-metric 1\nrule gmlvq\ndim 2\nrank 0\n",
         "line 4, column 6: '0' is not a rank from 1 to the dimension 2"},
        {"cbtrain-metric 1\nrule glvq\ndim 2\nrank 0\ntau -1\n",
         "line 5, column 5: the temperature must be 0 or more"},
        {"cbtrain-metric 1\nrule glvq\ndim 2\nrank 0\ntau nan\n",
         "line 5, column 5: 'nan' is not a finite number"},
        {"cbtrain-metric 1\nrule glvq\ndim 2\nrank 0\ntau 1e999\n",
         "line 5, column 5: '1e999' is outside the range of a double"},
        {"cbtrain-metric 1\nrule glvq\ndim 2\nrank 0\ntau 0x1p3\n",
         "line 5, column 5: '0x1p3' is not a number"},
        {head, "line 6, column 1: the file ends where the 'lambda' line should be"},
        {head + "lambda 0.5\n", "line 6, column 11: expected 2 numbers after 'lambda', found 1"},
        {head + "lambda 0.5 0.5 0\n",
         "line 6, column 16: expected 2 numbers after 'lambda', found more"},
        {head + "lambda 0.5 -0.5\n", "line 6, column 12: a relevance must be 0 or more"},
        {head + "lambda 0 -0\n",
         "line 6, column 1: the relevances are all 0: the metric measures no distance"},
        {head + "lambda 0.5 1e39\n", "line 6, column 12: '1e39' is outside the range of a float"},
        {head + "lambda 0.5 1e-50\n", "line 6, column 12: '1e-50' is outside the range of a float"},
        {head + "lambda 0.5 inf\n", "line 6, column 12: 'inf' is not a finite number"},
        {head + "lambda 0.5 0.5x\n", "line 6, column 12: '0.5x' is not a number"},
        {head + "lambda 0.5 0.5\n\n", "line 7, column 1: unexpected text after the metric"},
        {head + "lambda 0.5 0.5\nomega 1 0\n",
         "line 7, column 1: unexpected text after the metric"},
        {"cbtrain-metric 1\nrule gmlvq\ndim 2\nrank 2\ntau 1\nomega 1 0\n",
         "line 7, column 1: the file ends where the 'omega' line should be"},
        {"cbtrain-metric 1\nrule gmlvq\ndim 2\nrank 2\ntau 1\nomega 0 0\nomega -0 0\n",
         "line 7, column 1: every entry of omega is 0: the metric measures no distance"},
        {"cbtrain-metric 1\nrule gmlvq\ndim 2\nrank 1\ntau 1\nlambda 1 0\n",
         "line 6, column 1: expected a line starting with 'omega'"},
    };
    TempDir dir;
    const std::string path = dir / "bad.metric";
    for (const Case& c : cases) {
        write_file(path, c.text);
        // The table holds the part after the path; the prefix is added here because the path
        // changes with the temporary directory.
        expect_error([&] { cbtrain::read_metric(path.c_str()); }, 255,
                     "ERROR: " + path + ": " + c.where + "\n");
    }
    // Blanks of every kind between items, and no line feed at the end, read.
    write_file(path, "cbtrain-metric\t1 \r\n rule  gmlvq\ndim\v1\f\nrank 1\ntau 2\nomega -3");
    // With dim 1 and rank 1 omega is the single number -3, which ends at the end of the file
    // rather than at a blank.
    const Metric m = cbtrain::read_metric(path.c_str());
    EXPECT_EQ(m.rule, Algorithm::gmlvq);
    EXPECT_EQ(m.temperature, 2.0);
    EXPECT_EQ(m.omega, std::vector<float>{-3.0f});
    // A file that cannot be opened has no line or column to name, so the message has another form.
    expect_error([&] { cbtrain::read_metric((dir / "missing").c_str()); }, 255,
                 "open " + (dir / "missing") + " failed!\n");
    // Linux lets a directory be opened for reading and fails at the first read, yet the same
    // message as for a missing file is expected.
    expect_error([&] { cbtrain::read_metric(dir.path().c_str()); }, 255,
                 "open " + dir.path() + " failed!\n");
}

TEST(MetricFile, NothingWrittenForABadMetric) {
    TempDir dir;
    const std::string path = dir / "m.txt";
    // The old text is a marker: both refused writes below aim at this path and must leave it as it
    // is.
    write_file(path, "old\n");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Two entries fit dim 2 and rank 1, so the NaN is the one thing wrong with this metric.
    expect_error(
        [&] {
            cbtrain::write_metric(path.c_str(), make(Algorithm::gmlvq, 2, 1, 1, {}, {nan, 1}));
        },
        255, "ERROR: the metric holds a value that is not finite\n");
    expect_error(
        [&] { cbtrain::write_metric(path.c_str(), make(Algorithm::glvq, 0, 0, 1, {}, {})); }, 255,
        "ERROR: the metric's dimension 0 is not 1 or more\n");
    // Checked after both refusals: neither the target nor its directory may show a trace of them.
    EXPECT_EQ(read_file(path), "old\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"m.txt"});
    // The parent directories do not exist and are not created; the message must name the path the
    // caller gave.
    const std::string nowhere = dir / "no/such/dir/m.txt";
    expect_error(
        [&] { cbtrain::write_metric(nowhere.c_str(), make(Algorithm::glvq, 1, 0, 1, {}, {})); },
        255, "open " + nowhere + " failed!\n");
}

}  // namespace
