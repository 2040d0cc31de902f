// cbfit's LVQ family run as a binary against the library's fit, its -v lines,
// the status line on a terminal, its documentation and its companions.

// g++ 12 with the sanitizers warns of an uninitialised std::function inside
// <regex>'s own code; it must see this before any header does.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <sstream>

#include "cbfit_support.h"
// ---- the LVQ family --------------------------------------------------------------

namespace {

struct FamilyCase {
    const char* name;
    std::vector<std::string> args;                // cbfit's options
    std::function<void(cbtrain::Settings&)> set;  // the same run's settings
    bool seeded = false;
    std::uint32_t seed = 0;
};

class CbfitFamily : public ::testing::TestWithParam<FamilyCase> {};

// Labels -5, 0, 9 are classes 1, 2, 3 to the engine: the library's own run on
// iris labelled so, its labels mapped back, is what cbfit writes, codebook and
// metric alike.
TEST_P(CbfitFamily, IsTheLibrarysFitOnTheLabelsAsTheyStand) {
    const FamilyCase& c = GetParam();
    TempDir dir;
    write_file(dir / "labelled.dat", relabelled(iris(), {{1, 0}, {2, -5}, {3, 9}}));
    write_file(dir / "classes.dat", relabelled(iris(), {{1, 2}, {2, 1}, {3, 3}}));
    std::vector<std::string> args = c.args;
    args.insert(args.end(),
                {"--metric", dir / "cbfit.metric", dir / "labelled.dat", dir / "cbfit.cb"});
    const RunResult r = run_program(kCbfit, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    cbtrain::Settings s;
    c.set(s);
    const cbtrain::VectorSet data = cbtrain::read_vectors((dir / "classes.dat").c_str());
    const cbtrain::VectorView training = cbtrain::view(data);
    const cbtrain::VectorSet start = cbtrain::design_exact(training, s);
    cbtrain::Random random = c.seeded ? cbtrain::Random(c.seed) : cbtrain::Random();
    cbtrain::Model model = cbtrain::fit(training, s, random, cbtrain::Sink{}, &start);
    model.metric.temperature = cbtrain::fit_temperature(model.codebook, model.metric, training);
    EXPECT_GT(model.metric.temperature, 0);
    cbtrain::write_codebook((dir / "fit.cb").c_str(), model.codebook);
    cbtrain::write_metric((dir / "fit.metric").c_str(), model.metric);
    EXPECT_EQ(read_file(dir / "cbfit.cb"),
              relabelled(read_file(dir / "fit.cb"), {{2, 0}, {1, -5}, {3, 9}}));
    EXPECT_EQ(read_file(dir / "cbfit.metric"), read_file(dir / "fit.metric"));
}

using cbtrain::Activation;
using cbtrain::Algorithm;

INSTANTIATE_TEST_SUITE_P(
    Rules, CbfitFamily,
    ::testing::Values(
        FamilyCase{"Lvq1",
                   {"-r", "lvq1", "-c", "3", "-l", "2"},
                   [](cbtrain::Settings& s) {
                       s.algorithm = Algorithm::lvq1;
                       s.codes = 3;
                       s.epoch = 2;
                   }},
        // olvq1's own default alpha.
        FamilyCase{"Olvq1",
                   {"--rule=olvq1", "-c", "2", "-l", "2", "-j", "2"},
                   [](cbtrain::Settings& s) {
                       s.algorithm = Algorithm::olvq1;
                       s.alpha = cbtrain::kDefaultAlphaOlvq1;
                       s.codes = 2;
                       s.epoch = 2;
                   }},
        FamilyCase{"GlvqSigmoidSeeded",
                   {"-r", "glvq", "--activation", "sigmoid", "--beta", "3.5", "-l", "2", "-c", "1",
                    "--seed", "12345"},
                   [](cbtrain::Settings& s) {
                       s.algorithm = Algorithm::glvq;
                       s.activation = Activation::sigmoid;
                       s.beta = 3.5f;
                       s.epoch = 2;
                       s.codes = 1;
                   },
                   true,
                   12345},
        FamilyCase{"Grlvq",
                   {"-r", "grlvq", "-a", "0.1", "--relevance-rate", "0.01", "-c", "2", "-l", "2"},
                   [](cbtrain::Settings& s) {
                       s.algorithm = Algorithm::grlvq;
                       s.alpha = 0.1f;
                       s.relevance_rate = 0.01f;
                       s.codes = 2;
                       s.epoch = 2;
                   }},
        FamilyCase{"GmlvqRank2",
                   {"-r", "gmlvq", "--rank", "2", "-c", "2", "-l", "2", "--threads=3"},
                   [](cbtrain::Settings& s) {
                       s.algorithm = Algorithm::gmlvq;
                       s.rank = 2;
                       s.codes = 2;
                       s.epoch = 2;
                   }},
        // Euclidean rules write a metric of their own too.
        FamilyCase{"WindowMetric",
                   {"-c", "2", "-l", "1"},
                   [](cbtrain::Settings& s) {
                       s.codes = 2;
                       s.epoch = 1;
                   }}),
    case_name<FamilyCase>);

// A warm start continues codebook and metric: two runs of one epoch from each
// other's files are the library's run from the first run's model.
TEST(CbfitFamily, InitMetricContinuesTheMetric) {
    TempDir dir;
    write_file(dir / "iris.dat", iris());
    ASSERT_EQ(run_program(kCbfit, {"-r", "gmlvq", "--rank", "3", "-c", "1", "-l", "1", "--metric",
                                   dir / "one.metric", dir / "iris.dat", dir / "one.cb"})
                  .status,
              0);
    const RunResult r = run_program(kCbfit, {"-r", "gmlvq", "-l", "1", "--init", dir / "one.cb",
                                             "--init-metric", dir / "one.metric", "--metric",
                                             dir / "two.metric", dir / "iris.dat", dir / "two.cb"});
    ASSERT_EQ(r.status, 0) << r.err;

    cbtrain::Settings s;
    s.algorithm = Algorithm::gmlvq;
    s.epoch = 1;
    const cbtrain::VectorSet data = cbtrain::read_vectors((dir / "iris.dat").c_str());
    const cbtrain::VectorSet one = cbtrain::read_vectors((dir / "one.cb").c_str());
    const cbtrain::Metric one_metric = cbtrain::read_metric((dir / "one.metric").c_str());
    EXPECT_EQ(one_metric.rank, 3);
    cbtrain::Random random;
    cbtrain::Model model =
        cbtrain::fit(cbtrain::view(data), s, random, cbtrain::Sink{}, &one, &one_metric);
    model.metric.temperature =
        cbtrain::fit_temperature(model.codebook, model.metric, cbtrain::view(data));
    cbtrain::write_codebook((dir / "fit.cb").c_str(), model.codebook);
    cbtrain::write_metric((dir / "fit.metric").c_str(), model.metric);
    EXPECT_EQ(read_file(dir / "two.cb"), read_file(dir / "fit.cb"));
    EXPECT_EQ(read_file(dir / "two.metric"), read_file(dir / "fit.metric"));
}

// -v: one line per epoch, the training errors of all the epoch's steps; the
// codebook is the one a quiet run writes.
TEST(CbfitFamily, VerboseLinesPerEpoch) {
    TempDir dir;
    write_file(dir / "iris.dat", iris());
    ASSERT_EQ(run_program(kCbfit,
                          {"-r", "grlvq", "-c", "2", "-l", "4", dir / "iris.dat", dir / "quiet.cb"})
                  .status,
              0);
    for (const char* level : {"-v", "-vv"}) {
        const RunResult r = run_program(kCbfit, {level, "-r", "grlvq", "-c", "2", "-l", "4",
                                                 dir / "iris.dat", dir / "loud.cb"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir / "loud.cb"), read_file(dir / "quiet.cb"));
        std::istringstream lines(r.err);
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, "150 vectors of dimension 4, 3 classes (labels 1 to 3)");
        std::vector<std::string> epochs;
        while (std::getline(lines, line))
            if (line.rfind("epoch ", 0) == 0)
                epochs.push_back(line);
        ASSERT_EQ(epochs.size(), 4u) << r.err;
        const std::string tail =
            std::string(level) == "-v"
                ? "\\)"
                : "\\), rate [0-9.e-]+, relevance sum [0-9.e-]+, largest [0-9.e-]+";
        for (int e = 0; e < 4; e++)
            EXPECT_TRUE(std::regex_match(
                epochs[e], std::regex("epoch " + std::to_string(e + 1) +
                                      " of 4: cost -?[0-9.e+-]+, errors [0-9]+ of 150 "
                                      "\\([0-9]+\\.[0-9][0-9]%" +
                                      tail)))
                << epochs[e];
        // -vv: the design's lines too.
        EXPECT_EQ(r.err.find("VQLBG for class 1\n") != std::string::npos,
                  std::string(level) == "-vv");
    }
}

// What a file the family's run reads can get wrong: status 255 (or 1 for the
// rank, a setting), nothing written.
TEST(CbfitFamily, RefusedStarts) {
    TempDir dir;
    write_file(dir / "iris.dat", iris());
    ASSERT_EQ(run_program(kCbfit, {"-r", "grlvq", "-c", "1", "-l", "1", "--metric",
                                   dir / "grlvq.metric", dir / "iris.dat", dir / "one.cb"})
                  .status,
              0);
    write_file(dir / "two.metric",
               "cbtrain-metric 1\nrule grlvq\ndim 2\nrank 0\ntau 0\nlambda 0.5 0.5\n");
    struct Refused {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Refused> cases = {
        {{"-a", "3e38", "-c", "2", "-l", "2"},
         255,
         "cbfit: code vector 1 left the finite range in training: the learning rate (--alpha) "
         "is too large for the data\n"},
        {{"-r", "lvq1", "-a", "3e38", "-c", "2", "-l", "2"},
         255,
         "cbfit: a code vector left the finite range at step 5 of 300: the learning rate "
         "(--alpha) is too large for the data\n"},
        {{"-r", "group", "--group-size", "151"},
         1,
         "cbfit: --group-size 151 is above the 150 vectors of " + dir / "iris.dat" + "\n"},
        {{"-r", "gmlvq", "--rank", "5"},
         1,
         "cbfit: --rank 5 is above the dimension 4 of " + dir / "iris.dat" + "\n"},
        {{"-r", "gmlvq", "--init", dir / "one.cb", "--init-metric", dir / "grlvq.metric"},
         255,
         "cbfit: " + dir / "grlvq.metric" + " holds a metric of rule grlvq, not of gmlvq\n"},
        {{"-r", "grlvq", "--init", dir / "one.cb", "--init-metric", dir / "two.metric"},
         255,
         "cbfit: " + dir / "two.metric" + " holds a metric of dimension 2, " + dir / "iris.dat" +
             " of dimension 4\n"},
        {{"-r", "grlvq", "--init", dir / "one.cb", "--init-metric", dir / "missing.metric"},
         255,
         "cbfit: open " + dir / "missing.metric" + " failed!\n"},
        {{"-r", "grlvq", "--metric", dir / "iris.dat"},
         255,
         "cbfit: output " + dir / "iris.dat" + " is the same file as input " + dir / "iris.dat" +
             "\n"}};
    for (const Refused& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {dir / "iris.dat", dir / "out.cb"});
        const RunResult r = run_program(kCbfit, args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(file_exists(dir / "out.cb"));
    }
    EXPECT_EQ(read_file(dir / "iris.dat"), iris());
}

// A rate that makes lvq1 oscillate outwards leaves finite code vectors 1e29
// away, beyond any finite distance: refused, with --metric or without (where
// the temperature's fit would fail for a reason that names no option).
TEST(CbfitFamily, CodesBeyondFiniteDistancesAreRefused) {
    TempDir dir;
    write_file(dir / "six.dat", "2\n-2 -2 2\n1 2 1\n0 3 2\n2 1 2\n3 1 2\n-1 3 2\n");
    const std::vector<std::string> run = {"-r", "lvq1", "-a", "10", "-c", "1", "-l", "13"};
    for (const bool metric : {false, true}) {
        std::vector<std::string> args = run;
        if (metric)
            args.insert(args.end(), {"--metric", dir / "out.metric"});
        args.insert(args.end(), {dir / "six.dat", dir / "out.cb"});
        const RunResult r = run_program(kCbfit, args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err,
                  "cbfit: training vector 1 is 1e30 or more from every code vector after "
                  "training: the learning rate (--alpha) is too large for the data\n");
        EXPECT_FALSE(file_exists(dir / "out.cb"));
        EXPECT_FALSE(file_exists(dir / "out.metric"));
    }
    // Three epochs stop before the codes leave: a codebook, written.
    std::vector<std::string> args = {"-r", "lvq1", "-a", "10", "-c", "1", "-l", "3"};
    args.insert(args.end(), {dir / "six.dat", dir / "kept.cb"});
    EXPECT_EQ(run_program(kCbfit, args).status, 0);
    // A start that far needs no rate to be: the message names --init too.
    // (Training vector 3 has a code vector near; 1 has none.)
    write_file(dir / "part.dat", "1\n0 1\n1 2\n1.1e15 1\n");
    write_file(dir / "far.cb", "1\n1.1e15 1\n-1.1e15 2\n");
    const std::string far = "cbfit: training vector 1 is 1e30 or more from every code vector";
    const std::vector<std::pair<std::vector<std::string>, std::string>> warm = {
        {{"-r", "lvq1", "-l", "1", "-a", "1e-30"},
         far + " after training: the learning rate (--alpha) is too large for the data, or the "
               "--init codebook too far from it\n"},
        {{"-r", "lbg"}, far + ": the --init codebook is that far from the data\n"}};
    for (const auto& [options, err] : warm) {
        std::vector<std::string> run_args = options;
        run_args.insert(run_args.end(),
                        {"--init", dir / "far.cb", dir / "part.dat", dir / "out.cb"});
        const RunResult r = run_program(kCbfit, run_args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, err);
        EXPECT_FALSE(file_exists(dir / "out.cb"));
    }
}

// Codebook and metric are one model: when either cannot be written, neither
// file is replaced.
TEST(CbfitFamily, AModelIsWrittenWholeOrNotAtAll) {
    TempDir dir;
    write_file(dir / "iris.dat", iris());
    write_file(dir / "old.cb", "old codebook\n");
    write_file(dir / "old.metric", "old metric\n");
    const std::vector<std::string> run = {"-r", "grlvq", "-c", "1", "-l", "1"};
    struct Case {
        std::string code, metric, err;
    };
    const std::vector<Case> cases = {
        {dir / "old.cb", "/dev/full", "cbfit: write /dev/full failed!\n"},
        {"/dev/full", dir / "old.metric", "cbfit: write /dev/full failed!\n"},
        {dir / "old.cb", dir / "no/such.metric",
         "cbfit: open " + dir / "no/such.metric" + " failed!\n"}};
    for (const Case& c : cases) {
        std::vector<std::string> args = run;
        args.insert(args.end(), {"--metric", c.metric, dir / "iris.dat", c.code});
        const RunResult r = run_program(kCbfit, args);
        EXPECT_EQ(r.status, 255) << c.code << " " << c.metric;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(dir / "old.cb"), "old codebook\n");
        EXPECT_EQ(read_file(dir / "old.metric"), "old metric\n");
    }
    // No temporary file is left behind.
    EXPECT_EQ(dir.entries().size(), 3u);
}

}  // namespace

