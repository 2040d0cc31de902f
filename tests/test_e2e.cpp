// Whole runs on real data, pinned byte for byte: codebook text and progress.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

// Runs the cbtrain program on the iris data and compares its exit status, progress text and
// finished codebook with recorded text. Each PinnedRun carries one set of options with the output
// expected from it; the parameterised test adds the paths, runs the program and then reads the
// codebook back. The retrain test instead chains three runs over one code file, so each stage
// starts from the rows the stage before it wrote. Both tests build the expected progress from
// shared strings followed by the epoch lines.
const std::string kIrisLoaded = "150 vector loaded, 3 class\n";
// One block per class in label order, expected only where a verbose run designs its own codebook.
// The retrain runs start from a code file, so their expected text leaves it out.
const std::string kIrisDesignTwo =
    "VQLBG for class 1\nCurrent code vector number: 2\n"
    "VQLBG for class 2\nCurrent code vector number: 2\n"
    "VQLBG for class 3\nCurrent code vector number: 2\n";

struct PinnedRun {
    // Becomes the last part of the test's name, so it must be unique in the suite and hold only
    // letters, digits or underscores.
    const char* name;
    // Switches only; the test appends the two paths after them.
    std::vector<std::string> options;
    // The first line is the number of components, then comes one row per code vector: four
    // components and the class label. With -c 2 and three classes that makes 2 x 3 = 6 rows,
    // grouped by class.
    std::string codebook;
    // The whole of stderr, not a part to search for; it is empty for the runs without -v.
    std::string err;
};

class IrisRun : public ::testing::TestWithParam<PinnedRun> {};

TEST_P(IrisRun, CodebookAndProgressArePinned) {
    const PinnedRun& c = GetParam();
    TempDir dir;
    std::vector<std::string> args = c.options;
    // Order matters here: the training data comes first, then the codebook to write.
    args.push_back(source_path("examples/iris.dat"));
    args.push_back(dir / "iris.cb");
    RunResult r = run_cbtrain(args);
    // Stops at a failed run, where comparing the codebook would only add noise, and shows what the
    // program printed.
    ASSERT_EQ(r.status, 0) << r.err;
    // Progress belongs on stderr, so even the -v runs must leave stdout empty.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(dir / "iris.cb"), c.codebook);
}

