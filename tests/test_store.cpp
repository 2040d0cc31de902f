// Arrays, the strict vector-file reader and its number conversions.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/threads.h"
#include "cbtrain/cbtrain.h"
#include "store/allo_arr.h"
#include "store/get_data.h"
#include "store/vec_num.h"
#include "support.h"

namespace {

// Exercises the array allocators, the number conversions and the vector-file reader, largely by
// comparing a fast way with a plain one. parse_float is held against parse_float_ref bit by bit,
// and reads on a team of threads against a read of the same file on one thread. A read has a fixed
// order: read_header gives the dimension, VectorNum the record count, the arrays are allocated
// from both, and get_data or load_GMM fills them. load does this for a text and lets errors
// through, while load_threaded stores the error in its result so that failures can be compared
// like values.
TEST(Arrays, MatrixRowsLieBackToBackAndStartAtZero) {
    float** m = Array_2D<float>(3, 5, "M");
    // Rows 0 and 2 are 2 * 5 = 10 floats apart, which holds only without padding between rows.
    EXPECT_EQ(m[2] - m[0], 10);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 5; j++)
            EXPECT_EQ(float_bits(m[i][j]), 0u);
    Free2d(m);
}

TEST(Arrays, DegenerateShapesAreValidAndReleasable) {
    int** no_cols = Array_2D<int>(4, 0, "NoCols");
    // Rows of no columns take no space, so the four row pointers coincide.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(no_cols[i], no_cols[0]);
    EXPECT_EQ(Free2d(no_cols), 0);
    EXPECT_EQ(Free2d(Array_2D<float>(0, 7, "NoRows")), 0);
    EXPECT_EQ(Free2d<float>(nullptr), 0);
    Free1d(Array_1D<int>(0, "Empty"));
}

// Blocks of 8 MiB and more are mapped apart from the heap (more of them at once
// than the mappings kept, so that later ones come from the heap): zero-filled
// whichever way they came, reused memory included, and each released once.
TEST(Arrays, LargeBlocksAreZeroFilledAndReleased) {
    // 8 << 20 is 8388608 bytes, the size from which blocks are mapped. The second round allocates
    // after the first has released its blocks, so it can meet reused memory.
    const long long n = 8LL << 20;
    for (int round = 0; round < 2; round++) {
        std::vector<char*> blocks;
        for (int i = 0; i < 70; i++)
            blocks.push_back(Array_1D<char>(n + i, "Large"));
        // The first and last byte are checked, then set to 1, so a block handed out again without
        // clearing would show up in the next round.
        for (int i : {0, 1, 63, 64, 69}) {
            EXPECT_EQ(blocks[i][0], 0) << i;
            EXPECT_EQ(blocks[i][n + i - 1], 0) << i;
            blocks[i][0] = blocks[i][n + i - 1] = 1;
        }
        // The even blocks go first and the odd ones after, so releases do not follow the order of
        // allocation.
        for (int i = 0; i < 70; i += 2)
            Free1d(blocks[i]);
        for (int i = 1; i < 70; i += 2)
            Free1d(blocks[i]);
    }
    // 1048576 rows of 3 floats take 12 MiB, which puts a matrix above the same 8 MiB limit.
    float** m = Array_2D<float>(1 << 20, 3, "LargeMatrix");
    EXPECT_EQ(m[(1 << 20) - 1] - m[0], 3LL * ((1 << 20) - 1));
    EXPECT_EQ(m[(1 << 20) - 1][2], 0.0f);
    Free2d(m);
}

TEST(Arrays, ThreeDimensionalPlanesAddressRowsOfOneMatrix) {
    float*** a = Array_3D<float>(2, 3, 4, "Cube");
    // a[0] and a[1] point into one table of row pointers, so neighbouring planes are 3 rows apart.
    EXPECT_EQ(a[1] - a[0], 3);
    // The offset is 12 floats for the plane, 8 for two rows and 3 for the column, 23 in total.
    EXPECT_EQ(&a[1][2][3] - &a[0][0][0], 1 * 12 + 2 * 4 + 3);
    EXPECT_EQ(Free3d(a), 0);
    EXPECT_EQ(Free3d<float>(nullptr), 0);
}

