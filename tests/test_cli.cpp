// End-to-end runs of the cbtrain binary: command line, driver failures, strict
// reading and the codebook writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

namespace {

// The build supplies the path. The option parser's own messages start with it, so the expected
// texts below are put together from this constant.
const std::string kBinary = CBTRAIN_BINARY;

// The values arrive as text already in the program's layout: two decimals for -a, -e and -w, at
// least four columns for -c and -l, no padding for -n. The defaults are what a run without options
// shows, so a test passes only the arguments up to the last value it changes. For example
// usage_text("0.30") changes alpha alone.
std::string usage_text(const std::string& a = "0.05", const std::string& e = "0.10",
                       const std::string& w = "0.40", const std::string& c = "   8",
                       const std::string& l = "  10", const std::string& n = "1") {
    return "\nCodebook training program\n"
           "\tcbtrain 1.0\n\n"
           "\tUsage: cbtrain [options] datafile codefile\n\n"
           "\tWhere [options] can be any of the following:\n"
           "\t-a [" +
           a +
           "] alpha\n"
           "\t-e [" +
           e +
           "] epsilon\n"
           "\t-w [" +
           w +
           "] window size\n"
           "\t-c [" +
           c +
           "] No. vectors per class, 2, 4, 8, 16, 32 ...\n"
           "\t-l [" +
           l +
           "] LVQ training epoch\n"
           "\t-g generating codebook by LBG (no LVQ)\n"
           "\t-q retrain the codebook by LVQ (no LBG)\n"
           "\t-N New LVQ algorithm by <Quennel>\n"
           "\t-n [" +
           n +
           "] No. of vectors in group\n"
           "\t-v verbose\n";
}

// Two classes in two dimensions; class means are exact in float.
const char* kTwoClasses =
    "2\n"
    "1 2 1\n"
    "3 4 1\n"
    "-1 -2 2\n"
    "-3 -6 2\n";

// One command line that ends in the usage text instead of a run.
struct UsageCase {
    // Becomes part of the test's name, so it must be unique within the suite and made of letters
    // and digits.
    const char* name;
    std::vector<std::string> args;
    std::string expected_err;
};

class UsageTest : public ::testing::TestWithParam<UsageCase> {};

// The help text goes to the error stream with status 1, and standard output stays empty. None of
// these runs needs a file to exist, as the command line is refused first.
TEST_P(UsageTest, PrintsHelpAndFails) {
    const UsageCase& c = GetParam();
    RunResult r = run_cbtrain(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.expected_err);
}

// Exactly two file names are needed. Option parsing stops at the first of them, so in
// OptionAfterFileNames the trailing -v counts as a third name. The usage text shows the values
// parsed so far: 0.3 is seen before the unknown -x and prints as 0.30. Text without a leading
// number converts to 0, a numeric prefix is enough (16abc gives 16, 1e-1x gives 0.10), and -3
// after -n is a value, not an option. Four columns are a minimum width, so 123456 prints in full.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, UsageTest,
    ::testing::Values(
        UsageCase{"NoArguments", {}, usage_text()}, UsageCase{"OneFile", {"data"}, usage_text()},
        UsageCase{"OptionAfterFileNames", {"data", "code", "-v"}, usage_text()},
        UsageCase{"LoneDashIsAFile", {"-", "data", "code"}, usage_text()},
        UsageCase{"UnknownLetterShowsParsedValues",
                  {"-a", "0.3", "-x", "data", "code"},
                  kBinary + ": invalid option -- 'x'\n" + usage_text("0.30")},
        UsageCase{"MissingValue",
                  {"-c"},
                  kBinary + ": option requires an argument -- 'c'\n" + usage_text()},
        UsageCase{"ValuesThatAreNotNumbersGiveZero",
                  {"-a", "abc", "-cxyz", "-l", "7", "-n", "-3", "-w", "1.234", "-e", "0.25", "d"},
                  usage_text("0.00", "0.25", "1.23", "   0", "   7", "-3")},
        UsageCase{"LastValueWinsAndPrefixesConvert",
                  {"-c", "4", "-c", "16abc", "-a", "1e-1x", "only"},
                  usage_text("0.10", "0.10", "0.40", "  16")},
        UsageCase{"WideValuesAreNotCut",
                  {"-c", "123456", "-l", "-12345", "x"},
                  usage_text("0.05", "0.10", "0.40", "123456", "-12345")}),
    [](const ::testing::TestParamInfo<UsageCase>& test) { return test.param.name; });

