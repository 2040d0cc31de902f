// cbdata csv on files as R, pandas and scikit-learn write them (written by the
// tools themselves where they are installed, else the committed copies), and
// its options for such files: index columns, --drop, --missing, --skip,
// --no-label, --features, and "-" for standard input and output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

// CBDATA_BINARY must come from the build as a string literal holding the path of the program to
// run. It is kept as a std::string because it also goes into an argument list, as $0 of the shell
// pipeline in the last test.
const std::string kCbdata = CBDATA_BINARY;

// Hands args on one by one, so no shell sees them and quoting is not needed. The first element is
// the subcommand, "csv" in nearly every call here and "info" in the last test. The callers look at
// status, out and err of the result.
RunResult cbdata(const std::vector<std::string>& args, const std::string& dir = "") {
    return run_program(kCbdata, args, dir);
}

// The CSV file a tool writes into dir/name: by running it where it is
// installed (shell text, the file name as $1), else the committed copy.
std::string tool_csv(const TempDir& dir, const std::string& name, const std::string& program,
                     const std::string& script, const std::string& fixture) {
    // Both branches below end with the file at this same path, so a caller can build its expected
    // error text from the returned name without knowing whether the tool or the committed copy
    // supplied the contents.
    const std::string path = dir / name;
    if (file_exists(program)) {
        // After -c and the script, sh takes the next word as $0 and the one after it as $1. The
        // word "sh" therefore only fills $0, and path arrives as $1 without being pasted into the
        // script.
        RunResult r = run_program("/bin/sh", {"-c", script, "sh", path});
        // An installed interpreter is not enough: python3 may lack sklearn or pandas, and then the
        // script ends with a non-zero status. Only a run that succeeded and left the file counts;
        // otherwise control falls through to the committed copy, which replaces whatever a broken
        // run wrote.
        if (r.status == 0 && file_exists(path))
            return path;
    }
    write_file(path, read_file(source_path("tests/data/csv/" + fixture)));
    return path;
}