struct AllocFailure {
    const char* name;
    long long rows, cols;
};

TEST(ArraysFailure, FailedMatrixGivesBothLinesAndStatusOne) {
    // INT_MAX * INT_MAX elements still fit in 64 signed bits, but at 4 bytes each the size does
    // not. 2^40 * 2^20 floats take 2^62 bytes, a size that can be computed but not provided.
    for (AllocFailure f :
         {AllocFailure{"NegativeRows", -1, 3}, AllocFailure{"NegativeCols", 2, -1},
          AllocFailure{"Overflow", INT_MAX, INT_MAX}, AllocFailure{"Huge", 1LL << 40, 1LL << 20}}) {
        SCOPED_TRACE(f.name);
        expect_error([&] { Array_2D<float>(f.rows, f.cols, "CodeBook"); }, 1,
                     "Alloc2d error!\nArray_2D Error : CodeBook\n");
    }
}

TEST(ArraysFailure, Failed1DGivesOneLine) {
    expect_error([] { Array_1D<int>(-1, "DataClass"); }, 1, "Array_1D Error : DataClass\n");
    // LLONG_MAX / 2 is 2^62 - 1, so the count is valid while its size in bytes, 2^64 - 4, exceeds
    // the signed range.
    expect_error([] { Array_1D<float>(LLONG_MAX / 2, "CurrDist"); }, 1,
                 "Array_1D Error : CurrDist\n");
}

TEST(ArraysFailure, Failed3DGivesAllThreeLines) {
    // The failure starts in the matrix beneath the planes and passes up through the levels, which
    // is why the message has three lines in this order.
    expect_error([] { Array_3D<float>(-1, 2, 2, "Cube"); }, 1,
                 "Alloc2d error!\nAlloc3d error!\nArray_3D Error : Cube\n");
}

// Tokens whose conversion must agree with strtof bit for bit, valid or not.
const char* kSpecialTokens[] = {
    "0", "-0", "1", "+1.5", "-2.5e-3", ".5", "5.", "1e5", "1E+05", "1e-05", "0x1p3", "0X1.8P-1",
    "-0x1p-149", "inf", "-INF", "Infinity", "nan", "-nan", "NaN(123)", "nan()", "1e39", "-1e39",
    "1e-46", "1e-45", "7e-46", "1.4e-45", "3.4028235e38", "3.4028236e38", "3.40282357e38",
    "1.17549435e-38", "0.000000000000000000000000000000000000000000000000001e50",
    "1.00000005960464477539062500000000000000000000000000000001", "1.000000059604644775390625",
    "16777217", "16777217.000000000000000000000000000001",
    // not numbers, or not whole tokens
    "", "+", "-", ".", "e5", "1e", "1e+", "--1", "+-1", "1.5f", "1,5", "0x", "1..2", "in", "nanx",
    "1e5.5", "0x1p", "١", "1\xff"};

TEST(Conversion, FastPathAgreesWithStrtofOnSpecialTokens) {
    // The list includes rounding ties: 1.000000059604644775390625 is 1 + 2^-24, halfway between
    // two floats, and goes to the even one, 1. The longer token with a 1 far to the right lies
    // just above the tie and must round up.
    for (const char* t : kSpecialTokens) {
        SCOPED_TRACE(t);
        // Both results start from the same value, so the bit comparison below also works for
        // refused tokens: if one function stored something and the other did not, they would
        // differ.
        float ref = -7.0f, fast = -7.0f;
        const char* e = t + std::strlen(t);
        bool ok_ref = parse_float_ref(t, e, &ref);
        bool ok_fast = parse_float(t, e, &fast);
        EXPECT_EQ(ok_ref, ok_fast);
        EXPECT_EQ(float_bits(ref), float_bits(fast));
    }
    // The loop shows only that the two functions agree; this checks on its own that nan is
    // accepted and gives a NaN.
    float v;
    const char* t = "nan";
    ASSERT_TRUE(parse_float(t, t + 3, &v));
    EXPECT_TRUE(std::isnan(v));
}

