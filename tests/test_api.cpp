// The library interface: errors as values of the program's text and status,
// results equal to the program's, the caller's generator, and runs on several
// threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cbtrain/cbtrain.h"
#include "lbg/lbg_engi.h"
#include "random/my_rand.h"
#include "support.h"

namespace {

using cbtrain::Algorithm;
using cbtrain::Settings;
using cbtrain::VectorSet;

// A sink that keeps the text, and counts progress reports.
struct Captured {
    // Collects the message text in the order the library writes it, so it can be compared byte for
    // byte with what the program prints to standard error.
    std::string text;
    long long reports = 0;
    // The sink holds a plain pointer to this object, so the object must outlive each call that
    // uses the sink and must not be moved meanwhile. The lambdas capture nothing, which is why
    // they get the object back by casting the context pointer.
    cbtrain::Sink sink() {
        cbtrain::Sink s;
        s.context = this;
        s.write = [](void* c, const char* t, std::size_t n) {
            static_cast<Captured*>(c)->text.append(t, n);
        };
        s.progress = [](void* c, const cbtrain::Progress&) {
            static_cast<Captured*>(c)->reports++;
        };
        return s;
    }
};

// A set from rows of dim values and their labels.
VectorSet set_of(int dim, const std::vector<float>& values, const std::vector<int>& labels) {
    // The number of labels sets the number of rows, so values must hold labels.size() * dim
    // floats; nothing here checks that. Values are taken row by row: with dim 2, component 0 of
    // row 1 comes from values[2].
    VectorSet s(static_cast<long long>(labels.size()), dim);
    for (std::size_t i = 0; i < labels.size(); i++) {
        for (int k = 0; k < dim; k++)
            s.rows[i][k] = values[i * static_cast<std::size_t>(dim) + static_cast<std::size_t>(k)];
        s.labels[i] = labels[i];
        // max_label is only ever raised. Labels {1, 1, 2, 2} give 2, while {-1, -2} leave the
        // constructor's value, which is how the tests below build a set without a class.
        if (labels[i] > s.max_label)
            s.max_label = labels[i];
    }
    return s;
}

std::string iris() {
    return source_path("examples/iris.dat");
}

// ---- Errors: the program's text and status, nothing printed, nothing leaked
// (the sanitizer build checks for leaks at exit).

TEST(ApiErrors, BadFilesNameFileAndLine) {
    TempDir dir;
    write_file(dir / "record.dat", "2\n1 2 1\n\n3 x 2\n");
    write_file(dir / "header.dat", "\n2 3\n1 2 1\n");
    struct FileCase {
        std::string path;
        std::string message;
    };
    const FileCase cases[] = {
        {dir / "record.dat",
         "ERROR: " + (dir / "record.dat") + ": line 4: expected 2 numbers and a class label\n"},
        {dir / "header.dat", "ERROR: " + (dir / "header.dat") +
                                 ": line 2: the first line must hold the dimension, an integer "
                                 "of 1 or more\n"},
        {dir / "missing.dat", "open " + (dir / "missing.dat") + " failed!\n"},
        // A directory opens but cannot be read.
        {dir.path(), "open " + dir.path() + " failed!\n"},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.path);
        ::testing::internal::CaptureStderr();
        // Standard error is captured around the call because the library has to hand its text over
        // in the error and print nothing itself. The capture is ended in the same round, since
        // GoogleTest allows one at a time.
        expect_error([&] { cbtrain::read_vectors(c.path.c_str()); }, 255, c.message);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    // A missing parent directory makes opening the output fail; the error has the same wording and
    // status as a failed open for reading.
    expect_error(
        [&] { cbtrain::write_codebook((dir / "no-such-dir/c.cb").c_str(), set_of(1, {1}, {1})); },
        255, "open " + (dir / "no-such-dir/c.cb") + " failed!\n");
}

TEST(ApiErrors, AllocationFailuresNameTheArray) {
    const VectorSet data = set_of(1, {1, 2, 3, 4}, {1, 1, 2, 2});
    const VectorSet unlabelled = set_of(1, {1, 2}, {-1, -2});
    Settings negative;
    negative.codes = -1;
    Settings group;
    group.algorithm = Algorithm::group;
    // The largest 32-bit int, so that the group's array, named NCode in the message, is too large
    // to get.
    group.OptN = 2147483647;
    cbtrain::Random random;
    // Not const, unlike the data sets, because refine trains the codebook it is given in place.
    VectorSet book = set_of(1, {1, 4}, {1, 2});
    struct AllocCase {
        const char* name;
        std::function<void()> run;
        std::string message;
    };
    // Each case pairs one oversized or impossible request with the array named in the error. The
    // first asks for 2^40 rows of 2^20 components, 2^60 values in all. The second asks for 2^31
    // rows, one more than an int can count. A count of -1 and a set without a class also end as
    // allocation errors, with no message of their own.
    const AllocCase cases[] = {
        {"huge set", [] { VectorSet(1LL << 40, 1 << 20); },
         "Alloc2d error!\nArray_2D Error : DataMatrix\n"},
        {"more rows than an int", [] { VectorSet(1LL << 31, 1, "CodeBook", "CodeClass"); },
         "Alloc2d error!\nArray_2D Error : CodeBook\n"},
        {"negative codes", [&] { cbtrain::design(cbtrain::view(data), negative); },
         "Alloc2d error!\nArray_2D Error : OneBook\n"},
        {"no class", [&] { cbtrain::design(cbtrain::view(unlabelled), Settings{}); },
         "Alloc2d error!\nArray_2D Error : CodeBook\n"},
        {"huge group", [&] { cbtrain::refine(book, cbtrain::view(data), group, random); },
         "Alloc2d error!\nArray_2D Error : NCode\n"},
    };
    for (const AllocCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Allocation errors carry status 1, where the file errors above carry 255.
        expect_error(c.run, 1, c.message);
    }
}

TEST(ApiErrors, CodebookChecks) {
    const VectorSet data = set_of(2, {1, 2, 3, 4}, {1, 2});
    // Two empty codebooks are needed: this const one is passed as a starting codebook or to
    // classify, while no_codes can be changed and so can go to refine.
    const VectorSet empty(0, 2, "CodeBook", "CodeClass");
    VectorSet no_codes(0, 2, "CodeBook", "CodeClass");
    const VectorSet narrow = set_of(1, {1, 2}, {1, 2});
    const VectorSet one_class = set_of(2, {1, 2}, {1});
    Settings zero;
    zero.codes = 0;
    cbtrain::Random random;
    // One slot for each of the two data vectors, as classify would fill it.
    int index[2];
    expect_error([&] { cbtrain::refine(no_codes, cbtrain::view(data), Settings{}, random); }, 255,
                 "ERROR: no code vectors to train\n");
    // Retraining checks the classes first, as -q does.
    expect_error([&] { cbtrain::train(cbtrain::view(data), Settings{}, random, {}, &empty); }, 255,
                 "ERROR: too many classes in data file!\n");
    // With no label above 0 the class check has nothing to object to, so the same empty codebook
    // now gets as far as the check for code vectors.
    const VectorSet unlabelled = set_of(2, {1, 2}, {-1});
    expect_error([&] { cbtrain::train(cbtrain::view(unlabelled), Settings{}, random, {}, &empty); },
                 255, "ERROR: no code vectors to train\n");
    // Zero codes get a message of their own, unlike -1 in the test before, which fails as an
    // allocation. The status is 1, as for other command-line mistakes.
    expect_error([&] { cbtrain::design(cbtrain::view(data), zero); }, 1,
                 "ERROR: -c needs 1 or more code vectors per class\n");
    expect_error([&] { cbtrain::check_retrain(narrow, cbtrain::view(data)); }, 255,
                 "ERROR: CodeDim != DataDim\n");
    // The codebook knows class 1 only, while the data has a class 2. The dimensions agree, so it
    // is the class check that fails.
    expect_error([&] { cbtrain::check_retrain(one_class, cbtrain::view(data)); }, 255,
                 "ERROR: too many classes in data file!\n");
    expect_error([&] { cbtrain::classify(narrow, cbtrain::view(data), index, nullptr); }, 255,
                 "ERROR: CodeDim != DataDim\n");
    expect_error([&] { cbtrain::classify(empty, cbtrain::view(data), index, nullptr); }, 255,
                 "ERROR: no code vectors to classify with\n");
    // With LBG only an empty codebook is no error: there is nothing to train.
    Settings lbg;
    // The refine call below has no expectation around it: an exception thrown there would fail the
    // test by itself.
    lbg.algorithm = Algorithm::lbg;
    cbtrain::refine(no_codes, cbtrain::view(data), lbg, random);
}

// ---- The program's results

struct Mode {
    const char* name;
    // These words and the settings beside them must describe the same run. A value changed in one
    // and not in the other makes the comparison with the program fail.
    std::vector<std::string> args;  // of cbtrain, all -v
    Settings settings;
};

// One mode for each algorithm. Settings that are not assigned keep their defaults, and the
// matching options are left out of the words, so the defaults are compared too.
std::vector<Mode> modes() {
    std::vector<Mode> m;
    Settings lbg;
    lbg.algorithm = Algorithm::lbg;
    lbg.codes = 8;
    // The level counts the -v options: two of them here, one in the other modes.
    lbg.verbose = 2;
    m.push_back({"lbg", {"-g", "-c", "8", "-v", "-v"}, lbg});
    Settings window;
    window.codes = 4;
    window.epoch = 3;
    window.alpha = 0.1f;
    window.verbose = 1;
    m.push_back({"window", {"-c", "4", "-l", "3", "-a", "0.1", "-v"}, window});
    Settings group;
    group.algorithm = Algorithm::group;
    group.codes = 2;
    group.epoch = 2;
    group.OptN = 3;
    group.verbose = 1;
    m.push_back({"group", {"-N", "-n", "3", "-c", "2", "-l", "2", "-v"}, group});
    return m;
}

TEST(ApiResults, SameCodebookAndMessagesAsTheProgram) {
    TempDir dir;
    for (const Mode& mode : modes()) {
        SCOPED_TRACE(mode.name);
        std::vector<std::string> args = mode.args;
        args.push_back(iris());
        args.push_back(dir / "cli.cb");
        // The program runs first and leaves cli.cb and its standard error as the reference for the
        // calls below.
        const RunResult cli = run_cbtrain(args);
        ASSERT_EQ(cli.status, 0) << cli.err;

        Captured out;
        const VectorSet data = cbtrain::read_vectors(iris().c_str(), out.sink());
        // A new generator for each mode, because each run of the program starts its random numbers
        // from the beginning. One shared by the modes would have moved on, and the codebooks would
        // differ.
        cbtrain::Random random;
        const VectorSet book =
            cbtrain::train(cbtrain::view(data), mode.settings, random, out.sink());
        cbtrain::write_codebook((dir / "api.cb").c_str(), book);
        EXPECT_EQ(read_file(dir / "api.cb"), read_file(dir / "cli.cb"));
        // The API's captured text lacks the program's line about the loaded file, so it is put in
        // front before comparing. The numbers are those of the iris data, 150 vectors in 3
        // classes.
        const std::string loaded = "150 vector loaded, 3 class\n";
        EXPECT_EQ(loaded + out.text, cli.err);

        // Retraining the result (-q; group LVQ after the group mode), from the
        // file and from the codebook the API wrote.
        const bool group = mode.settings.algorithm == Algorithm::group;
        // With -q the last file is both the starting codebook and the output, so cli.cb is
        // replaced by its retrained form. The checks above must therefore come first.
        std::vector<std::string> again_args = {"-q", "-l", "2", "-v"};
        if (group)
            again_args.insert(again_args.end(), {"-N", "-n", "2"});
        again_args.push_back(iris());
        again_args.push_back(dir / "cli.cb");
        const RunResult again = run_cbtrain(again_args);
        ASSERT_EQ(again.status, 0) << again.err;
        // After the LBG and window modes the algorithm stays at its default here, as the program's
        // does when -N is not given.
        Settings retrain;
        retrain.epoch = 2;
        retrain.verbose = 1;
        if (group) {
            retrain.algorithm = Algorithm::group;
            retrain.OptN = 2;
        }
        Captured out2;
        cbtrain::Random random2;
        // Read before api.cb is overwritten with the retrained codebook further down. Starting
        // from the written file instead of from book gives the API the same rounded text that the
        // program reads.
        const VectorSet start = cbtrain::read_vectors((dir / "api.cb").c_str());
        const VectorSet retrained =
            cbtrain::train(cbtrain::view(data), retrain, random2, out2.sink(), &start);
        cbtrain::write_codebook((dir / "api.cb").c_str(), retrained);
        EXPECT_EQ(read_file(dir / "api.cb"), read_file(dir / "cli.cb"));
        EXPECT_EQ(loaded + out2.text, again.err);
    }
}

TEST(ApiResults, ClassifyIsWinningCell) {
    // Random rows with ties, far values and NaN, against the plain search.
    std::uint32_t state = 12345;
    // A linear congruential generator. The unsigned arithmetic wraps modulo 2^32, so the same rows
    // come out on every platform.
    auto next = [&] { return state = state * 1103515245u + 12345u; };
    for (int dim : {1, 3, 17}) {
        for (int codes : {1, 2, 9}) {
            SCOPED_TRACE("dim " + std::to_string(dim) + " codes " + std::to_string(codes));
            VectorSet book(codes, dim, "CodeBook", "CodeClass");
            VectorSet data(37, dim);
            auto value = [&] {
                // The low bits of such a generator repeat after short periods, so the lowest eight
                // are dropped before taking remainders.
                const std::uint32_t r = next() >> 8;
                if (r % 53 == 0)
                    return std::nanf("");
                // The square of 3e19 is 9e38, past the largest float of about 3.4e38, so distances
                // to such a value overflow to infinity.
                if (r % 61 == 0)
                    return 3e19f;
                // Whole numbers from -3 to 3. The conversion to float comes before the
                // subtraction; in unsigned arithmetic a remainder of 0 would wrap instead of
                // giving -3.
                return static_cast<float>(r % 7) - 3;  // many ties
            };
            for (int i = 0; i < codes; i++)
                for (int k = 0; k < dim; k++)
                    book.rows[i][k] = value();
            for (int t = 0; t < data.count; t++)
                for (int k = 0; k < dim; k++)
                    data.rows[t][k] = value();
            std::vector<int> index(data.count);
            // all holds one row of codes distances for each data vector, so the distance from
            // vector t to code i is at t * codes + i.
            std::vector<float> dist(data.count), all(static_cast<std::size_t>(data.count) * codes);
            cbtrain::classify(book, cbtrain::view(data), index.data(), dist.data());
            cbtrain::distances(book, cbtrain::view(data), all.data());
            for (int t = 0; t < data.count; t++) {
                float d;
                // Ties are frequent, so equal indices also show that classify settles a tie for
                // the same code vector as the plain search.
                EXPECT_EQ(index[t], winning_cell(book.rows, data.rows[t], codes, dim, &d)) << t;
                // Compared as bits because NaN is not equal to itself, so a plain comparison would
                // fail on the very rows that matter.
                EXPECT_EQ(float_bits(dist[t]), float_bits(d)) << t;
                for (int i = 0; i < codes; i++)
                    EXPECT_EQ(float_bits(all[static_cast<std::size_t>(t) * codes + i]),
                              float_bits(static_cast<float>(
                                  squared_distance(book.rows[i], data.rows[t], dim))));
            }
        }
    }
}

// ---- Progress: the documented reports, and the same results as without them

struct Report {
    // A string of its own, so the recorded phase does not depend on how long the text behind the
    // callback's argument lives.
    std::string phase;
    int part, parts;
    long long done, total;
    bool operator==(const Report& o) const {
        return phase == o.phase && part == o.part && parts == o.parts && done == o.done &&
               total == o.total;
    }
};

// GoogleTest finds this by argument type and uses it when a comparison fails, printing for example
// "lvq 1/3 150/450" in place of raw bytes.
void PrintTo(const Report& r, std::ostream* os) {
    *os << r.phase << " " << r.part << "/" << r.parts << " " << r.done << "/" << r.total;
}

struct Recorder {
    std::string text;
    std::vector<Report> reports;
    cbtrain::Sink sink() {
        cbtrain::Sink s;
        s.context = this;
        s.write = [](void* c, const char* t, std::size_t n) {
            static_cast<Recorder*>(c)->text.append(t, n);
        };
        s.progress = [](void* c, const cbtrain::Progress& p) {
            static_cast<Recorder*>(c)->reports.push_back(
                {p.phase, p.part, p.parts, p.done, p.total});
        };
        return s;
    }
};

// Two codebooks count as equal when their written files are. The text is read before the temporary
// directory goes out of scope.
std::string codebook_text(const VectorSet& book) {
    TempDir dir;
    cbtrain::write_codebook((dir / "c.cb").c_str(), book);
    return read_file(dir / "c.cb");
}

TEST(ApiProgress, DesignReportsEveryClassAndPass) {
    const VectorSet data = cbtrain::read_vectors(iris().c_str());
    Settings s;
    s.codes = 4;
    // The expected number of reports is counted from the "VQ error" lines, so the design must be
    // verbose enough to write them.
    s.verbose = 2;
    Recorder with;
    Captured without;
    const VectorSet a = cbtrain::design(cbtrain::view(data), s, with.sink());
    cbtrain::Sink quiet = without.sink();
    // Only the reports are switched off and the text is still captured, so both the codebook and
    // the messages can be compared.
    quiet.progress = nullptr;
    const VectorSet b = cbtrain::design(cbtrain::view(data), s, quiet);
    EXPECT_EQ(codebook_text(a), codebook_text(b));
    EXPECT_EQ(with.text, without.text);
    // One report as each class starts, one per Lloyd pass ("VQ error" line),
    // one at the end.
    int passes = 0;
    // The step at the end moves past the start of the match just found; without it the search
    // would find the same line forever.
    for (std::size_t at = 0; (at = with.text.find("VQ error", at)) != std::string::npos; at++)
        passes++;
    ASSERT_EQ(with.reports.size(), 3u + passes + 1u);
    EXPECT_EQ(with.reports.front(), (Report{"design", 1, 3, 0, 3}));
    EXPECT_EQ(with.reports.back(), (Report{"design", 3, 3, 3, 3}));
    // The last report is left out because all classes are done there. In the others done is one
    // less than part: while class 2 is worked on, 1 is done. Parts may repeat but must not go
    // back.
    for (std::size_t i = 0; i + 1 < with.reports.size(); i++) {
        const Report& r = with.reports[i];
        EXPECT_EQ(r.phase, "design");
        EXPECT_EQ(r.done, r.part - 1);
        EXPECT_LE(r.part, with.reports[i + 1].part);
    }
}

TEST(ApiProgress, LvqReportsEvery4096StepsAndEachEpoch) {
    // 10000 vectors for one epoch (4096, 8192, the end), and iris for three.
    std::vector<float> values;
    std::vector<int> labels;
    for (int t = 0; t < 10000; t++) {
        values.push_back(static_cast<float>(t % 17));
        values.push_back(static_cast<float>(t % 5));
        labels.push_back(1 + t % 2);
    }
    const VectorSet big = set_of(2, values, labels);
    const VectorSet data = cbtrain::read_vectors(iris().c_str());
    struct LvqCase {
        const char* name;
        const VectorSet* data;
        Algorithm algorithm;
        int epoch;
        std::vector<Report> expected;
    };
    // The total is vectors times epochs. In 10000 steps the multiples of 4096 are 4096 and 8192,
    // and the end of the epoch adds the third report. Iris has 150 vectors, fewer than 4096, so it
    // reports at 150, 300 and 450 only.
    const LvqCase cases[] = {
        {"window 10000 x 1",
         &big,
         Algorithm::window,
         1,
         {{"lvq", 1, 1, 4096, 10000}, {"lvq", 1, 1, 8192, 10000}, {"lvq", 1, 1, 10000, 10000}}},
        {"group 10000 x 1",
         &big,
         Algorithm::group,
         1,
         {{"lvq", 1, 1, 4096, 10000}, {"lvq", 1, 1, 8192, 10000}, {"lvq", 1, 1, 10000, 10000}}},
        {"window iris x 3",
         &data,
         Algorithm::window,
         3,
         {{"lvq", 1, 3, 150, 450}, {"lvq", 2, 3, 300, 450}, {"lvq", 3, 3, 450, 450}}},
    };
    for (const LvqCase& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.algorithm = c.algorithm;
        s.epoch = c.epoch;
        s.codes = 2;
        s.OptN = 2;
        s.verbose = 1;
        Recorder with;
        Captured without;
        cbtrain::Sink quiet = without.sink();
        quiet.progress = nullptr;
        // Both codebooks are designed alike and with the quiet sink, so the two refinements start
        // equal and the design's own reports stay out of the recorder.
        VectorSet a = cbtrain::design(cbtrain::view(*c.data), s, quiet);
        VectorSet b = cbtrain::design(cbtrain::view(*c.data), s, quiet);
        cbtrain::Random ra, rb;
        cbtrain::refine(a, cbtrain::view(*c.data), s, ra, with.sink());
        // Removes the design's messages, which the recorder did not see, so the two texts cover
        // the refinement alone.
        without.text.clear();
        cbtrain::refine(b, cbtrain::view(*c.data), s, rb, quiet);
        EXPECT_EQ(codebook_text(a), codebook_text(b));
        EXPECT_EQ(with.text, without.text);
        EXPECT_EQ(with.reports, c.expected);
    }
}

// ---- The generator

TEST(ApiRandom, DefaultIsTheProgramsStreamAndSeedsRepeat) {
    RandomState builtin;
    cbtrain::Random fixed;
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(fixed.next(), my_random(builtin)) << i;
    for (std::uint32_t seed : {0u, 1u, 42u, 0xffffffffu}) {
        SCOPED_TRACE(seed);
        cbtrain::Random a(seed), b(seed), d;
        // The built-in state is the one seed 1 gives.
        const bool builtin_seed = seed == 1;
        RandomState seeded;
        my_srandom(seeded, seed);
        bool differs = false;
        for (int i = 0; i < 1000; i++) {
            // Drawn once and then compared with the other streams, each of which moves one step a
            // round. Once a difference is found d is no longer advanced, which changes nothing
            // because differs stays true.
            const int v = a.next();
            ASSERT_EQ(v, b.next());
            ASSERT_EQ(v, my_random(seeded));
            differs = differs || v != d.next();
        }
        EXPECT_EQ(differs, !builtin_seed);
    }
}

// ---- Reentrancy: different runs at once on threads give the bytes of the
// same runs one after another.

struct Job {
    Settings settings;
    // A seed of 0 cannot be asked for here: run_job takes it to mean the default generator, whose
    // numbers are those of seed 1.
    std::uint32_t seed;  // 0: the default generator
    VectorSet book;
    std::string text;
};

// What it changes is local or belongs to job, and data is only read. That is what lets the threads
// below run it at the same time.
void run_job(const VectorSet& data, Job& job) {
    Captured out;
    cbtrain::Random random = job.seed == 0 ? cbtrain::Random() : cbtrain::Random(job.seed);
    job.book = cbtrain::train(cbtrain::view(data), job.settings, random, out.sink());
    job.text = out.text;
}

TEST(ApiThreads, ConcurrentRunsEqualSequentialOnes) {
    const VectorSet data = cbtrain::read_vectors(iris().c_str());
    std::vector<Job> jobs;
    const Algorithm algorithms[] = {Algorithm::window, Algorithm::group, Algorithm::lbg};
    // Jobs 0 to 5 take the three algorithms twice, with 2, 4 and 8 codes and 2 or 3 epochs in
    // turn. The first three use the default generator, the others the seeds 21, 28 and 35.
    for (int i = 0; i < 6; i++) {
        Job job;
        job.settings.algorithm = algorithms[i % 3];
        job.settings.codes = 1 << (i % 3 + 1);
        job.settings.epoch = 2 + i % 2;
        job.settings.OptN = 1 + i % 3;
        job.settings.verbose = 2;
        job.seed = static_cast<std::uint32_t>(i < 3 ? 0 : 7 * i);
        jobs.push_back(std::move(job));
    }
    std::vector<Job> alone(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); i++) {
        alone[i].settings = jobs[i].settings;
        alone[i].seed = jobs[i].seed;
        run_job(data, alone[i]);
    }
    // Each thread also reads the data itself and writes its codebook, all at once.
    TempDir dir;
    std::vector<std::thread> threads;
    // The index is captured by value because the loop variable goes on changing. Each thread
    // writes to its own element of jobs, and the vector is not resized while they run.
    for (std::size_t i = 0; i < jobs.size(); i++)
        threads.emplace_back([&jobs, &dir, i] {
            const VectorSet own = cbtrain::read_vectors(iris().c_str());
            run_job(own, jobs[i]);
            cbtrain::write_codebook((dir / ("t" + std::to_string(i))).c_str(), jobs[i].book);
        });
    // The results may be read only after all threads are joined.
    for (std::thread& t : threads)
        t.join();
    for (std::size_t i = 0; i < jobs.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(jobs[i].text, alone[i].text);
        cbtrain::write_codebook((dir / "alone").c_str(), alone[i].book);
        EXPECT_EQ(read_file(dir / ("t" + std::to_string(i))), read_file(dir / "alone"));
        // Keeps two empty codebooks from passing as equal results.
        EXPECT_GT(jobs[i].book.count, 0);
    }
}

}  // namespace