// The data set's name is pasted into the R expression and also forms the file name and the fixture
// name. "iris" gives iris.csv in dir, with iris_r.csv as the committed copy, so a new data set
// needs a fixture named by this pattern.
std::string r_csv(const TempDir& dir, const std::string& dataset) {
    // commandArgs(TRUE) leaves only the arguments after the expression, so its first element is
    // the path the shell passes as $1.
    return tool_csv(dir, dataset + ".csv", "/usr/bin/Rscript",
                    "/usr/bin/Rscript -e 'write.csv(" + dataset + ", commandArgs(TRUE)[1])' \"$1\"",
                    dataset + "_r.csv");
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        // A last line without a line feed ends at the end of the text. The step past nl then puts
        // at beyond text.size(), which ends the loop.
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// The whole message with its line feed, since standard error is compared in full. Cases where the
// index column is kept expect an empty string instead.
const char* kIndexNote =
    "cbdata csv: column 1 (without a name) holds row names or numbers: left out "
    "(--keep-index keeps it)\n";

// R's write.csv puts the row names first under an empty name; they once became
// a feature (the row number predicts the class of data sorted by class).
TEST(CsvFromTools, RowNamesLeftOutMissingValuesDropped) {
    // One directory serves every case. The input files are written while the array below is
    // initialised, before the first run of cbdata, so a file named twice, such as iris.csv, is
    // simply written again under the same name.
    TempDir dir;
    struct Case {
        std::string file;
        std::vector<std::string> options;
        // Number of features left after the index column, the dropped columns and the label are
        // taken away, which is what the first line of the vector file must say. For iris that is
        // 4, and 5 with --keep-index because the row number then counts as a feature.
        int dim;
        // Records left in the output, not rows of the input: for airquality 111 remain once the 42
        // rows named in the message are gone.
        std::size_t rows;
        std::string first;  // the first record
        std::string err;
    } cases[] = {
        {r_csv(dir, "iris"), {}, 4, 150, "5.1 3.5 1.4 0.2 1", kIndexNote},
        {r_csv(dir, "iris"), {"--keep-index"}, 5, 150, "1 5.1 3.5 1.4 0.2 1", ""},
        {r_csv(dir, "mtcars"),
         {"--label", "cyl"},
         10,
         32,
         "21 160 110 3.9 2.62 16.46 0 1 4 4 2",
         kIndexNote},
        {r_csv(dir, "airquality"),
         {"--missing", "drop-rows"},
         5,
         111,
         "41 190 7.4 67 5 1",
         std::string(kIndexNote) + "cbdata csv: 42 rows with missing values left out\n"},
        {r_csv(dir, "airquality"),
         {"--missing", "drop-rows", "--label", "Month"},
         5,
         111,
         "41 190 7.4 67 1 1",
         std::string(kIndexNote) + "cbdata csv: 42 rows with missing values left out\n"},
        {tool_csv(dir, "wine.csv", "/usr/bin/python3",
                  "/usr/bin/python3 -c 'import sys; from sklearn.datasets import load_wine; "
                  "load_wine(as_frame=True).frame.to_csv(sys.argv[1])' \"$1\"",
                  "wine_pandas.csv"),
         {},
         13,
         178,
         "14.23 1.71 2.43 15.6 127.0 2.8 3.06 0.28 2.29 5.64 1.04 3.92 1065.0 1",
         kIndexNote},
        // write.table's header leaves the row names' field out.
        {tool_csv(dir, "iris.tsv", "/usr/bin/Rscript",
                  "/usr/bin/Rscript -e 'write.table(iris, commandArgs(TRUE)[1], sep = \"\\t\")' "
                  "\"$1\"",
                  "iris_r_table.tsv"),
         {},
         4,
         150,
         "5.1 3.5 1.4 0.2 1",
         kIndexNote},
        {tool_csv(dir, "mtcars.txt", "/usr/bin/Rscript",
                  "/usr/bin/Rscript -e 'write.table(mtcars, commandArgs(TRUE)[1])' \"$1\"",
                  "mtcars_r_table.txt"),
         {"-d", " ", "--label", "cyl"},
         10,
         32,
         "21 160 110 3.9 2.62 16.46 0 1 4 4 2",
         kIndexNote},
        // pandas' round trip without index_col: the old index as "Unnamed: 0".
        {tool_csv(
             dir, "twice.csv", "/usr/bin/python3",
             "/usr/bin/python3 -c 'import sys, pandas; from sklearn.datasets import load_iris; "
             "load_iris(as_frame=True).frame.to_csv(sys.argv[1]); "
             "pandas.read_csv(sys.argv[1]).to_csv(sys.argv[1])' \"$1\"",
             "iris_pandas_twice.csv"),
         {"--drop", "2"},
         4,
         150,
         "5.1 3.5 1.4 0.2 1",
         kIndexNote},
        {source_path("tests/data/csv/iris_sklearn.csv"),
         {"--skip", "1", "--no-header"},
         4,
         150,
         "5.1 3.5 1.4 0.2 1",
         ""},
        {source_path("tests/data/csv/wine_data_sklearn.csv"),
         {"--skip", "1"},
         13,
         178,
         "14.23 1.71 2.43 15.6 127 2.8 3.06 0.28 2.29 5.64 1.04 3.92 1065 1",
         ""},
    };
    // All cases write the same out.dat. The ASSERT on the status ends the test before the file is
    // read, so output of an earlier case cannot be taken for that of a failed one.
    for (const Case& c : cases) {
        std::vector<std::string> args = {"csv"};
        // The options go between the subcommand and the two file names; input comes first, output
        // last.
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {c.file, dir / "out.dat"});
        RunResult r = cbdata(args);
        ASSERT_EQ(r.status, 0) << c.file << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.file;
        const std::vector<std::string> got = lines(read_file(dir / "out.dat"));
        // One line more than the records, for the dimension in front: 151 lines for the 150 of
        // iris. As an ASSERT it also guards the two element accesses that follow.
        ASSERT_EQ(got.size(), c.rows + 1) << c.file;
        EXPECT_EQ(got[0], std::to_string(c.dim)) << c.file;
        EXPECT_EQ(got[1], c.first) << c.file;
    }
    // Without the options: errors that say which option would do.
    const std::string air = r_csv(dir, "airquality");
    RunResult r = cbdata({"csv", air, dir / "o.dat"});
    // A file whose contents are refused ends with 255. A command line that is refused ends with 1,
    // as BadValuesAreCommandLineErrors checks.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: " + air +
                         ": line 6, column 2: missing value \"NA\"; --missing drop-rows leaves "
                         "such rows out\n");
    const std::string sk = source_path("tests/data/csv/wine_data_sklearn.csv");
    r = cbdata({"csv", sk, dir / "o.dat"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: " + sk +
                         ": line 1, column 3: not a number: \"class_0\"; --drop 3 leaves the "
                         "column out (if line 1 is not data, --skip 1 skips it)\n");
    // Both refused runs named this output, and neither may leave it behind, not even empty.
    EXPECT_FALSE(file_exists(dir / "o.dat"));
}