TEST(Conversion, FastPathAgreesWithStrtofOnRandomDecimals) {
    // The fixed seed makes a failing value come back on the next run.
    std::mt19937_64 rng(12345);
    char buf[128];
    const char* formats[] = {"%.9g", "%.17g", "%.6f", "%.3e", "%.25g", "%.1f", "%.40e"};
    for (int i = 0; i < 200000; i++) {
        // Taking 32 random bits as a float spreads the values over the exponents, subnormals
        // included, where random decimals would crowd into a few.
        std::uint32_t u = static_cast<std::uint32_t>(rng());
        float f;
        std::memcpy(&f, &u, sizeof f);
        if (!std::isfinite(f))
            continue;
        // Half the time nudge the value off the float grid to hit rounding ties.
        double d = f;
        // The step is one unit of the double, far finer than the float grid, so the long formats
        // print a value just beside a float.
        if (i & 1)
            d = std::nextafter(d, (rng() & 1) ? HUGE_VAL : -HUGE_VAL);
        // This replaces the value formed above by a 24-bit integer times 2^-160 to 2^139. The
        // results go below the smallest float, 2^-149, and above the largest, so underflow and
        // overflow are covered too.
        if (i % 3 == 0)
            d = std::ldexp(static_cast<double>(u >> 8), static_cast<int>(rng() % 300) - 160);
        // The longest text is %.6f of a value near 2^163, about 50 digits and 7 more characters,
        // well within buf. As 7 shares no factor with the 2 and 3 used above, each format meets
        // each kind of value.
        std::snprintf(buf, sizeof buf, formats[i % 7], d);
        float ref = 0, fast = 0;
        const char* e = buf + std::strlen(buf);
        bool ok_ref = parse_float_ref(buf, e, &ref);
        bool ok_fast = parse_float(buf, e, &fast);
        ASSERT_EQ(ok_ref, ok_fast) << buf;
        ASSERT_EQ(float_bits(ref), float_bits(fast)) << buf;
    }
}

