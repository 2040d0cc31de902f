#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "driver/cbeval.h"
#include "store/allo_arr.h"
#include "support.h"

extern char** environ;

namespace {

// Runs the cbeval binary with argv[0] "cbeval" (so getopt's diagnostics are
// fixed text), no shell in between, standard output into out_path when given
// (a device the report cannot be written to).
RunResult run_cbeval(const std::string& dir, const std::vector<std::string>& args,
                     std::string out_path = "") {
    (void)dir;
    return run_program_as(CBEVAL_BINARY, "cbeval", args, out_path);
}

class CbevalRun : public ::testing::Test {
  protected:
    std::string path(const char* name) const { return tmp / name; }
    std::string put(const char* name, const std::string& text) const {
        write_file(path(name), text);
        return path(name);
    }
    RunResult run(const std::vector<std::string>& args) const {
        return run_cbeval(tmp.path(), args);
    }

    TempDir tmp;
    const std::string& dir = tmp.path();
};

// Three code vectors, class 4 with no data vectors; five data vectors: one
// exactly between codes 0 and 1 (goes to code 0), one of class 3 that no code
// vector carries, one nearer another class's code.
const char* kCode = "2\n0 0 1\n2 0 2\n0 4 4\n";
const char* kData =
    "2\n"
    "0.5 0 1\n"
    "1 0 2\n"
    "2 1 2\n"
    "3 0 3\n"
    "0 3 1\n";
const char* kReport =
    "accuracy: 40.00% (2/5)\n"
    "\n"
    "class  vectors  correct  recall  codes\n"
    "    1        2        1  50.00%      1\n"
    "    2        2        1  50.00%      1\n"
    "    3        1        0   0.00%      0\n"
    "    4        0        0       -      1\n"
    "\n"
    "confusion matrix (rows: true class, columns: assigned class):\n"
    "   1  2  3  4\n"
    "1  1  0  0  1\n"
    "2  1  1  0  0\n"
    "3  0  1  0  0\n"
    "4  0  0  0  0\n"
    "\n"
    "mean squared distance: 0.850000\n";

const char* kUsage =
    "\nCodebook evaluation program\n"
    "\tcbeval 1.0\n\n"
    "\tUsage: cbeval [options] datafile codefile\n\n"
    "\tClassifies each vector of datafile by its nearest code vector\n"
    "\tand prints the accuracy, a per-class table, the confusions\n"
    "\tand the mean squared distance on standard output.\n\n"
    "\tWhere [options] can be any of the following:\n"
    "\t-o predfile write the assigned class of each vector, one a line\n"
    "\t-h this help\n";

TEST_F(CbevalRun, TinyCaseReportAndPredictions) {
    const std::string data = put("data.dat", kData);
    const std::string code = put("code.dat", kCode);
    RunResult r = run({data, code});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kReport);
    EXPECT_EQ(r.err, "");

    // An existing prediction file is replaced; the report is the same.
    const std::string pred = put("pred.txt", "old contents\n");
    r = run({"-o", pred, data, code});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kReport);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(pred), "1\n1\n2\n2\n4\n");
}

TEST_F(CbevalRun, FileAndConsistencyErrors) {
    const std::string data = put("data.dat", kData);
    const std::string code = put("code.dat", kCode);
    const std::string code3 = put("code3.dat", "3\n0 0 0 1\n");
    const std::string nocode = put("nocode.dat", "2\n\n");
    const std::string nodata = put("nodata.dat", "2\n");
    const std::string badrec = put("badrec.dat", "2\n0 0 1\n0 x 2\n");
    const std::string missing = path("missing.dat");
    const std::string pred = path("pred.txt");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{data, code3}, "ERROR: CodeDim != DataDim\n"},
        {{data, nocode}, "ERROR: " + nocode + ": no code vectors\n"},
        {{nodata, code}, "ERROR: " + nodata + ": no vectors to evaluate\n"},
        {{missing, code}, "open " + missing + " failed!\n"},
        {{data, missing}, "open " + missing + " failed!\n"},
        {{data, badrec}, "ERROR: " + badrec + ": line 3: expected 2 numbers and a class label\n"},
        {{badrec, code}, "ERROR: " + badrec + ": line 3: expected 2 numbers and a class label\n"},
        {{"-o", pred, data, code3}, "ERROR: CodeDim != DataDim\n"},
        {{"-o", path("nodir/pred.txt"), data, code},
         "open " + path("nodir/pred.txt") + " failed!\n"},
        {{"-o", "/dev/full", data, code}, "write /dev/full failed!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // No failed run leaves a prediction file.
    EXPECT_FALSE(file_exists(pred));
}

