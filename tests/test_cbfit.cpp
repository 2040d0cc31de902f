// cbfit run as a binary: its command line (bad values, options a rule does not
// take, --help, --version), labels as they stand, and the very bytes cbtrain
// writes for the program's own rules.

// g++ 12 with the sanitizers warns of an uninitialised std::function inside
// <regex>'s own code; it must see this before any header does.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

#include "cbfit_support.h"

namespace {

// Builds the complete standard error text of a command-line fault. The tests compare it for
// equality, so the "cbfit: " prefix, the pointer to --help and the final newline are all part of
// the contract.
std::string try_help(const std::string& message) {
    return "cbfit: " + message + "\nTry 'cbfit --help' for more information.\n";
}

// Wraps the value complaint in try_help. The option is given by its long name even where a case
// passes the short one: -a fast must be reported as "invalid value 'fast' for --alpha (a number
// above 0 expected)". An empty value shows as a pair of quotes with nothing between.
std::string bad_value(const std::string& text, const std::string& option,
                      const std::string& expected) {
    return try_help("invalid value '" + text + "' for " + option + " (" + expected + " expected)");
}

// ---- command line -------------------------------------------------------------

struct LineCase {
    const char* name;
    std::vector<std::string> args;  // the two files are appended unless files is false
    // The whole of standard error, not a fragment: an extra warning or a second fault fails the
    // case.
    std::string err;
    // False where trailing file names would change the fault under test: after a bare -c,
    // missing.dat would be taken as its value, and the cases that count operands must supply
    // exactly their own.
    bool files = true;
};

// Adds nothing to gtest's fixture; it ties the one test body below to three tables of cases: bad
// values, malformed options, and options that clash with the rule or with each other.
class CbfitLine : public ::testing::TestWithParam<LineCase> {};

// A bad command line fails with status 1 before any file is touched: the data
// file does not exist, and nothing is written where the codebook would go.
TEST_P(CbfitLine, FailsBeforeAnyFile) {
    const LineCase& c = GetParam();
    TempDir dir;
    // The parameter is const and shared, so the operands are appended to a copy, after the
    // options.
    std::vector<std::string> args = c.args;
    if (c.files) {
        args.push_back("missing.dat");
        args.push_back("out.cb");
    }
    const RunResult r = run_program(kCbfit, args, dir.path());
    // Status 1 is kept for command-line faults. Faults in the files themselves end with 255, as
    // the CbfitFiles cases expect.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // Looks at the whole directory rather than for out.cb alone, so a temporary file left behind
    // under another name fails the test too.
    EXPECT_TRUE(dir.entries().empty());
}

// These phrases are compared word for word through bad_value, so rewording a message in cbfit, or
// adding a rule to the list, means changing them here as well.
const char* const kNumberAbove0 = "a number above 0";
const char* const kZeroToOne = "a number from 0 to 1";
const char* const kOneOrMore = "an integer of 1 or more";
const char* const kRules = "window, group, lbg, lvq1, olvq1, glvq, grlvq or gmlvq";

// The alpha cases mark the limits of a float: 1e-50 is above 0 as a double but rounds to 0 as a
// float, and 1e39 is finite as a double but above the largest float, about 3.4e38. "-anan" is -a
// with the value nan attached. 99999999999 does not fit a 32-bit int, and 4294967296 is one more
// than the highest seed, 2^32 - 1. "-0.1" and "-1" begin with a dash and must still be read as
// values, not as options.
INSTANTIATE_TEST_SUITE_P(
    BadValues, CbfitLine,
    ::testing::Values(
        LineCase{"AlphaWord", {"-a", "fast"}, bad_value("fast", "--alpha", kNumberAbove0)},
        LineCase{"AlphaZero", {"--alpha=0"}, bad_value("0", "--alpha", kNumberAbove0)},
        LineCase{"AlphaZeroAsFloat", {"-a", "1e-50"}, bad_value("1e-50", "--alpha", kNumberAbove0)},
        LineCase{"AlphaBeyondFloat", {"-a", "1e39"}, bad_value("1e39", "--alpha", kNumberAbove0)},
        LineCase{"AlphaNaN", {"-anan"}, bad_value("nan", "--alpha", kNumberAbove0)},
        LineCase{"AlphaInfinity", {"-a", "inf"}, bad_value("inf", "--alpha", kNumberAbove0)},
        LineCase{"AlphaTrailing", {"-a", "0.1x"}, bad_value("0.1x", "--alpha", kNumberAbove0)},
        LineCase{"AlphaLeadingBlank", {"-a", " 0.1"}, bad_value(" 0.1", "--alpha", kNumberAbove0)},
        LineCase{"AlphaEmpty", {"--alpha="}, bad_value("", "--alpha", kNumberAbove0)},
        LineCase{"EpsilonAboveOne", {"-e", "1.5"}, bad_value("1.5", "--epsilon", kZeroToOne)},
        LineCase{"WindowNegative", {"--window", "-0.1"}, bad_value("-0.1", "--window", kZeroToOne)},
        LineCase{"CodesZero", {"-c", "0"}, bad_value("0", "--codes", kOneOrMore)},
        LineCase{"CodesFraction", {"-c", "8.0"}, bad_value("8.0", "--codes", kOneOrMore)},
        LineCase{"CodesBeyondInt",
                 {"--codes", "99999999999"},
                 bad_value("99999999999", "--codes", kOneOrMore)},
        LineCase{"CodesHex", {"-c", "0x10"}, bad_value("0x10", "--codes", kOneOrMore)},
        LineCase{"EpochsZero", {"-l", "0"}, bad_value("0", "--epochs", kOneOrMore)},
        LineCase{"GroupSizeZero",
                 {"-r", "group", "-n", "0"},
                 bad_value("0", "--group-size", kOneOrMore)},
        LineCase{"ThreadsZero", {"-j", "0"}, bad_value("0", "--threads", kOneOrMore)},
        LineCase{"SeedNegative",
                 {"--seed", "-1"},
                 bad_value("-1", "--seed", "an integer from 0 to 4294967295")},
        LineCase{"SeedBeyond32Bits",
                 {"--seed=4294967296"},
                 bad_value("4294967296", "--seed", "an integer from 0 to 4294967295")},
        LineCase{"RuleUnknown", {"-r", "fast"}, bad_value("fast", "--rule", kRules)},
        LineCase{"RuleCase", {"--rule=Window"}, bad_value("Window", "--rule", kRules)},
        LineCase{"RelevanceRateNegative",
                 {"-r", "grlvq", "--relevance-rate", "-0.01"},
                 bad_value("-0.01", "--relevance-rate", "a number of 0 or more")},
        LineCase{"ActivationUnknown",
                 {"-r", "glvq", "--activation=tanh"},
                 bad_value("tanh", "--activation", "identity or sigmoid")},
        LineCase{"BetaZero",
                 {"-r", "glvq", "--activation=sigmoid", "--beta=0"},
                 bad_value("0", "--beta", kNumberAbove0)},
        LineCase{"RankZero", {"-r", "gmlvq", "--rank", "0"}, bad_value("0", "--rank", kOneOrMore)},
        // The value is checked where it stands: an option after it is not reached.
        LineCase{
            "FirstFaultWins", {"-a", "x", "-c", "0"}, bad_value("x", "--alpha", kNumberAbove0)}),
    case_name<LineCase>);

// In "-vx" the v is a valid option without a value, so parsing goes on to x and the message names
// -x alone. Long options may be shortened, but "--ep" begins both --epsilon and --epochs and is
// refused rather than resolved by order. The cases with files set to false either end in an option
// that lacks its value or give their own number of operands: none, one or three, where two are
// needed.
INSTANTIATE_TEST_SUITE_P(
    Options, CbfitLine,
    ::testing::Values(
        LineCase{"UnknownShort", {"-x"}, try_help("unknown option '-x'")},
        LineCase{"UnknownInGroup", {"-vx"}, try_help("unknown option '-x'")},
        LineCase{"UnknownLong", {"--frob"}, try_help("unknown option '--frob'")},
        LineCase{"Ambiguous", {"--ep=3"}, try_help("option '--ep' is ambiguous")},
        LineCase{"NoValueShort", {"-c"}, try_help("option '-c' needs an argument"), false},
        LineCase{"NoValueLong", {"--rule"}, try_help("option '--rule' needs an argument"), false},
        LineCase{
            "UnwantedValue", {"--verbose=2"}, try_help("option '--verbose' takes no argument")},
        LineCase{"NoFiles", {}, try_help("missing file operand"), false},
        LineCase{"OneFile", {"data"}, try_help("missing file operand"), false},
        LineCase{"ThreeFiles", {"a", "b", "c"}, try_help("too many file operands"), false}),
    case_name<LineCase>);

// An option the rule does not take is a mistake, not something to ignore.
INSTANTIATE_TEST_SUITE_P(
    NotForTheRule, CbfitLine,
    ::testing::Values(
        LineCase{"WindowForGroup",
                 {"-r", "group", "-w", "0.3"},
                 try_help("--window does not apply to --rule group")},
        LineCase{"GroupSizeForWindow",
                 {"--group-size=2"},
                 try_help("--group-size does not apply to --rule window")},
        LineCase{"EpsilonForLbg",
                 {"-e", "0.2", "--rule", "lbg"},
                 try_help("--epsilon does not apply to --rule lbg")},
        LineCase{"AlphaForLbg",
                 {"-r", "lbg", "-a", "0.1"},
                 try_help("--alpha does not apply to --rule lbg")},
        LineCase{"EpochsForLbg",
                 {"-r", "lbg", "-l", "3"},
                 try_help("--epochs does not apply to --rule lbg")},
        LineCase{"SeedForLbg",
                 {"-r", "lbg", "--seed", "3"},
                 try_help("--seed does not apply to --rule lbg")},
        LineCase{"RelevanceRateForGlvq",
                 {"-r", "glvq", "--relevance-rate", "0.1"},
                 try_help("--relevance-rate does not apply to --rule glvq")},
        LineCase{"ActivationForLvq1",
                 {"-r", "lvq1", "--activation", "sigmoid"},
                 try_help("--activation does not apply to --rule lvq1")},
        LineCase{"RankForGrlvq",
                 {"-r", "grlvq", "--rank=2"},
                 try_help("--rank does not apply to --rule grlvq")},
        LineCase{"WindowForGmlvq",
                 {"-r", "gmlvq", "-w", "0.2"},
                 try_help("--window does not apply to --rule gmlvq")},
        LineCase{"InitMetricForGlvq",
                 {"-r", "glvq", "--init", "a.cb", "--init-metric", "m"},
                 try_help("--init-metric does not apply to --rule glvq")},
        LineCase{"InitMetricWithoutInit",
                 {"-r", "grlvq", "--init-metric", "m"},
                 try_help("--init-metric needs --init")},
        LineCase{"RankWithInitMetric",
                 {"-r", "gmlvq", "--init", "a.cb", "--init-metric", "m", "--rank", "2"},
                 try_help("--rank does not apply with --init-metric (the metric sets the rank)")},
        LineCase{"BetaWithoutSigmoid",
                 {"-r", "grlvq", "--beta", "3"},
                 try_help("--beta does not apply to --activation identity")},
        LineCase{"CodesWithInit",
                 {"-c", "4", "--init", "start.cb"},
                 try_help("--codes does not apply with --init (the codebook sets the codes)")}),
    case_name<LineCase>);

// A plain TEST under the same suite name as the parameterised one: gtest puts the instantiation's
// name in front of the latter, so the two do not collide.
TEST(CbfitLine, HelpAndVersionGoToStandardOutput) {
    const RunResult version = run_program(kCbfit, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "cbfit (cbtrain) 1.0\n");
    EXPECT_EQ(version.err, "");
    // Help needs no files and wins over whatever else the line says.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"-a", "0.2", "-h", "x"}}) {
        // The second line has a single operand, x, which would be a "missing file operand" fault
        // without -h. Status 0 and an empty standard error show that help was acted on before the
        // operands were counted.
        const RunResult help = run_program(kCbfit, args);
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        // rfind with position 0 can match only at the very start, so this requires the text to
        // begin with the usage line, where find would accept it further down.
        EXPECT_EQ(help.out.rfind("Usage: cbfit [OPTION]... DATAFILE CODEFILE\n", 0), 0u);
        // Every option with its default, from the library's constants.
        for (const char* shown : {"-r, --rule=RULE",
                                  "-c, --codes=N",
                                  "code vectors per class [8]",
                                  "--init=CODEFILE",
                                  "initial learning rate [0.05; olvq1: 0.3]",
                                  "passes over the data [10]",
                                  "epsilon update [0.1]",
                                  "window size [0.4]",
                                  "vectors in a group [1]",
                                  "--relevance-rate=R",
                                  "[alpha / 50]",
                                  "--activation=F",
                                  "sigmoid [identity]",
                                  "--beta=B",
                                  "its slope [2]",
                                  "--rank=N",
                                  "[the dimension]",
                                  "--init-metric=FILE",
                                  "--metric=FILE",
                                  "--seed=N",
                                  "-j, --threads=N",
                                  "-v, --verbose",
                                  "-h, --help",
                                  "--version"})
            EXPECT_NE(help.out.find(shown), std::string::npos) << shown;
    }
}