TEST(Conversion, LabelsAreSignedDecimalIntegersWithin32Bits) {
    struct LabelCase {
        const char* token;
        bool ok;
        int value;
    };
    for (LabelCase c : {LabelCase{"0", true, 0},
                        {"7", true, 7},
                        {"+7", true, 7},
                        {"-7", true, -7},
                        {"007", true, 7},
                        {"2147483647", true, INT_MAX},
                        {"-2147483648", true, INT_MIN},
                        {"2147483648", false, 0},
                        {"-2147483649", false, 0},
                        {"99999999999999999999", false, 0},
                        {"2.5", false, 0},
                        {"1e2", false, 0},
                        {"", false, 0},
                        {"+", false, 0},
                        {"-", false, 0},
                        {"0x10", false, 0},
                        {"1-", false, 0}}) {
        SCOPED_TRACE(c.token);
        // No case expects 12345, so a conversion that reported success without storing a number
        // would be noticed.
        int v = 12345;
        EXPECT_EQ(parse_label(c.token, c.token + std::strlen(c.token), &v), c.ok);
        // For a refused token only the return value is tested; nothing is required of v.
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

struct Loaded {
    int dim = 0, count = 0, maximum = 0;
    std::vector<float> values;
    std::vector<int> labels;
};

// Reads text on one thread and returns copies of the results. The stream is named f.dat whatever
// the real path, and an error thrown by the reader goes on to the caller.
Loaded load(const std::string& text) {
    TempDir dir;
    std::string path = dir / "f.dat";
    write_file(path, text);
    VectorStream vs;
    vs.name = "f.dat";
    vs.fp = std::fopen(path.c_str(), "rt");
    Loaded l;
    l.dim = read_header(vs);
    l.count = VectorNum(vs);
    // The shape comes from the two calls above, so the header and then the count must be read
    // before this allocation.
    float** m = Array_2D<float>(l.count, l.dim, "DataMatrix");
    int* labels = Array_1D<int>(l.count, "DataClass");
    l.maximum = get_data(vs, m, labels, l.count, l.dim);
    for (int i = 0; i < l.count; i++) {
        // Values are appended record by record, so component j of record i is values[i * dim + j].
        l.values.insert(l.values.end(), m[i], m[i] + l.dim);
        l.labels.push_back(labels[i]);
    }
    Free2d(m);
    Free1d(labels);
    return l;
}

TEST(Reading, BlankLinesCrLfAndMissingLastLineEnd) {
    struct ReadCase {
        const char* name;
        std::string text;
        int dim;
        std::vector<float> values;
        std::vector<int> labels;
        int maximum;
    };
    // The maximum starts at -1, not at the smallest label: a sole label of -5 gives -1, as does a
    // file without records. In the last case 1e-50 is too small for a float and reads as 0, which
    // is accepted.
    const ReadCase cases[] = {
        {"Plain", "2\n1 2 1\n3 4 2\n", 2, {1, 2, 3, 4}, {1, 2}, 2},
        {"NoFinalLineEnd", "2\n1 2 1\n3 4 2", 2, {1, 2, 3, 4}, {1, 2}, 2},
        {"BlankLinesAnywhere", "\n \t\n2\n\n1 2 1\n\v\f\n3 4 2\n\n\n", 2, {1, 2, 3, 4}, {1, 2}, 2},
        {"CrLf", "2\r\n1 2 1\r\n\r\n3 4 2\r\n", 2, {1, 2, 3, 4}, {1, 2}, 2},
        {"TabsAndPaddedHeader", "  +2 \t\n\t1\t2\t-5  \n", 2, {1, 2}, {-5}, -1},
        {"LabelsAllBelowMinusOne", "1\n1 -3\n2 -2\n", 1, {1, 2}, {-3, -2}, -1},
        {"HeaderOnly", "3\n", 3, {}, {}, -1},
        {"HeaderOnlyNoLineEnd", "3", 3, {}, {}, -1},
        {"SpecialNumbers", "3\n0x1p-2 -inf 1e-50 0\n", 3, {0.25f, -INFINITY, 0.0f}, {0}, 0},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l = load(c.text);
        EXPECT_EQ(l.dim, c.dim);
        EXPECT_EQ(l.count, static_cast<int>(c.labels.size()));
        EXPECT_EQ(l.values, c.values);
        EXPECT_EQ(l.labels, c.labels);
        EXPECT_EQ(l.maximum, c.maximum);
    }
}

TEST(Reading, LongLinesSpanningTheBuffer) {
    // A record longer than the reader's buffer, then a normal one.
    const int dim = 300000;
    // The first record comes to 300000 * 6 + 2 = 1800002 bytes, so its tokens reach the reader in
    // several pieces.
    std::string text = std::to_string(dim) + "\n";
    for (int j = 0; j < dim; j++)
        text += "0.125 ";
    text += "4\n";
    for (int j = 0; j < dim; j++)
        text += "-2 ";
    text += "5\n";
    Loaded l = load(text);
    ASSERT_EQ(l.count, 2);
    // These two values adjoin across the record boundary: the last number of the first record and
    // the first of the second.
    EXPECT_EQ(l.values[dim - 1], 0.125f);
    EXPECT_EQ(l.values[dim], -2.0f);
    EXPECT_EQ(l.labels, (std::vector<int>{4, 5}));
}

struct MalformedCase {
    const char* name;
    std::string text;
    std::string message;  // after "ERROR: <file>: "
};

// The text starts with the colon because the cases put "line N" in front of it.
const std::string kHeaderMessage =
    ": the first line must hold the dimension, an integer of 1 or more\n";
std::string record_message(int d) {
    return ": expected " + std::to_string(d) + " numbers and a class label\n";
}

const MalformedCase kMalformed[] = {
    {"EmptyFile", "", "line 1" + kHeaderMessage},
    {"OnlyLineFeeds", "\n\n", "line 3" + kHeaderMessage},
    {"OnlyBlanksNoLineEnd", "\n  \t", "line 2" + kHeaderMessage},
    {"HeaderNotANumber", "abc\n1 1\n", "line 1" + kHeaderMessage},
    {"HeaderZero", "0\n", "line 1" + kHeaderMessage},
    {"HeaderNegative", "\n-2\n1 2 1\n", "line 2" + kHeaderMessage},
    {"HeaderTwoNumbers", "2 3\n", "line 1" + kHeaderMessage},
    {"HeaderFraction", "2.0\n", "line 1" + kHeaderMessage},
    {"HeaderBeyond32Bits", "4294967298\n", "line 1" + kHeaderMessage},
    {"HeaderSignOnly", "+\n", "line 1" + kHeaderMessage},
    {"TooFewNumbers", "2\n1 2\n", "line 2" + record_message(2)},
    {"TooManyNumbers", "2\n1 2 3 4\n", "line 2" + record_message(2)},
    {"FractionalLabel", "2\n1 2 2.5\n3 4 1\n", "line 2" + record_message(2)},
    {"LabelBeyond32Bits", "2\n1 2 1\n1 2 99999999999\n", "line 3" + record_message(2)},
    {"BadNumberAfterBlankLine", "2\n1 2 1\n\n1 x 1\n", "line 4" + record_message(2)},
    {"TruncatedExponent", "2\n1e 2 1\n", "line 2" + record_message(2)},
    {"CommaDecimal", "2\n1,5 2 1\n", "line 2" + record_message(2)},
    {"NulByte", std::string("1\n1 1\n2\0 1\n", 11), "line 3" + record_message(1)},
    {"RecordSplitOverTwoLines", "3\n1 2\n3 1\n", "line 2" + record_message(3)},
};

// Each malformed text is run twice, once as the training file and once as the code file, with the
// same message expected after the file name.
class MalformedFile : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedFile, TrainingFileNamesTheLineAndWritesNothing) {
    TempDir dir;
    std::string data = dir / "train.dat", code = dir / "code.cb";
    write_file(data, GetParam().text);
    RunResult r = run_cbtrain({"-g", data, code});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: " + data + ": " + GetParam().message);
    // The code file did not exist before the run, so its absence shows that nothing was created
    // before the training data had been read.
    EXPECT_FALSE(file_exists(code));
}

TEST_P(MalformedFile, CodeFileNamesTheLineAndIsLeftAlone) {
    const MalformedCase& c = GetParam();
    TempDir dir;
    std::string data = dir / "train.dat", code = dir / "code.cb";
    // A training file of the code file's dimension, so the records are reached.
    const bool header_case = c.message.find(kHeaderMessage) != std::string::npos;
    // For record cases the dimension is copied from the text's first line, so such a case must
    // have its header there. With a bad header any valid dimension will do, and 1 is used.
    const std::string dim = header_case ? "1" : c.text.substr(0, c.text.find('\n'));
    // Adds one training record of zeros with label 1; for dimension 2 the file is "2", then "0 0
    // 1". The last branch writes three zeros, so a case with a dimension above 3 would need a
    // further branch.
    write_file(data, dim + "\n0 " + (dim == "1" ? "" : dim == "2" ? "0 " : "0 0 ") + "1\n");
    write_file(code, c.text);
    RunResult r = run_cbtrain({"-q", data, code});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: " + code + ": " + c.message);
    EXPECT_EQ(read_file(code), c.text);
}

INSTANTIATE_TEST_SUITE_P(Reader, MalformedFile, ::testing::ValuesIn(kMalformed),
                         [](const ::testing::TestParamInfo<MalformedCase>& test) {
                             // GoogleTest makes this part of the test name, so case names must be
                             // unique and hold only letters, digits and underscores.
                             return test.param.name;
                         });

// ---- The threaded reader against the serial one ------------------------------

struct ThreadedLoad {
    // After a failed read this keeps what was reached: the dimension and count may be set, while
    // values and labels are still empty.
    Loaded l;
    std::vector<float> extra;
    std::string error;  // the message of a failed read, empty when it read
    int status = 0;
    std::size_t stretches = 0;  // left by the count: the threaded read's stretches
};

// Reads path as the programs do, on a team of threads (1: no team), the labelled
// layout or the one with d + 1 further numbers a record. between runs after the
// count, before the conversion.
ThreadedLoad load_threaded(const std::string& path, int threads, bool gmm = false,
                           const std::function<void()>& between = nullptr) {
    ThreadedLoad t;
    // The team is created before the stream and outlives it, as both the count and the conversion
    // use it. With one thread the pointer stays null and the serial path is taken.
    std::unique_ptr<Workers> team = threads > 1 ? std::make_unique<Workers>(threads) : nullptr;
    // Declared outside the try block so that the arrays are released after a failed read as well;
    // they are still null if the header or the count failed.
    float** m = nullptr;
    float** x = nullptr;
    int* labels = nullptr;
    try {
        VectorStream vs = open_vector_file(path.c_str());
        StreamCloser closer(vs);
        t.l.dim = read_header(vs);
        t.l.count = VectorNum(vs, team.get());
        // Noted before the conversion, so it tells how the count divided the file, whatever
        // happens afterwards.
        t.stretches = vs.stretches.size();
        if (between)
            between();
        m = Array_2D<float>(t.l.count, t.l.dim, "DataMatrix");
        // Allocated for both layouts but filled and copied only for gmm, with one column more than
        // the dimension.
        x = Array_2D<float>(t.l.count, t.l.dim + 1, "Extra");
        labels = Array_1D<int>(t.l.count, "DataClass");
        t.l.maximum = gmm ? load_GMM(vs, m, x, labels, t.l.count, t.l.dim, team.get())
                          : get_data(vs, m, labels, t.l.count, t.l.dim, team.get());
        for (int i = 0; i < t.l.count; i++) {
            t.l.values.insert(t.l.values.end(), m[i], m[i] + t.l.dim);
            if (gmm)
                t.extra.insert(t.extra.end(), x[i], x[i] + t.l.dim + 1);
            t.l.labels.push_back(labels[i]);
        }
    } catch (const cbtrain::Error& e) {
        // An error becomes part of the result, so a threaded failure can be compared with the
        // serial one by text and status.
        t.error = e.what();
        t.status = e.status();
    }
    Free2d(m);
    Free2d(x);
    Free1d(labels);
    return t;
}

// Comparing bit patterns lets equal NaNs match, which == on floats would not, and tells -0 from 0.
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> b(v.size());
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!v.empty())
        std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
    return b;
}