// One small CSV text and what the run must give. The meaning of out depends on status: with 0 it
// is the complete vector file, otherwise the error text after the file name, and err is then not
// looked at.
struct OptionCase {
    const char* what;
    std::string csv;
    std::vector<std::string> options;
    int status;
    std::string out;  // the vector file, or the error after "ERROR: <in>: "
    std::string err;  // standard error of a successful run
};

TEST(CsvOptions, IndexDropMissingSkipNoLabel) {
    // Text labels are numbered from 1 in sorted order over the rows that remain. In "drop-rows"
    // only the labels y and "NA" survive, so "NA" becomes 1 and y becomes 2 although y comes
    // first. The same case shows that a quoted "NA" is an ordinary label, while the bare one makes
    // its row a missing one.
    const OptionCase cases[] = {
        {"pandas' index read back",
         "Unnamed: 0,a,kind\n0,1,x\n1,2,y\n",
         {},
         0,
         "1\n1 1\n2 2\n",
         "cbdata csv: column 1 (\"Unnamed: 0\") holds row names or numbers: left out "
         "(--keep-index keeps it)\n"},
        {"index of shuffled rows", ",a,kind\n7,1,x\n3,2,y\n", {}, 0, "1\n1 1\n2 2\n", kIndexNote},
        {"repeated numbers are a feature",
         ",a,kind\n1,1.5,x\n1,2.5,y\n",
         {},
         0,
         "2\n1 1.5 1\n1 2.5 2\n",
         ""},
        {"fractions are a feature",
         ",a,kind\n0.5,1,x\n1.5,2,y\n",
         {},
         0,
         "2\n0.5 1 1\n1.5 2 2\n",
         ""},
        {"repeated texts",
         ",a,kind\nq,1,x\nq,2,y\n",
         {},
         255,
         "line 2, column 1: not a number: \"q\"; --drop 1 leaves the column out\n",
         ""},
        {"index kept",
         ",a,kind\n\"r1\",1,x\n",
         {"--keep-index"},
         255,
         "line 2, column 1: not a number: \"r1\"; --drop 1 leaves the column out\n",
         ""},
        {"a named first column stays", "id,a,kind\n1,5,x\n2,6,y\n", {}, 0, "2\n1 5 1\n2 6 2\n", ""},
        {"drop by name and number",
         "name,a,b,kind\nfoo,1,2,x\nbar,3,4,y\n",
         {"--drop", "name,3"},
         0,
         "1\n1 1\n3 2\n",
         ""},
        {"drop the label",
         "a,kind\n1,x\n",
         {"--drop", "kind"},
         255,
         "line 1: --drop kind names the label column\n",
         ""},
        {"drop what is not there",
         "a,kind\n1,x\n",
         {"--drop", "zz"},
         255,
         "line 1: no column named \"zz\"\n",
         ""},
        {"drop past the last column",
         "a,kind\n1,x\n",
         {"--drop", "3"},
         255,
         "line 1: no column 3, the row has 2\n",
         ""},
        {"drop everything",
         "a,kind\n1,x\n",
         {"--drop", "a"},
         255,
         "line 1: no feature columns are left\n",
         ""},
        {"a text column named",
         "a,colour,kind\n1,red,x\n",
         {},
         255,
         "line 2, column 2: not a number: \"red\"; --drop colour leaves the column out\n",
         ""},
        {"drop-rows",
         "a,b,c\n1,NA,x\n2,3,y\n?,4,z\n5,6,\n7,8,NA\n9,9,\"NA\"\n",
         {"--missing", "drop-rows"},
         0,
         "2\n2 3 2\n9 9 1\n",
         "cbdata csv: 4 rows with missing values left out\n"},
        {"every row dropped",
         "a,b,c\n1,NA,x\n",
         {"--missing", "drop-rows"},
         255,
         "no data rows\n",
         ""},
        {"missing label",
         "a,c\n1,x\n2,NA\n",
         {},
         255,
         "line 3, column 2: missing label \"NA\"; --missing drop-rows leaves such rows out\n",
         ""},
        {"skip a title",
         "my data\n\na,b,kind\n1,2,x\n3,z,y\n",
         {"--skip", "2"},
         255,
         "line 5, column 2: not a number: \"z\"; --drop b leaves the column out\n",
         ""},
        {"skip past the end", "a,kind\n1,x\n", {"--skip", "5"}, 255, "no rows\n", ""},
        {"a first line of other fields",
         "3,2\n1,2,x\n",
         {},
         255,
         "line 2: 3 fields, but line 1 has 2 (if line 1 is not data, --skip 1 skips it)\n",
         ""},
        {"a header of other fields",
         "a,b,kind\n1,2\n",
         {},
         255,
         "line 2: 2 fields, but line 1 has 3 (if line 1 is neither a header nor data, --skip 1 "
         "skips it)\n",
         ""},
        {"a header one field short: R's row names",
         "a,kind\nr1,1,x\nr2,3,y\n",
         {},
         0,
         "1\n1 1\n3 2\n",
         kIndexNote},
        {"a later ragged line under a header one field short",
         "a,kind\nr1,1,x\n3,y\n",
         {},
         255,
         "line 3: 2 fields, but line 2 has 3\n",
         ""},
        {"pandas' old index under its new one",
         ",Unnamed: 0,a,kind\n0,0,1.5,x\n1,1,2.5,y\n",
         {},
         255,
         "column 2 (\"Unnamed: 0\") holds row numbers, as pandas writes an index it read back "
         "without index_col; --drop 2 leaves it out, --keep-index keeps it\n",
         ""},
        {"pandas' old index kept",
         ",Unnamed: 0,a,kind\n0,0,1.5,x\n1,1,2.5,y\n",
         {"--keep-index"},
         0,
         "3\n0 0 1.5 1\n1 1 2.5 2\n",
         ""},
        {"a column named so of other numbers stays",
         ",Unnamed: 0.1,a,kind\n0,7,1.5,x\n1,7,2.5,y\n",
         {},
         0,
         "2\n7 1.5 1\n7 2.5 2\n",
         kIndexNote},
        {"a later ragged line gets no hint",
         "1,2,x\n3,4,y\n5,6\n",
         {},
         255,
         "line 3: 2 fields, but line 1 has 3\n",
         ""},
        {"no label", "a,b\n1,2\n3,4\n", {"--no-label"}, 0, "2\n1 2\n3 4\n", ""},
        {"no label, one column", "a\n1\n3\n", {"--no-label"}, 0, "1\n1\n3\n", ""},
        {"no label, index", ",a,b\n1,1,2\n2,3,4\n", {"--no-label"}, 0, "2\n1 2\n3 4\n", kIndexNote},
        {"no label, a text",
         "a,b\n1,x\n",
         {"--no-label"},
         255,
         "line 2, column 2: not a number: \"x\"; --drop b leaves the column out\n",
         ""},
    };
    // Each case gets a fresh directory. The check of its entries after a failure relies on that,
    // since output of an earlier case would show up there.
    for (const OptionCase& c : cases) {
        TempDir dir;
        write_file(dir / "in.csv", c.csv);
        std::vector<std::string> args = {"csv"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {dir / "in.csv", dir / "out.dat"});
        RunResult r = cbdata(args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        if (c.status == 0) {
            EXPECT_EQ(read_file(dir / "out.dat"), c.out) << c.what;
            // An empty err demands that nothing at all is printed, so a feature column wrongly
            // taken for an index is noticed by its message as well as by the output.
            EXPECT_EQ(r.err, c.err) << c.what;
        } else {
            // The slash binds tighter than the plus, so the path is joined first and then put
            // between the two pieces of text.
            EXPECT_EQ(r.err, "ERROR: " + dir / "in.csv" + ": " + c.out) << c.what;
            // The directory may hold the input and nothing else: this catches a partial output
            // file as well as a temporary file under another name.
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.csv"}) << c.what;
        }
    }
}

// Every token of a missing value, in a feature and in the label.
TEST(CsvOptions, EveryMissingToken) {
    for (const std::string token : {"", "NA", "NaN", "nan", "N/A", "NULL", "null", "?"}) {
        TempDir dir;
        write_file(dir / "in.csv", "a,b,kind\n1," + token + ",x\n2,3,y\n4,5," + token + "\n");
        RunResult r = cbdata({"csv", dir / "in.csv", dir / "out.dat"});
        EXPECT_EQ(r.status, 255) << token;
        // An empty field is described in words in the message, the other tokens appear in double
        // quotes.
        const std::string shown = token.empty() ? "(an empty field)" : "\"" + token + "\"";
        EXPECT_EQ(r.err, "ERROR: " + dir / "in.csv" + ": line 2, column 2: missing value " + shown +
                             "; --missing drop-rows leaves such rows out\n");
        // The value is joined to the option with an equals sign here; the other tests pass it as a
        // separate argument.
        r = cbdata({"csv", "--missing=drop-rows", dir / "in.csv", dir / "out.dat"});
        EXPECT_EQ(r.status, 0) << token << r.err;
        EXPECT_EQ(read_file(dir / "out.dat"), "2\n2 3 1\n") << token;
        EXPECT_EQ(r.err, "cbdata csv: 2 rows with missing values left out\n");
    }
}

TEST(CsvOptions, FeatureNamesFromTheHeader) {
    TempDir dir;
    // After the C++ escapes the third name in the file is a, backslash, t, b: four characters and
    // no tab. The second name holds a comma, which only the quotes keep inside one field.
    write_file(dir / "in.csv", "\"\",\"len, cm\",\"a\\tb\",drop me,kind\n1,2,3,4,x\n");
    // Column 1 has an empty name and is left out as an index, yet --drop 4 still means the fourth
    // column of the file. Features 2 and 3 remain, and x becomes class 1.
    RunResult r = cbdata(
        {"csv", "--features", dir / "names", "--drop", "4", dir / "in.csv", dir / "out.dat"});
    ASSERT_EQ(r.status, 0) << r.err;
    // One name a line, without the CSV quotes. A backslash is doubled in the names file, so the
    // two characters backslash and t cannot be mistaken for an escaped tab.
    EXPECT_EQ(read_file(dir / "names"), "len, cm\na\\\\tb\n");
    EXPECT_EQ(read_file(dir / "out.dat"), "2\n2 3 1\n");
    write_file(dir / "plain.csv", "1,2,x\n");
    r = cbdata({"csv", "--features", dir / "n2", dir / "plain.csv", dir / "o2.dat"});
    // Whether there is a header shows only once the file is read, so this is a data error with
    // 255. Together with --no-header the same wish is refused from the command line alone, with
    // status 1.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: " + dir / "plain.csv" +
                         ": line 1: --features needs a header row naming the columns\n");
    EXPECT_FALSE(file_exists(dir / "n2"));
    EXPECT_FALSE(file_exists(dir / "o2.dat"));
}

