// cbdata (CSV conversion, scaling, splits, file summary) run as a binary, and
// the terminal status line: the drawer against a fake clock, and cbtrain
// through a pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>

#include "driver/progress.h"
#include "store/out_file.h"
#include "support.h"

namespace {

// A std::string rather than a bare literal because several tests also place it among the words of
// a /bin/sh command, where it becomes "$0" or part of "$@".
const std::string kCbdata = CBDATA_BINARY;

// Runs cbdata without a shell and without changing directory, so tests pass full paths built from
// a TempDir. The expectations below rest on two failure statuses: 1 for a command line or
// environment that is refused, 255 for a run that started and failed on its files.
RunResult cbdata(const std::vector<std::string>& args) {
    return run_program(kCbdata, args);
}

// ---- command line ----------------------------------------------------------------

struct UsageCase {
    // Becomes the last part of the test's name through the lambda at the end of the instantiation.
    // GoogleTest wants these unique within the suite and made of letters and digits only, so a
    // name with a blank or a hyphen stops the test program at start.
    const char* name;
    std::vector<std::string> args;
    // The whole of standard error, compared byte for byte, so a change of wording in cbdata has to
    // be repeated here.
    std::string err;
};

// Holds no state of its own; it only ties the UsageCase type to the TEST_P body, so that each case
// below runs and is reported as a separate test.
class CbdataUsage : public ::testing::TestWithParam<UsageCase> {};

// The operands (a, b, a.csv and so on) are mere names that no case creates. The expected text is
// about the command line, so options and operands must be checked before a file is opened; a run
// that opened its input first would end with another message and status.
TEST_P(CbdataUsage, FailsWithStatusOne) {
    const UsageCase& c = GetParam();
    RunResult r = cbdata(c.args);
    EXPECT_EQ(r.status, 1);
    // The complaint belongs on standard error alone: with "-" as an output, standard output
    // carries data, and a reader of a pipe would take the text for it.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
}

// Builds the two lines that end a refused command line. With the command csv and the message
// "missing file operand" it gives "cbdata csv: missing file operand" and "Try 'cbdata csv --help'
// for more information."; without a command both lines name plain cbdata, since no subcommand is
// known yet.
std::string try_help(const std::string& command, const std::string& message) {
    const std::string name = command.empty() ? "cbdata" : "cbdata " + command;
    return name + ": " + message + "\nTry '" + name + " --help' for more information.\n";
}

// Each entry gives the case name, the words after the program's name and the expected text. The
// lambda at the end turns the first into the test's name, as in
// CommandLine/CbdataUsage.FailsWithStatusOne/OneFold, which can be given to --gtest_filter to run
// that case alone.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, CbdataUsage,
    ::testing::Values(
        UsageCase{"NoCommand", {}, try_help("", "missing command")},
        UsageCase{"UnknownCommand", {"convert"}, try_help("", "unknown command 'convert'")},
        UsageCase{"UnknownTopOption", {"-x"}, try_help("", "unknown option '-x'")},
        UsageCase{
            "UnknownShortOption", {"csv", "-x", "a", "b"}, try_help("csv", "unknown option '-x'")},
        UsageCase{"UnknownLongOption",
                  {"csv", "--frob", "a", "b"},
                  try_help("csv", "unknown option '--frob'")},
        UsageCase{"MissingArgument",
                  {"csv", "a", "b", "-m"},
                  try_help("csv", "option '-m' needs an argument")},
        UsageCase{"MissingLongArgument",
                  {"csv", "a", "b", "--map"},
                  try_help("csv", "option '--map' needs an argument")},
        UsageCase{"ArgumentToAFlag",
                  {"csv", "--no-header=1", "a", "b"},
                  try_help("csv", "option '--no-header' takes no argument")},
        UsageCase{"OneFile", {"csv", "a.csv"}, try_help("csv", "missing file operand")},
        UsageCase{"ThreeFiles", {"info", "a", "b"}, try_help("info", "too many file operands")},
        UsageCase{"LongDelimiter",
                  {"csv", "-d", "::", "a", "b"},
                  try_help("csv",
                           "the delimiter must be one character (not a quote or a line "
                           "end) or 'tab'")},
        UsageCase{"LabelNameWithoutHeader",
                  {"csv", "--no-header", "--label", "kind", "a", "b"},
                  try_help("csv", "--label NAME needs a header row; give a column number")},
        UsageCase{"ScaleNeedsOneMode",
                  {"scale", "a", "b"},
                  try_help("scale", "give one of -s PARAMS (learn) and -r PARAMS (apply)")},
        UsageCase{"ScaleBothModes",
                  {"scale", "-s", "p", "-r", "p", "a", "b"},
                  try_help("scale", "give one of -s PARAMS (learn) and -r PARAMS (apply)")},
        UsageCase{"FractionOutOfRange",
                  {"split", "-t", "1", "a", "p"},
                  try_help("split", "-t needs a fraction between 0 and 1, not '1'")},
        UsageCase{"FractionNotANumber",
                  {"split", "-t", "0.3x", "a", "p"},
                  try_help("split", "-t needs a fraction between 0 and 1, not '0.3x'")},
        UsageCase{"OneFold",
                  {"split", "-k", "1", "a", "p"},
                  try_help("split", "-k needs 2 or more folds, not '1'")},
        UsageCase{"FractionAndFolds",
                  {"split", "-t", "0.2", "-k", "5", "a", "p"},
                  try_help("split", "give -t or -k, not both")},
        // Two results on standard output once ran into one stream, status 0.
        UsageCase{"MapAndDataToStandardOutput",
                  {"csv", "-m", "-", "a.csv", "-"},
                  try_help("csv", "standard output (-) takes one output only")},
        UsageCase{"FeaturesAndMapToStandardOutput",
                  {"csv", "--features", "-", "-m", "-", "a.csv", "b.dat"},
                  try_help("csv", "standard output (-) takes one output only")},
        UsageCase{"ParametersAndDataToStandardOutput",
                  {"scale", "-s", "-", "a.dat", "-"},
                  try_help("scale", "standard output (-) takes one output only")},
        // Standard input named twice: the second read once failed obscurely.
        UsageCase{"ParametersAndDataFromStandardInput",
                  {"scale", "-r", "-", "-", "o.dat"},
                  try_help("scale", "standard input (-) can be read once")},
        UsageCase{"SplitToStandardOutput",
                  {"split", "a.dat", "-"},
                  try_help("split", "PREFIX '-': a split writes files, not standard output")},
        UsageCase{
            "NegativeSeed",
            {"split", "-S", "-1", "a", "p"},
            try_help("split", "-S needs an integer from 0 to 18446744073709551615, not '-1'")}),
    [](const ::testing::TestParamInfo<UsageCase>& test) { return test.param.name; });

// Every command checks the variable as cbtrain does (info and split once ran on).
TEST(CbdataThreads, BadCountIsACommandLineError) {
    TempDir dir;
    // A valid file in the format all these tests use: the dimension on the first line, then one
    // vector per line with its class label last. Here that is dimension 1 and the vectors 1 and 2,
    // both of class 1. Valid input leaves the variable as the only reason to fail.
    write_file(dir / "d.dat", "1\n1 1\n2 1\n");
    write_file(dir / "d.csv", "a,k\n1,x\n");
    // One working call of each subcommand, with every output inside dir, so the directory listing
    // after the run shows whether anything was written.
    const std::vector<std::vector<std::string>> commands = {
        {"scale", "-s", dir / "p", dir / "d.dat", dir / "o.dat"},
        {"csv", dir / "d.csv", dir / "o.dat"},
        {"split", dir / "d.dat", dir / "o"},
        {"info", dir / "d.dat"},
    };
    for (const auto& args : commands)
        for (const char* bad : {"0", "-2", "two", "abc", ""}) {
            // Changes the environment of the test process itself, which the child then inherits;
            // the last argument 1 replaces a value that is already set.
            setenv("CBTRAIN_THREADS", bad, 1);
            RunResult r = cbdata(args);
            // Taken back right after the run, since every later test of this process would
            // otherwise hand the bad value on to its own children.
            unsetenv("CBTRAIN_THREADS");
            EXPECT_EQ(r.status, 1) << args[0] << " " << bad;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err,
                      std::string("ERROR: CBTRAIN_THREADS must be a positive integer, not \"") +
                          bad + "\"\n");
            // Only the two inputs are there (entries() sorts them), so the variable is refused
            // before parameters, data or split files are begun.
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"d.csv", "d.dat"}));
        }
}

TEST(CbdataHelp, GoesToStandardOutputWithStatusZero) {
    // The entry without text stands for a call without a subcommand: it adds no word before
    // --help, and its usage line must then say COMMAND.
    for (const char* command : {"", "csv", "scale", "split", "info"}) {
        std::vector<std::string> args;
        if (*command)
            args.push_back(command);
        args.push_back("--help");
        RunResult r = cbdata(args);
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.err, "") << command;
        const std::string usage = std::string("Usage: cbdata ") + (*command ? command : "COMMAND");
        // Only the start of the help is compared, which leaves the option list free to change.
        // Starting at position 0, compare() is valid for an empty output too and just reports a
        // difference.
        EXPECT_EQ(r.out.compare(0, usage.size(), usage), 0) << r.out;
    }
    RunResult v = cbdata({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "cbdata (cbtrain) 1.0\n");
    EXPECT_EQ(v.err, "");
}