// The number of stretches is left out, since it differs between a serial and a threaded read that
// agree in everything else.
void expect_same_load(const ThreadedLoad& got, const ThreadedLoad& want, const std::string& what) {
    EXPECT_EQ(got.error, want.error) << what;
    EXPECT_EQ(got.status, want.status) << what;
    EXPECT_EQ(got.l.count, want.l.count) << what;
    EXPECT_EQ(got.l.maximum, want.l.maximum) << what;
    EXPECT_EQ(got.l.labels, want.l.labels) << what;
    EXPECT_EQ(bits(got.l.values), bits(want.l.values)) << what;
    EXPECT_EQ(bits(got.extra), bits(want.extra)) << what;
}

// Splitting is forced for the lifetime of the object and ends with its scope, also when an
// assertion returns early. The destructor switches it off rather than restoring an earlier
// setting, so objects of this type must not be nested.
struct ForcedSplits {
    ForcedSplits() { threads_force_split(true); }
    ~ForcedSplits() { threads_force_split(false); }
};

// A random record file: dim numbers (decimal, exponent, hexadecimal, nan and
// inf forms) and a label per record, plus nextra further numbers, amid blank
// lines, tabs and CRLF line ends; records every long_every-th one hundreds of
// numbers long (0: none); bad lines at the given record indices.
std::string random_file(std::mt19937& g, int dim, int records, int nextra, int long_every,
                        const std::vector<int>& bad, bool final_line_end) {
    const char* tokens[] = {"1.5", "-0.25", "3e-2", "0x1p-3", "nan", "-inf", "7", "123456.789"};
    std::string text = std::to_string(dim) + "\n";
    for (int r = 0; r < records; r++) {
        if (g() % 5 == 0)
            text += g() % 2 ? "\n" : " \t \r\n";
        // With long_every 7, records 6, 13, 20 and so on are wide, counting from 0.
        const bool wide = long_every > 0 && r % long_every == long_every - 1;
        const int n = dim + 1 + nextra;
        for (int j = 0; j < n; j++) {
            // Position dim holds the label, from -1 to 5; the numbers after it are the further
            // ones.
            if (j == dim)
                text += std::to_string(static_cast<int>(g() % 7) - 1);
            else if (wide)
                text += std::to_string(g() % 100000) + "." + std::string(200, '1');
            else
                text += tokens[g() % 8];
            text += j + 1 < n ? (g() % 4 == 0 ? "\t " : " ") : "";
        }
        for (int b : bad)
            if (b == r)
                text += " 9";  // a number too many
        // Only the last record can go without a line end, and only when final_line_end is false.
        if (r + 1 < records || final_line_end)
            text += g() % 3 == 0 ? "\r\n" : "\n";
    }
    return text;
}