// ---- runs ---------------------------------------------------------------------

struct SameCase {
    const char* name;
    // Kept apart from cbfit's options because the two programs select a rule differently:
    // cbtrain's -N is cbfit's -r group, and its -g is --rule=lbg.
    std::vector<std::string> cbtrain;  // cbtrain's options
    std::vector<std::string> cbfit;    // cbfit's for the same run
};

// Each case runs both programs on the same data and compares the codebooks byte for byte, so
// number formatting and row order count as much as the values.
class CbfitSameAsCbtrain : public ::testing::TestWithParam<SameCase> {};

// Files labelled 1..K with every class present: the bytes cbtrain writes.
TEST_P(CbfitSameAsCbtrain, WritesTheSameBytes) {
    const SameCase& c = GetParam();
    TempDir dir;
    for (const char* data : {"examples/iris.dat", "examples/letter-train.dat"}) {
        // Fresh copies for each data file; appending to the case's own lists would not compile,
        // and reusing one copy would pile up operands.
        std::vector<std::string> a = c.cbtrain, b = c.cbfit;
        a.insert(a.end(), {source_path(data), dir / "cbtrain.cb"});
        b.insert(b.end(), {source_path(data), dir / "cbfit.cb"});
        const RunResult ra = run_cbtrain(a);
        const RunResult rb = run_program(kCbfit, b);
        // Both runs must succeed before the files are compared, as a failed run leaves nothing
        // meaningful to read.
        ASSERT_EQ(ra.status, 0) << ra.err;
        ASSERT_EQ(rb.status, 0) << rb.err;
        // Without -v a successful run is silent, so a warning about too few vectors would also
        // fail here.
        EXPECT_EQ(rb.err, "");
        const std::string expected = read_file(dir / "cbtrain.cb");
        // Two empty files would compare equal, so this keeps the next check from passing without a
        // codebook.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(read_file(dir / "cbfit.cb"), expected) << data;
    }
}

