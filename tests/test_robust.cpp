// Robustness of the program as a whole: real allocation failures under a limited
// address space, a code file that survives being killed or refused while it is
// rewritten, and regression tests for faults the fuzzers found.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "random/my_rand.h"
#include "store/allo_arr.h"
#include "store/get_data.h"
#include "store/vec_num.h"
#include "support.h"

#if defined(__SANITIZE_ADDRESS__)
#define CBTRAIN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CBTRAIN_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define CBTRAIN_TSAN_BUILD 1
#endif
#endif

namespace {

// ---- Real allocation failures

struct AllocCase {
    const char* name;
    std::string train;
    std::string code;  // the code file before the run
    std::vector<std::string> options;
    std::string err;
};

void PrintTo(const AllocCase& c, std::ostream* os) {
    *os << c.name;
}

class AllocationFailure : public ::testing::TestWithParam<AllocCase> {};

// 256 MiB of address space holds the program and its small arrays; each case
// asks for one array of 1.6 GB or more. AddressSanitizer reserves far more
// address space than that (ThreadSanitizer too), so there the sanitizer's own
// allocation limit stands in for it.
TEST_P(AllocationFailure, PrintsTheCheckedAllocatorMessagesAndExits1) {
#if defined(CBTRAIN_ASAN)
    const std::string limit =
        "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}max_allocation_size_mb=256\"";
#elif defined(CBTRAIN_TSAN_BUILD)
    const std::string limit =
        "export TSAN_OPTIONS=\"${TSAN_OPTIONS:+$TSAN_OPTIONS:}max_allocation_size_mb=256\"";
#else
    const std::string limit = "ulimit -v 262144";
#endif
    const AllocCase& c = GetParam();
    TempDir dir;
    write_file(dir / "train.dat", c.train);
    write_file(dir / "code.dat", c.code);
    std::vector<std::string> args = c.options;
    args.push_back(dir / "train.dat");
    args.push_back(dir / "code.dat");
    args.insert(args.begin(), CBTRAIN_BINARY);
    Child r = run_child_after(limit, args);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(dir / "code.dat"), c.code);
    EXPECT_EQ(dir.entries().size(), 2u);
}

const std::string kOldCode = "1\n0.500000 1\n";

INSTANTIATE_TEST_SUITE_P(
    UnderUlimit, AllocationFailure,
    ::testing::Values(
        // 1000 records of 1000000 components: counted before they are read.
        AllocCase{"DataMatrix",
                  "1000000\n" + repeat("0\n", 1000),
                  kOldCode,
                  {"-g"},
                  "Alloc2d error!\nArray_2D Error : DataMatrix\n"},
        AllocCase{"OneBook",
                  "4\n1 2 3 4 1\n",
                  kOldCode,
                  {"-g", "-c", "100000000"},
                  "Alloc2d error!\nArray_2D Error : OneBook\n"},
        // Class 1000000 makes 8000000 code vectors of 100 components.
        AllocCase{"CodeBook",
                  "100\n" + repeat("0.5 ", 100) + "1000000\n",
                  kOldCode,
                  {"-g"},
                  "Alloc2d error!\nArray_2D Error : CodeBook\n"},
        // Group LVQ: a group of 300000000 vectors.
        AllocCase{"NCode",
                  "1\n0.5 1\n",
                  kOldCode,
                  {"-N", "-n", "300000000", "-c", "1"},
                  "Alloc2d error!\nArray_2D Error : NCode\n"},
        // Group LVQ on a codebook whose largest class is 600000000: one sum per class.
        AllocCase{"AccuDist",
                  "1\n0.5 1\n",
                  "1\n0.25 600000000\n",
                  {"-q", "-N"},
                  "Array_1D Error : AccuDist\n"}),
    [](const ::testing::TestParamInfo<AllocCase>& test) { return std::string(test.param.name); });

// ---- Faults while the codebook is written

// A code file rewritten with -q -g: large enough that writing it takes a good
// fraction of a second, so the run can be caught in the middle.
class WriteFault : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        old_code_ = new std::string("8\n" + repeat("0.125000 -1.500000 2.250000 3.000000 "
                                                   "-4.750000 5.500000 6.125000 7.000000 1\n",
                                                   400000));
    }
    static void TearDownTestSuite() {
        delete old_code_;
        old_code_ = nullptr;
    }
    void SetUp() override {
        write_file(dir_ / "train.dat", "8\n1 2 3 4 5 6 7 8 1\n");
        write_file(dir_ / "code.dat", *old_code_);
    }
    std::vector<std::string> temp_files() const {
        std::vector<std::string> temps;
        for (const std::string& n : dir_.entries())
            if (n.rfind(".code.dat.", 0) == 0)
                temps.push_back(n);
        return temps;
    }

    static std::string* old_code_;
    TempDir dir_;
};