// Whatever the thread count and wherever the stretches are cut: the values, the
// labels, the largest label, and the first bad line of the file in its message.
TEST(ThreadedReading, SameAsSerialOnEveryCountWhereverTheCutsFall) {
    const struct {
        const char* name;
        // Where gmm is set, nextra must be dim + 1, the count that layout expects: 4 for dimension
        // 3.
        int dim, records, nextra, long_every;
        // Indices count from 0 and can be aimed at wide records: 124 with long_every 5 is one, as
        // 124 % 5 is 4.
        std::vector<int> bad;
        bool final_line_end, gmm;
    } cases[] = {
        {"plain", 3, 400, 0, 0, {}, true, false},
        {"no final line end", 2, 300, 0, 0, {}, false, false},
        {"lines longer than the buffers", 4, 120, 0, 7, {}, true, false},
        {"fewer records than threads", 2, 3, 0, 0, {}, true, false},
        {"one record", 5, 1, 0, 0, {}, false, false},
        {"bad line in a later stretch", 3, 500, 0, 0, {430}, true, false},
        {"two bad lines: the first is named", 3, 500, 0, 0, {260, 270}, true, false},
        {"bad first record", 2, 200, 0, 0, {0}, true, false},
        {"bad last record without a line end", 2, 200, 0, 0, {199}, false, false},
        {"bad long line", 4, 150, 0, 5, {124}, true, false},
        {"further numbers", 3, 300, 4, 0, {}, true, true},
        {"further numbers, bad line", 3, 300, 4, 0, {211}, false, true},
    };
    TempDir dir;
    const std::string path = dir / "data.dat";
    std::mt19937 g(11);
    for (const auto& c : cases) {
        for (int trial = 0; trial < 3; trial++) {
            write_file(path, random_file(g, c.dim, c.records, c.nextra, c.long_every, c.bad,
                                         c.final_line_end));
            // The serial result is taken before splits are forced and serves as the reference for
            // the thread counts below.
            const ThreadedLoad want = load_threaded(path, 1, c.gmm);
            EXPECT_EQ(want.stretches, 0u) << c.name;
            EXPECT_EQ(want.error.empty(), c.bad.empty()) << c.name << ": " << want.error;
            // Made anew in each trial, so it has ended before the next trial's serial read.
            ForcedSplits forced;
            for (int threads : {1, 2, 3, 8}) {
                const ThreadedLoad got = load_threaded(path, threads, c.gmm);
                const std::string what =
                    std::string(c.name) + ", threads " + std::to_string(threads);
                // (A file of one line cannot be cut.)
                if (threads > 1) {
                    EXPECT_GE(got.stretches, c.records > 1 ? 2u : 1u) << what;
                }
                expect_same_load(got, want, what);
            }
        }
    }
}