// "Defaults" sets only the epochs, which makes the two programs' default codes, rates and window
// agree. The other cases mix long and short spellings of the same settings. "OneCode" with -j 3
// and "OneThread" with --threads=1 are held to the same bytes as cbtrain, so the number of threads
// must not influence the result.
INSTANTIATE_TEST_SUITE_P(
    ProgramRules, CbfitSameAsCbtrain,
    ::testing::Values(
        SameCase{"Defaults", {"-l", "2"}, {"-l", "2"}},
        SameCase{"Window",
                 {"-c", "4", "-a", "0.1", "-e", "0.2", "-w", "0.3", "-l", "2"},
                 {"--codes=4", "--alpha=0.1", "--epsilon=0.2", "--window=0.3", "--epochs=2"}},
        SameCase{"Group",
                 {"-N", "-n", "3", "-c", "2", "-l", "2"},
                 {"-r", "group", "-n", "3", "-c", "2", "-l", "2"}},
        SameCase{"Lbg", {"-g", "-c", "16"}, {"--rule=lbg", "-c", "16"}},
        SameCase{"OneCode", {"-c", "1", "-l", "1"}, {"-c", "1", "-l", "1", "-j", "3"}},
        SameCase{"OneThread", {"-c", "4", "-l", "1"}, {"-c", "4", "-l", "1", "--threads=1"}}),
    case_name<SameCase>);