TEST_F(CbevalRun, ReportThatCannotBeWrittenFails) {
    const std::string data = put("data.dat", kData);
    const std::string code = put("code.dat", kCode);
    RunResult r = run_cbeval(dir, {data, code}, "/dev/full");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "write standard output failed!\n");
}

TEST_F(CbevalRun, BadCommandLineShowsUsage) {
    const std::string data = put("data.dat", kData);
    const std::string code = put("code.dat", kCode);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{}, kUsage},
        {{data}, kUsage},
        {{data, code, code}, kUsage},
        {{"-h"}, kUsage},
        {{"-h", data, code}, kUsage},
        // Options end at the first file name.
        {{data, code, "-o", path("pred.txt")}, kUsage},
        {{"-x", data, code}, std::string("cbeval: invalid option -- 'x'\n") + kUsage},
        {{data, code, "-o"}, kUsage},
        {{"-o"}, std::string("cbeval: option requires an argument -- 'o'\n") + kUsage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(file_exists(path("pred.txt")));
}

// One code vector per class 1..31 at x = class; every class has a vector on its
// code, and the misclassified vectors sit on the code of the class they go to.
TEST_F(CbevalRun, ManyClassesListMostFrequentConfusions) {
    std::string code = "1\n";
    std::string data = "1\n";
    for (int c = 1; c <= 31; c++) {
        code += std::to_string(c) + " " + std::to_string(c) + "\n";
        data += std::to_string(c) + " " + std::to_string(c) + "\n";
    }
    const struct {
        int true_class, assigned, count;
    } wrong[] = {{12, 13, 1}, {2, 3, 2}, {9, 8, 3}, {13, 12, 1}, {14, 15, 1}, {1, 2, 2}, {4, 5, 1},
                 {5, 4, 1},   {6, 7, 1}, {7, 6, 1}, {10, 11, 1}, {11, 10, 1}, {-1, 1, 1}};
    int errors = 0;
    for (const auto& w : wrong)
        for (int k = 0; k < w.count; k++, errors++)
            data += std::to_string(w.assigned) + " " + std::to_string(w.true_class) + "\n";
    const std::string data_path = put("data.dat", data);
    const std::string code_path = put("code.dat", code);
    RunResult r = run({data_path, code_path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(errors, 17);
    const std::string head =
        "accuracy: 64.58% (31/48)\n"
        "\n"
        "class  vectors  correct   recall  codes\n"
        "   -1        1        0    0.00%      0\n"
        "    1        3        1   33.33%      1\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    const std::string tail =
        "   31        1        1  100.00%      1\n"
        "\n"
        "most frequent confusions:\n"
        "true  assigned  vectors\n"
        "   9         8        3\n"
        "   1         2        2\n"
        "   2         3        2\n"
        "  -1         1        1\n"
        "   4         5        1\n"
        "   5         4        1\n"
        "   6         7        1\n"
        "   7         6        1\n"
        "  10        11        1\n"
        "  11        10        1\n"
        "\n"
        "mean squared distance: 0.000000\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

TEST_F(CbevalRun, ThirtyClassesStillShowTheMatrix) {
    std::string code = "1\n";
    for (int c = 1; c <= 30; c++)
        code += std::to_string(c) + " " + std::to_string(c) + "\n";
    const std::string code_path = put("code.dat", code);
    const std::string data_path = put("data.dat", "1\n1 1\n");
    RunResult r = run({data_path, code_path});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("confusion matrix (rows: true class, columns: assigned class):\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("most frequent confusions"), std::string::npos);
}

TEST(CbevalStats, PercentRoundsHalfUpInHundredths) {
    const struct {
        long long num, den, hundredths;
    } cases[] = {
        {0, 0, 0},
        {0, 7, 0},
        {2, 5, 4000},
        {5, 5, 10000},
        {2, 3, 6667},
        {1, 3, 3333},
        {1, 32, 313},
        {1, 20000, 1},
        {1, 20001, 0},
        {3668, 4000, 9170},
        {2147483647, 2147483647, 10000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percent_hundredths(c.num, c.den), c.hundredths) << c.num << "/" << c.den;
}

TEST(CbevalStats, ClassesAreSortedDistinctLabelsOfBothFiles) {
    const int data[] = {3, -2, 3, 7, 0};
    const int code[] = {7, 1, 1, -5};
    int classes[9];
    const int n = collect_classes(data, 5, code, 4, classes);
    ASSERT_EQ(n, 6);
    const int expect[] = {-5, -2, 0, 1, 3, 7};
    for (int i = 0; i < n; i++)
        EXPECT_EQ(classes[i], expect[i]);
    EXPECT_EQ(class_index(classes, n, -5), 0);
    EXPECT_EQ(class_index(classes, n, 7), 5);
    EXPECT_EQ(class_index(classes, n, 2), -1);
    EXPECT_EQ(class_index(classes, n, 8), -1);
    EXPECT_EQ(class_index(classes, 0, 0), -1);

    const int assigned[] = {3, 1, 7, 7, 1};
    int vectors[6], correct[6], codes[6];
    class_counts(data, assigned, 5, code, 4, classes, n, vectors, correct, codes);
    const int ev[] = {0, 1, 1, 0, 2, 1}, ec[] = {0, 0, 0, 0, 1, 1}, eo[] = {1, 0, 0, 2, 0, 1};
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(vectors[i], ev[i]) << i;
        EXPECT_EQ(correct[i], ec[i]) << i;
        EXPECT_EQ(codes[i], eo[i]) << i;
    }

    int** confusion = Array_2D<int>(n, n, "Confusion");
    confusion_matrix(data, assigned, 5, classes, n, confusion);
    int total = 0;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            total += confusion[i][j];
    EXPECT_EQ(total, 5);
    EXPECT_EQ(confusion[4][4], 1);  // 3 -> 3
    EXPECT_EQ(confusion[1][3], 1);  // -2 -> 1
    EXPECT_EQ(confusion[4][5], 1);  // 3 -> 7
    EXPECT_EQ(confusion[5][5], 1);  // 7 -> 7
    EXPECT_EQ(confusion[2][3], 1);  // 0 -> 1
    Free2d(confusion);
}

TEST(CbevalStats, TopConfusionsOrderAndLimit) {
    // Pairs: (5,1) x2, (-3,4) x2, (2,1) x1, (2,0) x1, (-3,9) x3; correct ones ignored.
    const int truth[] = {5, -3, 2, 5, 2, -3, -3, -3, -3, 4, 2};
    const int assigned[] = {1, 4, 1, 1, 0, 9, 9, 4, 9, 4, 2};
    int tc[4], ac[4], count[4];
    const int found = top_confusions(truth, assigned, 11, 4, tc, ac, count);
    ASSERT_EQ(found, 4);
    const int et[] = {-3, -3, 5, 2}, ea[] = {9, 4, 1, 0}, en[] = {3, 2, 2, 1};
    for (int k = 0; k < found; k++) {
        EXPECT_EQ(tc[k], et[k]) << k;
        EXPECT_EQ(ac[k], ea[k]) << k;
        EXPECT_EQ(count[k], en[k]) << k;
    }
    EXPECT_EQ(top_confusions(truth + 9, assigned + 9, 2, 4, tc, ac, count), 0);
    EXPECT_EQ(top_confusions(truth, assigned, 0, 4, tc, ac, count), 0);
}

TEST(CbevalStats, MeanDistanceSumsInExtendedPrecision) {
    // A float running sum would lose both ones against 2^24.
    const float dist[] = {16777216.0f, 1.0f, 1.0f};
    EXPECT_EQ(mean_distance(dist, 3), static_cast<extended>(16777218) / 3);
    EXPECT_EQ(mean_distance(dist, 0), 0);
}

TEST(CbevalStats, ClassifyTiesAndUnreachableVectors) {
    float** code = Array_2D<float>(3, 1, "CodeBook");
    code[0][0] = 0.0f;
    code[1][0] = 2.0f;
    code[2][0] = 4.0f;
    const int code_class[] = {7, 8, 9};
    float** data = Array_2D<float>(4, 1, "DataMatrix");
    data[0][0] = 3.0f;   // tie between codes 1 and 2: code 1
    data[1][0] = 3.5f;   // code 2
    data[2][0] = 1e20f;  // every distance above the sentinel: code 0
    data[3][0] = std::numeric_limits<float>::quiet_NaN();  // never nearer: code 0
    int assigned[4];
    float dist[4];
    classify_vectors(code, code_class, 3, data, 4, 1, assigned, dist);
    const int ea[] = {8, 9, 7, 7};
    const float ed[] = {1.0f, 0.25f, Sentinel, Sentinel};
    for (int t = 0; t < 4; t++) {
        EXPECT_EQ(assigned[t], ea[t]) << t;
        EXPECT_EQ(dist[t], ed[t]) << t;
    }
    Free2d(data);
    Free2d(code);
}

}  // namespace