TEST(CsvOptions, BadValuesAreCommandLineErrors) {
    // Options, and the middle part of the message they must cause; the loop adds the program name
    // in front and the pointer to --help behind.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--missing", "maybe"},
         "invalid value 'maybe' for --missing (error or drop-rows expected)"},
        {{"--skip", "-1"}, "invalid value '-1' for --skip (an integer of 0 or more expected)"},
        {{"--skip", "2x"}, "invalid value '2x' for --skip (an integer of 0 or more expected)"},
        {{"--drop", "a,,b"}, "--drop needs names or numbers separated by commas, not 'a,,b'"},
        {{"--drop", ""}, "--drop needs names or numbers separated by commas, not ''"},
        {{"--no-label", "-m", "m"}, "--no-label and --map do not go together"},
        {{"--no-label", "--label", "2"}, "--no-label and --label do not go together"},
        {{"--no-header", "--features", "f"}, "--features needs a header row"},
        {{"--no-header", "--drop", "2,kind"},
         "--drop NAME needs a header row; give a column number"},
    };
    // The test creates no in.csv. A complaint about the option, and not about a file that cannot
    // be opened, shows that the options are judged first.
    for (const auto& c : cases) {
        std::vector<std::string> args = {"csv"};
        args.insert(args.end(), c.first.begin(), c.first.end());
        args.insert(args.end(), {"in.csv", "out.dat"});
        RunResult r = cbdata(args);
        EXPECT_EQ(r.status, 1) << c.second;
        EXPECT_EQ(r.err,
                  "cbdata csv: " + c.second + "\nTry 'cbdata csv --help' for more information.\n");
    }
}