// ---- csv ---------------------------------------------------------------------------

struct CsvCase {
    const char* name;
    std::string csv;
    // Placed between "csv" and the file operands; the -m option is not listed here, as the test
    // body adds it.
    std::vector<std::string> options;
    // 0 when the conversion works, 255 when the input is refused; it also decides which half of
    // the checks runs.
    int status;
    std::string dat;  // the output file, or (failing) none may exist
    std::string map;  // the map written with -m, "" for no -m
    // May hold the mark <in> where the message names the input file, because the path of the
    // temporary directory is known only while the test runs.
    std::string err;
};

class CsvConversion : public ::testing::TestWithParam<CsvCase> {};

// Each case has a directory to itself, so its listing after a refused input shows exactly what the
// run left behind. The command is put together as csv, the case's options, perhaps -m with a map,
// then input and output.
TEST_P(CsvConversion, GivesExactFileOrError) {
    const CsvCase& c = GetParam();
    TempDir dir;
    write_file(dir / "in.csv", c.csv);
    std::vector<std::string> args = {"csv"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // A case that must fail gets -m whatever its map field says, so the listing at the end proves
    // that neither the data file nor a map was left. A successful case gets it only when there is
    // a map to compare.
    if (!c.map.empty() || c.status != 0)
        args.insert(args.end(), {"-m", dir / "labels.map"});
    args.insert(args.end(), {dir / "in.csv", dir / "out.dat"});
    RunResult r = cbdata(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    std::string err = c.err;
    // Replaces the first mark only, 4 being the length of "<in>"; a message that named the input
    // twice would keep the second mark and fail the comparison.
    const std::size_t at = err.find("<in>");
    if (at != std::string::npos)
        err.replace(at, 4, dir / "in.csv");
    EXPECT_EQ(r.err, err);
    if (c.status == 0) {
        EXPECT_EQ(read_file(dir / "out.dat"), c.dat);
        if (!c.map.empty()) {
            EXPECT_EQ(read_file(dir / "labels.map"), c.map);
        }
    } else {
        // Nothing is written, not even a temporary file.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.csv"});
    }
}

// The first line of each result is the dimension: the columns kept, less the label, which is the
// last column unless --label says otherwise. In Messy the labels sort as say "hi", the one
// starting with tall, then x, so they become 1, 2 and 3, and the first data row ends in 2. In
// IntegerLabelsByValue the labels -1, 0, 2 and 10 become 1 to 4, so "5,6,10" turns into "5 6 4".
// Overflow fails because 1e39 is beyond the largest float, about 3.4e38.
INSTANTIATE_TEST_SUITE_P(
    Csv, CsvConversion,
    ::testing::Values(
        // BOM, CRLF, blank lines, a quoted header field holding the delimiter, a
        // label with a line end and doubled quotes, blanks around fields, numbers
        // kept as their own text.
        CsvCase{"Messy",
                "\xEF\xBB\xBF\"width; cm\";\"height\";kind\r\n"
                "\r\n"
                "1.50;\"2\";\"tall\r\none\"\r\n"
                "  3 ; 4e0 ;x\r\n"
                "\r\n"
                "\r\n"
                "-0;0x1p-2;\"say \"\"hi\"\"\"\r\n"
                "   \r\n"
                ".5;+7;x",
                {},
                0,
                "2\n1.50 2 2\n3 4e0 3\n-0 0x1p-2 1\n.5 +7 3\n",
                "1\tsay \"hi\"\n2\ttall\\r\\none\n3\tx\n",
                ""},
        // Integer labels (0-based, say) sort by value and become 1..K.
        CsvCase{"IntegerLabelsByValue",
                "5,6,10\n1,2,0\n3,4,2\n7,8,-1\n9,9,2\n",
                {},
                0,
                "2\n5 6 4\n1 2 2\n3 4 3\n7 8 1\n9 9 3\n",
                "1\t-1\n2\t0\n3\t2\n4\t10\n",
                ""},
        // One label that is not an integer: every label sorts byte by byte.
        CsvCase{"MixedLabelsByBytes",
                "1\t10\n2\t9\n3\tb\n4\tB\n",
                {},
                0,
                "1\n1 1\n2 2\n3 4\n4 3\n",
                "1\t10\n2\t9\n3\tB\n4\tb\n",
                ""},
        CsvCase{"LabelColumnByName",
                "kind,a,b\nx,1,2\ny,3,4\n",
                {"--label", "kind"},
                0,
                "2\n1 2 1\n3 4 2\n",
                "",
                ""},
        CsvCase{"LabelColumnByNumber",
                "x,1,2\ny,3,4\n",
                {"--label", "1"},
                0,
                "2\n1 2 1\n3 4 2\n",
                "",
                ""},
        CsvCase{"HeaderForced", "1,2,c\n3,4,x\n", {"--header"}, 0, "2\n3 4 1\n", "", ""},
        CsvCase{"FirstRowWithANumberIsData",
                "a,2,c\n3,4,x\n",
                {},
                255,
                "",
                "x",
                "ERROR: <in>: line 1, column 1: not a number: \"a\"; --drop 1 leaves the column "
                "out (if "
                "line 1 is not data, --skip 1 skips it)\n"},
        // An unnamed column of row numbers in a header (pandas' index) is left
        // out, and said so; it once became a feature. A missing value in a first
        // row of data.
        CsvCase{"HeaderWithAnEmptyName",
                ",b,kind\n0,1.5,x\n1,2.5,y\n",
                {},
                0,
                "1\n1.5 1\n2.5 2\n",
                "",
                "cbdata csv: column 1 (without a name) holds row names or numbers: left out "
                "(--keep-index keeps it)\n"},
        CsvCase{"FirstRowWithAMissingValueIsData",
                "1,,x\n3,4,y\n",
                {},
                255,
                "",
                "x",
                "ERROR: <in>: line 1, column 2: missing value (an empty field); --missing "
                "drop-rows leaves "
                "such rows out\n"},
        CsvCase{"GivenDelimiter", "1|2|a\n3|4|b\n", {"-d", "|"}, 0, "2\n1 2 1\n3 4 2\n", "", ""},
        CsvCase{"MissingValue",
                "a,b,c\n1,2,x\n3,,y\n",
                {},
                255,
                "",
                "x",
                "ERROR: <in>: line 3, column 2: missing value (an empty field); --missing "
                "drop-rows leaves "
                "such rows out\n"},
        CsvCase{"MissingLabel",
                "a,b,c\n1,2,x\n3,4,\n",
                {},
                255,
                "",
                "x",
                "ERROR: <in>: line 3, column 3: missing label (an empty field); --missing "
                "drop-rows leaves "
                "such rows out\n"},
        CsvCase{"RaggedRow",
                "a,b,c\r\n1,2,x\r\n\r\n3,4\r\n",
                {},
                255,
                "",
                "x",
                "ERROR: <in>: line 4: 2 fields, but line 1 has 3\n"},
        CsvCase{"NotANumberAfterQuotedLineEnds",
                "a,b,c\n\"1\",2,\"x\n\ny\"\n3,4 4,y\n",
                {},
                255,
                "",
                "x",
                "ERROR: <in>: line 5, column 2: not a number: \"4 4\"; --drop b leaves the column "
                "out\n"},
        CsvCase{"NotFinite",
                "a,b,c\n1,inf,x\n",
                {},
                255,
                "",
                "x",
                "ERROR: <in>: line 2, column 2: not a finite number: \"inf\"; --drop b leaves the "
                "column out\n"},
        // "nan" is one of the tokens of a missing value now.
        CsvCase{"NanIsMissing",
                "a,b,c\n1,nan,x\n",
                {},
                255,
                "",
                "x",
                "ERROR: <in>: line 2, column 2: missing value \"nan\"; --missing drop-rows leaves "
                "such rows out\n"},
        CsvCase{"Overflow",
                "a,b,c\n1,1e39,x\n",
                {},
                255,
                "",
                "x",
                "ERROR: <in>: line 2, column 2: not a finite number: \"1e39\"; --drop b leaves the "
                "column "
                "out\n"},
        CsvCase{"UnclosedQuote",
                "a,b,c\n1,2,x\n3,4,\"y\n5,6,z\n",
                {},
                255,
                "",
                "x",
                "ERROR: <in>: line 3, column 3: the quoted field is not closed\n"},
        CsvCase{"TextAfterClosingQuote",
                "a,b,c\n1,\"2\"3,x\n",
                {},
                255,
                "",
                "x",
                "ERROR: <in>: line 2, column 2: text after the closing quote\n"},
        CsvCase{"NoDelimiter",
                "12\n13\n",
                {},
                255,
                "",
                "x",
                "ERROR: <in>: line 1: no delimiter (comma, semicolon or tab) splits the rows; give "
                "one with -d\n"},
        CsvCase{"HeaderOnly",
                "\xEF\xBB\xBF"
                "a,b\r\n\r\n",
                {},
                255,
                "",
                "x",
                "ERROR: <in>: no data rows\n"},
        CsvCase{"NoLabelName",
                "a,b\n1,x\n",
                {"--label", "kind"},
                255,
                "",
                "x",
                "ERROR: <in>: line 1: no column named \"kind\"\n"},
        CsvCase{"NoLabelNumber",
                "1,x\n",
                {"--label", "3"},
                255,
                "",
                "x",
                "ERROR: <in>: line 1: no column 3, the row has 2\n"},
        CsvCase{"LabelColumnZero",
                "1,x\n",
                {"--label", "0"},
                255,
                "",
                "x",
                "ERROR: <in>: line 1: no column 0, the row has 2\n"}),
    [](const ::testing::TestParamInfo<CsvCase>& test) { return test.param.name; });

// Large files without quotes are checked and written by threads in pieces: the
// same files, and the same first error, as on one thread.
TEST(CsvThreads, SameFilesAndErrorsAsOneThread) {
    TempDir dir;
    // A fixed seed repeats the file from run to run with one standard library. The standard leaves
    // the distributions' exact results to the library, so the outputs are compared between thread
    // counts and not with bytes written down here.
    std::mt19937 gen(42);
    std::uniform_int_distribution<int> digits(0, 99999);
    std::uniform_int_distribution<int> form(0, 9);
    std::uniform_int_distribution<int> label(0, 30);
    std::string csv = "x,y,z,kind\n";
    char text[64];
    for (int i = 0; i < 90000; i++) {
        // Three number forms, so that lengths vary and blanks, signs and exponents occur. For v =
        // 12345 they are " 12345.45e-3 ," with blanks around it (one field in ten), "-12345," (one
        // in ten) and "123.45," (the rest).
        for (int k = 0; k < 3; k++) {
            const int f = form(gen);
            const int v = digits(gen);
            if (f == 0)
                std::snprintf(text, sizeof text, " %d.%02de-3 ,", v, v % 100);
            else if (f == 1)
                std::snprintf(text, sizeof text, "-%d,", v);
            else
                std::snprintf(text, sizeof text, "%d.%d,", v / 100, v % 100);
            csv += text;
        }
        // Labels k0 to k30 are not integers, so they sort by bytes (k10 before k2). Every seventh
        // row ends in CR LF, and an empty line follows every thousandth, so the pieces have to
        // cope with both line ends and with lines that hold no row.
        csv += "k" + std::to_string(label(gen)) + (i % 7 == 0 ? "\r\n" : "\n");
        if (i % 1000 == 0)
            csv += "\n";
    }
    // Holds the premise of the test: above 2 MiB (2097152 bytes). ASSERT ends the test here if the
    // generator is changed to make a smaller file, where comparing thread counts could say little
    // about work done in pieces.
    ASSERT_GT(csv.size(), 2u << 20);
    write_file(dir / "good.csv", csv);
    // Two errors, the earlier one reported.
    std::string bad = csv;
    // The later row goes in first, so the search for the earlier place works on text not yet
    // shifted there. At three quarters of the file stands a row with too few fields, at one third
    // a row with "zz" for a number. A thread may meet the later fault sooner, yet the message must
    // be about "zz".
    bad.replace(bad.find("\n", bad.size() * 3 / 4) + 1, 0, "1,2\n");
    bad.replace(bad.find("\n", bad.size() / 3) + 1, 0, "1,2,zz,k1\n");
    write_file(dir / "bad.csv", bad);
    // Holds the data file, the map and the error text of the first round, which runs on one
    // thread; the later rounds are compared with it.
    std::string reference[3];
    for (const char* threads : {"1", "2", "5"}) {
        setenv("CBTRAIN_THREADS", threads, 1);
        // One map name per thread count. A map that already exists is read and kept rather than
        // written (see CsvMap), so with a shared name the later rounds would only compare the
        // first round's map with itself.
        const std::string map = dir / ("m" + std::string(threads));
        RunResult r = cbdata({"csv", "-m", map, dir / "good.csv", dir / "good.dat"});
        RunResult e = cbdata({"csv", dir / "bad.csv", dir / "bad.dat"});
        // Before the ASSERT below, which returns from the test when it fails and would leave the
        // variable set for the tests that follow.
        unsetenv("CBTRAIN_THREADS");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(e.status, 255);
        const std::string got[3] = {read_file(dir / "good.dat"), read_file(map), e.err};
        for (int i = 0; i < 3; i++) {
            if (reference[i].empty())
                reference[i] = got[i];
            EXPECT_EQ(got[i], reference[i]) << threads << " " << i;
        }
    }
    // The message is checked in two parts around the line number, which depends on where a third
    // of the generated text happens to fall. That the number agrees between thread counts was
    // settled in the loop.
    EXPECT_EQ(reference[2].find("ERROR: " + dir / "bad.csv" + ": line "), 0u) << reference[2];
    EXPECT_NE(
        reference[2].find(", column 3: not a number: \"zz\"; --drop z leaves the column out\n"),
        std::string::npos)
        << reference[2];
    // The refused file leaves no output after any of the three rounds, which all aimed at this
    // same name.
    EXPECT_FALSE(file_exists(dir / "bad.dat"));

    // Rows with missing values left out, and records without labels: the same
    // on any number of threads too.
    std::string holes = csv;
    // Walks the text in steps of about 40000 bytes and puts two rows after the next line end, one
    // with NA in its first field and one with an empty second field. The search continues from the
    // old position, and the bound on at + 1 stops it before the end of the file.
    for (std::size_t at = holes.find('\n', 1000); at != std::string::npos && at + 1 < holes.size();
         at = holes.find('\n', at + 40000))
        holes.replace(at + 1, 0, "NA,1,2,k1\n4,,5,k2\n");
    write_file(dir / "holes.csv", holes);
    std::string again[4];
    for (const char* threads : {"1", "2", "5"}) {
        setenv("CBTRAIN_THREADS", threads, 1);
        RunResult d = cbdata({"csv", "--missing", "drop-rows", dir / "holes.csv", dir / "d.dat"});
        // The label column has to go as well: --no-label makes every column left a component, and
        // "k5" is no number. What remains is x, y and z, hence the dimension 3 checked at the end.
        RunResult u =
            cbdata({"csv", "--no-label", "--drop", "kind", dir / "good.csv", dir / "u.dat"});
        unsetenv("CBTRAIN_THREADS");
        ASSERT_EQ(d.status, 0) << d.err;
        ASSERT_EQ(u.status, 0) << u.err;
        const std::string got[4] = {read_file(dir / "d.dat"), d.err, read_file(dir / "u.dat"),
                                    u.err};
        for (int i = 0; i < 4; i++) {
            // The reference is taken by thread count and not by being empty, as above, because an
            // error text here may rightly be empty; a later round that printed something would
            // then become the reference unnoticed.
            if (std::string(threads) == "1")
                again[i] = got[i];
            EXPECT_EQ(got[i], again[i]) << threads << " " << i;
        }
    }
    EXPECT_EQ(again[0], reference[0]);  // the rows left out are those added
    // Two rows at each of 60 places. The count follows from the length of the file and the step of
    // 40000, so changing the row count, the number forms or the step changes it too.
    EXPECT_EQ(again[1], "cbdata csv: 120 rows with missing values left out\n");
    EXPECT_EQ(again[2].substr(0, 2), "3\n");
}

TEST(CsvMap, ReusedSoTrainingAndTestFilesAgree) {
    TempDir dir;
    // No field of the first line is a number, so it is taken as the header. The labels come in the
    // order pear, apple, fig but are numbered in sorted order, which tells sorting from numbering
    // by first appearance.
    write_file(dir / "train.csv", "f,kind\n1,pear\n2,apple\n3,fig\n");
    RunResult r = cbdata({"csv", "-m", dir / "m", dir / "train.csv", dir / "train.dat"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "m"), "1\tapple\n2\tfig\n3\tpear\n");
    // A file with only some of the labels keeps the map's numbering; the map stays.
    write_file(dir / "test.csv", "f,kind\n4,pear\n5,pear\n");
    r = cbdata({"csv", "-m", dir / "m", dir / "test.csv", dir / "test.dat"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The file holds pear alone; numbered afresh it would be class 1. The 3 can only come from the
    // map written by the training run, which keeps class numbers the same across both files.
    EXPECT_EQ(read_file(dir / "test.dat"), "1\n4 3\n5 3\n");
    EXPECT_EQ(read_file(dir / "m"), "1\tapple\n2\tfig\n3\tpear\n");
    // A label the map does not know: the first line holding one is named.
    write_file(dir / "more.csv", "f,kind\n4,pear\n5,plum\n6,kiwi\n7,plum\n");
    r = cbdata({"csv", "-m", dir / "m", dir / "more.csv", dir / "more.dat"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: " + dir / "more.csv" + ": line 3: label \"plum\" is not in " +
                         dir / "m" + "\n");
    EXPECT_FALSE(file_exists(dir / "more.dat"));
}

TEST(CsvMap, ReadStrictly) {
    // A map text and what its reader says. Columns count characters, a tab being one: in "1, tab,
    // a, backslash, x" the backslash is column 4. Class numbers must rise but may leave gaps, so 1
    // followed by 3 is accepted while 2 followed by 2 is not.
    struct Case {
        std::string map;
        std::string err;  // after "ERROR: <map>: "
    } cases[] = {
        {"1\ta\n3\tb\\\\c\\t\n", ""},
        {"1 a\n", "line 1, column 1: expected a class number of 1 or more, a tab and a label\n"},
        {"1\ta\n0\tb\n",
         "line 2, column 1: expected a class number of 1 or more, a tab and a label\n"},
        {"2\ta\n2\tb\n", "line 2, column 1: class 2 does not follow class 2\n"},
        {"1\ta\n2\ta\n", "line 2, column 3: label \"a\" is already on line 1\n"},
        {"1\ta\\x\n", "line 1, column 4: a backslash must start \\\\, \\t, \\n or \\r\n"},
        {"1\ta\tb\n", "line 1, column 4: a raw tab in the label (write it as \\t)\n"},
        {"1\ta\r\n", ""},  // a CR LF line end
        {"1\ta\n\n", ""},  // an empty line passed over
        {"1\t\n", "line 1, column 3: an empty label\n"},
        {"", "no classes in the map\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "m", c.map);
        // One row with the label a, which is class 1 in each map that is accepted; the output is
        // therefore the same for all of them.
        write_file(dir / "in.csv", "1,a\n");
        RunResult r = cbdata({"csv", "-m", dir / "m", dir / "in.csv", dir / "o.dat"});
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(dir / "o.dat"), "1\n1 1\n");
        } else {
            EXPECT_EQ(r.status, 255) << c.map;
            EXPECT_EQ(r.err, "ERROR: " + dir / "m" + ": " + c.err);
        }
        // Checked whether the map was accepted or refused: an existing map is an input and is
        // never rewritten, not even to tidy its line ends or empty lines.
        EXPECT_EQ(read_file(dir / "m"), c.map);
    }
}

// A write that fails (here past a file-size limit) is reported, and the old
// output stays as it was, with no temporary file left beside it.
TEST(CbdataWrite, FailureLeavesTheOldFile) {
    TempDir dir;
    // Large enough to run into the limit: 60000 rows of at least 8 bytes ("0.5 0 1" and a line
    // end) make more than 480000 bytes of converted data, while 200 blocks are 102400 or 204800
    // bytes, depending on the shell's block size.
    std::string csv = "a,b,kind\n";
    for (int i = 0; i < 60000; i++)
        csv += std::to_string(i) + ".5," + std::to_string(i % 97) + ",k" + std::to_string(i % 3) +
               "\n";
    write_file(dir / "in.csv", csv);
    write_file(dir / "old.dat", "1\n1 1\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"csv", dir / "in.csv", dir / "old.dat"},
          std::vector<std::string>{"scale", "-s", dir / "p", dir / "big.dat", dir / "old.dat"},
          std::vector<std::string>{"split", dir / "big.dat", dir / "old"}}) {
        // Made in the first round only and without the limit, as the scale and split rounds need a
        // complete input. It is a name of its own, so old.dat stays the target that must survive.
        if (!file_exists(dir / "big.dat")) {
            ASSERT_EQ(cbdata({"csv", dir / "in.csv", dir / "big.dat"}).status, 0);
        }
        // After -c and the script, sh takes the next word as "$0" and the rest as "$@", so the
        // paths reach cbdata unsplit. The limit is inherited through exec, which also makes the
        // status cbdata's own. Writing past the limit raises SIGXFSZ, which ends a process by
        // default; status 255 shows that cbdata lives on to report the failure.
        std::vector<std::string> words = {"-c", "ulimit -f 200; exec \"$0\" \"$@\"", kCbdata};
        words.insert(words.end(), args.begin(), args.end());
        RunResult r = run_program("/bin/sh", words);
        // split derives its names from the prefix, here old-train.dat first. The message must name
        // the file the user asked for, not the temporary one that was being written.
        const std::string target = args[0] == "split" ? dir / "old-train.dat" : dir / "old.dat";
        EXPECT_EQ(r.status, 255) << args[0];
        EXPECT_EQ(r.err, "write " + target + " failed!\n");
        EXPECT_EQ(read_file(dir / "old.dat"), "1\n1 1\n");
        // The temporary files looked for here are those whose names begin with a dot; a leftover
        // from any of the rounds would show, since all three share the directory.
        for (const std::string& name : dir.entries())
            EXPECT_NE(name[0], '.') << name;
        EXPECT_FALSE(file_exists(dir / "old-train.dat"));
    }
}

// A NUL byte in any field, quoted or not, header or label, is refused where it
// stands; a label with one once cut the map short with status 0.
TEST(CsvNul, RefusedWithLineAndColumn) {
    using namespace std::string_literals;
    struct Case {
        std::string csv;
        std::string where;
    } cases[] = {
        {"a,b,label\n1,2,x\0y\n3,4,y\n"s, "line 2, column 3"},
        {"a,b,label\n1,2\0,x\n"s, "line 2, column 2"},
        {"a\0,b,label\n1,2,x\n"s, "line 1, column 1"},
        {"a,b,label\n1,2,\"x\n\0y\"\n3,4,y\n"s, "line 3, column 3"},
        {"a,b,label\n1,2,x\n3,4,y\n\0\n"s, "line 4, column 1"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "in.csv", c.csv);
        RunResult r = cbdata({"csv", "-m", dir / "m", dir / "in.csv", dir / "o.dat"});
        EXPECT_EQ(r.status, 255) << c.where;
        EXPECT_EQ(r.err,
                  "ERROR: " + dir / "in.csv" + ": " + c.where + ": a NUL byte in the field\n");
        // Neither the data file nor the map exists, so the byte is found before either output is
        // put in place.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.csv"});
    }
    TempDir dir;
    // The same rule for a map that is read. Here the column counts characters: the digit, the tab
    // and x come before the NUL, which is column 4. The label a in in.csv is not in this map
    // either, so the message also shows that the map is checked before labels are looked up.
    write_file(dir / "m", "1\tx\0y\n"s);
    write_file(dir / "in.csv", "1,a\n");
    RunResult r = cbdata({"csv", "-m", dir / "m", dir / "in.csv", dir / "o.dat"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: " + dir / "m" + ": line 1, column 4: a NUL byte in the label\n");
}

// Data goes to a file byte for byte, NUL included: none of it passes through a
// printf format.
TEST(OutWrite, KeepsEveryByte) {
    TempDir dir;
    // 3 MiB with a NUL at byte 0 and at every 4099th byte after it. As 4099 is 3 more than 4096,
    // the NULs drift through a block of 4096 bytes instead of falling at the same offset each
    // time.
    std::string bytes(3 << 20, 'a');
    for (std::size_t i = 0; i < bytes.size(); i += 4099)
        bytes[i] = '\0';
    OutFile f;
    ASSERT_TRUE(out_open(f, (dir / "o").c_str()));
    // Two calls, so the join between them is tested as well. The second length is what the first
    // leaves over, which keeps the last byte even if the size is made odd.
    out_write(f, bytes.data(), bytes.size() / 2);
    out_write(f, bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2);
    // The file is read only after the close, whose result must be checked: data still held back is
    // written then, and a failure can show up as late as this.
    ASSERT_TRUE(out_close(f));
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both strings of 3 MiB when they
    // differ.
    EXPECT_TRUE(read_file(dir / "o") == bytes);
}

// ---- scale -------------------------------------------------------------------------

TEST(Scale, FitThenApplyGivesTheSameBytes) {
    TempDir dir;
    // Component 2 is constant: centred, not divided.
    write_file(dir / "train.dat", "3\n1 5 -2 1\n2 5 0 2\n3 5 2 1\n6 5 4 2\n");
    write_file(dir / "test.dat", "3\n3 4 1 7\n");
    RunResult r = cbdata({"scale", "-s", dir / "p", dir / "train.dat", dir / "train-z.dat"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // One line per component, mean then standard deviation, the latter dividing by the number of
    // vectors. Component 1 is 1, 2, 3, 6: mean 3, squared distances 4 + 1 + 0 + 9 = 14, and the
    // root of 14 / 4 is 1.8708. Component 3 has mean 1 and the root of 20 / 4, 2.2360. The digits
    // printed are enough to read the same double back.
    EXPECT_EQ(read_file(dir / "p"), "3\n3 1.8708286933869707\n5 0\n1 2.2360679774997898\n");
    EXPECT_EQ(read_file(dir / "train-z.dat"),
              "3\n"
              "-1.069045 0 -1.3416408 1\n"
              "-0.5345225 0 -0.4472136 2\n"
              "0 0 0.4472136 1\n"
              "1.6035675 0 1.3416408 2\n");
    r = cbdata({"scale", "--read", dir / "p", dir / "train.dat", dir / "again.dat"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Equal bytes mean that applying the stored parameters repeats the learning run exactly, so
    // training and later data go through the same arithmetic.
    EXPECT_EQ(read_file(dir / "again.dat"), read_file(dir / "train-z.dat"));
    r = cbdata({"scale", "-r", dir / "p", dir / "test.dat", dir / "test-z.dat"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Scaled by the training file's figures: 3 is the mean of component 1 and 1 that of component
    // 3, so both become 0. In component 2, whose deviation is 0, 4 - 5 gives -1 without a
    // division. The label 7 passes through although the training file has no such class.
    EXPECT_EQ(read_file(dir / "test-z.dat"), "3\n0 -1 0 7\n");
}

// Threads share the formatting out; the bytes are those of one thread.
TEST(Scale, ThreadsWriteTheSameBytes) {
    TempDir dir;
    std::mt19937 gen(15);
    std::uniform_real_distribution<float> value(-1e4f, 1e4f);
    std::uniform_int_distribution<int> exponent(-30, 30);
    std::string data = "7\n";
    char text[64];
    for (int i = 0; i < 9000; i++) {
        for (int k = 0; k < 7; k++) {
            // The exponent is divided as an integer, giving powers from -10 to 10. Values thus
            // stay below about 1e14 in size, well inside the float range, while their printed
            // lengths differ widely, which makes the pieces formatted by each thread unequal.
            std::snprintf(text, sizeof text, "%.9g ",
                          value(gen) * std::pow(10.0f, exponent(gen) / 3));
            data += text;
        }
        data += std::to_string(i % 5 + 1) + "\n";
    }
    write_file(dir / "d.dat", data);
    std::string reference;
    // One thread comes first and sets the reference. Every round learns the parameters anew, so
    // they too must not depend on how the vectors are shared out.
    for (const char* threads : {"1", "3", "8"}) {
        setenv("CBTRAIN_THREADS", threads, 1);
        RunResult r = cbdata({"scale", "-s", dir / "p", dir / "d.dat", dir / "z.dat"});
        unsetenv("CBTRAIN_THREADS");
        ASSERT_EQ(r.status, 0) << r.err;
        if (reference.empty())
            reference = read_file(dir / "z.dat");
        EXPECT_EQ(read_file(dir / "z.dat"), reference) << threads;
    }
    // The program's strict reader takes the file.
    EXPECT_EQ(run_cbtrain({"-g", "-c", "1", dir / "z.dat", dir / "z.cb"}).status, 0);
}

TEST(Scale, BadInputIsNamed) {
    TempDir dir;
    write_file(dir / "d.dat", "2\n1 2 1\n\n3 nan 1\n");
    write_file(dir / "ok.dat", "2\n1 2 1\n");
    // Both the data and the parameter file are covered. Columns of a parameter file count
    // characters. The text with a NUL is given its length, 16 bytes, since it would otherwise be
    // cut after the third line's "0 1" and look valid; the NUL is the fourth character there.
    struct Case {
        std::vector<std::string> args;
        std::string params;  // written to dir/p first when not empty
        std::string err;
    } cases[] = {
        {{"-s", dir / "p", dir / "d.dat", dir / "o"},
         "",
         "ERROR: " + dir / "d.dat" + ": line 4: component 2 is not a finite number (nan)\n"},
        {{"-r", dir / "p", dir / "ok.dat", dir / "o"},
         "3\n0 1\n0 1\n0 1\n",
         "ERROR: " + dir / "p" + ": line 1: dimension 3, but " + dir / "ok.dat" + " has 2\n"},
        // Each fault of a parameter line by its column; a NUL once ended the line.
        {{"-r", dir / "p", dir / "ok.dat", dir / "o"},
         "2\n0 1\n0 -1\n",
         "ERROR: " + dir / "p" +
             ": line 3, column 3: expected a finite standard deviation of 0 or more\n"},
        {{"-r", dir / "p", dir / "ok.dat", dir / "o"},
         std::string("2\n0 1\n0 1\0 junk\n", 16),
         "ERROR: " + dir / "p" + ": line 3, column 4: a NUL byte\n"},
        {{"-r", dir / "p", dir / "ok.dat", dir / "o"},
         "2\n0 1\nnan 1\n",
         "ERROR: " + dir / "p" + ": line 3, column 1: expected a finite mean\n"},
        {{"-r", dir / "p", dir / "ok.dat", dir / "o"},
         "2\n0 1\n0\t1\n",
         "ERROR: " + dir / "p" +
             ": line 3, column 2: expected one blank between the mean and the standard "
             "deviation\n"},
        {{"-r", dir / "p", dir / "ok.dat", dir / "o"},
         "2\n0 1\n0 1\r\n",
         "ERROR: " + dir / "p" + ": line 3, column 4: text after the standard deviation\n"},
        {{"-r", dir / "p", dir / "ok.dat", dir / "o"},
         "2\n0 1\n0 1\n0 1\n",
         "ERROR: " + dir / "p" + ": line 4: more lines than the dimension 2\n"},
        {{"-r", dir / "p", dir / "ok.dat", dir / "o"},
         "2\n0 1\n",
         "ERROR: " + dir / "p" + ": 1 components, but the dimension is 2\n"},
        {{"-r", dir / "nothere", dir / "ok.dat", dir / "o"},
         "",
         "open " + dir / "nothere" + " failed!\n"},
    };
    // The cases share one directory, and p keeps the last text written to it. A new case that
    // reads p must therefore bring its own parameters or it runs with those of the case before.
    for (const Case& c : cases) {
        if (!c.params.empty())
            write_file(dir / "p", c.params);
        std::vector<std::string> args = {"scale"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = cbdata(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.err);
        // Since o is never removed between cases, its absence each time shows that no earlier case
        // made it either.
        EXPECT_FALSE(file_exists(dir / "o"));
    }
}

// Parameters read from a file may send a value beyond the float range.
TEST(Scale, NonFiniteResultIsNamedAndNothingWritten) {
    TempDir dir;
    write_file(dir / "d.dat", "2\n1 2 1\n\n3 -4 2\n");
    struct Case {
        std::string params;
        std::string err;  // after "ERROR: <d.dat>: "
    } cases[] = {
        {"2\n0 1\n0 1e-45\n",
         "line 2: component 2 (2) scaled by the mean 0 and the standard "
         "deviation 9.9999999999999998e-46 of "},
        {"2\n1e300 1\n0 1\n",
         "line 2: component 1 (1) scaled by the mean 1.0000000000000001e+300 "
         "and the standard deviation 1 of "},
        {"2\n0 1\n4e38 1\n",
         "line 2: component 2 (2) scaled by the mean 3.9999999999999999e+38 "
         "and the standard deviation 1 of "},
        {"2\n0 1\n0 1e-38\n",  // 2e38 is a float, -4e38 not
         "line 4: component 2 (-4) scaled by the mean 0 and the standard deviation "
         "9.9999999999999996e-39 of "},
    };
    for (const Case& c : cases) {
        write_file(dir / "p", c.params);
        RunResult r = cbdata({"scale", "-r", dir / "p", dir / "d.dat", dir / "o.dat"});
        EXPECT_EQ(r.status, 255) << c.params;
        // The case's text stops after "of ", where the parameter file's path follows. The message
        // thus names both files: the data line that failed and the file its parameters came from.
        EXPECT_EQ(r.err, "ERROR: " + dir / "d.dat" + ": " + c.err + dir / "p" +
                             " is not a finite number\n");
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"d.dat", "p"}));
    }
}

// ---- pipes and standard input -------------------------------------------------------

// info, scale, split and csv read a pipe, a FIFO or standard input ("-") as they
// read a file, line numbers of messages included.
TEST(CbdataPipes, ReadLikeAFile) {
    TempDir dir;
    // Two versions of one data set: info accepts the nan and lists it, scale must refuse it, and
    // the second version is for the runs that have to succeed.
    const std::string data = "2\n1 2 1\n3 nan 2\n5 6 1\n7 8 2\n9 1 1\n";
    const std::string finite = "2\n1 2 1\n3 4 2\n5 6 1\n7 8 2\n9 1 1\n";
    write_file(dir / "d.dat", data);
    write_file(dir / "f.dat", finite);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    write_file(dir / "in.csv", "a,kind\n1,y\n3,x\n");
    // Runs cbdata with its input fed in the way given by how, replacing the word IN by the name
    // cbdata should open. The script sees the source as $1 and the FIFO as $2; after shift 2 only
    // cbdata and its arguments remain. For the FIFO, cat must run in the background, because
    // opening a FIFO for writing waits until a reader opens it. args is taken by value, so the
    // replacement touches a copy.
    auto through = [&](const std::string& source, const std::string& how,
                       std::vector<std::string> args) {
        // how: "-", /dev/stdin or the FIFO, filled by a writer in the background.
        std::string script = how == "fifo" ? "cat \"$1\" > \"$2\" & shift 2; exec \"$@\""
                                           : "exec < \"$1\"; shift 2; exec \"$@\"";
        for (std::string& a : args)
            if (a == "IN")
                a = how == "fifo" ? dir / "fifo" : how;
        // The word "sh" fills $0, which keeps the source at $1. The FIFO's path is passed in the
        // other two cases as well, so that shift 2 fits both scripts.
        std::vector<std::string> words = {"-c", script, "sh", source, dir / "fifo", kCbdata};
        words.insert(words.end(), args.begin(), args.end());
        return run_program("/bin/sh", words);
    };
    // These runs on ordinary files provide the reference for everything below; their outputs end
    // in 0 so that the runs in the loop do not overwrite them.
    const RunResult info = cbdata({"info", dir / "d.dat"});
    ASSERT_EQ(info.status, 0) << info.err;
    const RunResult scaled = cbdata({"scale", "-s", dir / "p0", dir / "f.dat", dir / "s0.dat"});
    ASSERT_EQ(scaled.status, 0) << scaled.err;
    ASSERT_EQ(cbdata({"split", "-t", "0.4", dir / "f.dat", dir / "t0"}).status, 0);
    for (const std::string how : {"-", "/dev/stdin", "fifo"}) {
        // The name messages must use: "-" is spelled out as standard input, while /dev/stdin and
        // the FIFO are shown by the path given.
        const std::string name = how == "-" ? "standard input" : how == "fifo" ? dir / "fifo" : how;
        RunResult r = through(dir / "d.dat", how, {"info", "IN"});
        EXPECT_EQ(r.status, 0) << how << r.err;
        const std::string first = "file: " + dir / "d.dat";
        // Only the first line of the summary holds the name. The reference's own start is cut off
        // and the expected name put in its place, so all the rest, line numbers of the nan
        // included, must be identical.
        EXPECT_EQ(r.out, "file: " + name + info.out.substr(first.size())) << how;
        r = through(dir / "d.dat", how, {"scale", "-s", dir / "p", "IN", dir / "s.dat"});
        EXPECT_EQ(r.status, 255) << how;
        EXPECT_EQ(r.err, "ERROR: " + name + ": line 3: component 2 is not a finite number (nan)\n");
        r = through(dir / "f.dat", how, {"scale", "-s", dir / "p", "IN", dir / "s.dat"});
        EXPECT_EQ(r.status, 0) << how << r.err;
        EXPECT_EQ(read_file(dir / "s.dat"), read_file(dir / "s0.dat")) << how;
        EXPECT_EQ(read_file(dir / "p"), read_file(dir / "p0")) << how;
        r = through(dir / "in.csv", how, {"csv", "IN", dir / "c.dat"});
        EXPECT_EQ(r.status, 0) << how << r.err;
        // x sorts before y, so y is class 2 and x class 1, with the rows still in the order of the
        // input.
        EXPECT_EQ(read_file(dir / "c.dat"), "1\n1 2\n3 1\n") << how;
        // No seed is given here or for t0; both use the default one, which is what makes the two
        // pairs of files comparable.
        r = through(dir / "f.dat", how, {"split", "-t", "0.4", "IN", dir / "t"});
        EXPECT_EQ(r.status, 0) << how << r.err;
        EXPECT_EQ(read_file(dir / "t-train.dat"), read_file(dir / "t0-train.dat")) << how;
        EXPECT_EQ(read_file(dir / "t-test.dat"), read_file(dir / "t0-test.dat")) << how;
    }
}

// ---- split -------------------------------------------------------------------------

// Three classes of 4, 5 and 2 vectors; component 1 numbers the vectors.
const char* kSplitData =
    "2\n1 0 1\n2 0 2\n3 0 3\n4 0 1\n5 0 2\n6 0 1\n7 0 2\n8 0 3\n9 0 2\n10 0 1\n11 0 2\n";

// Splits at line feeds and drops them; the one that ends the text adds no empty last line. For a
// data file, element 0 is the dimension and the size less one is the number of vectors.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

TEST(Split, FractionIsStratifiedAndRepeatable) {
    TempDir dir;
    write_file(dir / "d.dat", kSplitData);
    RunResult r = cbdata({"split", "-t", "0.5", "-S", "7", dir / "d.dat", dir / "a"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Classes of 4, 5, 2 give 2, 3 (2.5 rounds up) and 1 to the test file; file
    // order kept.
    EXPECT_EQ(read_file(dir / "a-train.dat"), "2\n1 0 1\n3 0 3\n7 0 2\n9 0 2\n10 0 1\n");
    // The exact rows record the random choice made for seed 7. A change to the generator or to the
    // order in which classes draw from it fails here even if the shares per class are still right,
    // and it would also change the splits users get from a seed.
    EXPECT_EQ(read_file(dir / "a-test.dat"), "2\n2 0 2\n4 0 1\n5 0 2\n6 0 1\n8 0 3\n11 0 2\n");
    // The same seed, the same files; the default seed is 1.
    r = cbdata({"split", "-t", "0.5", "-S", "7", dir / "d.dat", dir / "b"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "b-train.dat"), read_file(dir / "a-train.dat"));
    EXPECT_EQ(read_file(dir / "b-test.dat"), read_file(dir / "a-test.dat"));
    r = cbdata({"split", "-t", "0.5", dir / "d.dat", dir / "c"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = cbdata({"split", "-t", "0.5", "-S", "1", dir / "d.dat", dir / "e"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "c-test.dat"), read_file(dir / "e-test.dat"));
    // Seeds 1 and 7 give different files for this data, so the equalities above are not met by a
    // split that ignores its seed. Splits repeat, so this cannot fail by chance.
    EXPECT_NE(read_file(dir / "c-test.dat"), read_file(dir / "a-test.dat"));
}

TEST(Split, FoldsPartitionEveryClass) {
    TempDir dir;
    write_file(dir / "d.dat", kSplitData);
    RunResult r = cbdata({"split", "-k", "3", "-S", "11", dir / "d.dat", dir / "f"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "f-1-test.dat"), "2\n1 0 1\n4 0 1\n5 0 2\n8 0 3\n");
    // Counts over all folds how often each line was in a test file. Lines serve as keys because
    // component 1 makes each of them different.
    std::map<std::string, int> tested;
    for (int k = 1; k <= 3; k++) {
        const std::string base = dir / ("f-" + std::to_string(k));
        const auto test = lines_of(read_file(base + "-test.dat"));
        const auto train = lines_of(read_file(base + "-train.dat"));
        EXPECT_EQ(test[0], "2");
        EXPECT_EQ(train[0], "2");
        // The folds are 4, 4 and 3 vectors; train and test make the whole file in
        // its order.
        EXPECT_EQ(test.size() - 1, k < 3 ? 4u : 3u);
        // Test and training vectors of one fold put together, without the dimension lines. Sorted
        // back into order they must equal the input, which rules out a vector that is lost,
        // doubled or altered.
        std::vector<std::string> both(test.begin() + 1, test.end());
        both.insert(both.end(), train.begin() + 1, train.end());
        // std::stoi stops at the first blank and so yields component 1, the vector's number.
        // Sorting the lines as text would put 10 and 11 before 2.
        std::sort(both.begin(), both.end(), [](const std::string& a, const std::string& b) {
            return std::stoi(a) < std::stoi(b);
        });
        const auto all = lines_of(kSplitData);
        EXPECT_EQ(both, std::vector<std::string>(all.begin() + 1, all.end()));
        std::map<char, int> per_class;
        for (std::size_t i = 1; i < test.size(); i++) {
            tested[test[i]]++;
            // The last character of the line is the label, which works only while the classes have
            // one digit.
            per_class[test[i].back()]++;
        }
        // Class 1 (4 vectors) and class 2 (5) spread over 3 folds: 1 or 2 each.
        EXPECT_GE(per_class['1'], 1);
        EXPECT_LE(per_class['1'], 2);
        EXPECT_GE(per_class['2'], 1);
        // No bounds for class 3: its 2 vectors cannot reach all 3 folds, so a fold without one is
        // correct.
        EXPECT_LE(per_class['2'], 2);
    }
    // All 11 vectors were tested, and the loop below adds that each was tested in one fold only,
    // as cross-validation needs.
    EXPECT_EQ(tested.size(), 11u);
    for (const auto& t : tested)
        EXPECT_EQ(t.second, 1) << t.first;
}

// The files of one run are a set: one that cannot be written once left the
// others of the run in place beside old ones (a test file of another seed
// beside a new training file, new parameters beside the old data they did not
// make), status 255.
TEST(CbdataWrite, AFailureReplacesNoFileOfTheSet) {
    struct Case {
        std::vector<std::string> args;  // file names inside the test's directory
        // A directory at the output's path cannot be opened or replaced as a file, which makes
        // exactly this output of the run fail. It comes late in the set, when others could already
        // have been put in place.
        std::string blocked;            // a directory where an output goes
        std::vector<std::string> kept;  // old files the run must leave alone
    } cases[] = {
        {{"split", "d.dat", "p"}, "p-test.dat", {"p-train.dat"}},
        {{"split", "-k", "3", "d.dat", "p"},
         "p-3-test.dat",
         {"p-1-train.dat", "p-1-test.dat", "p-3-train.dat"}},
        {{"scale", "-s", "p.txt", "d.dat", "out.dat"}, "out.dat", {"p.txt"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // Two classes of three vectors each, enough for three folds and for a split with the
        // default fraction, so the blocked name is the only obstacle.
        write_file(dir / "d.dat", "1\n1 1\n2 1\n3 1\n4 2\n5 2\n6 2\n");
        for (const std::string& name : c.kept)
            write_file(dir / name, "old\n");
        ASSERT_EQ(run_program("/bin/mkdir", {dir / c.blocked}).status, 0);
        std::vector<std::string> args;
        // Turns file names into paths in dir and leaves options, subcommands and the fold count 3
        // as they are: "p" becomes the prefix dir/p. A case with another plain value, such as a
        // fraction, needs that value added to this condition.
        for (const std::string& a : c.args)
            args.push_back(a[0] == '-' || a == "split" || a == "scale" || a == "3" ? a : dir / a);
        RunResult r = cbdata(args);
        EXPECT_EQ(r.status, 255) << c.blocked;
        EXPECT_EQ(r.err, "open " + dir / c.blocked + " failed!\n");
        for (const std::string& name : c.kept)
            EXPECT_EQ(read_file(dir / name), "old\n") << name;
        // The complete listing expected: old files, input and the blocking directory, sorted as
        // entries() returns them. It also catches new names, such as the files of fold 2, which
        // had no old version and must not appear, as well as temporary files.
        std::vector<std::string> left = c.kept;
        left.push_back("d.dat");
        left.push_back(c.blocked);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(dir.entries(), left) << c.blocked;
    }
}

TEST(Split, RefusesEmptyOutputs) {
    TempDir dir;
    write_file(dir / "d.dat", "1\n1 1\n2 2\n");
    // Each class has one vector, and 0.4 of one rounds to none, so the test file would have no
    // vectors. This is refused before anything is written, as a program reading the empty file
    // would only fail later.
    RunResult r = cbdata({"split", "-t", "0.4", dir / "d.dat", dir / "p"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err,
              "ERROR: " + dir / "d.dat" + ": 2 vectors: -t 0.4 leaves the test file empty\n");
    r = cbdata({"split", "-k", "3", dir / "d.dat", dir / "p"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: " + dir / "d.dat" + ": 2 vectors cannot make 3 folds\n");
    // The program's reader reports a bad file.
    write_file(dir / "bad.dat", "2\n1 2 1\n1 2\n");
    r = cbdata({"split", dir / "bad.dat", dir / "p"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err,
              "ERROR: " + dir / "bad.dat" + ": line 3: expected 2 numbers and a class label\n");
    // Checked once after the three refusals: none of them left a file with the prefix p.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"bad.dat", "d.dat"}));
}

// ---- info --------------------------------------------------------------------------

TEST(Info, SummaryNamesEveryNonFiniteLine) {
    TempDir dir;
    write_file(dir / "d.dat", "3\n\n1 2 -3 1\n0.5 inf nan 3\n\n4 -2 0.25 0\n-inf 1 1 3\n");
    RunResult r = cbdata({"info", dir / "d.dat"});
    // Values that are not finite are findings for info, not errors; scale refuses the same kind of
    // file.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Minimum, maximum and mean use the finite values alone. Component 1 has 1, 0.5 and 4, whose
    // mean is 5.5 / 3 = 1.8333; component 3 has -3, 0.25 and 1, whose mean is -1.75 / 3 = -0.5833.
    // Three classes are counted because label 0 is one of them, although the note says it gets no
    // code vectors.
    EXPECT_EQ(r.out, "file: " + dir / "d.dat" +
                         "\n"
                         "dimension: 3\n"
                         "vectors: 4\n"
                         "classes: 3\n"
                         "\n"
                         "class  vectors\n"
                         "    0        1\n"
                         "    1        1\n"
                         "    3        2\n"
                         "note: 1 vectors have a label of 0 or below: cbtrain designs no code "
                         "vectors for them\n"
                         "note: 1 class numbers from 1 to 3 have no vectors: their codebook slots "
                         "are filled with not-a-number\n"
                         "\n"
                         "component  minimum  maximum  mean\n"
                         "        1  0.5  4  1.83333333\n"
                         "        2  -2  2  0.333333333\n"
                         "        3  -3  1  -0.583333333\n"
                         "\n"
                         "vectors with NaN or infinite values: 2\n"
                         "line 4: component 2 (inf), 3 (nan)\n"
                         "line 7: component 1 (-inf)\n");
}

// ---- wine, from CSV to an evaluated codebook --------------------------------------

TEST(Wine, ConvertedScaledAndTrained) {
    TempDir dir;
    const std::string csv = source_path("tests/data/wine.csv");
    // Demands an empty standard error as well as status 0, so a note about a column or rows left
    // out would fail the test too.
    auto ok = [](const RunResult& r) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    };
    ok(cbdata({"csv", "-m", dir / "wine.map", csv, dir / "wine.dat"}));
    EXPECT_EQ(read_file(dir / "wine.map"), "1\tclass_0\n2\tclass_1\n3\tclass_2\n");
    ok(cbdata({"split", "-t", "0.3", "-S", "1", dir / "wine.dat", dir / "w"}));
    // Parameters are learned from the training part after the split and then applied to the test
    // part. Scaling the whole file first would let the test vectors influence the means, and the
    // accuracy below would no longer be that of unseen data.
    ok(cbdata({"scale", "-s", dir / "w.scale", dir / "w-train.dat", dir / "train.dat"}));
    ok(cbdata({"scale", "-r", dir / "w.scale", dir / "w-test.dat", dir / "test.dat"}));
    // Trains on one file and returns the first line of cbeval's report on the other. Every call
    // overwrites w.cb, so after the two calls it holds the codebook of the unscaled data and has
    // to be trained again before the report by class.
    auto accuracy = [&](const std::string& train, const std::string& test) {
        RunResult t = run_cbtrain({"-c", "2", train, dir / "w.cb"});
        EXPECT_EQ(t.status, 0) << t.err;
        RunResult e = run_program(CBEVAL_BINARY, {test, dir / "w.cb"});
        EXPECT_EQ(e.status, 0) << e.err;
        return e.out.substr(0, e.out.find('\n'));
    };
    // Scaling is what makes the components comparable.
    EXPECT_EQ(accuracy(dir / "train.dat", dir / "test.dat"), "accuracy: 96.23% (51/53)");
    // The same split and codebook size without scaling: 37 of 53 right against 51.
    EXPECT_EQ(accuracy(dir / "w-train.dat", dir / "w-test.dat"), "accuracy: 69.81% (37/53)");
    // The map names the classes in cbeval's report.
    run_cbtrain({"-c", "2", dir / "train.dat", dir / "w.cb"});
    RunResult named =
        run_program(CBEVAL_BINARY, {"--labels", dir / "wine.map", dir / "test.dat", dir / "w.cb"});
    EXPECT_EQ(named.status, 0) << named.err;
    // The rows agree with the accuracy above: 18 + 21 + 14 = 53 vectors, of which 18 + 19 + 14 =
    // 51 are right.
    EXPECT_NE(named.out.find("    1       18       18  100.00%      2  class_0\n"
                             "    2       21       19   90.48%      2  class_1\n"
                             "    3       14       14  100.00%      2  class_2\n"),
              std::string::npos)
        << named.out;
}

// ---- the status line ---------------------------------------------------------------

double fake_time = 0;
// Time stands still until a test assigns fake_time, so no expectation below depends on how fast
// the machine is.
double fake_clock() {
    return fake_time;
}
// The drawer's output function: context is the std::string set by fake_terminal. It appends by
// length, so escape bytes arrive as they are and the text needs no terminating NUL.
void to_string(void* context, const char* text, std::size_t length) {
    static_cast<std::string*>(context)->append(text, length);
}
// cbtrain's line drawn into screen on the fake clock.
void fake_terminal(ProgressLine& line, std::string& screen) {
    line.program = "cbtrain";
    line.clock = fake_clock;
    line.write = to_string;
    line.context = &screen;
}

TEST(ProgressLine, RedrawnAtMostTenTimesASecondAndErased) {
    std::string screen;
    ProgressLine line;
    fake_terminal(line, screen);
    // Binary fractions of a second keep the fake times exact.
    fake_time = 0;
    progress_start(line);
    progress_erase(line);  // nothing drawn: nothing to erase
    EXPECT_EQ(screen, "");
    // The phase, then class 1 of 3, then 10 of 30 units done. The percentage comes from the last
    // pair, 33%, and not from the class count.
    cbtrain::Progress p{"design", 1, 3, 10, 30};
    fake_time = 0.0625;
    progress_update(&line, p);
    EXPECT_EQ(screen, "");  // a run shorter than a tenth of a second draws nothing
    fake_time = 0.125;
    progress_update(&line, p);
    EXPECT_EQ(screen, "\rcbtrain: design class 1/3  33% elapsed 0:00\033[K");
    screen.clear();
    // Only 0.0625 s after the last drawing, less than a tenth of a second, so this update is
    // passed over although its figures differ.
    fake_time = 0.1875;
    progress_update(&line, cbtrain::Progress{"design", 2, 3, 20, 30});
    EXPECT_EQ(screen, "");
    // The estimate is the phase's pace (it started at 0.0625) over what is left.
    fake_time = 2.0625;
    progress_update(&line, cbtrain::Progress{"design", 2, 3, 15, 30});
    // The phase was first seen at 0.0625, so 15 of 30 units took 2 s and the other 15 should take
    // 2 s more. Elapsed time counts from progress_start instead: 2.0625 s, shown as 0:02.
    EXPECT_EQ(screen, "\rcbtrain: design class 2/3  50% elapsed 0:02 left 0:02\033[K");
    screen.clear();
    // A new phase starts its own estimate.
    fake_time = 2.25;
    progress_update(&line, cbtrain::Progress{"lvq", 1, 10, 1, 100});
    // No time left is shown, as the new phase has run for no time yet and has no pace to go by;
    // elapsed time goes on from the start of the run.
    EXPECT_EQ(screen, "\rcbtrain: lvq epoch 1/10   1% elapsed 0:02\033[K");
    screen.clear();
    progress_erase(line);
    // A carriage return and the terminal sequence that clears to the end of the line. The second
    // call must add nothing: the drawer remembers whether a line is showing, and erasing again
    // could wipe text printed by others.
    EXPECT_EQ(screen, "\r\033[K");
    progress_erase(line);
    EXPECT_EQ(screen, "\r\033[K");
}

TEST(ProgressLine, MessagesEraseTheLineFirst) {
    std::string screen;
    ProgressLine line;
    fake_terminal(line, screen);
    fake_time = 0;
    progress_start(line);
    progress_write(&line, "first\n", 6);  // nothing drawn yet
    fake_time = 0.25;
    progress_update(&line, cbtrain::Progress{"lvq", 2, 4, 30, 40});
    // 34 is the length of the text with its line end. The drawn line is erased before the message,
    // which would otherwise land behind it, and is not redrawn until another update, so the erase
    // that follows finds nothing to do.
    progress_write(&line, "No more same class vectors found!\n", 34);
    progress_erase(line);  // already erased
    EXPECT_EQ(screen,
              "first\n\rcbtrain: lvq epoch 2/4  75% elapsed 0:00\033[K\r\033[KNo more same "
              "class vectors found!\n");
}

TEST(ProgressLine, TextAndWidth) {
    // Seconds are cut, not rounded: 59.99 stays 0:59. Hours appear only when needed, as in 3725 =
    // 3600 + 2 * 60 + 5, shown as 1:02:05.
    EXPECT_EQ(progress_clock(0), "0:00");
    EXPECT_EQ(progress_clock(59.99), "0:59");
    EXPECT_EQ(progress_clock(61), "1:01");
    EXPECT_EQ(progress_clock(3725), "1:02:05");
    // Without totals there is neither a percentage nor an estimate. In the calls after this one
    // the last two arguments are the run's time and the phase's: 75 of 100 units in 3 s leave 25
    // units, or 1 s, while 70 s elapsed read 1:10. The word before the counts depends on the
    // phase, codebook for classify and piece for load.
    EXPECT_EQ(progress_text("cbdata", cbtrain::Progress{"csv", 0, 0, 0, 0}, 1, 1),
              "cbdata: csv elapsed 0:01");
    EXPECT_EQ(progress_text("", cbtrain::Progress{"classify", 2, 4, 75, 100}, 70, 3),
              "classify codebook 2/4  75% elapsed 1:10 left 0:01");
    EXPECT_EQ(progress_text("", cbtrain::Progress{"load", 2, 4, 75, 100}, 70, 3),
              "load piece 2/4  75% elapsed 1:10 left 0:01");
    std::string screen;
    ProgressLine line;
    fake_terminal(line, screen);
    line.width = 20;  // a longer line would wrap
    fake_time = 5;
    progress_start(line);
    fake_time = 6;
    progress_update(&line, cbtrain::Progress{"lvq", 3, 10, 25, 100});
    // The text is cut to 19 characters, one less than the width, so the last column stays free. A
    // line that wrapped could not be erased, since the carriage return goes back only to the start
    // of the lower row.
    EXPECT_EQ(screen, "\rcbtrain: lvq epoch \033[K");
}

TEST(ProgressTerminal, CbtrainDrawsAndErasesTheLine) {
    TempDir dir;
    const std::string data = source_path("examples/letter-train.dat");
    int status = -1;
    const std::string screen =
        run_on_terminal(CBTRAIN_BINARY, {"-c", "128", data, dir / "a.cb"}, &status);
    ASSERT_EQ(status, 0) << screen;
    // Drawn (the LBG design and LVQ take some tenths of a second each), and
    // erased at the end.
    EXPECT_NE(screen.find("\rcbtrain: design class "), std::string::npos) << screen;
    EXPECT_NE(screen.find("\rcbtrain: lvq epoch "), std::string::npos) << screen;
    // Needed before the substr below: with fewer than 4 characters the subtraction would wrap
    // round and substr would throw instead of giving a clear failure.
    ASSERT_GE(screen.size(), 4u);
    EXPECT_EQ(screen.substr(screen.size() - 4), "\r\033[K");
    // Nothing but status lines: every line drawn ends by clearing the rest.
    EXPECT_EQ(screen.find('\n'), std::string::npos);
    // Without a terminal nothing is drawn, and the codebook is the same.
    RunResult r = run_cbtrain({"-c", "128", data, dir / "b.cb"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The codebook written with the status line on is the same byte for byte, so reporting
    // progress does not disturb the training.
    EXPECT_EQ(read_file(dir / "a.cb"), read_file(dir / "b.cb"));
}

TEST(ProgressTerminal, VerboseRunPrintsExactlyItsLines) {
    TempDir dir;
    const std::string data = source_path("examples/letter-train.dat");
    int status = -1;
    const std::string screen =
        run_on_terminal(CBTRAIN_BINARY, {"-v", "-g", "-c", "16", data, dir / "a.cb"}, &status);
    ASSERT_EQ(status, 0) << screen;
    RunResult r = run_cbtrain({"-v", "-g", "-c", "16", data, dir / "b.cb"});
    // With -v the terminal gets the very bytes that go to standard error otherwise, so no status
    // line is mixed with the printed lines. The comparison can be exact because the
    // pseudo-terminal does not turn line feeds into CR LF. It also covers standard output, which
    // is on the terminal too and must be silent.
    EXPECT_EQ(screen, r.err);
}

TEST(ProgressTerminal, CbevalDrawsAndErasesTheLineBeforeItsReport) {
    TempDir dir;
    // 300000 vectors against 1024 code vectors on one thread: a second or so.
    std::string data = "8\n", code = "8\n";
    // A small generator written out here, so the data is the same on every platform: unsigned
    // arithmetic wraps at 32 bits by definition, and the upper 16 bits give numbers from 0 to 999.
    // The lambda changes state by reference, so the code vectors continue the sequence instead of
    // repeating the data.
    std::uint32_t state = 12345;
    auto next = [&state]() {
        state = state * 1103515245u + 12345u;
        return static_cast<int>((state >> 16) % 1000);
    };
    for (int i = 0; i < 300000; i++) {
        for (int k = 0; k < 8; k++)
            data += std::to_string(next()) + " ";
        data += std::to_string(1 + i % 4) + "\n";
    }
    for (int i = 0; i < 1024; i++) {
        for (int k = 0; k < 8; k++)
            code += std::to_string(next()) + " ";
        code += std::to_string(1 + i % 4) + "\n";
    }
    write_file(dir / "d.dat", data);
    write_file(dir / "c.cb", code);
    int status = -1;
    const std::string screen =
        run_on_terminal(CBEVAL_BINARY, {"-j", "1", dir / "d.dat", dir / "c.cb"}, &status);
    ASSERT_EQ(status, 0) << screen;
    // The same run with separate pipes gives the reference report. Its standard error must be
    // empty, as without a terminal no status line is drawn.
    RunResult r = run_program(CBEVAL_BINARY, {"-j", "1", dir / "d.dat", dir / "c.cb"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The report, exactly as without a terminal, after the line was erased.
    ASSERT_GT(screen.size(), r.out.size());
    EXPECT_EQ(screen.substr(screen.size() - r.out.size()), r.out);
    const std::string before = screen.substr(0, screen.size() - r.out.size());
    // rfind with position 0 looks at the very start only, a test for a prefix that does not search
    // the rest of the text.
    EXPECT_EQ(before.rfind("\rcbeval: classify codebook 1/1 ", 0), 0u) << before;
    ASSERT_GE(before.size(), 4u);
    EXPECT_EQ(before.substr(before.size() - 4), "\r\033[K") << before;
}

TEST(ProgressTerminal, ErasedBeforeAnError) {
    TempDir dir;
    // A long csv conversion that fails on its last row (quoted labels: the
    // conversion on one thread, which is the slower one).
    std::string csv = "a,b,label\n";
    for (int i = 0; i < 3000000; i++)
        csv += "1.25,2.5,\"x\"\n";
    csv += "1,oops,y\n";
    write_file(dir / "big.csv", csv);
    int status = -1;
    const std::string screen =
        run_on_terminal(kCbdata, {"csv", dir / "big.csv", dir / "big.dat"}, &status);
    EXPECT_EQ(status, 255);
    const std::string message =
        "ERROR: " + dir / "big.csv" +
        ": line 3000002, column 2: not a number: \"oops\"; --drop b leaves the column out\n";
    ASSERT_GE(screen.size(), message.size());
    // The message is the last thing on the terminal, whole and with nothing drawn after it.
    EXPECT_EQ(screen.substr(screen.size() - message.size()), message);
    // The line was drawn (reading 33 MB takes some tenths of a second) and is
    // erased right before the message.
    const std::string before = screen.substr(0, screen.size() - message.size());
    // 14 characters, the carriage return included. The two blanks after csv are part of the check:
    // a percentage below 100 is padded on the left, whereas a line without totals would have one
    // blank before "elapsed".
    EXPECT_EQ(before.compare(0, 14, "\rcbdata: csv  "), 0) << before;
    ASSERT_GE(before.size(), 4u);
    EXPECT_EQ(before.substr(before.size() - 4), "\r\033[K") << before;
}

}  // namespace
