/*
 * Checks the cbeval program from outside and the functions it is built on from inside. The
 * CbevalRun tests write small text files into a temporary directory, start the binary on them and
 * compare exit status, standard output and standard error, mostly as whole text, and then look at
 * which files exist afterwards. The CbevalStats tests call the functions directly with arrays
 * whose results can be worked out by hand or by a second, slower way. Tests share a few constant
 * files: kData with kCode must give kReport wherever that pair is evaluated. Status 255 stands for
 * trouble with a file and 1 for a refused command line.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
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

// GoogleTest builds a new object for each TEST_F, so every test has its own directory and file
// names may repeat between tests. The usual course is put for the inputs, path for names that must
// not exist yet, then run.
class CbevalRun : public ::testing::Test {
  protected:
    std::string path(const char* name) const { return tmp / name; }
    // Writes the file and returns its full name, ready for an argument list. Loops call it again
    // with the same name to replace the contents from one case to the next.
    std::string put(const char* name, const std::string& text) const {
        write_file(path(name), text);
        return path(name);
    }
    RunResult run(const std::vector<std::string>& args) const {
        return run_cbeval(tmp.path(), args);
    }

    // Must stay declared before dir: members are initialised in the order of their declaration,
    // and dir is bound to what tmp.path() returns.
    TempDir tmp;
    const std::string& dir = tmp.path();
};

// Three code vectors, class 4 with no data vectors; five data vectors: one
// exactly between codes 0 and 1 (goes to code 0), one of class 3 that no code
// vector carries, one nearer another class's code.
const char* kCode = "2\n0 0 1\n2 0 2\n0 4 4\n";
// The first line is the dimension; each further line holds the components and then the class.
// Against kCode the squared distances to the nearest code are 0.25, 1, 1, 1 and 1, and the classes
// assigned are 1, 1, 2, 2 and 4, so the first and third vectors are right.
const char* kData =
    "2\n"
    "0.5 0 1\n"
    "1 0 2\n"
    "2 1 2\n"
    "3 0 3\n"
    "0 3 1\n";
// The mean squared distance is (0.25 + 1 + 1 + 1 + 1) / 5 = 0.85. Column widths follow the widest
// entry: the recall column is one character wider in the reports below where a class reaches
// 100.00%. Classes are those of either file, so 3 comes from the data alone and 4 from the
// codebook alone.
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
    "mean squared distance: 0.850000\n"
    // By hand: class 3 is never assigned (no precision), class 4 has no vectors
    // (no recall) and takes one vector of class 1; F1 is 2 correct / (vectors +
    // assigned). The macro means run over classes 1 to 3, those with vectors.
    "\n"
    "class  assigned  precision  recall      F1\n"
    "    1         2     50.00%  50.00%  50.00%\n"
    "    2         2     50.00%  50.00%  50.00%\n"
    "    3         0          -   0.00%   0.00%\n"
    "    4         1      0.00%       -   0.00%\n"
    "macro average over 3 classes with vectors: precision 33.33%, recall 33.33%, F1 33.33%\n"
    "balanced accuracy: 33.33%\n"
    "\n"
    "warning: 1 class with vectors but no code vectors, always misclassified: class 3: 1\n";

// Compared in full in two places: on standard output after -h or --help, and on standard error
// behind the message of a refused command line. A change to the program's help text has to be made
// here too, to the tab and the line feed.
const char* kUsage =
    "\nCodebook evaluation program\n"
    "\tcbeval 1.0\n\n"
    "\tUsage: cbeval [options] datafile codefile [codefile ...]\n"
    "\t       cbeval -u [-o predfile] [--scores] datafile codefile\n\n"
    "\tClassifies each vector of datafile by its nearest code vector\n"
    "\tand prints the accuracy, a per-class table, the confusions\n"
    "\tand the mean squared distance on standard output.\n"
    "\tSeveral codefiles are compared with the first (McNemar's test).\n\n"
    "\tWhere [options] can be any of the following:\n"
    "\t-o predfile write the assigned class of each vector, one a line\n"
    "\t-j threads  threads to use (default: CBTRAIN_THREADS, else all usable cores)\n"
    "\t-u datafile holds vectors without labels: write only the classes\n"
    "\t--scores with -o (or -u): the class and the squared distance to\n"
    "\t         the nearest code vector of every class, per vector\n"
    "\t         (and the class probabilities with a temperature)\n"
    "\t--metric file classify under a learnt metric (cbfit --metric)\n"
    "\t--temperature tau with --scores: the class probabilities at tau\n"
    "\t         (default: the metric file's, when it holds one)\n"
    "\t--json print the report as one JSON object\n"
    "\t--html file write the report as a self-contained HTML page\n"
    "\t--labels mapfile class names, one \"class<TAB>name\" line each\n"
    "\t         (with -u: the classes written by name)\n"
    "\t--features file with --html: feature names, one a line\n"
    "\t--image WxH with --html: every code vector as a W x H grey image\n"
    "\t-h, --help this help\n"
    "\t--version the version\n";

TEST_F(CbevalRun, TinyCaseReportAndPredictions) {
    const std::string data = put("data.dat", kData);
    const std::string code = put("code.dat", kCode);
    RunResult r = run({data, code});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kReport);
    // The warning about class 3 is part of the report on standard output; standard error stays
    // empty in a good run.
    EXPECT_EQ(r.err, "");

    // An existing prediction file is replaced; the report is the same.
    const std::string pred = put("pred.txt", "old contents\n");
    r = run({"-o", pred, data, code});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kReport);
    EXPECT_EQ(r.err, "");
    // One class a line in the order of the data. The second line is the tie between codes 0 and 1,
    // and the last is class 4, which no vector of the data carries as its own.
    EXPECT_EQ(read_file(pred), "1\n1\n2\n2\n4\n");
}

TEST_F(CbevalRun, FileAndConsistencyErrors) {
    const std::string data = put("data.dat", kData);
    const std::string code = put("code.dat", kCode);
    const std::string code3 = put("code3.dat", "3\n0 0 0 1\n");
    // A dimension and a blank line. Blank lines are not records, so this is a well-formed file
    // with no code vectors and must be told apart from one that cannot be read.
    const std::string nocode = put("nocode.dat", "2\n\n");
    const std::string nodata = put("nodata.dat", "2\n");
    const std::string badrec = put("badrec.dat", "2\n0 0 1\n0 x 2\n");
    const std::string missing = path("missing.dat");
    const std::string pred = path("pred.txt");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // A path in a directory that does not exist fails when it is opened. /dev/full can be opened
    // but refuses every write for lack of space, so it reaches the separate message for a failed
    // write.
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
        // Also holds for the cases where only the prediction file failed: the report must not have
        // been printed by then.
        EXPECT_EQ(r.out, "");
    }
    // No failed run leaves a prediction file.
    EXPECT_FALSE(file_exists(pred));
}

TEST_F(CbevalRun, ReportThatCannotBeWrittenFails) {
    const std::string data = put("data.dat", kData);
    const std::string code = put("code.dat", kCode);
    // The report itself goes to /dev/full here. Output through a buffer can seem to succeed until
    // it is flushed, so the program has to check the end of its output and not only the single
    // writes.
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
    // Each err is the complete standard error: the reason, where one is given, followed by the
    // usage. With no file or only one, the usage stands alone. In the case with --labels the data
    // file is named as the map; it is no valid map, and the complaint about the options shows that
    // it was not read first.
    const Case cases[] = {
        {{}, kUsage},
        {{data}, kUsage},
        // Options end at the first file name; one after it is a mistake.
        // It is said, not only the usage shown.
        {{data, code, "-o", path("pred.txt")},
         std::string("cbeval: options come first: '-o' follows the file names ('--' before a "
                     "file of that name)\n") +
             kUsage},
        {{data, code, code, "--json"},
         std::string("cbeval: options come first: '--json' follows the file names ('--' before "
                     "a file of that name)\n") +
             kUsage},
        {{"-x", data, code}, std::string("cbeval: invalid option -- 'x'\n") + kUsage},
        {{"-o", "-", data, code},
         std::string("cbeval: -o -: the report takes standard output (-u writes the classes "
                     "there)\n") +
             kUsage},
        {{"--html", "-", data, code},
         std::string("cbeval: --html -: the report takes standard output; name a file\n") + kUsage},
        {{data, code, "-o"},
         std::string("cbeval: options come first: '-o' follows the file names ('--' before a "
                     "file of that name)\n") +
             kUsage},
        {{"-o"}, std::string("cbeval: option requires an argument -- 'o'\n") + kUsage},
        {{"--html"}, std::string("cbeval: option '--html' requires an argument\n") + kUsage},
        {{"--colour", data, code},
         std::string("cbeval: unrecognized option '--colour'\n") + kUsage},
        {{"-u", data, code, code}, std::string("cbeval: -u takes one codefile\n") + kUsage},
        {{"-u", "--json", data, code},
         std::string("cbeval: -u writes no report: --json and --html do not apply\n") + kUsage},
        {{"-u", "--html", path("r.html"), data, code},
         std::string("cbeval: -u writes no report: --json and --html do not apply\n") + kUsage},
        {{"-u", "--scores", "--labels", data, data, code},
         std::string("cbeval: --scores writes class numbers: --labels does not apply\n") + kUsage},
        {{"-o", path("pred.txt"), data, code, code},
         std::string("cbeval: -o takes one codefile\n") + kUsage},
        {{"--scores", data, code},
         std::string("cbeval: --scores needs -o predfile (or -u)\n") + kUsage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunResult r = run(c.args);
        // Refused command lines end with 1, unlike the 255 of file errors, so a script can tell
        // them apart.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // Cases above named these two files as outputs; a refused command line must not create them.
    EXPECT_FALSE(file_exists(path("pred.txt")));
    EXPECT_FALSE(file_exists(path("r.html")));
}

// -h and --help: the usage on standard output, status 0, whatever follows;
// --version likewise.
TEST_F(CbevalRun, HelpAndVersionGoToStandardOutput) {
    const std::string data = put("data.dat", kData);
    const std::string code = put("code.dat", kCode);
    // The case with -o and --help has only one file name, which would otherwise be a usage error.
    // Help wins and the prediction file is not made.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-h"}, kUsage},
        {{"--help"}, kUsage},
        {{"-h", data, code}, kUsage},
        {{"-o", path("pred.txt"), "--help", data}, kUsage},
        {{"--version"}, "cbeval (cbtrain) 1.0\n"},
    };
    // The usage is the same text as after an error, but here it was asked for, so it comes on
    // standard output with status 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(file_exists(path("pred.txt")));
}

// One code vector per class 1..31 at x = class; every class has a vector on its
// code, and the misclassified vectors sit on the code of the class they go to.
TEST_F(CbevalRun, ManyClassesListMostFrequentConfusions) {
    std::string code = "1\n";
    std::string data = "1\n";
    // Gives each of the 31 classes one correct vector at distance 0. The wrong vectors added below
    // are the only errors.
    for (int c = 1; c <= 31; c++) {
        code += std::to_string(c) + " " + std::to_string(c) + "\n";
        data += std::to_string(c) + " " + std::to_string(c) + "\n";
    }
    // True class, class assigned and number of vectors. There are 13 different pairs while the
    // report lists ten, so 12 to 13, 13 to 12 and 14 to 15 must fall off the end. Class -1 occurs
    // only in the data and has no code vector.
    const struct {
        int true_class, assigned, count;
    } wrong[] = {{12, 13, 1}, {2, 3, 2}, {9, 8, 3}, {13, 12, 1}, {14, 15, 1}, {1, 2, 2}, {4, 5, 1},
                 {5, 4, 1},   {6, 7, 1}, {7, 6, 1}, {10, 11, 1}, {11, 10, 1}, {-1, 1, 1}};
    // Counts the wrong vectors as they are written: 17 beside the 31 right ones make the 48 of the
    // expected accuracy. The ASSERT below holds the table to that sum, so an edited table is
    // noticed before the texts differ.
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
    // Class 1 has its own vector and the two sent to class 2, so 1 of 3 is right. Class -1 sorts
    // before it.
    const std::string head =
        "accuracy: 64.58% (31/48)\n"
        "\n"
        "class  vectors  correct   recall  codes\n"
        "   -1        1        0    0.00%      0\n"
        "    1        3        1   33.33%      1\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    // Pairs are ordered by count, largest first, then by true class, which puts class -1 at the
    // head of the single ones. In the second table class 1 is assigned twice, once wrongly by
    // class -1, so its precision is 1/2 and its F1 is 2 / (3 + 2) = 40%.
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
        "mean squared distance: 0.000000\n"
        "\n"
        "class  assigned  precision   recall       F1\n"
        "   -1         0          -    0.00%    0.00%\n"
        "    1         2     50.00%   33.33%   40.00%\n";
    const std::string end =
        "   31         1    100.00%  100.00%  100.00%\n"
        // Means over the 32 classes, summed as fractions: precision 287/384,
        // recall 293/384, F1 701/960.
        "macro average over 32 classes with vectors: precision 74.74%, recall 76.30%, F1 "
        "73.02%\n"
        "balanced accuracy: 76.30%\n"
        "\n"
        "warning: 1 class with vectors but no code vectors, always misclassified: class -1: 1\n"
        "warning: class numbers that do not match the codebook's (1 to 31; labels counted from "
        "0, or another codebook's data?): class -1: 1\n";
    // Finds the row of class 31 in the first table. The row for that class in the second table has
    // other columns and does not match this text.
    const std::size_t at = r.out.find("   31        1        1  100.00%      1\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(r.out.substr(at, tail.size()), tail);
    // Guards the subtraction below: with a shorter output the unsigned difference would wrap and
    // substr would throw, hiding the real output.
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
}

TEST_F(CbevalRun, ThirtyClassesStillShowTheMatrix) {
    std::string code = "1\n";
    for (int c = 1; c <= 30; c++)
        code += std::to_string(c) + " " + std::to_string(c) + "\n";
    const std::string code_path = put("code.dat", code);
    // A single vector is enough. The classes shown are those of both files together, so the
    // codebook alone brings the number to 30.
    const std::string data_path = put("data.dat", "1\n1 1\n");
    RunResult r = run({data_path, code_path});
    EXPECT_EQ(r.status, 0);
    // With exactly 30 classes the full matrix is still printed; the test with 32 classes gets the
    // list of frequent confusions in its place.
    EXPECT_NE(r.out.find("confusion matrix (rows: true class, columns: assigned class):\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("most frequent confusions"), std::string::npos);
}

// The fixture against two more codebooks: the second ties vector 1 between
// codes 0 and 1 (code 0 wins) and is right where the first is wrong on two
// vectors; the third has no class 4 and swaps one right vector for another.
const char* kCode2 = "2\n0.5 0.5 1\n1 0 2\n0 3 1\n";
// Every vector of kData goes to the code at (2, 0), as the code at (5, 5) is farther from each of
// them. The squared distances are 2.25, 1, 1, 1 and 13, with mean 18.25 / 5 = 3.65. Vectors 2 and
// 3 are right, where kCode has 1 and 3.
const char* kCode3 = "2\n5 5 1\n2 0 2\n";

TEST_F(CbevalRun, ComparesCodebooksWithMcNemarsTest) {
    const std::string data = put("data.dat", kData);
    const std::string code = put("code.dat", kCode);
    const std::string code2 = put("code2.dat", kCode2);
    const std::string code3 = put("code3.dat", kCode3);
    RunResult r = run({data, code, code2, code3});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The first section is the single report unchanged under a heading. For the second codebook
    // the distances are 0.25, 0, 2, 4 and 0, so the mean is 1.25. It gains vectors 2 and 5 and
    // loses none, which is the 2 against 0 in the comparison. Class 4 appears only in the section
    // of the codebook that has it.
    const std::string expect =
        "codebook 1: " + code + "\n" + kReport + "\ncodebook 2: " + code2 +
        "\n"
        "accuracy: 80.00% (4/5)\n"
        "\n"
        "class  vectors  correct   recall  codes\n"
        "    1        2        2  100.00%      2\n"
        "    2        2        2  100.00%      1\n"
        "    3        1        0    0.00%      0\n"
        "\n"
        "confusion matrix (rows: true class, columns: assigned class):\n"
        "   1  2  3\n"
        "1  2  0  0\n"
        "2  0  2  0\n"
        "3  0  1  0\n"
        "\n"
        "mean squared distance: 1.250000\n"
        "\n"
        "class  assigned  precision   recall       F1\n"
        "    1         2    100.00%  100.00%  100.00%\n"
        "    2         3     66.67%  100.00%   80.00%\n"
        "    3         0          -    0.00%    0.00%\n"
        "macro average over 3 classes with vectors: precision 55.56%, recall 66.67%, F1 60.00%\n"
        "balanced accuracy: 66.67%\n"
        "\n"
        "warning: 1 class with vectors but no code vectors, always misclassified: class 3: 1\n"
        "warning: class numbers that do not match the codebook's (1 to 2; labels counted from "
        "0, or another codebook's data?): class 3: 1\n"
        "\ncodebook 3: " +
        code3 +
        "\n"
        "accuracy: 40.00% (2/5)\n"
        "\n"
        "class  vectors  correct   recall  codes\n"
        "    1        2        0    0.00%      1\n"
        "    2        2        2  100.00%      1\n"
        "    3        1        0    0.00%      0\n"
        "\n"
        "confusion matrix (rows: true class, columns: assigned class):\n"
        "   1  2  3\n"
        "1  0  2  0\n"
        "2  0  2  0\n"
        "3  0  1  0\n"
        "\n"
        "mean squared distance: 3.650000\n"
        "\n"
        "class  assigned  precision   recall      F1\n"
        "    1         0          -    0.00%   0.00%\n"
        "    2         5     40.00%  100.00%  57.14%\n"
        "    3         0          -    0.00%   0.00%\n"
        "macro average over 3 classes with vectors: precision 13.33%, recall 33.33%, F1 19.05%\n"
        "balanced accuracy: 33.33%\n"
        "\n"
        "warning: 1 class with vectors but no code vectors, always misclassified: class 3: 1\n"
        "warning: class numbers that do not match the codebook's (1 to 2; labels counted from "
        "0, or another codebook's data?): class 3: 1\n"
        "\n"
        "comparison on the 5 vectors (McNemar's exact test against codebook 1):\n"
        // 2 against 0 discordant vectors: 2 * P(X <= 0), X ~ Bin(2, 1/2), is 1/2;
        // 1 against 1 is a tie, p = 1.
        "codebook  accuracy  correct  only this  only first  p-value  codefile\n"
        "       1    40.00%        2          -           -        -  " +
        code +
        "\n"
        "       2    80.00%        4          2           0      0.5  " +
        code2 +
        "\n"
        "       3    40.00%        2          1           1        1  " +
        code3 + "\n";
    EXPECT_EQ(r.out, expect);
}

// Unlabelled records (blank lines, trailing blanks and a last line without a
// line end as in any vector file): classes, or with --scores the distance to
// every class of the codebook; the tie of vector 2 goes to the first code.
TEST_F(CbevalRun, UnlabelledDataAndScores) {
    const std::string code = put("code.dat", kCode);
    // The blanks around the third record, the empty line and the missing final line feed must not
    // change the number of records, which is five.
    const std::string data = put("u.dat", "2\n0.5 0\n1 0\n 2 1 \n\n3 0\n0 3");
    const std::string classes = "1\n1\n2\n2\n4\n";
    // The class assigned, then the squared distance for each class of the codebook; class 3 has no
    // column, as no code vector carries it. For the vector (1, 0) the distances are 1, 1 and 1 +
    // 16 = 17, and of the two equal ones the earlier code decides.
    const std::string scores =
        "class 1 2 4\n"
        "1 0.25 2.25 16.25\n"
        "1 1 1 17\n"
        "2 5 1 13\n"
        "2 9 1 25\n"
        "4 9 13 1\n";
    RunResult r = run({"-u", data, code});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, classes);
    EXPECT_EQ(r.err, "");
    r = run({"-u", "--scores", data, code});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, scores);
    // Starts with other contents so that the comparison also shows the file being replaced and not
    // appended to.
    const std::string pred = put("pred.txt", "old\n");
    r = run({"-u", "-o", pred, "--scores", data, code});
    EXPECT_EQ(r.status, 0);
    // With -o the lines go to the file only, and since -u has no report, standard output stays
    // empty.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(pred), scores);
    r = run({"-u", "-o", pred, data, code});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(pred), classes);
    // "-" is standard output (it once made a file named "-").
    r = run({"-u", "-o", "-", "--scores", data, code});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, scores);
    EXPECT_FALSE(file_exists("-"));

    // Labelled data: the same scores file beside the report; a vector beyond the
    // sentinel distance scores 1e30 everywhere.
    const std::string labelled = put("data.dat", std::string(kData) + "1e20 0 2\n");
    // The added vector has a squared distance of about 1e40, more than a float can hold. It falls
    // to the first code, class 1, while its label is 2, so the accuracy drops from 2 of 5 to 2 of
    // 6.
    r = run({"-o", pred, "--scores", labelled, code});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, 23), "accuracy: 33.33% (2/6)\n");
    EXPECT_EQ(read_file(pred),
              "class 1 2 4\n"
              "1 0.25 2.25 16.25\n"
              "1 1 1 17\n"
              "2 5 1 13\n"
              "2 9 1 25\n"
              "4 9 13 1\n"
              "1 1e+30 1e+30 1e+30\n");

    // An empty unlabelled file has nothing to classify and is no error.
    r = run({"-u", put("empty.dat", "2\n"), code});
    // With labels the same contents are refused, as FileAndConsistencyErrors shows, because there
    // would be nothing to compute an accuracy from.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

// -u with --labels writes each vector's class name, escaped as in the map; a
// class the map does not name is an error, nothing written.
TEST_F(CbevalRun, UnlabelledDataByName) {
    const std::string code = put("code.dat", kCode);
    const std::string data = put("u.dat", "2\n0.5 0\n1 0\n 2 1 \n\n3 0\n0 3");
    // In the file the second name holds a backslash and a t, the map's way of writing a tab. The
    // output repeats the escape, so a name still takes exactly one line.
    const std::string map = put("classes.map", "1\tone\n2\ttwo\\tparts\n4\tfour\n");
    RunResult r = run({"-u", "--labels", map, data, code});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "one\none\ntwo\\tparts\ntwo\\tparts\nfour\n");
    const std::string pred = path("pred.txt");
    r = run({"-u", "--labels", map, "-o", pred, data, code});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(pred), "one\none\ntwo\\tparts\ntwo\\tparts\nfour\n");

    // Class 4 is missing from this map, and the last vector goes to that class. The message names
    // the map, the class and the codebook.
    const std::string partial = put("partial.map", "1\tone\n2\ttwo\n");
    r = run({"-u", "--labels", partial, "-o", path("none.txt"), data, code});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: " + partial + ": no label for class 4 of " + code + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(path("none.txt")));
}

// Nearly all unlabelled vectors in one class of several (at least 95% of at
// least 20) is more likely unscaled data or the wrong codebook: a warning on
// standard error, the classes as always.
TEST_F(CbevalRun, UnlabelledDataNearlyAllInOneClassWarns) {
    const std::string code = put("code.dat", kCode);
    // Two code vectors that both carry class 1, so every vector ends in that class whatever it is.
    const std::string one_class = put("one.dat", "2\n0 0 1\n5 5 1\n");
    const std::string map = put("classes.map", "1\tone\n2\ttwo\n4\tfour\n");
    // Both limits are tried from both sides. 19 of 20 is exactly 95% and warns, 18 of 20 does not.
    // 19 of 19 is too few vectors although all agree. 38 of 40 is 95% again, and 37 of 40 is
    // 92.5%.
    const struct {
        int first, others;  // vectors at class 1's code, at class 2's
        const char* code;
        bool warns;
    } cases[] = {
        {20, 0, "code", true},  {19, 1, "code", true}, {18, 2, "code", false},
        {19, 0, "code", false}, {38, 2, "code", true}, {37, 3, "code", false},
        {30, 0, "one", false},  // a codebook of one class has nothing else to give
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.others));
        std::string text = "2\n";
        for (int i = 0; i < c.first; i++)
            text += "0 0\n";
        for (int i = 0; i < c.others; i++)
            text += "2 0\n";
        const std::string data = put("u.dat", text);
        // The code field picks one of the two codebook files written above by a short name,
        // because their paths are known only at run time.
        const std::string& book = std::string(c.code) == "code" ? code : one_class;
        const int n = c.first + c.others;
        // The share in hundredths of a percent, rounded half up in integers. For 19 of 20 it is
        // (380000 + 20) / 40 = 9500, printed as 95.00%.
        const long long h = (c.first * 20000LL + n) / (2LL * n);
        // The part below 100 needs its leading zero: 9500 leaves 0, which must appear as 00.
        const std::string share = std::to_string(h / 100) + "." + (h % 100 < 10 ? "0" : "") +
                                  std::to_string(h % 100) + "%";
        // The class is given by number and by its name from the map, and the 3 is the number of
        // classes in kCode.
        const std::string warning = std::string("cbeval: warning: ") + std::to_string(c.first) +
                                    " of " + std::to_string(n) + " vectors (" + share +
                                    ") go to class 1 (one), one of 3: unscaled data or the "
                                    "wrong codebook?\n";
        RunResult r = run({"-u", "--labels", map, data, book});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.warns ? warning : "");
        // The names one and two are both three letters long, so each vector accounts for four
        // bytes with its line feed. This shows that the warning does not cost any line of output.
        EXPECT_EQ(r.out.size(), 4u * c.first + 4u * c.others);
    }
}

// Relevances 3/4 and 1/4: two vectors the Euclidean distance sends to the
// other class go to their own under the metric; every distance exact.
const char* kMetricCode = "2\n0 0 1\n2 4 2\n";
// For (0, 3) the squared Euclidean distances are 9 to class 1 and 5 to class 2, which is wrong.
// Weighted they are 0.25 * 9 = 2.25 and 0.75 * 4 + 0.25 * 1 = 3.25, which is right. The vector (2,
// 1) is the mirror case, and the last two lie on the codes.
const char* kMetricData = "2\n0 3 1\n2 1 2\n0 0 1\n2 4 2\n";
// The lambda line holds one weight per component and tau the temperature at which probabilities
// are computed. Weights that are sums of powers of two keep the products exact in binary.
const char* kMetric = "cbtrain-metric 1\nrule grlvq\ndim 2\nrank 0\ntau 1\nlambda 0.75 0.25\n";

// The class probabilities the library gives, as --scores writes them.
std::string probability_columns(const char* data_text, const char* code_text, double tau,
                                const char* metric_text, int row) {
    // Reads the same text the program gets as a file, but only for two components a record. It
    // works as written for the kMetric constants and for nothing wider.
    const auto parse = [](const char* text) {
        std::vector<std::vector<float>> rows;
        std::vector<int> labels;
        std::istringstream in(text);
        int dim = 0;
        in >> dim;
        float x, y;
        int label;
        while (in >> x >> y >> label) {
            rows.push_back({x, y});
            labels.push_back(label);
        }
        // Copied in a second pass because the set is created with its final number of rows, which
        // is known only after the whole text is read.
        cbtrain::VectorSet set(static_cast<long long>(rows.size()), dim);
        for (std::size_t i = 0; i < rows.size(); i++) {
            set.rows[i][0] = rows[i][0];
            set.rows[i][1] = rows[i][1];
            set.labels[i] = labels[i];
        }
        return set;
    };
    const cbtrain::VectorSet data = parse(data_text), code = parse(code_text);
    cbtrain::Metric metric;
    metric.dim = 2;
    // The text of the metric is not parsed: a non-null pointer merely selects the fixed weights
    // 0.75 and 0.25. They must stay equal to those in kMetric. With null the rule and weights keep
    // their defaults, which serves for the Euclidean case.
    if (metric_text != nullptr) {
        metric.rule = cbtrain::Algorithm::grlvq;
        metric.lambda = {0.75f, 0.25f};
    }
    metric.temperature = tau;
    // Two probabilities for each vector, stored one vector after the other, so class k of vector
    // row is at row * 2 + k.
    std::vector<double> p(static_cast<std::size_t>(data.count) * 2);
    cbtrain::class_probabilities(code, metric, cbtrain::view(data), p.data());
    std::string out;
    for (int k = 0; k < 2; k++) {
        char buf[40];
        // Without a precision argument to_chars writes the shortest digits that read back as the
        // same double. It does not end the text with a zero byte, hence the string is built from
        // buf up to r.ptr.
        const auto r =
            std::to_chars(buf, buf + sizeof buf, p[static_cast<std::size_t>(row) * 2 + k]);
        out += " " + std::string(buf, r.ptr);
    }
    return out;
}

TEST_F(CbevalRun, LearntMetricClassifiesAndScores) {
    const std::string data = put("data.dat", kMetricData);
    const std::string code = put("code.dat", kMetricCode);
    const std::string metric = put("m.metric", kMetric);
    RunResult r = run({data, code});
    // The two vectors between the codes are wrong without the metric and the two on the codes are
    // right. This is the baseline the next run improves on.
    EXPECT_EQ(r.out.substr(0, 23), "accuracy: 50.00% (2/4)\n");
    r = run({"--metric", metric, data, code});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, 25), "accuracy: 100.00% (4/4)\n\n");
    // The distance is the weighted one as well: (2.25 + 2.25 + 0 + 0) / 4 = 1.125.
    EXPECT_NE(r.out.find("mean squared distance: 1.125000\n"), std::string::npos) << r.out;
    r = run({"--json", "--metric", metric, data, code});
    EXPECT_NE(r.out.find("\"dimension\": 2, \"metric\": {\"file\": \"" + metric +
                         "\", \"rule\": \"grlvq\"},\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"correct\": 4, \"accuracy\": 1, \"mean_squared_distance\": 1.125,"),
              std::string::npos)
        << r.out;

    // Scores: the distances under the metric, then the probabilities at the
    // file's tau (1), or at --temperature; without a metric, Euclidean ones.
    const std::string pred = path("scores.txt");
    r = run({"--metric", metric, "--scores", "-o", pred, data, code});
    EXPECT_EQ(r.status, 0);
    // The class and the two distances under the metric, written out by hand. Between the codes
    // themselves the distance is 0.75 * 4 + 0.25 * 16 = 7.
    const char* rows[] = {"1 2.25 3.25", "2 3.25 2.25", "1 0 7", "2 7 0"};
    std::string want = "class 1 2 P(1) P(2)\n";
    for (int v = 0; v < 4; v++)
        want += rows[v] + probability_columns(kMetricData, kMetricCode, 1, kMetric, v) + "\n";
    EXPECT_EQ(read_file(pred), want);
    // probability_columns calls the library itself, so comparing with it alone would not notice a
    // wrong formula. This fixed pair does: the distances differ by 1, and at tau 1 the nearer
    // class gets 1 / (1 + e^-1) = 0.731.
    EXPECT_NE(want.find(" 0.7310585786300049 0.2689414213699951\n"), std::string::npos) << want;
    // The option takes precedence over the tau 1 of the file. The classes and distances stay the
    // same and only the probabilities change.
    r = run({"--metric", metric, "--temperature", "2", "--scores", "-o", pred, data, code});
    EXPECT_EQ(r.status, 0);
    want = "class 1 2 P(1) P(2)\n";
    for (int v = 0; v < 4; v++)
        want += rows[v] + probability_columns(kMetricData, kMetricCode, 2, kMetric, v) + "\n";
    EXPECT_EQ(read_file(pred), want);
    // The first two vectors of the labelled data without their classes. With no metric their
    // distances are 9 and 5, then 5 and 9, so the classes are the reverse of those under the
    // metric.
    const std::string udata = put("u.dat", "2\n0 3\n2 1\n");
    r = run({"-u", "--temperature", "0.5", "--scores", udata, code});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "class 1 2 P(1) P(2)\n2 9 5" +
                         probability_columns(kMetricData, kMetricCode, 0.5, nullptr, 0) +
                         "\n1 5 9" +
                         probability_columns(kMetricData, kMetricCode, 0.5, nullptr, 1) + "\n");
    // A metric without a temperature gives distances only.
    const std::string cold = put(
        "cold.metric", "cbtrain-metric 1\nrule grlvq\ndim 2\nrank 0\ntau 0\nlambda 0.75 0.25\n");
    // A tau of 0 in the file means that it holds no temperature, so the header has no P columns
    // and the lines end after the distances.
    r = run({"-u", "--metric", cold, "--scores", udata, code});
    EXPECT_EQ(r.out, "class 1 2\n1 2.25 3.25\n2 3.25 2.25\n");
    r = run({"-u", "--metric", cold, udata, code});
    EXPECT_EQ(r.out, "1\n2\n");
}

TEST_F(CbevalRun, BadMetricsAndTemperatures) {
    const std::string data = put("data.dat", kMetricData);
    const std::string code = put("code.dat", kMetricCode);
    // Well formed in itself; it fails only against data of dimension 2. The broken file after it
    // fails in the reader instead, with line and column.
    const std::string three = put("three.metric",
                                  "cbtrain-metric 1\nrule grlvq\ndim 3\nrank 0\n"
                                  "tau 1\nlambda 0.5 0.25 0.25\n");
    const std::string broken = put("broken.metric", "cbtrain-metric 1\nrule grlvq\ndim x\n");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--metric", three, data, code},
         255,
         "ERROR: " + three + ": a metric of dimension 3 for data of dimension 2\n"},
        {{"--metric", broken, data, code},
         255,
         "ERROR: " + broken + ": line 3, column 5: 'x' is not a dimension of 1 or more\n"},
        {{"--metric", path("missing"), data, code}, 255, "open " + path("missing") + " failed!\n"},
        {{"--temperature", "1", data, code},
         1,
         std::string("cbeval: --temperature gives the probabilities of --scores: it needs "
                     "--scores\n") +
             kUsage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // The three cases with a bad file end with 255 and without the usage. A temperature
        // without --scores is a mistake in the command line, so it gets 1 and the usage.
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // The whole argument must be one finite number above 0. The list tries zero, a sign, trailing
    // and leading characters, an empty text, the words inf and nan, and a value too large for a
    // double.
    for (const char* bad : {"0", "-1", "x", "1x", " 1", "", "inf", "nan", "1e999"}) {
        SCOPED_TRACE(bad);
        const RunResult r = run({"--temperature", bad, "--scores", "-o", path("p"), data, code});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("cbeval: invalid value '") + bad +
                             "' for --temperature (a number above 0 expected)\n" + kUsage);
        EXPECT_FALSE(file_exists(path("p")));
    }
}

TEST_F(CbevalRun, UnlabelledReaderErrors) {
    const std::string code = put("code.dat", kCode);
    const struct {
        const char* text;
        std::string err;
    } cases[] = {
        {"2\n0.5 0\n1 0 2\n", ": line 3: expected 2 numbers\n"},   // a label
        {"2\n\n0.5\n", ": line 3: expected 2 numbers\n"},          // too few
        {"2\n0.5 x\n", ": line 2: expected 2 numbers\n"},          // not a number
        {"2\n0 0\n0 1 \t 7\n", ": line 3: expected 2 numbers\n"},  // too many
        {"x\n", ": line 1: the first line must hold the dimension, an integer of 1 or more\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string data = put("u.dat", c.text);
        const std::string pred = path("pred.txt");
        RunResult r = run({"-u", "-o", pred, data, code});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "ERROR: " + data + c.err);
        EXPECT_EQ(r.out, "");
        // The reading fails before the prediction file named with -o comes into being.
        EXPECT_FALSE(file_exists(pred));
    }
    // This file is read without complaint; the mismatch appears only when its dimension is held
    // against that of the codebook, with the same message as for labelled data.
    RunResult r = run({"-u", put("u3.dat", "3\n0 0 0\n"), code});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: CodeDim != DataDim\n");
}

// Class names: a column of the tables, escaped as in the map; a class the map
// does not name has an empty cell.
TEST_F(CbevalRun, LabelsNameTheClasses) {
    const std::string data = put("data.dat", kData);
    const std::string code = put("code.dat", kCode);
    // The map also has an empty line and a last line that ends in carriage return and line feed;
    // both must be accepted. The label of class 3 holds escapes for a tab, a backslash and a line
    // feed. Class 4 is left out.
    const std::string map = put("classes.map", "1\tone\n2\ttwo words\n\n3\ta\\tb\\\\c\\n\r\n");
    RunResult r = run({"--labels", map, data, code});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The label column comes last and is not padded, so the row of class 4 ends right after its
    // count of codes. A line feed inside a label stays escaped and cannot break the table.
    const std::string head =
        "accuracy: 40.00% (2/5)\n"
        "\n"
        "class  vectors  correct  recall  codes  label\n"
        "    1        2        1  50.00%      1  one\n"
        "    2        2        1  50.00%      1  two words\n"
        "    3        1        0   0.00%      0  a\\tb\\\\c\\n\n"
        "    4        0        0       -      1\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    const std::string measures =
        "class  assigned  precision  recall      F1  label\n"
        "    1         2     50.00%  50.00%  50.00%  one\n"
        "    2         2     50.00%  50.00%  50.00%  two words\n"
        "    3         0          -   0.00%   0.00%  a\\tb\\\\c\\n\n"
        "    4         1      0.00%       -   0.00%\n";
    // The second table, with precision and F1, carries the names as well.
    EXPECT_NE(r.out.find(measures), std::string::npos) << r.out;
}

TEST_F(CbevalRun, MalformedLabelMapsNameFileAndLine) {
    const std::string data = put("data.dat", kData);
    const std::string code = put("code.dat", kCode);
    // The map reader's own cases are in test_label_map.cpp; these show that
    // cbeval stops before any output, naming the file.
    const struct {
        const char* text;
        const char* err;
    } cases[] = {
        {"1\tone\n2 two\n", "line 2, column 1: expected a class number, a tab and a label"},
        {"2\ttwo\n1\tone\n", "line 2, column 1: class 1 does not follow class 2"},
        {"1\tone\n2\t\n", "line 2, column 3: an empty label"},
        {"1\tone\n2\tone\n", "line 2, column 3: label \"one\" is already on line 1"},
        {"", "no classes in the map"},
        {"1\tok\n10\ta\\qb\n", "line 2, column 5: a backslash must start \\\\, \\t, \\n or \\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string map = put("classes.map", c.text);
        // An HTML output is asked for as well, so the check below can show that it is not begun
        // before the map has been accepted.
        RunResult r = run({"--labels", map, "--html", path("r.html"), data, code});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "ERROR: " + map + ": " + c.err + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(file_exists(path("r.html")));
    }
    RunResult r = run({"--labels", path("missing.map"), data, code});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "open " + path("missing.map") + " failed!\n");
}

// NaN rows (a class without training vectors) and zero rows beside designed
// ones (what -c 3 leaves), counted per class; a lone zero row is a code vector.
TEST_F(CbevalRun, WarnsOfNanAndUndesignedCodeVectors) {
    const std::string data = put("data.dat", kData);
    // Class 1 has one NaN row and one zero row beside (1, 1). Class 2 has two zero rows, one of
    // them written with -0, beside (4, 4). Class 3 is all NaN. Class 5 has only its zero row and
    // must not be counted.
    const std::string code = put("code.dat",
                                 "2\nnan 0 1\n1 1 1\n0 0 1\n"
                                 "0 0 2\n-0 0 2\n4 4 2\n"
                                 "nan nan 3\nnan nan 3\n"
                                 "0 0 5\n");
    RunResult r = run({data, code});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string tail =
        "balanced accuracy: 33.33%\n"
        "\n"
        "warning: 3 code vectors with NaN components, never nearest: class 1: 1, class 3: 2\n"
        "warning: 3 all-zero code vectors beside designed ones, rows never designed (-c not a "
        "power of two?): class 1: 1, class 2: 2\n";
    ASSERT_GE(r.out.size(), tail.size());
    // The two lines must be the last of the report with nothing between them and the accuracy. So
    // class 3 is not also listed among the classes without code vectors: its rows exist even
    // though they are NaN.
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// Every output file goes through a temporary file: a failed write leaves the
// old file and no report; the report on standard output is checked too.
// An output that is one of the inputs (or the other output), by name or through
// a link, is refused before anything is read or written.
TEST_F(CbevalRun, OutputsNeverReplaceInputs) {
    const std::string data = put("data.dat", kData);
    const std::string code = put("code.dat", kCode);
    const std::string udata = put("u.dat", "2\n0.5 0\n");
    const std::string map = put("classes.map", "1\tone\n");
    const std::string link = path("link.dat");
    ASSERT_EQ(symlink(data.c_str(), link.c_str()), 0);
    const std::string pred = path("pred.txt");
    // Each message repeats the names as they were given, so with the link the output is shown by
    // the link's name and the input by its own. In the last case both outputs name one file that
    // does not exist yet, and that must be noticed too.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--html", data, data, code}, "output " + data + " is the same file as input " + data},
        {{"--html", code, data, code}, "output " + code + " is the same file as input " + code},
        {{"-o", data, data, code}, "output " + data + " is the same file as input " + data},
        {{"-u", "-o", code, udata, code}, "output " + code + " is the same file as input " + code},
        {{"-o", link, data, code}, "output " + link + " is the same file as input " + data},
        {{"--labels", map, "--html", map, data, code},
         "output " + map + " is the same file as input " + map},
        {{"-o", pred, "--html", pred, data, code},
         "outputs " + pred + " and " + pred + " are the same file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "ERROR: " + c.err + "\n");
        EXPECT_EQ(r.out, "");
        // Refusing is not enough: the inputs must still hold their contents, since opening one for
        // writing would already have emptied it.
        EXPECT_EQ(read_file(data), kData);
        EXPECT_EQ(read_file(code), kCode);
        EXPECT_EQ(read_file(map), "1\tone\n");
        EXPECT_FALSE(file_exists(pred));
    }
}

// Pipes, FIFOs and standard input ("-") are read like files (copied first, as
// the reader counts the records before it converts them).
TEST_F(CbevalRun, ReadsPipesFifosAndStandardInput) {
    const std::string data = put("data.dat", kData);
    const std::string code = put("code.dat", kCode);
    const std::string udata = put("u.dat", "2\n0.5 0\n0 3\n");
    const std::string bad = put("bad.dat", "2\n0 0 1\n0 x 2\n");
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Every script gets the same arguments, and each uses only those it needs.
    const struct {
        std::string script;  // $0 cbeval, $1 data, $2 code, $3 unlabelled, $4 fifo, $5 bad
        int status;
        std::string out, err;
    } cases[] = {
        {"cat \"$1\" | \"$0\" /dev/stdin \"$2\"", 0, kReport, ""},
        {"\"$0\" - \"$2\" < \"$1\"", 0, kReport, ""},
        {"cat \"$2\" | \"$0\" \"$1\" -", 0, kReport, ""},
        {"cat \"$3\" | \"$0\" -u - \"$2\"", 0, "1\n4\n", ""},
        {"cat \"$1\" > \"$4\" & \"$0\" \"$4\" \"$2\"; wait", 0, kReport, ""},
        {"cat \"$5\" | \"$0\" - \"$2\"", 255, "",
         "ERROR: standard input: line 3: expected 2 numbers and a class label\n"},
        {"\"$0\" - \"$2\" < /dev/null", 255, "",
         "ERROR: standard input: line 1: the first line must hold the dimension, an integer of 1 "
         "or more\n"},
    };
    // In the FIFO case the writer runs in the background, because opening a FIFO waits for the
    // other end: in the foreground, cat would block before cbeval was started. The closing wait
    // lets it finish.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const RunResult r =
            run_program("/bin/sh", {"-c", c.script, CBEVAL_BINARY, data, code, udata, fifo, bad});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // Standard input for both files could be read only once, so it is refused as a command line
    // error with the usage.
    const RunResult r = run({"-", "-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cbeval: standard input (-) can be read once\n" + std::string(kUsage));
}

TEST_F(CbevalRun, OutputFilesAreWrittenWhole) {
    const std::string data = put("data.dat", kData);
    const std::string code = put("code.dat", kCode);
    const std::string html = put("report.html", "old report\n");
    RunResult r = run({"--html", html, data, code});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kReport);
    // Only the first line is compared, which is enough to show that the old contents are gone.
    EXPECT_EQ(read_file(html).substr(0, 16), "<!DOCTYPE html>\n");
    // The third case asks for two outputs of which only the predictions fail. The HTML file must
    // then stay as it was, so neither output is put in place alone.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--html", "/dev/full", data, code}, "write /dev/full failed!\n"},
        {{"--html", path("nodir/r.html"), data, code},
         "open " + path("nodir/r.html") + " failed!\n"},
        {{"-o", "/dev/full", "--html", html, data, code}, "write /dev/full failed!\n"},
        {{"-u", "-o", "/dev/full", put("u.dat", "2\n0 0\n"), code}, "write /dev/full failed!\n"},
    };
    // The successful run above replaced the file, so the marker text is restored. The check after
    // the loop looks for exactly this text.
    write_file(html, "old report\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        r = run(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(read_file(html), "old report\n");
    // The JSON form of the report needs the same check of standard output as the text form.
    r = run_cbeval(dir, {"--json", data, code}, "/dev/full");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "write standard output failed!\n");
    const std::vector<std::string> left = tmp.entries();
    // No name may begin with a dot, the sign of a temporary file that was not removed.
    for (const std::string& name : left)
        EXPECT_NE(name[0], '.') << name;
}

// Real limits: a file-size limit on the report is a write failure, not death by
// SIGXFSZ; a report that does not fit in memory is refused whole, before any of
// it is printed.
RunResult run_limited(const std::string& dir, const std::string& settings,
                      const std::vector<std::string>& args) {
    // The limit is set in the shell and exec then replaces that shell, so the limit holds for
    // cbeval and the status returned is its own. After the binary as $0 the remaining words become
    // "$@" and arrive unchanged.
    std::vector<std::string> words = {"-c", settings + "; exec \"$0\" \"$@\" >\"$OUT\"",
                                      CBEVAL_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    const std::string out = dir + "/limited.txt";
    // The name of the output file travels in the environment, because the positional arguments all
    // belong to cbeval. The variable is removed again after the run so that later children do not
    // inherit it.
    setenv("OUT", out.c_str(), 1);
    RunResult r = run_program("/bin/bash", words);
    unsetenv("OUT");
    // Standard output went to a real file, as a limit on file size does not act on a pipe. Its
    // contents are put where a normal run would have them, and the file is removed so that it does
    // not appear among the entries of the directory.
    r.out = read_file(out);
    unlink(out.c_str());
    return r;
}

TEST_F(CbevalRun, FileSizeLimitIsAWriteFailure) {
    // 40 classes: a report of some 3 kB.
    std::string vectors = "1\n";
    // The same text serves as data and as codebook: every vector lies on the code of its own
    // class.
    for (int c = 1; c <= 40; c++)
        vectors += std::to_string(c) + " " + std::to_string(c) + "\n";
    const std::string data = put("data.dat", vectors);
    const std::string code = put("code.dat", vectors);
    RunResult r = run_limited(dir, "ulimit -f 1", {data, code});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "write standard output failed!\n");
    // Bash counts the limit in units of 1024 bytes, so exactly one unit was written before the
    // failure.
    EXPECT_EQ(r.out.size(), 1024u);
    const std::string html = put("report.html", "old report\n");
    r = run_limited(dir, "ulimit -f 1", {"--html", html, data, code});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "write " + html + " failed!\n");
    // When the HTML file fails, not even the first part of the report is printed, while the
    // previous case left the part that fitted.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(html), "old report\n");
    for (const std::string& name : tmp.entries())
        EXPECT_NE(name[0], '.') << name;
}

TEST_F(CbevalRun, ReportTooLargeForMemoryIsRefusedWhole) {
#ifdef CBTRAIN_SANITIZER_RUNTIME
    GTEST_SKIP() << "address-space limits do not apply under a sanitizer";
#endif
    // Two million classes of one vector each: about 110 MB of arrays, and a
    // report of about 180 MB that does not fit beside them in 256 MiB.
    std::string data = "1\n";
    // A line takes at most ten bytes, the blank, seven digits and the line feed included, so 24
    // million bytes hold all two million lines without growing the string.
    data.reserve(24000000);
    for (int c = 0; c < 2000000; c++) {
        data += "0 ";
        data += std::to_string(c);
        data += '\n';
    }
    const std::string data_path = put("data.dat", data);
    // The file is written, so the text is no longer needed. clear alone would keep the memory;
    // shrink_to_fit asks for it to be given back.
    data.clear();
    data.shrink_to_fit();
    const std::string code = put("code.dat", "1\n0 0\n");
    // One thread: worker stacks and their malloc arenas take address space as
    // the threads happen to start, which would move the array that runs out.
    RunResult r = run_limited(dir, "ulimit -v 262144", {"-j", "1", data_path, code});
    // The limit is 262144 units of 1024 bytes, or 256 MiB. The message names the array that could
    // not be allocated, which shows that the data was read and counted and only the text of the
    // report did not fit.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Array_1D Error : ReportText\n");
    EXPECT_EQ(r.out, "");
}

TEST(CbevalStats, McNemarExactPValues) {
    // Small cases are sums of dyadic fractions, exact in extended precision:
    // p = min(1, 2 * sum_{i <= min(b, c)} C(b + c, i) / 2^(b + c)).
    const struct {
        long long b, c;
        extended p;
    } exact[] = {
        {0, 0, 1},              // no discordant vector
        {3, 3, 1},              // a tie
        {1, 5, 14.0L / 64},     // (1 + 6) / 64, doubled
        {5, 1, 14.0L / 64},     // symmetric
        {0, 10, 2.0L / 1024},   // one term
        {8, 2, 112.0L / 1024},  // (1 + 10 + 45) / 1024, doubled
        {0, 1, 1},              // 2 * 1/2
    };
    for (const auto& c : exact) {
        extended log10p = 0;
        // Compared for equality, as these sums are exact. For 1 against 5 it is 2 * (1 + 6) / 64 =
        // 14/64. For 3 against 3 the doubled sum is 84/64, so the cap at 1 takes effect.
        EXPECT_EQ(mcnemar_p(c.b, c.c, &log10p), c.p) << c.b << " " << c.c;
        EXPECT_NEAR(static_cast<double>(log10p), std::log10(static_cast<double>(c.p)), 1e-15);
    }
    // Against exact rational sums (Python fractions and math.comb), beyond the
    // direct sum (n > 16000) included.
    const struct {
        long long b, c;
        double p;
    } computed[] = {
        {210, 121, 1.145074199982659e-06},
        {9000, 8500, 0.00016173461273632597},
        {20000, 19000, 4.21684144737344e-07},
    };
    for (const auto& c : computed) {
        extended log10p = 0;
        const double p = static_cast<double>(mcnemar_p(c.b, c.c, &log10p));
        // The ratio is compared, not the difference: with p near 1e-07 an absolute tolerance of
        // 1e-12 would demand only a few digits.
        EXPECT_NEAR(p / c.p, 1.0, 1e-12) << c.b << " " << c.c;
        EXPECT_NEAR(static_cast<double>(log10p), std::log10(c.p), 1e-12);
    }
    // Far below the extended range the logarithm still holds: p = 2 * 2^-20000.
    extended log10p = 0;
    // The value is 2^-19999, about 1e-6020, which becomes 0 in the result. A caller that needs its
    // size has to use log10p.
    EXPECT_EQ(mcnemar_p(0, 20000, &log10p), 0);
    EXPECT_NEAR(static_cast<double>(log10p), -19999 * std::log10(2.0), 1e-8);
    // So does the text: four digits, the mantissa renormalised where it rounds
    // up to 10 (2^-28738 = 9.99995e-8652).
    const struct {
        long long b, c;
        const char* text;
    } texts[] = {{1, 5, "0.2188"},
                 {210, 121, "1.145e-06"},
                 {0, 28739, "1.000e-8651"},
                 {0, 20001, "2.512e-6021"},
                 {0, 30000, "2.519e-9031"}};
    for (const auto& c : texts) {
        // In the last three cases p is 0 by itself, so format_p can get mantissa and exponent only
        // from the logarithm. That is why it takes both values.
        const extended p = mcnemar_p(c.b, c.c, &log10p);
        char buf[64];
        format_p(buf, sizeof buf, p, log10p);
        EXPECT_STREQ(buf, c.text) << c.b << " " << c.c;
    }
}

TEST(CbevalStats, MacroAveragesOverClassesWithVectors) {
    // Class 2 has no vectors and is left out; class 3 is never assigned
    // (precision 0). Precision (1/2 + 0 + 3/4) / 3 = 5/12, recall (1/4 + 0 +
    // 3/3) / 3 = 5/12, F1 (2/6 + 0 + 6/7) / 3 = 25/63.
    const int vectors[] = {4, 0, 2, 3}, correct[] = {1, 0, 0, 3}, predicted[] = {2, 1, 0, 4};
    ExactMean p, r, f;
    EXPECT_EQ(macro_averages(vectors, correct, predicted, 4, &p, &r, &f), 3);
    // An ExactMean carries the mean twice: as hundredths of a percent, where 5/12 gives 4167 for
    // 41.67%, and as the nearest double, which is compared bit for bit.
    EXPECT_EQ(p.hundredths, 4167);
    EXPECT_EQ(p.nearest, 5.0 / 12);
    EXPECT_EQ(r.hundredths, 4167);
    EXPECT_EQ(f.hundredths, 3968);
    EXPECT_EQ(f.nearest, 25.0 / 63);
    // The pointers are moved to the second class alone, which has no vectors. No class counts
    // then, and the means must be 0 and not the result of a division by zero.
    EXPECT_EQ(macro_averages(vectors + 1, correct + 1, predicted + 1, 1, &p, &r, &f), 0);
    EXPECT_EQ(p.hundredths, 0);
    EXPECT_EQ(p.nearest, 0);
}

// Exact ties of the mean at half a hundredth of a percent round up; a sum in
// floating point puts some of them below.
TEST(CbevalStats, ExactMeansRoundTiesHalfUp) {
    // In the first case the fractions add up to 0.8 + 0.125 + 1 + 0.9 = 2.825; a quarter of that
    // is 70.625%, exactly between 7062 and 7063 hundredths. The last case has denominators close
    // to the largest int, whose product needs about 62 bits.
    const struct {
        std::vector<long long> num, den;
        long long hundredths;
        double nearest;
    } cases[] = {
        {{4, 1, 1, 9}, {5, 8, 1, 10}, 7063, 0.70625},  // 70.625%
        {{1, 1}, {8, 16}, 938, 0.09375},               // 9.375%
        {{1}, {20000}, 1, 5e-05},                      // 0.005%
        {{1, 2}, {3, 3}, 5000, 0.5},                   // 1/3 + 2/3
        {{0, 0}, {7, 9}, 0, 0},
        {{2147483647, 1}, {2147483647, 2147483646}, 5000, 0.50000000023283064},
    };
    for (const auto& c : cases) {
        // The two counts are separate arguments: how many fractions there are, and what the sum is
        // divided by. Here they are the same number.
        const ExactMean m = exact_mean(c.num.data(), c.den.data(), static_cast<int>(c.num.size()),
                                       static_cast<long long>(c.num.size()));
        EXPECT_EQ(m.hundredths, c.hundredths) << c.nearest;
        EXPECT_EQ(m.nearest, c.nearest) << c.nearest;
    }
    // Against 128-bit integer sums of small random fractions, many of them ties
    // (denominators dividing 80000 make every mean a multiple of 1/80000).
    std::mt19937 gen(27);
    const long long dens[] = {1, 2, 4, 5, 8, 10, 16, 20, 25, 40, 50, 80, 100, 125, 3, 7};
    int ties = 0;
    for (int trial = 0; trial < 3000; trial++) {
        const int n = 1 + static_cast<int>(gen() % 6);
        std::vector<long long> num, den;
        __extension__ typedef __int128 Wide;
        Wide N = 0, D = 1;
        for (int i = 0; i < n; i++) {
            // Even trials use only the first 14 denominators, those that divide 80000 and so make
            // ties likely. Odd trials may also draw 3 and 7, whose fractions have no finite
            // decimal form.
            const long long d = dens[gen() % (trial % 2 == 0 ? 14 : 16)];
            // The numerator runs from 0 to d inclusive, so every fraction lies between 0 and 1 as
            // a recall or precision does.
            const long long x = static_cast<long long>(gen() % static_cast<unsigned>(d + 1));
            num.push_back(x);
            den.push_back(d);
            // Adds x / d to the running fraction N / D without reducing it. N has to be updated
            // before D, because the formula needs the old denominator.
            N = N * d + x * D;
            D *= d;
        }
        // Dividing the sum by the number of fractions turns it into the mean.
        D *= n;
        // Rounds 10000 * N / D half up in integers. With N / D = 1 / 20000 this is (20000 + 20000)
        // / 40000 = 1. A remainder of 0 means that the value lay exactly on a half, which the next
        // line counts.
        const auto h = static_cast<long long>((20000 * N + D) / (2 * D));
        ties += (20000 * N + D) % (2 * D) == 0;
        const ExactMean m = exact_mean(num.data(), den.data(), n, n);
        ASSERT_EQ(m.hundredths, h) << trial;
        // The nearest double: no double between it and N / D's other side.
        const long double v = static_cast<long double>(N) / static_cast<long double>(D);
        // Neither neighbouring double, above or below, may lie closer to the true quotient than
        // the result does.
        EXPECT_LE(std::fabs(static_cast<long double>(m.nearest) - v),
                  std::fabs(static_cast<long double>(std::nextafter(m.nearest, 2.0)) - v))
            << trial;
        EXPECT_LE(std::fabs(static_cast<long double>(m.nearest) - v),
                  std::fabs(static_cast<long double>(std::nextafter(m.nearest, -1.0)) - v))
            << trial;
    }
    // Makes sure that the trials really met ties; without them the rounding rule would go
    // untested.
    EXPECT_GT(ties, 100);
}

TEST(CbevalStats, ClassDistancesAndCodeWarnings) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float rows[][2] = {{0, 0}, {3, 0}, {nan, 1}, {0, 0}, {0, -0.0f}, {1e20f, 0}, {2, 2}};
    const int code_class[] = {5, 5, 7, 7, 9, 9, 9};
    // Array_2D and Free2d belong together: the matrix is an array of row pointers, the form the
    // functions under test take, and must be released with Free2d.
    float** code = Array_2D<float>(7, 2, "CodeBook");
    for (int r = 0; r < 7; r++)
        for (int k = 0; k < 2; k++)
            code[r][k] = rows[r][k];
    const int classes[] = {5, 6, 7, 9};  // 6 has no code vector
    const float x[] = {1, 0};
    float dist[4];
    class_distances(code, code_class, 7, classes, 4, x, 2, dist);
    // From (1, 0) the nearest row of class 5 is the origin, at 1 against 4. Class 6 has no row and
    // keeps the sentinel. In class 7 the NaN row never compares as nearer. In class 9 the row at
    // 1e20 is out of reach and the origin gives 1.
    const float expect[] = {1, Sentinel, 1, 1};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(dist[i], expect[i]) << i;

    int nans[4], zeros[4];
    code_warnings(code, code_class, 7, 2, classes, 4, nans, zeros);
    // Class 5: its zero row stands beside a designed one; class 7: the zero row's
    // only companion is a NaN row, which still is not zero; class 9: -0 is zero.
    const int en[] = {0, 0, 1, 0}, ez[] = {1, 0, 1, 1};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(nans[i], en[i]) << i;
        EXPECT_EQ(zeros[i], ez[i]) << i;
    }
    // A class whose only rows are zero: a code vector at the origin, no warning.
    code_warnings(code, code_class, 1, 2, classes, 4, nans, zeros);
    // Only the first row is passed this time, so class 5 has lost its designed companion.
    EXPECT_EQ(zeros[0], 0);
    Free2d(code);
}

TEST(CbevalStats, PrincipalComponentsOfKnownData) {
    // Points on the line y = 2x (variance 10 along it) and, uncorrelated with
    // them, a smaller spread along z (variance 2): the first axis is
    // (1, 2, 0)/sqrt(5), the second (0, 0, 1); the mean is (0, 0, 5).
    const float rows[][3] = {{-2, -4, 6}, {-1, -2, 3}, {0, 0, 5}, {1, 2, 7}, {2, 4, 4}};
    float** data = Array_2D<float>(5, 3, "DataMatrix");
    for (int r = 0; r < 5; r++)
        for (int k = 0; k < 3; k++)
            data[r][k] = rows[r][k];
    // The rows to be used, given by their numbers, so that a sample could be passed without
    // copying it. Here it is all five.
    const int pick[] = {0, 1, 2, 3, 4};
    double mean[3], axes[6];
    // axes receives both directions one after the other, three components each, which is why it
    // holds six values.
    pca_2d(data, pick, 5, 3, mean, axes);
    // An axis is determined only up to its sign. The positive components expected here require a
    // fixed choice of sign, not whatever the iteration ends with.
    const double m[] = {0, 0, 5}, a[] = {1 / std::sqrt(5.0), 2 / std::sqrt(5.0), 0, 0, 0, 1};
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(mean[k], m[k], 1e-12);
    for (int k = 0; k < 6; k++)
        EXPECT_NEAR(axes[k], a[k], 1e-9) << k;
    // Deterministic: the same bits again.
    double again[6];
    // Compared with equality below: a report drawn twice from the same data must come out
    // identical.
    pca_2d(data, pick, 5, 3, mean, again);
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(again[k], axes[k]);
    // One dimension: no second axis.
    pca_2d(data, pick, 5, 1, mean, axes);
    // With one dimension each axis has one component: 1 for the first axis and 0 for the second,
    // which does not exist.
    EXPECT_EQ(axes[0], 1);
    EXPECT_EQ(axes[1], 0);
    Free2d(data);
}

TEST(CbevalStats, PercentRoundsHalfUpInHundredths) {
    // 1/32 is 3.125%, exactly half way, and becomes 313. 1/20000 is 0.005% and rounds up to 1,
    // while 1/20001 lies just below and gives 0. An empty class, 0/0, gives 0. The last case would
    // overflow if the product were formed in 32 bits.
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

// The table paths against the sort and the search, on labels of small, wide
// and extreme ranges: the same classes, and the same position for every label
// asked about (absent ones and those outside the range included).
TEST(CbevalStats, TableLookupsAgreeWithSortAndSearch) {
    // The third range spans 65536 labels and the fourth one more, to try both sides of the limit
    // up to which a table is used. The whole int range also tests that differences of labels are
    // not formed in int.
    const struct {
        const char* name;
        long long low, high;
    } ranges[] = {
        {"small", 1, 10},
        {"negative", -40, 3},
        {"just within the table", 0, (1 << 16) - 1},
        {"just beyond the table", 0, 1 << 16},
        {"the whole int range", INT_MIN, INT_MAX},
        {"one label", 7, 7},
    };
    std::mt19937_64 g(21);
    for (const auto& r : ranges) {
        for (int trial = 0; trial < 20; trial++) {
            // Either count may be 0, so empty inputs are covered as well.
            const int data_num = static_cast<int>(g() % 300);
            const int code_num = static_cast<int>(g() % 40);
            // One element more than is passed on, so that data() points at real storage even when
            // the count is 0.
            std::vector<int> data(data_num + 1), code(code_num + 1);
            const auto label = [&] {
                // The ends of the range now and then, so that both are present.
                const std::uint64_t k = g() % 10;
                if (k == 0)
                    return static_cast<int>(r.low);
                if (k == 1)
                    return static_cast<int>(r.high);
                // Computed in long long: the width of the whole int range is 2^32, which an int
                // cannot hold. The sum lies between low and high, so the final cast loses nothing.
                return static_cast<int>(
                    r.low +
                    static_cast<long long>(g() % static_cast<std::uint64_t>(r.high - r.low + 1)));
            };
            for (int& v : data)
                v = label();
            for (int& v : code)
                v = label();
            // Large enough for the case in which every label differs, which is the most the
            // functions can write.
            std::vector<int> fast(data_num + code_num + 1), plain(fast.size());
            const int n =
                collect_classes(data.data(), data_num, code.data(), code_num, fast.data());
            const int m =
                collect_classes_plain(data.data(), data_num, code.data(), code_num, plain.data());
            ASSERT_EQ(n, m) << r.name;
            fast.resize(n);
            plain.resize(m);
            ASSERT_EQ(fast, plain) << r.name;
            // Every class, its neighbours, and labels anywhere.
            const ClassLookup index(plain.data(), m);
            // Held as long long because low - 1 and high + 1 leave the range of int when the ends
            // are INT_MIN and INT_MAX. The loop below passes over such values.
            std::vector<long long> asked = {INT_MIN, INT_MAX, r.low - 1, r.high + 1};
            for (int c : plain)
                asked.insert(asked.end(), {c - 1LL, c + 0LL, c + 1LL});
            for (int k = 0; k < 50; k++)
                asked.push_back(label());
            for (long long a : asked) {
                if (a < INT_MIN || a > INT_MAX)
                    continue;
                const int v = static_cast<int>(a);
                // Both must give the position in the sorted list, or -1 for a label that is not in
                // it.
                EXPECT_EQ(index(v), class_index(plain.data(), m, v)) << r.name << ", label " << v;
            }
        }
    }
    const ClassLookup none(nullptr, 0);
    // An index over no classes, built from a null pointer, answers every question with -1.
    EXPECT_EQ(none(0), -1);
    EXPECT_EQ(collect_classes(nullptr, 0, nullptr, 0, nullptr), 0);
}

TEST(CbevalStats, ClassesAreSortedDistinctLabelsOfBothFiles) {
    const int data[] = {3, -2, 3, 7, 0};
    const int code[] = {7, 1, 1, -5};
    // Room for all nine labels in case none repeats. Here 3 and 7 occur more than once and 1
    // twice, so six remain.
    int classes[9];
    const int n = collect_classes(data, 5, code, 4, classes);
    ASSERT_EQ(n, 6);
    const int expect[] = {-5, -2, 0, 1, 3, 7};
    for (int i = 0; i < n; i++)
        EXPECT_EQ(classes[i], expect[i]);
    EXPECT_EQ(class_index(classes, n, -5), 0);
    EXPECT_EQ(class_index(classes, n, 7), 5);
    // The label 2 falls in a gap between classes and 8 beyond the last; both are reported as -1,
    // as is any label when the count is 0.
    EXPECT_EQ(class_index(classes, n, 2), -1);
    EXPECT_EQ(class_index(classes, n, 8), -1);
    EXPECT_EQ(class_index(classes, 0, 0), -1);

    // The classes given to the five vectors, in the order of data. Vectors 1 and 4 are right, with
    // the classes 3 and 7.
    const int assigned[] = {3, 1, 7, 7, 1};
    int vectors[6], correct[6], codes[6];
    class_counts(data, assigned, 5, code, 4, classes, n, vectors, correct, codes);
    // Expected per class in the order -5, -2, 0, 1, 3, 7. Class -5 has a code vector and no data,
    // class 3 two vectors and no code, and class 1 two code vectors.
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
    // Five vectors and the five cells of 1 below account for the whole sum, so every other cell
    // must be 0. Row and column are positions in classes, the true class first.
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
    // Four places for five different pairs, so one has to be left out.
    int tc[4], ac[4], count[4];
    const int found = top_confusions(truth, assigned, 11, 4, tc, ac, count);
    ASSERT_EQ(found, 4);
    // Sorted by count, largest first, then by true class and then by assigned class. Among the
    // single pairs 2 to 0 comes before 2 to 1, and the limit cuts the latter.
    const int et[] = {-3, -3, 5, 2}, ea[] = {9, 4, 1, 0}, en[] = {3, 2, 2, 1};
    for (int k = 0; k < found; k++) {
        EXPECT_EQ(tc[k], et[k]) << k;
        EXPECT_EQ(ac[k], ea[k]) << k;
        EXPECT_EQ(count[k], en[k]) << k;
    }
    // The last two vectors are both right, so there is no confusion to list.
    EXPECT_EQ(top_confusions(truth + 9, assigned + 9, 2, 4, tc, ac, count), 0);
    EXPECT_EQ(top_confusions(truth, assigned, 0, 4, tc, ac, count), 0);
}

TEST(CbevalStats, MeanDistanceSumsInExtendedPrecision) {
    // A float running sum would lose both ones against 2^24.
    const float dist[] = {16777216.0f, 1.0f, 1.0f};
    EXPECT_EQ(mean_distance(dist, 3), static_cast<extended>(16777218) / 3);
    // No vectors give a mean of 0 without a division.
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
    // The distances are written beside the classes, and vectors no code can reach get the sentinel
    // as their distance.
    classify_vectors(code, code_class, 3, data, 4, 1, assigned, dist);
    // These are classes, not positions: codes 0, 1 and 2 carry 7, 8 and 9. The tie at 3 has
    // distance 1 to both codes and goes to the earlier one, class 8.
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