// Without -l a run makes ten epochs, hence ten lines. A windowed epoch line ends in three counts,
// as in 8 2 119, and a group one (-N) in two, as in 0 109. GroupLvqOtherRates has no -v, so its
// three epochs show only in the codebook.
INSTANTIATE_TEST_SUITE_P(
    Iris, IrisRun,
    ::testing::Values(PinnedRun{"LbgOnly",
                                {"-g", "-c", "2"},
                                "4\n"
                                "4.704546 3.122727 1.413636 0.200000 1\n"
                                "5.242857 3.667857 1.500000 0.282143 1\n"
                                "5.542307 2.626923 3.930769 1.200000 2\n"
                                "6.362501 2.925000 4.616667 1.462500 2\n"
                                "6.167857 2.864286 5.174999 1.942857 3\n"
                                "7.122726 3.113636 6.031818 2.131818 3\n",
                                ""},
                      PinnedRun{"WindowedLvq",
                                {"-v", "-c", "2"},
                                "4\n"
                                "4.920886 3.340945 1.452988 0.232359 1\n"
                                "5.066234 3.488133 1.476307 0.254538 1\n"
                                "5.937238 2.728753 3.856203 1.071530 2\n"
                                "6.225680 2.930386 4.374667 1.326491 2\n"
                                "5.957928 2.720369 5.277078 1.996794 3\n"
                                "6.987125 3.075417 5.911708 2.115332 3\n",
                                kIrisLoaded + kIrisDesignTwo +
                                    "Epoch 1, Vector Updated 8 2 119\n"
                                    "Epoch 2, Vector Updated 10 7 108\n"
                                    "Epoch 3, Vector Updated 10 0 120\n"
                                    "Epoch 4, Vector Updated 8 4 118\n"
                                    "Epoch 5, Vector Updated 3 4 129\n"
                                    "Epoch 6, Vector Updated 1 6 118\n"
                                    "Epoch 7, Vector Updated 4 5 120\n"
                                    "Epoch 8, Vector Updated 7 4 115\n"
                                    "Epoch 9, Vector Updated 4 2 121\n"
                                    "Epoch 10, Vector Updated 2 0 123\n"},
                      PinnedRun{"GroupLvq",
                                {"-v", "-N", "-n", "5", "-c", "2"},
                                "4\n"
                                "4.929958 3.356478 1.458097 0.239232 1\n"
                                "5.074461 3.502811 1.481280 0.261282 1\n"
                                "5.648271 2.656512 3.997466 1.222898 2\n"
                                "5.978545 2.788252 4.285170 1.340467 2\n"
                                "6.541893 2.978925 5.505298 2.023065 3\n"
                                "7.036606 3.119925 5.939620 2.127847 3\n",
                                kIrisLoaded + kIrisDesignTwo +
                                    "Epoch 1, Vector Updated 0 109\n"
                                    "Epoch 2, Vector Updated 0 113\n"
                                    "Epoch 3, Vector Updated 0 118\n"
                                    "Epoch 4, Vector Updated 0 119\n"
                                    "Epoch 5, Vector Updated 0 115\n"
                                    "Epoch 6, Vector Updated 0 129\n"
                                    "Epoch 7, Vector Updated 1 121\n"
                                    "Epoch 8, Vector Updated 2 125\n"
                                    "Epoch 9, Vector Updated 0 123\n"
                                    "Epoch 10, Vector Updated 0 124\n"},
                      PinnedRun{"GroupLvqOtherRates",
                                {"-N", "-n", "3", "-c", "2", "-l", "3", "-a", "0.3", "-e", "0.2"},
                                "4\n"
                                "5.045430 3.477701 1.487067 0.259102 1\n"
                                "5.050373 3.482709 1.487860 0.259856 1\n"
                                "5.774781 2.708355 4.006003 1.190036 2\n"
                                "5.777390 2.703644 4.080239 1.233770 2\n"
                                "6.458297 3.010046 5.489927 2.033027 3\n"
                                "6.775692 3.099591 5.699594 2.093890 3\n",
                                ""}),
    [](const ::testing::TestParamInfo<PinnedRun>& test) { return test.param.name; });

// The first row of class 1 shows the chain: 4.704546 after the design (the LbgOnly options),
// 4.774807 after the windowed run and 4.804639 after the group run.
TEST(IrisRetrain, LbgThenWindowedThenGroupFromTheCodeFile) {
    TempDir dir;
    const std::string data = source_path("examples/iris.dat"), code = dir / "iris.cb";
    // Only the status is checked, since LbgOnly already pins the codebook these options give.
    ASSERT_EQ(run_cbtrain({"-g", "-c", "2", data, code}).status, 0);

    // With -q the codes come from the file, which is also where the result goes, so no -c is
    // given. Two epochs (-l 2) give two progress lines.
    RunResult r = run_cbtrain({"-v", "-q", "-l", "2", "-w", "0.3", data, code});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kIrisLoaded +
                         "Epoch 1, Vector Updated 4 1 119\n"
                         "Epoch 2, Vector Updated 4 2 107\n");
    // Must be read before the next run, which overwrites the same file.
    EXPECT_EQ(read_file(code),
              "4\n"
              "4.774807 3.194595 1.424739 0.208326 1\n"
              "5.187158 3.612166 1.490895 0.271248 1\n"
              "5.558370 2.630783 3.935545 1.202680 2\n"
              "6.272260 2.922701 4.496058 1.412606 2\n"
              "6.235549 2.834224 5.254422 1.961716 3\n"
              "7.097444 3.098749 6.011105 2.135988 3\n");

    // Starts from the rows just compared, so a change in the windowed stage also alters what this
    // one yields.
    r = run_cbtrain({"-v", "-q", "-N", "-n", "2", "-l", "1", data, code});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kIrisLoaded + "Epoch 1, Vector Updated 1 113\n");
    EXPECT_EQ(read_file(code),
              "4\n"
              "4.804639 3.219769 1.430199 0.211317 1\n"
              "5.169062 3.588804 1.488665 0.266925 1\n"
              "5.582385 2.632101 3.915681 1.186152 2\n"
              "6.215412 2.895432 4.446263 1.393737 2\n"
              "6.237201 2.840968 5.269413 1.965430 3\n"
              "7.080797 3.097695 5.997312 2.135907 3\n");
}

}  // namespace