// Unlabelled records end to end: csv --no-label, scale -u, info -u, and "-"
// for standard input and output in a pipeline.
TEST(CsvOptions, UnlabelledThroughStandardStreams) {
    TempDir dir;
    write_file(dir / "in.csv", "a,b\n1,10\n3,30\n");
    // The word after the script becomes $0, so "$0" starts cbdata in each stage; $1 is the CSV, $2
    // the file given to -s and $3 the copy tee keeps. A pipeline returns the status of its last
    // command, here info, so the two files are checked for the stages before it.
    RunResult r = run_program(
        "/bin/sh", {"-c",
                    "\"$0\" csv --no-label - - < \"$1\" | \"$0\" scale -u -s \"$2\" - - | "
                    "tee \"$3\" | \"$0\" info -u -",
                    kCbdata, dir / "in.csv", dir / "p", dir / "scaled.dat"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Column a runs from 1 to 3 and column b from 10 to 30, so both end up at -1 and 1.
    EXPECT_EQ(read_file(dir / "scaled.dat"), "2\n-1 -1\n1 1\n");
    // After the dimension comes one line per component whose numbers fit an offset and a divisor:
    // (1 - 2) / 1 is -1, and (30 - 20) / 10 is 1.
    EXPECT_EQ(read_file(dir / "p"), "2\n2 1\n20 10\n");
    EXPECT_EQ(r.out,
              "file: standard input\ndimension: 2\nvectors: 2\n\n"
              "component  minimum  maximum  mean\n"
              "        1  -1  1  0\n"
              "        2  -1  1  0\n"
              "\nvectors with NaN or infinite values: 0\n");
    // A labelled file read as unlabelled is named where it fails.
    write_file(dir / "l.dat", "2\n1 2 1\n");
    // Dimension 2 with three numbers on a line: read with -u, the label is one number too many.
    // Only the start of the message, up to the line number, is compared.
    r = cbdata({"info", "-u", dir / "l.dat"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.find("ERROR: " + dir / "l.dat" + ": line 2: "), 0u) << r.err;
}

}  // namespace
