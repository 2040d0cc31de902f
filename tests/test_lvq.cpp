// Windowed and group LVQ: hand-followed steps checked bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lvq/lvq_engi.h"
#include "lvq/lvq_kern.h"
#include "store/allo_arr.h"
#include "support.h"

namespace {

// A training run on one-dimensional data, with the generator fresh and the
// progress lines captured.
struct Training {
    Training(std::vector<float> data_, std::vector<int> data_labels_, std::vector<float> codes_,
             std::vector<int> code_labels_, float alpha_ = 0.5f, float epsilon_ = 0.5f,
             float win_ = 0.4f, int epoch_ = 2)
        : data(data_),
          data_labels(data_labels_),
          codes(codes_),
          code_labels(code_labels_),
          alpha(alpha_),
          epsilon(epsilon_),
          win(win_),
          epoch(epoch_) {}

    std::vector<float> data;
    std::vector<int> data_labels;
    std::vector<float> codes;
    std::vector<int> code_labels;
    float alpha, epsilon, win;
    int epoch;
    int group = 1;
    bool grouped = false;

    std::string err;
    std::vector<float> result;
    int next_draw = 0;

    Training& go() {
        const int n = static_cast<int>(data.size()), m = static_cast<int>(codes.size());
        Rows d(n, 1, data), c(m, 1, codes);
        cbtrain::Random random;
        ::testing::internal::CaptureStderr();
        if (grouped)
            lvq_kern(c, d, code_labels.data(), data_labels.data(), m, n, 1, alpha, epsilon, win,
                     epoch, group, random, 1);
        else
            lvq_engine(c, d, code_labels.data(), data_labels.data(), m, n, 1, alpha, epsilon, win,
                       epoch, random, 1);
        err = ::testing::internal::GetCapturedStderr();
        next_draw = random.next();
        result.assign(c.m[0], c.m[0] + m);
        return *this;
    }
};

// The first values of the built-in sequence, for counting draws.
constexpr int kDraw[] = {2078917053, 143302914,  1027100827, 1953210302, 755253631,
                         2002600785, 1405390230, 45248011,   1099951567, 433832350};

TEST(MinDistance, LowestIndexOfStrictMinimum) {
    const float nan = std::nanf("");
    struct MinCase {
        std::vector<float> v;
        int expected;
    };
    for (const MinCase& c : {MinCase{{3, 1, 1}, 1},
                             {{2}, 0},
                             {{}, 0},
                             {{nan, 1}, 0},
                             {{1, nan, 0.5f}, 2},
                             {{-0.0f, 0.0f}, 0},
                             {{INFINITY, 5}, 1}}) {
        EXPECT_EQ(min_distance(c.v.data(), static_cast<int>(c.v.size())), c.expected);
    }
}

struct WindowCase {
    const char* name;
    Training run;
    std::vector<float> expected;
    std::string err;
    int next_draw;
};

class Windowed : public ::testing::TestWithParam<WindowCase> {};

TEST_P(Windowed, FollowsTheHandComputation) {
    WindowCase c = GetParam();
    c.run.go();
    EXPECT_EQ(c.run.result, c.expected);
    EXPECT_EQ(c.run.err, c.err);
    EXPECT_EQ(c.run.next_draw, c.next_draw);
}

// DataNum 1, epoch 2: steps t = 1 (G = alpha / 2) and t = 0 (G = 0), and both
// are progress points. Codes at 0.5 and 1.5 tie for x = 1: the ratio is 1.
INSTANTIATE_TEST_SUITE_P(
    Lvq, Windowed,
    ::testing::Values(WindowCase{"NearestCorrect",
                                 Training{{1}, {1}, {0.5f, 1.5f}, {1, 2}},
                                 {0.625f, 1.625f},
                                 "Epoch 1, Vector Updated 0 0 0\nEpoch 2, Vector Updated 1 0 0\n",
                                 kDraw[2]},
                      WindowCase{"SecondCorrect",
                                 Training{{1}, {2}, {0.5f, 1.5f}, {1, 2}},
                                 {0.375f, 1.375f},
                                 "Epoch 1, Vector Updated 0 0 0\nEpoch 2, Vector Updated 0 1 0\n",
                                 kDraw[2]},
                      // Ratio 1/9 is outside the window; the epsilon update does not care.
                      WindowCase{"EpsilonOutsideWindow",
                                 Training{{0}, {1}, {1, -3}, {1, 1}},
                                 {0.875f, -2.625f},
                                 "Epoch 1, Vector Updated 0 0 0\nEpoch 2, Vector Updated 0 0 1\n",
                                 kDraw[2]},
                      WindowCase{"NoCodeCarriesTheLabel",
                                 Training{{1}, {3}, {0.5f, 1.5f}, {1, 2}},
                                 {0.5f, 1.5f},
                                 "Epoch 1, Vector Updated 0 0 0\nEpoch 2, Vector Updated 0 0 0\n",
                                 kDraw[2]},
                      // One code: nearest and second-nearest are both code 0, so it moves twice.
                      WindowCase{"SingleCodeMovesTwice",
                                 Training{{0}, {1}, {1}, {1}},
                                 {0.765625f},
                                 "Epoch 1, Vector Updated 0 0 0\nEpoch 2, Vector Updated 0 0 1\n",
                                 kDraw[2]},
                      // win 1.9 makes W = 1 at t = 1, so the threshold is 0. The vector sits on
                      // code 0: the ratio is 0, equal to the threshold, and the test fails.
                      WindowCase{"RatioEqualToThresholdFails",
                                 Training{{1}, {1}, {1, 2}, {1, 2}, 0.5f, 0.5f, 1.9f},
                                 {1, 2},
                                 "Epoch 1, Vector Updated 0 0 0\nEpoch 2, Vector Updated 0 0 0\n",
                                 kDraw[2]},
                      // Both codes on the vector: d2 = 0, no ratio is ever computed, and the
                      // starting ratio of 0 keeps the window closed.
                      WindowCase{"NoRatioYetKeepsWindowClosed",
                                 Training{{1}, {1}, {1, 1}, {1, 2}, 0.5f, 0.5f, 1.9f},
                                 {1, 1},
                                 "Epoch 1, Vector Updated 0 0 0\nEpoch 2, Vector Updated 0 0 0\n",
                                 kDraw[2]},
                      WindowCase{"ZeroEpochsRunNoStep",
                                 Training{{1}, {1}, {0.5f, 1.5f}, {1, 2}, 0.5f, 0.5f, 0.4f, 0},
                                 {0.5f, 1.5f},
                                 "",
                                 kDraw[0]},
                      WindowCase{"NegativeEpochsRunNoStep",
                                 Training{{1}, {1}, {0.5f, 1.5f}, {1, 2}, 0.5f, 0.5f, 0.4f, -3},
                                 {0.5f, 1.5f},
                                 "",
                                 kDraw[0]}),
    [](const ::testing::TestParamInfo<WindowCase>& test) { return test.param.name; });

TEST(Windowed, ThreeStepsWithSchedulesAndDraws) {
    // DataNum 3, epoch 1, alpha 0.75: G = 0.5, 0.25, 0. The draws mod 3 are 0, 0,
    // 1. Codes 1 and -1 (class 1) tie for x = 0 and are pulled in by epsilon
    // twice; the last step draws x = 4, whose nearest code is class 2's.
    Training r{{0, 4, 9}, {1, 2, 2}, {1, -1, 3}, {1, 1, 2}, 0.75f, 0.5f, 0.4f, 1};
    r.go();
    EXPECT_EQ(r.result, (std::vector<float>{0.65625f, -0.65625f, 3}));
    EXPECT_EQ(r.err, "Epoch 1, Vector Updated 0 0 2\n");
    EXPECT_EQ(r.next_draw, kDraw[3]);
}

TEST(Group, WrongClassUpdateUsesCodesAsTheyMove) {
    // DataNum 2, epoch 1, group of 2. Draws mod 2: 1, 0 (step 1), 1, 0 (step 2).
    // Class 2 wins (distances 1 + 1 against 4 + 16), so both members move the
    // class-2 code away and the class-1 code in, the second member seeing the
    // first member's move. The last step has G = 0 but still counts a move.
    Training r{{0, 2}, {1, 1}, {1, 4}, {2, 1}};
    r.epoch = 1;
    r.group = 2;
    r.grouped = true;
    r.go();
    EXPECT_EQ(r.result, (std::vector<float>{0.9375f, 2.625f}));
    EXPECT_EQ(r.err, "Epoch 1, Vector Updated 2 0\n");
    EXPECT_EQ(r.next_draw, kDraw[4]);
}

TEST(Group, FailedSearchKeepsTheExtraDrawAndWarns) {
    // Code labels all 0: K = 0, so one compared draw is allowed per member. The
    // two training labels differ, so every further member fails: draws 1, 0, 1
    // in step 1 and 0, 1, 1 in step 2.
    Training r{{5, 7}, {0, -1}, {1, 2}, {0, 0}};
    r.epoch = 1;
    r.group = 2;
    r.grouped = true;
    r.go();
    EXPECT_EQ(r.result, (std::vector<float>{1, 2}));
    EXPECT_EQ(r.err,
              "No more same class vectors found!\n"
              "Epoch 1, Vector Updated 0 0\n"
              "No more same class vectors found!\n");
    EXPECT_EQ(r.next_draw, kDraw[6]);
}

TEST(Group, EmptyGroupLetsClassOneWin) {
    struct GroupCase {
        const char* name;
        int group;
        int label;
        std::vector<float> expected;
        std::string err;
    };
    // Codes 1 and 3 of class 1, 10 of class 2; x = 0; G = 0.25 in step 1.
    const GroupCase cases[] = {
        {"ZeroFirstOfClassOne",
         0,
         1,
         {0.875f, 2.625f, 10},
         "Epoch 1, Vector Updated 0 0\nEpoch 2, Vector Updated 0 1\n"},
        {"MinusOneFirstOfClassOne",
         -1,
         1,
         {0.875f, 2.625f, 10},
         "Epoch 1, Vector Updated 0 0\nEpoch 2, Vector Updated 0 1\n"},
        {"ZeroFirstOfClassTwo",
         0,
         2,
         {1, 3, 10},
         "Epoch 1, Vector Updated 0 0\nEpoch 2, Vector Updated 0 0\n"},
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        Training r{{0}, {c.label}, {1, 3, 10}, {1, 1, 2}};
        r.group = c.group;
        r.grouped = true;
        r.go();
        EXPECT_EQ(r.result, c.expected);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.next_draw, kDraw[2]);
    }
}

TEST(Group, FirstMemberLabelledZeroPullsTheFirstCode) {
    // Label 0 never wins, so class 1 (the only class) does and the wrong-class
    // update takes v from column 0 of the table: code 0, whatever its class.
    Training r{{0}, {0}, {4, 1}, {2, 1}};
    r.grouped = true;
    r.go();
    // w = code 1 (class 1 nearest, d = 1) pushed from 1 to 1.25; v = code 0
    // (d = 16) pulled from 4 to 3.
    EXPECT_EQ(r.result, (std::vector<float>{3, 1.25f}));
    EXPECT_EQ(r.err, "Epoch 1, Vector Updated 0 0\nEpoch 2, Vector Updated 1 0\n");
}

}  // namespace