// A warm start takes a codebook as cbtrain -q does, without overwriting it.
TEST(CbfitRun, InitIsCbtrainRetraining) {
    TempDir dir;
    const std::string data = dir / "iris.dat";
    write_file(data, iris());
    // Produces the common starting point: a codebook with 4 codes for each class, designed without
    // any epochs of training.
    ASSERT_EQ(run_cbtrain({"-g", "-c", "4", data, dir / "start.cb"}).status, 0);
    const std::string start = read_file(dir / "start.cb");
    // cbtrain -q rewrites the codebook it is given, so it works on a copy and start.cb stays
    // available for cbfit.
    write_file(dir / "retrained.cb", start);
    ASSERT_EQ(run_cbtrain({"-q", "-l", "3", "-N", data, dir / "retrained.cb"}).status, 0);
    // No -c here: the codebook given with --init already fixes the number of codes, and cbfit
    // refuses the two together.
    const RunResult r = run_program(
        kCbfit, {"--init", dir / "start.cb", "-r", "group", "-l", "3", data, dir / "fit.cb"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "fit.cb"), read_file(dir / "retrained.cb"));
    // cbfit must only read the --init file; its result goes to fit.cb.
    EXPECT_EQ(read_file(dir / "start.cb"), start);
}

// Whatever integers label the vectors are the classes, designed in increasing
// label order: the run is cbtrain's on labels 1..K, those labels mapped back.
TEST(CbfitRun, LabelsAsTheyStand) {
    TempDir dir;
    write_file(dir / "iris.dat", iris());
    // Each map keeps the order of 1, 2, 3, which the comparison relies on: a map that swapped two
    // classes would have cbfit design them in another order than cbtrain. The three cover labels
    // from zero, negative and widely spaced labels, and negative labels only.
    for (const std::map<int, int>& relabel :
         {std::map<int, int>{{1, 0}, {2, 1}, {3, 2}}, std::map<int, int>{{1, -7}, {2, 0}, {3, 40}},
          std::map<int, int>{{1, -3}, {2, -2}, {3, -1}}}) {
        // Only the labels differ between this file and iris.dat; the vectors and their order are
        // the same.
        write_file(dir / "labelled.dat", relabelled(iris(), relabel));
        for (const std::string rule : {"window", "group", "lbg"}) {
            // cbtrain's spelling of each rule, with the same settings that are put together for
            // cbfit further down.
            const std::vector<std::string> train =
                rule == "window"  ? std::vector<std::string>{"-c", "4", "-l", "2"}
                : rule == "group" ? std::vector<std::string>{"-N", "-n", "2", "-c", "4", "-l", "2"}
                                  : std::vector<std::string>{"-g", "-c", "4"};
            std::vector<std::string> a = train;
            a.insert(a.end(), {dir / "iris.dat", dir / "cbtrain.cb"});
            ASSERT_EQ(run_cbtrain(a).status, 0);
            std::vector<std::string> b = {"-r", rule, "-c", "4"};
            // Options are added per rule because cbfit rejects those a rule does not take:
            // --group-size is for group, and lbg has no --epochs.
            if (rule == "group")
                b.insert(b.end(), {"-n", "2"});
            if (rule != "lbg")
                b.insert(b.end(), {"-l", "2"});
            b.insert(b.end(), {dir / "labelled.dat", dir / "cbfit.cb"});
            const RunResult r = run_program(kCbfit, b);
            ASSERT_EQ(r.status, 0) << r.err;
            // The same helper serves data and codebooks, since both put the label last on each
            // row. Mapping cbtrain's output rather than cbfit's also checks that the real labels
            // are what cbfit writes.
            EXPECT_EQ(read_file(dir / "cbfit.cb"),
                      relabelled(read_file(dir / "cbtrain.cb"), relabel))
                << rule << " with class 1 as " << relabel.at(1);
        }
    }
}