namespace {

// On a terminal the status line is cbtrain's, under cbfit's name, erased at
// the end and before every line of -v; the codebook is the one written without.
TEST(CbfitTerminal, DrawsTheStatusLineAndErasesIt) {
    TempDir dir;
    const std::string data = source_path("examples/letter-train.dat");
    // Long enough for the line's first draw (at most every 0.1 s) to come
    // within the LVQ phase.
    const std::vector<std::string> run = {"-r", "gmlvq", "-c", "8", "-l", "10", "-j", "1"};
    for (const bool verbose : {false, true}) {
        std::vector<std::string> args = run;
        if (verbose)
            args.push_back("-v");
        std::vector<std::string> a = args, b = args;
        a.insert(a.end(), {data, dir / "a.cb"});
        b.insert(b.end(), {data, dir / "b.cb"});
        int status = -1;
        const std::string screen = run_on_terminal(kCbfit, a, &status);
        ASSERT_EQ(status, 0) << screen;
        EXPECT_NE(screen.find("\rcbfit: lvq epoch "), std::string::npos) << screen;
        ASSERT_GE(screen.size(), 4u);
        const RunResult r = run_program(kCbfit, b);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(read_file(dir / "a.cb"), read_file(dir / "b.cb"));
        // Without the drawn lines, the screen holds exactly what -v prints.
        std::string said;
        for (std::size_t at = 0; at < screen.size();) {
            if (screen[at] == '\r') {
                const std::size_t end = screen.find("\033[K", at);
                ASSERT_NE(end, std::string::npos);
                at = end + 3;
                continue;
            }
            said += screen[at++];
        }
        EXPECT_EQ(said, r.err);
        EXPECT_EQ(r.err.empty(), !verbose);
    }
}

}  // namespace