// Each test gets a new fixture and so its own directory. The two members below are only paths: a
// test writes the files it wants to exist, and one it leaves out is missing for the program too.
class CbtrainRun : public ::testing::Test {
  protected:
    // Must stay declared before the two paths, which are built from it; members are initialised in
    // order of declaration.
    TempDir dir;
    std::string data = dir / "train.dat";
    std::string code = dir / "code.cb";
};

// The grouped -gvv is -g and -v twice, which gives verbosity level 2. Each class has two vectors
// and gets two codes, so the second pass puts one code on each vector, the error drops to 0 and
// the codebook repeats the training data.
TEST_F(CbtrainRun, DoubleDashEndsOptionsAndGroupedFlagsCount) {
    write_file(data, kTwoClasses);
    RunResult r = run_cbtrain({"-gvv", "-c", "2", "--", data, code});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Level 2 adds the Lloyd trace after each split.
    EXPECT_EQ(r.err,
              "4 vector loaded, 2 class\n"
              "VQLBG for class 1\n"
              "Current code vector number: 2\n"
              "VQ error 1.999800\n"
              "VQ error 0.000000\n"
              "VQLBG for class 2\n"
              "Current code vector number: 2\n"
              "VQ error 12.498999\n"
              "VQ error 0.000000\n");
    EXPECT_EQ(read_file(code),
              "2\n"
              "1.000000 2.000000 1\n"
              "3.000000 4.000000 1\n"
              "-1.000000 -2.000000 2\n"
              "-3.000000 -6.000000 2\n");
}

// With a single code per class no split takes place and the code is the class mean: (1+3)/2 = 2
// and (2+4)/2 = 3 for class 1, -2 and -4 for class 2.
TEST_F(CbtrainRun, MeanPerClassWithOneCode) {
    write_file(data, kTwoClasses);
    RunResult r = run_cbtrain({"-g", "-c", "1", data, code});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(code), "2\n2.000000 3.000000 1\n-2.000000 -4.000000 2\n");
}

// -g leaves out LVQ and -q leaves out LBG, so the codebook is only read and written back. The
// input mixes tabs, a carriage return, a blank line, an exponent, a hexadecimal float (0x1p1 is 2)
// and a last line without a newline; the output has one fixed layout with six decimals. The
// training label 3 does not exceed the codebook's highest label, which retraining requires.
TEST_F(CbtrainRun, LbgAndRetrainPassThroughInWriterLayout) {
    write_file(code, "2\n  0.5\t-1.25   3\r\n\n1e0 0x1p1 1");
    write_file(data, "2\n0 0 3\n");
    RunResult r = run_cbtrain({"-g", "-q", data, code});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(code), "2\n0.500000 -1.250000 3\n1.000000 2.000000 1\n");
}

// One run that must fail. An empty text means that the file is not created, so a file that exists
// but is empty cannot be expressed here.
struct FailureCase {
    const char* name;
    std::string train;                 // training file text; "" for no file
    std::string code;                  // code file text; "" for no file
    std::vector<std::string> options;  // before the two file names
    std::string expected_err;          // %D and %C stand for the file names
    int status;
};

// The temporary directory's name is known only at run time, so the expected messages carry
// placeholders. Each search starts again at the front of the string, replaced text included, so
// the file names must not contain a placeholder themselves.
std::string substitute(std::string s, const std::string& data, const std::string& code) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"%D", data}, {"%C", code}}) {
        for (size_t at; (at = s.find(key)) != std::string::npos;)
            s.replace(at, 2, value);
    }
    return s;
}

class DriverFailure : public ::testing::TestWithParam<FailureCase> {};

// A failed run must neither create a codebook nor touch an existing one, whichever stage it fails
// in.
TEST_P(DriverFailure, ReportsAndLeavesCodeFileAlone) {
    const FailureCase& c = GetParam();
    TempDir dir;
    std::string data = dir / "train.dat", code = dir / "code.cb";
    if (!c.train.empty())
        write_file(data, c.train);
    if (!c.code.empty())
        write_file(code, c.code);
    std::vector<std::string> args = c.options;
    args.push_back(data);
    args.push_back(code);
    RunResult r = run_cbtrain(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, substitute(c.expected_err, data, code));
    EXPECT_EQ(r.out, "");
    // Without a code file beforehand there must be none afterwards; otherwise its text must be
    // unchanged, byte for byte.
    if (c.code.empty())
        EXPECT_FALSE(file_exists(code));
    else
        EXPECT_EQ(read_file(code), c.code);
    // Nothing but the inputs is left in the directory.
    EXPECT_EQ(dir.entries().size(), (c.train.empty() ? 0u : 1u) + (c.code.empty() ? 0u : 1u));
}