// A label without vectors gets nothing: the gap between 1 and 3 is no class.
TEST(CbfitRun, GapIsNoClass) {
    TempDir dir;
    // Dimension 1, with 1 and 2 in class 1 and 10 and 12 in class 3. One code per class is the
    // class mean, (1 + 2) / 2 = 1.5 and (10 + 12) / 2 = 11, so the expected file can be worked out
    // by hand. A row for label 2 would show up as an extra line.
    write_file(dir / "gap.dat", "1\n1 1\n2 1\n10 3\n12 3\n");
    const RunResult r =
        run_program(kCbfit, {"-r", "lbg", "-c", "1", dir / "gap.dat", dir / "gap.cb"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "gap.cb"), "1\n1.500000 1\n11.000000 3\n");
}

// The design's lines name the labels, not the engine's class numbers.
TEST(CbfitRun, VerboseNamesTheLabels) {
    TempDir dir;
    // This map deliberately changes the order: class 2 becomes -5 and so comes before class 1, now
    // 0. The expected lines therefore run -5, 0, 9, which neither the original numbering nor the
    // order of the map's entries would give.
    write_file(dir / "labelled.dat", relabelled(iris(), {{1, 0}, {2, -5}, {3, 9}}));
    const RunResult r =
        run_program(kCbfit, {"-v", "-r", "lbg", "-c", "2", dir / "labelled.dat", dir / "out.cb"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The count of classes is 3 although the range from -5 to 9 spans 15 integers: only labels
    // that occur are counted.
    EXPECT_EQ(r.err,
              "150 vectors of dimension 4, 3 classes (labels -5 to 9)\n"
              "VQLBG for class -5\nCurrent code vector number: 2\n"
              "VQLBG for class 0\nCurrent code vector number: 2\n"
              "VQLBG for class 9\nCurrent code vector number: 2\n");
}

// Window and group: after cbtrain's own line of an epoch, cbfit's with the
// training errors (no cost: these rules have none), over the vectors drawn;
// -vv adds the mean rate. The codebook is the quiet run's.
TEST(CbfitRun, VerboseEpochLinesOfTheProgramRules) {
    TempDir dir;
    write_file(dir / "iris.dat", iris());
    struct Case {
        const char* rule;
        // Passed as -n for the group rule only. The window case holds "1" as a filler, since that
        // rule would refuse the option.
        const char* group;
        // Vectors presented in one epoch, the base of the error percentage. It is the 150 of iris
        // times the group size, so groups of 3 give 450.
        const char* drawn;
        // A regular expression, since the counts themselves are not fixed here: three numbers for
        // window, two for group.
        const char* updated;  // cbtrain's line's counts
    };
    for (const Case c :
         {Case{"window", "1", "150", "[0-9]+ [0-9]+ [0-9]+"},
          Case{"group", "1", "150", "[0-9]+ [0-9]+"}, Case{"group", "3", "450", "[0-9]+ [0-9]+"}}) {
        std::vector<std::string> args = {"-r", c.rule, "-c", "2", "-l", "3"};
        if (std::string(c.rule) == "group")
            args.insert(args.end(), {"-n", c.group});
        std::vector<std::string> quiet = args;
        quiet.insert(quiet.end(), {dir / "iris.dat", dir / "quiet.cb"});
        // The reference codebook without any -v. Both loud runs are compared with it, which shows
        // that reporting does not disturb the training.
        ASSERT_EQ(run_program(kCbfit, quiet).status, 0);
        for (const std::string level : {"-v", "-vv"}) {
            std::vector<std::string> loud = args;
            // The flag goes in front and the files at the end, so the options between them are the
            // same as in the quiet run.
            loud.insert(loud.begin(), level);
            loud.insert(loud.end(), {dir / "iris.dat", dir / "loud.cb"});
            const RunResult r = run_program(kCbfit, loud);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(dir / "loud.cb"), read_file(dir / "quiet.cb"));
            std::istringstream lines(r.err);
            std::string line;
            std::vector<std::string> epochs;
            // Keeps just the epoch lines. The capital marks cbtrain's own line and the small
            // letter cbfit's; other lines of the verbose output are dropped.
            while (std::getline(lines, line))
                if (line.rfind("Epoch ", 0) == 0 || line.rfind("epoch ", 0) == 0)
                    epochs.push_back(line);
            // Three epochs with two lines each. This has to be an ASSERT because the loop below
            // indexes up to epochs[5].
            ASSERT_EQ(epochs.size(), 6u) << r.err;
            // regex_match must consume the whole line, so at -v a rate after the bracket fails,
            // and at -vv a missing one does. The character class admits both 0.05 and an exponent
            // form such as 5e-05.
            const std::string tail = level == "-v" ? "\\)" : "\\), rate [0-9.e-]+";
            for (int e = 0; e < 3; e++) {
                const std::string n = std::to_string(e + 1);
                // Lines alternate, cbtrain's at even indexes and cbfit's at odd ones, so this also
                // checks that they come in that order within each epoch.
                EXPECT_TRUE(std::regex_match(
                    epochs[2 * e], std::regex("Epoch " + n + ", Vector Updated " + c.updated)))
                    << epochs[2 * e];
                // The match refers into the string it was made from, an element of epochs, which
                // stays alive and unchanged while m is read.
                std::smatch m;
                ASSERT_TRUE(
                    std::regex_match(epochs[2 * e + 1], m,
                                     std::regex("epoch " + n + " of 3: errors ([0-9]+) of " +
                                                c.drawn + " \\(([0-9]+\\.[0-9][0-9])%" + tail)))
                    << epochs[2 * e + 1];
                char percent[32];
                // Recomputes the percentage from the printed error count and formats it the same
                // way: 6 errors of 150 must read 4.00, and 7 of 450, 1.5555..., must read 1.56.
                std::snprintf(percent, sizeof percent, "%.2f",
                              100.0 * std::stod(m[1]) / std::stod(c.drawn));
                EXPECT_EQ(m[2].str(), percent);
            }
        }
    }
}

// Parses a codebook file into its labels, one per row, and its rows' text.
std::vector<int> row_labels(const std::string& text, std::vector<std::string>* rows = nullptr) {
    std::istringstream in(text);
    std::string line;
    // The first line is the dimension, not a code vector, and is skipped.
    std::getline(in, line);
    std::vector<int> labels;
    while (std::getline(in, line)) {
        // The label follows the last space, so this works for any dimension: "1.000000 3.000000 0"
        // gives label 0 and the text "1.000000 3.000000".
        const std::size_t cut = line.find_last_of(' ');
        labels.push_back(std::stoi(line.substr(cut + 1)));
        // Rows are appended, not replaced, so the caller passes an empty vector for each file.
        if (rows != nullptr)
            rows->push_back(line.substr(0, cut));
    }
    return labels;
}

// Exactly N codes per class, or a class's distinct vectors (with a warning
// naming its label) when it has fewer: never cbtrain's rows of zeros.
TEST(CbfitRun, ExactCodesOnSmallClasses) {
    TempDir dir;
    std::string data = "2\n";
    // The remainder and quotient of i by 4 walk a grid, 10 to 13 by 0 to 2, so no pair repeats.
    for (int i = 0; i < 12; i++)  // label 5: 12 distinct vectors
        data += std::to_string(10 + i % 4) + " " + std::to_string(i / 4) + " 5\n";
    // label 0: 3 distinct of 5; label -2: 7 distinct
    data += "1 1 0\n2 1 0\n1 1 0\n1 3 0\n2 1 0\n";
    // The first component runs from -0 to -6, which makes 7 different vectors.
    for (int i = 0; i < 7; i++)
        data += "-" + std::to_string(i) + " 0.5 -2\n";
    write_file(dir / "small.dat", data);
    // Listed by increasing label, since the expected rows and warnings are built in this order.
    // The data file holds the classes the other way round, 5, 0, -2, so the output's order cannot
    // come from the file.
    const std::vector<std::pair<int, int>> classes = {{-2, 7}, {0, 3}, {5, 12}};
    // The range crosses 3 and 7, the sizes of the two small classes, while label 5 with its 12
    // always has enough.
    for (int n = 1; n <= 9; n++) {
        std::vector<int> expected;
        std::string warnings;
        for (const auto& [label, distinct] : classes) {
            // With n = 5 this gives five rows of -2, three of 0 and five of 5; with n = 9 it gives
            // seven, three and nine.
            expected.insert(expected.end(), std::min(n, distinct), label);
            // Strictly fewer: a class with exactly n distinct vectors gets them all without a
            // warning. At n = 7 only label 0 is warned about, at n = 8 label -2 as well.
            if (distinct < n)
                warnings += "cbfit: warning: class " + std::to_string(label) + " has " +
                            std::to_string(distinct) + " distinct training vectors, fewer than " +
                            std::to_string(n) + ": it gets " + std::to_string(distinct) +
                            " code vectors\n";
        }
        // The second list names no rule and so runs the default, window, for one epoch. Element 1,
        // "lbg" or "1", serves below to tell the two apart.
        for (const std::vector<std::string>& rule :
             {std::vector<std::string>{"-r", "lbg"}, std::vector<std::string>{"-l", "1"}}) {
            std::vector<std::string> args = rule;
            args.insert(args.end(), {"-c", std::to_string(n), dir / "small.dat", dir / "out.cb"});
            const RunResult r = run_program(kCbfit, args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, warnings) << n;
            std::vector<std::string> rows;
            EXPECT_EQ(row_labels(read_file(dir / "out.cb"), &rows), expected)
                << n << " " << rule[1];
            // A class short of vectors keeps them as they are, in data order.
            if (n > 3 && rule[1] == "lbg") {
                // Label -2 takes n rows, or its 7 if n is larger, so label 0 starts at row 5 for n
                // = 5 and at row 7 for n = 9. Its three rows are the first occurrences of its
                // distinct vectors, the repeats being passed over. The window run is left out, as
                // its epoch of training may move them.
                const auto from = rows.begin() + std::min(n, 7);  // after label -2's rows
                EXPECT_EQ(std::vector<std::string>(from, from + 3),
                          (std::vector<std::string>{"1.000000 1.000000", "2.000000 1.000000",
                                                    "1.000000 3.000000"}));
            }
        }
    }
}

// The codebook never replaces the data or the codebook it starts from.
TEST(CbfitRun, OutputThatIsAnInputIsRefused) {
    TempDir dir;
    write_file(dir / "iris.dat", iris());
    // The link and iris.dat have different paths but are one file, so comparing the names would
    // miss the clash; it must be recognised by the file behind the path.
    ASSERT_EQ(symlink((dir / "iris.dat").c_str(), (dir / "link.dat").c_str()), 0);
    ASSERT_EQ(
        run_program(kCbfit, {"-r", "lbg", "-c", "2", dir / "iris.dat", dir / "start.cb"}).status,
        0);
    const std::string start = read_file(dir / "start.cb");
    // Each entry pairs a command line, whose last argument is the output, with the input it
    // collides with: first the data, reached through the link, then the --init codebook.
    const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
        {{dir / "iris.dat", dir / "link.dat"}, dir / "iris.dat"},
        {{"--init", dir / "start.cb", dir / "iris.dat", dir / "start.cb"}, dir / "start.cb"}};
    for (const auto& [args, input] : runs) {
        const RunResult r = run_program(kCbfit, args);
        EXPECT_EQ(r.status, 255);
        // The output is named as it was typed, here the link's path, and not as the file it
        // resolves to.
        EXPECT_EQ(r.err,
                  "cbfit: output " + args.back() + " is the same file as input " + input + "\n");
    }
    // Checked after both runs: opening either output for writing would already have emptied one of
    // these files.
    EXPECT_EQ(read_file(dir / "iris.dat"), iris());
    EXPECT_EQ(read_file(dir / "start.cb"), start);
}

