// Whole runs of cbtrain and cbeval on 1, 2, 3 and 8 threads (and the default):
// the same codebooks, reports and messages, byte for byte, on splits that come
// out uneven; and the refusal of a bad thread count before anything is read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support.h"

namespace {

const std::string kCbeval = CBEVAL_BINARY;

// Sets CBTRAIN_THREADS for the runs of one scope (the children inherit it).
class ThreadsEnv {
  public:
    explicit ThreadsEnv(const char* value) {
        if (value != nullptr)
            setenv("CBTRAIN_THREADS", value, 1);
        else
            unsetenv("CBTRAIN_THREADS");
    }
    ~ThreadsEnv() { unsetenv("CBTRAIN_THREADS"); }
};

const char* const kCounts[] = {"1", "2", "3", "8", nullptr};

// A labelled data file: count vectors of dimension dim, labels from labels
// (cycled), every nan_every-th vector with a NaN component (0: none).
std::string data_file(int count, int dim, const std::vector<int>& labels, int nan_every,
                      unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> u(0, 9999);
    std::string text = std::to_string(dim) + "\n";
    for (int t = 0; t < count; t++) {
        const int y = labels[t % labels.size()];
        for (int k = 0; k < dim; k++) {
            if (nan_every > 0 && t % nan_every == nan_every - 1 && k == 0) {
                text += "nan ";
                continue;
            }
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.4f ", y * 0.5 + u(g) / 10000.0);
            text += buf;
        }
        text += std::to_string(y) + "\n";
    }
    return text;
}

struct Outcome {
    int status;
    std::string err, book;
};

Outcome train(const TempDir& dir, const std::vector<std::string>& options, const char* threads,
              const std::string& start = "") {
    ThreadsEnv env(threads);
    const std::string book = dir / "book.cb";
    std::remove(book.c_str());
    if (!start.empty())
        write_file(book, start);
    std::vector<std::string> args = options;
    args.push_back(dir / "data.dat");
    args.push_back(book);
    const RunResult r = run_cbtrain(args);
    return {r.status, r.err, file_exists(book) ? read_file(book) : "(none)"};
}

struct DataCase {
    const char* name;
    int count, dim;
    std::vector<int> labels;
    int nan_every;
};

const DataCase kData[] = {
    {"fewer vectors than threads", 5, 3, {1, 2}, 0},
    {"one class", 4000, 40, {1}, 0},          // big enough for every pass to be shared out
    {"empty classes", 900, 5, {2, 5, 3}, 0},  // classes 1 and 4 have no vectors
    {"NaN data", 800, 3, {1, 2, 3}, 37},      // steps with such a vector take the plain search
    {"many classes", 12000, 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0},
    // Two classes of unequal size on more threads: the idle ones search and sum
    // chunks of the classes' passes.
    {"classes fewer than threads", 3000, 20, {1, 2, 2}, 0},
    // With -c 16, 512 code vectors of 128 components: every LVQ step is shared out.
    {"large codebook",
     1200,
     128,
     {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32},
     0},
};

const std::vector<std::string> kModes[] = {
    {"-g", "-c", "8", "-v", "-v"},
    {"-c", "4", "-l", "3", "-v"},
    {"-N", "-n", "3", "-c", "4", "-l", "2", "-v"},
    {"-N", "-c", "2", "-l", "2", "-v"},
    {"-c", "16", "-l", "1", "-v"},
    {"-N", "-n", "2", "-c", "16", "-l", "1", "-v"},
};

TEST(ThreadRuns, SameBytesOnEveryThreadCount) {
    for (const DataCase& d : kData) {
        TempDir dir;
        write_file(dir / "data.dat", data_file(d.count, d.dim, d.labels, d.nan_every, 7));
        for (const auto& mode : kModes) {
            const Outcome want = train(dir, mode, "1");
            for (const char* n : kCounts) {
                const Outcome got = train(dir, mode, n);
                const std::string what = std::string(d.name) + ", " + mode[0] + " " + mode[1] +
                                         ", threads " + (n != nullptr ? n : "default");
                EXPECT_EQ(got.status, want.status) << what;
                EXPECT_EQ(got.err, want.err) << what;
                EXPECT_EQ(got.book, want.book) << what;
            }
        }
        // Retraining (-q) from the designed codebook.
        const Outcome start = train(dir, {"-g", "-c", "2"}, "1");
        ASSERT_EQ(start.status, 0) << d.name;
        const Outcome want = train(dir, {"-q", "-c", "2", "-l", "2", "-v"}, "1", start.book);
        for (const char* n : kCounts) {
            const Outcome got = train(dir, {"-q", "-c", "2", "-l", "2", "-v"}, n, start.book);
            EXPECT_EQ(got.err, want.err) << d.name;
            EXPECT_EQ(got.book, want.book) << d.name;
        }
    }
}

TEST(ThreadRuns, FirstBadLineOfTheFileWhereverTheSplitFalls) {
    TempDir dir;
    // Over 2 MB of records, so that a bad line falls in a later stretch and, on
    // two threads, in a later buffer; the second bad line must never be named.
    std::string text = data_file(60000, 6, {1, 2, 3}, 0, 3);
    const std::string good = text;
    std::size_t pos = 0;
    for (int line = 0; line < 52001; line++)
        pos = text.find('\n', pos) + 1;
    text.insert(pos, "1 2 3\n");                           // line 52002: too few numbers
    text.insert(text.find('\n', pos + 50000) + 1, "x\n");  // a later one
    write_file(dir / "data.dat", text);
    const std::string message =
        "ERROR: " + (dir / "data.dat") + ": line 52002: expected 6 numbers and a class label\n";
    for (const char* n : kCounts) {
        const Outcome got = train(dir, {"-g", "-c", "1"}, n);
        EXPECT_EQ(got.status, 255) << (n != nullptr ? n : "default");
        EXPECT_EQ(got.err, message) << (n != nullptr ? n : "default");
        EXPECT_EQ(got.book, "(none)");
    }
    // The same file without them reads alike on every count.
    write_file(dir / "data.dat", good + "\n\n  \n");
    const Outcome want = train(dir, {"-g", "-c", "2", "-v"}, "1");
    ASSERT_EQ(want.status, 0);
    for (const char* n : kCounts)
        EXPECT_EQ(train(dir, {"-g", "-c", "2", "-v"}, n).book, want.book);
}

TEST(ThreadRuns, BadThreadCountStopsBeforeAnythingIsRead) {
    TempDir dir;
    write_file(dir / "data.dat", data_file(20, 2, {1, 2}, 0, 1));
    for (const char* bad : {"", "0", "-1", "two", "4x", " 4", "4 ", "+2", "99999999999"}) {
        const std::string message =
            std::string("ERROR: CBTRAIN_THREADS must be a positive integer, not \"") + bad + "\"\n";
        Outcome got = train(dir, {"-c", "2"}, bad);
        EXPECT_EQ(got.status, 1) << '"' << bad << '"';
        EXPECT_EQ(got.err, message);
        EXPECT_EQ(got.book, "(none)");
        // An existing codebook stays as it was, and a missing data file is not
        // even opened.
        got = train(dir, {"-q", "-c", "2"}, bad, "2\n1 1 1\n");
        EXPECT_EQ(got.err, message);
        EXPECT_EQ(got.book, "2\n1 1 1\n");
        ThreadsEnv env(bad);
        const RunResult r = run_cbtrain({dir / "missing.dat", dir / "out.cb"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message);
        EXPECT_FALSE(file_exists(dir / "out.cb"));
    }
}

TEST(ThreadRuns, CbevalSameReportOnEveryThreadCount) {
    TempDir dir;
    write_file(dir / "data.dat", data_file(3000, 7, {1, 2, 3, 5}, 0, 5));
    ASSERT_EQ(train(dir, {"-g", "-c", "4"}, "1").status, 0);
    std::string book = read_file(dir / "book.cb");
    // A NaN code vector (as a class without vectors leaves) is never chosen.
    book += "nan nan nan nan nan nan nan 4\n";
    write_file(dir / "book.cb", book);
    const RunResult want =
        run_program(kCbeval, {"-j", "1", "-o", dir / "pred1", dir / "data.dat", dir / "book.cb"});
    ASSERT_EQ(want.status, 0) << want.err;
    for (const char* n : {"2", "3", "8"}) {
        const RunResult got =
            run_program(kCbeval, {"-j", n, "-o", dir / "pred", dir / "data.dat", dir / "book.cb"});
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.out, want.out) << n;
        EXPECT_EQ(read_file(dir / "pred"), read_file(dir / "pred1")) << n;
    }
    for (const char* n : kCounts) {
        ThreadsEnv env(n);
        EXPECT_EQ(run_program(kCbeval, {dir / "data.dat", dir / "book.cb"}).out, want.out);
    }
    for (const char* bad : {"0", "-3", "x", "2x", ""}) {
        const RunResult r = run_program(kCbeval, {"-j", bad, dir / "data.dat", dir / "book.cb"});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.err,
                  std::string("ERROR: -j must be a positive integer, not \"") + bad + "\"\n");
        EXPECT_EQ(r.out, "");
    }
    {
        // -j stands over CBTRAIN_THREADS; without it a bad value is refused.
        ThreadsEnv env("zero");
        EXPECT_EQ(run_program(kCbeval, {"-j", "2", dir / "data.dat", dir / "book.cb"}).out,
                  want.out);
        const RunResult r = run_program(kCbeval, {dir / "data.dat", dir / "book.cb"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR: CBTRAIN_THREADS must be a positive integer, not \"zero\"\n");
    }
}

}  // namespace