namespace {

// The manual page and the docs page name every option --help lists, and the
// docs table gives each its Python parameter.
TEST(CbfitDocs, EveryOptionOfTheHelpIsDocumented) {
    const std::string help = run_program(kCbfit, {"--help"}).out;
    const std::string man = read_file(source_path("man/cbfit.1"));
    const std::string docs = read_file(source_path("docs/cbfit.md"));
    std::istringstream lines(help);
    std::string line;
    int options = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, std::regex("^  (?:-., |    )--([a-z-]+)")))
            continue;
        options++;
        const std::string name = m[1];
        std::string roff = "\\-\\-";
        for (char ch : name)
            roff += ch == '-' ? std::string("\\-") : std::string(1, ch);
        EXPECT_NE(man.find(roff), std::string::npos) << name;
        EXPECT_TRUE(std::regex_search(
            docs, std::regex("\n\\| `(-., )?--" + name + "[ `][^\n]*\\| [^|\n]*`[A-Za-z_.]+[`=(]")))
            << name;
    }
    EXPECT_EQ(options, 19);
}

}  // namespace

namespace {

// The companions answer --version alike.
TEST(CbfitCompanions, VersionsAlike) {
    for (const auto& [program, name] : {std::pair<std::string, std::string>{kCbfit, "cbfit"},
                                        {CBEVAL_BINARY, "cbeval"},
                                        {CBDATA_BINARY, "cbdata"}}) {
        const RunResult r = run_program(program, {"--version"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, name + " (cbtrain) 1.0\n");
        EXPECT_EQ(r.err, "");
    }
}

// A codebook and its metric from cbfit are a whole model for cbeval: on
// labels as they stand, cbeval --metric counts what the library's
// metric_classify gives.
TEST(CbfitCompanions, CbevalMeasuresUnderTheMetric) {
    TempDir dir;
    write_file(dir / "labelled.dat", relabelled(iris(), {{1, 0}, {2, -5}, {3, 9}}));
    for (const std::string rule : {"grlvq", "gmlvq"}) {
        ASSERT_EQ(run_program(kCbfit, {"-r", rule, "-c", "1", "-l", "3", "--metric", dir / "m",
                                       dir / "labelled.dat", dir / "cb"})
                      .status,
                  0);
        const RunResult r =
            run_program(CBEVAL_BINARY, {"--metric", dir / "m", dir / "labelled.dat", dir / "cb"});
        ASSERT_EQ(r.status, 0) << r.err;

        const cbtrain::VectorSet data = cbtrain::read_vectors((dir / "labelled.dat").c_str());
        const cbtrain::VectorSet book = cbtrain::read_vectors((dir / "cb").c_str());
        const cbtrain::Metric metric = cbtrain::read_metric((dir / "m").c_str());
        std::vector<int> code(static_cast<std::size_t>(data.count));
        cbtrain::metric_classify(book, metric, cbtrain::view(data), code.data(), nullptr);
        int right = 0;
        for (int t = 0; t < data.count; t++)
            right += book.labels[code[static_cast<std::size_t>(t)]] == data.labels[t];
        char line[64];  // 100 x right / 150 is never a half in the last place
        std::snprintf(line, sizeof line, "accuracy: %.2f%% (%d/150)\n", 100.0 * right / 150, right);
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), line) << rule;
        EXPECT_GT(right, 130) << rule;
    }
}

}  // namespace