struct FileCase {
    const char* name;
    std::string data;
    std::string init;  // empty: no --init
    // The marks stand in for paths because the temporary directory is known only once the test
    // runs.
    std::string err;   // %D, %I: the data and init files' paths
};

// The files are written from the case's strings; no case names a rule, so each runs under the
// default, window.
class CbfitFiles : public ::testing::TestWithParam<FileCase> {};

// A file that does not fit the run: status 255, a message naming it, and the
// codebook's file left as it was.
TEST_P(CbfitFiles, RefusedWithoutWriting) {
    const FileCase& c = GetParam();
    TempDir dir;
    write_file(dir / "data.dat", c.data);
    // Existing content makes any touch visible: a codebook written, or the file merely truncated
    // or removed before the fault was found.
    write_file(dir / "out.cb", "old\n");
    std::vector<std::string> args;
    if (!c.init.empty()) {
        write_file(dir / "init.cb", c.init);
        args = {"--init", dir / "init.cb"};
    }
    args.insert(args.end(), {dir / "data.dat", dir / "out.cb"});
    const RunResult r = run_program(kCbfit, args);
    std::string err = c.err;
    for (const auto& [mark, path] :
         {std::pair<std::string, std::string>{"%D", dir / "data.dat"}, {"%I", dir / "init.cb"}})
        for (std::size_t at; (at = err.find(mark)) != std::string::npos;)
            err.replace(at, 2, path);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(read_file(dir / "out.cb"), "old\n");
}

// Vectors and components are counted from 1, leaving out the dimension line and the label: in "1
// nan 2" the second component is nan and 2 is the class. The init codebook is held to the same
// finiteness check as the data, and must match its dimension and cover each of its classes: with
// labels 0 and 5 in the data, a codebook for 0 alone is refused.
INSTANTIATE_TEST_SUITE_P(
    Runs, CbfitFiles,
    ::testing::Values(FileCase{"NoVectors", "2\n", "", "cbfit: %D holds no vectors\n"},
                      FileCase{"NaNInData", "2\n1 2 1\n1 nan 2\n", "",
                               "cbfit: %D: vector 2, component 2, is not finite\n"},
                      FileCase{"InfinityInInit", "1\n1 1\n", "1\n-inf 1\n",
                               "cbfit: %I: vector 1, component 1, is not finite\n"},
                      FileCase{"InitOtherDimension", "2\n1 2 1\n", "3\n1 2 3 1\n",
                               "cbfit: %I holds vectors of dimension 3, %D of dimension 2\n"},
                      FileCase{"InitMissesAClass", "1\n1 0\n2 5\n", "1\n1.5 0\n",
                               "cbfit: %I has no code vector of class 5, which %D holds\n"}),
    case_name<FileCase>);

}  // namespace