// Without forced splits: a file whose records take just under 1 MiB is read by
// one thread, from 1 MiB on in stretches, the same values and messages.
TEST(ThreadedReading, FilesAroundTheThreshold) {
    TempDir dir;
    const std::string path = dir / "data.dat";
    const std::string header = "2\n";
    const std::string record = "0.5 -1.25 3\n";  // 12 bytes
    const long long threshold = 1LL << 20;
    // The limit applies to the bytes after the header line, so the sizes tried are one below,
    // exactly at and one above 1 MiB.
    for (long long body : {threshold - 1, threshold, threshold + 1}) {
        for (bool bad_last : {false, true}) {
            // Blank padding at the front brings the records to the exact size.
            std::string text = header + std::string(body % 12, '\n');
            for (long long n = 0; n < body / 12; n++)
                text += record;
            // The second byte from the end is the last record's label. Replacing it by one
            // character breaks the record without changing the file's size.
            if (bad_last)
                text.replace(text.size() - 2, 1, "x");
            ASSERT_EQ(static_cast<long long>(text.size()), body + 2);
            write_file(path, text);
            const ThreadedLoad want = load_threaded(path, 1);
            for (int threads : {2, 3, 8}) {
                const ThreadedLoad got = load_threaded(path, threads);
                const std::string what = std::to_string(body) + " bytes, threads " +
                                         std::to_string(threads) + (bad_last ? ", bad last" : "");
                EXPECT_EQ(got.stretches > 0, body >= threshold) << what;
                expect_same_load(got, want, what);
            }
            if (bad_last) {
                // The line is the header, the blank lines and the records added up: for 1048576
                // bytes, 1 + 4 + 87381 = 87386.
                EXPECT_EQ(want.error, "ERROR: " + path + ": line " +
                                          std::to_string(1 + body % 12 + body / 12) +
                                          record_message(2))
                    << body;
            }
        }
    }
}