// Status 255 goes with files that cannot be opened or whose contents do not fit; status 1 goes
// with a refused -c of 0 and with table sizes that cannot be allocated. A file with a header alone
// reports -1 classes and fails on the codebook's size. In CodeBookBeyondAnInt the highest label is
// the class count, and 1073741824 x 2 = 2147483648 is one more than a 32-bit int holds. With -v
// the expected text also shows how far the run came before it failed.
INSTANTIATE_TEST_SUITE_P(
    Driver, DriverFailure,
    ::testing::Values(
        FailureCase{"NoTrainingFile", "", "", {}, "open %D failed!\n", 255},
        FailureCase{"NoCodeFileToRetrain", kTwoClasses, "", {"-q"}, "open %C failed!\n", 255},
        FailureCase{"CodeDimensionDiffers",
                    kTwoClasses,
                    "3\n1 2 3 1\n",
                    {"-q"},
                    "ERROR: CodeDim != DataDim\n",
                    255},
        // The dimension is compared before the code records are looked at.
        FailureCase{"CodeDimensionDiffersBeforeRecords",
                    kTwoClasses,
                    "3\nnot a record\n",
                    {"-q"},
                    "ERROR: CodeDim != DataDim\n",
                    255},
        FailureCase{"TooManyClasses",
                    kTwoClasses,
                    "2\n1 1 1\n",
                    {"-q", "-v"},
                    "4 vector loaded, 2 class\nERROR: too many classes in data file!\n",
                    255},
        FailureCase{"HeaderOnlyFailsOnCodeBook",
                    "2\n",
                    "",
                    {"-v"},
                    "0 vector loaded, -1 class\nAlloc2d error!\nArray_2D Error : CodeBook\n",
                    1},
        FailureCase{"ZeroCodes",
                    kTwoClasses,
                    "",
                    {"-v", "-c", "0"},
                    "4 vector loaded, 2 class\n"
                    "ERROR: -c needs 1 or more code vectors per class\n",
                    1},
        FailureCase{"NegativeCodes",
                    kTwoClasses,
                    "",
                    {"-c", "-2"},
                    "Alloc2d error!\nArray_2D Error : OneBook\n",
                    1},
        FailureCase{"NegativeCodesWhenRetraining",
                    kTwoClasses,
                    "2\n1 1 2\n",
                    {"-q", "-c", "-1"},
                    "Alloc2d error!\nArray_2D Error : OneBook\n",
                    1},
        FailureCase{"CodeBookBeyondAnInt",
                    "1\n1 1073741824\n",
                    "",
                    {"-c", "2"},
                    "Alloc2d error!\nArray_2D Error : CodeBook\n",
                    1},
        FailureCase{
            "NoClassAboveZero", "1\n1 0\n2 -1\n", "", {}, "ERROR: no code vectors to train\n", 255},
        FailureCase{"EmptyCodebookRetrained",
                    "1\n1 -1\n",
                    "1\n",
                    {"-q", "-N"},
                    "ERROR: no code vectors to train\n",
                    255},
        FailureCase{"GroupBelowMinusOne",
                    kTwoClasses,
                    "",
                    {"-N", "-n", "-2"},
                    "Alloc2d error!\nArray_2D Error : NCode\n",
                    1}),
    [](const ::testing::TestParamInfo<FailureCase>& test) { return test.param.name; });

// -c 0 is refused when codes are to be designed, but with -q the codebook comes from the file and
// the count is not needed. A negative count fails even then, as NegativeCodesWhenRetraining shows.
TEST_F(CbtrainRun, ZeroCodesAcceptedWhenRetraining) {
    write_file(data, kTwoClasses);
    write_file(code, "2\n1 2 1\n-1 -2 2\n");
    RunResult r = run_cbtrain({"-q", "-g", "-c", "0", data, code});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(code), "2\n1.000000 2.000000 1\n-1.000000 -2.000000 2\n");
}