std::string* WriteFault::old_code_ = nullptr;

class KilledWhileWriting : public WriteFault, public ::testing::WithParamInterface<int> {};

// The run is frozen as soon as its temporary file appears, then sent the signal.
// On SIGINT, SIGTERM, SIGHUP and SIGQUIT the writer removes its temporary file
// and the process ends by that signal; SIGKILL cannot be caught, so the temporary
// file (.code.dat.XXXXXX beside the code file) stays. Either way the old code file
// is untouched.
TEST_P(KilledWhileWriting, LeavesTheOldCodeFileIntact) {
    const int sig = GetParam();
    const std::string err_path = dir_ / "stderr.txt";
    pid_t pid = start_child({CBTRAIN_BINARY, "-q", "-g", dir_ / "train.dat", dir_ / "code.dat"}, "",
                            err_path);
    ASSERT_GT(pid, 0);
    bool caught = false;
    for (int i = 0; i < 200000 && !caught; i++) {
        if (!temp_files().empty()) {
            kill(pid, SIGSTOP);
            caught = true;
        } else if (waitpid(pid, nullptr, WNOHANG) == pid) {
            break;
        } else {
            usleep(100);
        }
    }
    ASSERT_TRUE(caught) << "the run ended before it could be caught writing";
    EXPECT_EQ(temp_files().size(), 1u);
    kill(pid, sig);
    kill(pid, SIGCONT);
    Child r = finish_child(pid, err_path);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir_ / "code.dat") == *old_code_) << "the old code file changed";
    const std::vector<std::string> left = temp_files();
    if (sig == SIGKILL) {
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].size(), std::string(".code.dat.XXXXXX").size());
    } else {
        EXPECT_TRUE(left.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledWhileWriting,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& test) {
                             return std::string(sigabbrev_np(test.param));
                         });

// A file-size limit on a regular file, whether or not the shell ignores SIGXFSZ
// (the writer ignores it while it writes, so writes fail with EFBIG): the
// failure is reported, the temporary file removed, the old file kept.
TEST_F(WriteFault, FileSizeLimitIsAReportedWriteFailure) {
    for (const char* limit : {"trap '' XFSZ; ulimit -f 1024", "ulimit -f 1024"}) {
        SCOPED_TRACE(limit);
        Child r = run_child_after(
            limit, {CBTRAIN_BINARY, "-q", "-g", dir_ / "train.dat", dir_ / "code.dat"});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "write " + (dir_ / "code.dat") + " failed!\n");
        EXPECT_TRUE(read_file(dir_ / "code.dat") == *old_code_) << "the old code file changed";
        EXPECT_TRUE(temp_files().empty());
    }
}

// ---- Regression tests for faults the fuzzers found

// The layout with d + 1 further numbers per record formed d + 1 in int, which
// overflows for the largest dimension (caught by the sanitizer build).
TEST(FuzzRegression, FurtherNumbersAtTheLargestDimension) {
    TempDir dir;
    write_file(dir / "in.dat", "2147483647\n1 2 3\n");
    VectorStream vs;
    vs.name = "in.dat";
    vs.fp = std::fopen((dir / "in.dat").c_str(), "rt");
    StreamCloser closer(vs);
    expect_error(
        [&] {
            const int d = read_header(vs);
            const int n = VectorNum(vs);
            // Only the tokens present are ever stored.
            float row[4] = {};
            float more[4] = {};
            float* rows[1] = {row};
            float* extra[1] = {more};
            int label = 0;
            if (d == INT_MAX && n == 1)
                load_GMM(vs, rows, extra, &label, n, d);
        },
        255, "ERROR: in.dat: line 2: expected 2147483647 numbers and a class label\n");
}

// Back to the built-in state took its end pointer through std::array's element
// access one past the end (caught by the assertion-checked build).
TEST(FuzzRegression, GeneratorResetRepeatsTheSequence) {
    RandomState g;
    std::vector<int> first;
    for (int i = 0; i < 40; i++)
        first.push_back(my_random(g));
    my_rand_reset(g);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(my_random(g), first[i]) << "draw " << i;
}

// Errors come back to the caller with the text and status the program ends
// with, and nothing is printed on the way.
TEST(ErrorReturn, AnAllocationFailureComesBackAsAnError) {
    ::testing::internal::CaptureStderr();
    expect_error([] { Array_1D<int>(-1, "Probe"); }, 1, "Array_1D Error : Probe\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