// A file that changes between the count and the conversion is read as the
// serial reader reads it then: the count's records from the stream as it stands.
TEST(ThreadedReading, FileChangedSinceTheCountIsReadAsItIsNow) {
    TempDir dir;
    const std::string path = dir / "data.dat";
    std::mt19937 g(3);
    // Made without a final line end, so that appended text continues the last record: an added 5
    // turns a label 3 into 35.
    const std::string original = random_file(g, 3, 400, 0, 0, {}, false);
    const struct {
        const char* name;
        std::function<std::string(const std::string&)> change;
    } cases[] = {
        {"cut short", [](const std::string& t) { return t.substr(0, t.size() / 2); }},
        {"last line lengthened", [](const std::string& t) { return t + "5"; }},
        {"last line completed", [](const std::string& t) { return t + "\n"; }},
        {"records added", [](const std::string& t) { return t + "\n1 2 3 4\nx\n"; }},
        {"lines moved",
         [](const std::string& t) {
             // One byte goes in and the last one drops off, so the size stays the same while the
             // later line starts shift by one.
             std::string u = t;
             u.insert(u.size() / 3, "\n");
             return u.substr(0, t.size());
         }},
        {"a record blanked",
         [](const std::string& t) {
             // A line in the second half is overwritten with as many spaces, so size and line ends
             // stay put while its record disappears.
             std::string u = t;
             const std::size_t a = u.find('\n', u.size() / 2) + 1;
             const std::size_t b = u.find('\n', a);
             return u.replace(a, b - a, b - a, ' ');
         }},
        {"a record broken",
         [](const std::string& t) {
             std::string u = t;
             u[u.find('\n', u.size() / 4) + 1] = 'x';
             return u;
         }},
    };
    for (const auto& c : cases) {
        write_file(path, original);
        // The serial reader's view: the count of the original, the records of
        // the changed file.
        const std::string changed = c.change(original);
        const ThreadedLoad want = load_threaded(path, 1, false, [&] { write_file(path, changed); });
        ForcedSplits forced;
        for (int threads : {2, 3, 8}) {
            // The previous round left the changed text in the file, so the original has to be put
            // back for the count.
            write_file(path, original);
            const ThreadedLoad got =
                load_threaded(path, threads, false, [&] { write_file(path, changed); });
            // More than one stretch shows that the count did divide the file, so the change meets
            // a threaded read and not the serial one.
            EXPECT_GT(got.stretches, 1u) << c.name;
            expect_same_load(got, want,
                             std::string(c.name) + ", threads " + std::to_string(threads));
        }
    }
}

}  // namespace