// Label 0 is not a class, so there are no codes and only the dimension is written. Without -g the
// same situation is an error, because LVQ needs code vectors to train.
TEST_F(CbtrainRun, LbgOnlyWithNoClassWritesHeaderAlone) {
    write_file(data, "3\n1 2 3 0\n");
    RunResult r = run_cbtrain({"-g", data, code});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(code), "3\n");
}

TEST_F(CbtrainRun, CodeFileInMissingDirectoryCannotBeOpened) {
    write_file(data, kTwoClasses);
    std::string target = dir / "no/such/dir/code.cb";
    RunResult r = run_cbtrain({"-g", data, target});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "open " + target + " failed!\n");
}

// Write permission is taken from the directory, not from the file in it, and the run must still
// fail and leave the old text in place.
TEST_F(CbtrainRun, DirectoryThatCannotBeWrittenKeepsTheOldCodebook) {
    write_file(data, kTwoClasses);
    // Root may write anywhere but in a pseudo file system such as /proc.
    const bool root = geteuid() == 0;
    std::string locked = dir / "locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    std::string target = root ? "/proc/cbtrain-test.cb" : locked + "/code.cb";
    if (!root) {
        write_file(target, "old");
        ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    }
    RunResult r = run_cbtrain({"-g", data, target});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "open " + target + " failed!\n");
    if (!root) {
        EXPECT_EQ(read_file(target), "old");
        // Gives the permission back so that the directory's contents can be removed during
        // clean-up.
        chmod(locked.c_str(), 0755);
    }
}

// A directory opens as a stream but every read fails: a read error, not a file
// without a header.
TEST_F(CbtrainRun, DirectoryAsInputCannotBeRead) {
    write_file(data, kTwoClasses);
    ASSERT_EQ(mkdir(code.c_str(), 0755), 0);
    // The directory stands in for the training file in the first run and for the codebook to
    // retrain in the second.
    for (const auto& args : {std::vector<std::string>{"-g", code, dir / "x.cb"},
                             std::vector<std::string>{"-q", data, code}}) {
        RunResult r = run_cbtrain(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "open " + code + " failed!\n");
    }
    EXPECT_FALSE(file_exists(dir / "x.cb"));
}

TEST_F(CbtrainRun, CodeFileThatIsADirectoryCannotBeOpened) {
    write_file(data, kTwoClasses);
    std::string target = dir / "sub";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    RunResult r = run_cbtrain({"-g", data, target});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "open " + target + " failed!\n");
}

// /dev/full can be opened but has no room for any data, so the message must say write, not open.
TEST_F(CbtrainRun, FullDeviceIsAWriteFailure) {
    write_file(data, kTwoClasses);
    RunResult r = run_cbtrain({"-g", data, "/dev/full"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "write /dev/full failed!\n");
}

// The mask 07777 drops the file type and keeps the permission bits. The directory listing shows
// that replacing the file leaves nothing else behind.
TEST_F(CbtrainRun, ReplacedFileKeepsItsPermissionsAndNoTemporaryRemains) {
    write_file(data, kTwoClasses);
    write_file(code, "old");
    ASSERT_EQ(chmod(code.c_str(), 0640), 0);
    RunResult r = run_cbtrain({"-g", "-c", "1", data, code});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(code.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(code), "2\n2.000000 3.000000 1\n-2.000000 -4.000000 2\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"code.cb", "train.dat"}));
}

// A new file starts from 0666, and the umask 027 takes away group write and all access for others:
// 0640.
TEST_F(CbtrainRun, NewFileGetsTheUmaskMode) {
    write_file(data, kTwoClasses);
    mode_t old = umask(027);
    RunResult r = run_cbtrain({"-g", "-c", "1", data, code});
    // The program inherits the umask from this process. It is restored before the first assertion,
    // as a failing ASSERT returns at once and would leave it set for later tests.
    umask(old);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(code.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The link is relative and resolves within its own directory. lstat looks at the link itself, so
// the test fails if the link was replaced by an ordinary file.
TEST_F(CbtrainRun, WritingThroughALinkUpdatesItsTarget) {
    write_file(data, kTwoClasses);
    std::string target = dir / "real.cb";
    write_file(target, "old");
    ASSERT_EQ(symlink("real.cb", code.c_str()), 0);
    RunResult r = run_cbtrain({"-g", "-c", "1", data, code});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(code.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(target), "2\n2.000000 3.000000 1\n-2.000000 -4.000000 2\n");
}

}  // namespace
