#include "lvq/lvq_engi.h"

#include "base/scope.h"
#include "base/sink.h"
#include "store/allo_arr.h"

namespace {
constexpr double kWindowFloor = 0.05;

void lvq_engine_run(float** CodeBook, float** DataMatrix, const int* CodeClass,
                    const int* DataClass, int CodeNum, int DataNum, int dimension, float alpha,
                    float epsilon, float win, int epoch, bool fast, cbtrain::Random& random,
                    int verbose, const cbtrain::Sink& sink);
}  // namespace

float running_distance(const float* c, const float* x, int dimension) {
    extended diff = static_cast<extended>(c[0]) - x[0];
    float sum = static_cast<float>(diff * diff);
    for (int k = 1; k < dimension; k++) {
        diff = static_cast<extended>(c[k]) - x[k];
        sum = static_cast<float>(sum + diff * diff);
    }
    return sum;
}

int min_distance(const float* values, int count) {
    int best = 0;
    for (int i = 1; i < count; i++)
        if (values[i] < values[best])
            best = i;
    return best;
}

void lvq_engine(float** CodeBook, float** DataMatrix, const int* CodeClass, const int* DataClass,
                int CodeNum, int DataNum, int dimension, float alpha, float epsilon, float win,
                int epoch, cbtrain::Random& random, int verbose, const cbtrain::Sink& sink) {
    lvq_engine_run(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, dimension, alpha,
                   epsilon, win, epoch, kFastPaths, random, verbose, sink);
}

void lvq_engine_plain(float** CodeBook, float** DataMatrix, const int* CodeClass,
                      const int* DataClass, int CodeNum, int DataNum, int dimension, float alpha,
                      float epsilon, float win, int epoch, cbtrain::Random& random, int verbose,
                      const cbtrain::Sink& sink) {
    lvq_engine_run(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, dimension, alpha,
                   epsilon, win, epoch, false, random, verbose, sink);
}

namespace {

void lvq_engine_run(float** CodeBook, float** DataMatrix, const int* CodeClass,
                    const int* DataClass, int CodeNum, int DataNum, int dimension, float alpha,
                    float epsilon, float win, int epoch, bool fast, cbtrain::Random& random,
                    int verbose, const cbtrain::Sink& sink) {
    const long long total = static_cast<long long>(DataNum) * epoch;
    const float T = static_cast<float>(total);
    int epoch_number = 1;
    int nearest_correct = 0, second_correct = 0, epsilon_count = 0;
    float ratio = 0;  // the window test fails until a ratio has been computed

    Owned1D<float> CurrDist(CodeNum, "CurrDist");
    Owned1D<int> Index(CodeNum > 2 ? CodeNum : 2, "Index");
    CodeLanes lanes;
    ScopeExit close_lanes([&] { code_lanes_close(lanes); });
    fast = fast && code_lanes_open(lanes, CodeBook, nullptr, 1, CodeNum, dimension);

    for (long long t = total - 1; t >= 0; t--) {
        if (t % DataNum == 0) {
            if (verbose)
                sink_printf(sink, "Epoch %d, Vector Updated %d %d %d\n", epoch_number++,
                            nearest_correct, second_correct, epsilon_count);
            nearest_correct = second_correct = epsilon_count = 0;
        }
        const int l = random.next() % DataNum;
        const float* x = DataMatrix[l];
        const int y = DataClass[l];

        const extended G = (static_cast<extended>(t) * alpha) / T;
        const float W = static_cast<float>(static_cast<extended>(t) * win / T + kWindowFloor);

        int i1, i2;
        float d1, d2;
        if (!(fast && code_lanes_approx(lanes, x) &&
              nearest_two_fast(lanes, CodeBook, x, &i1, &d1, &i2, &d2))) {
            for (int j = 0; j < CodeNum; j++)
                CurrDist[j] = running_distance(CodeBook[j], x, dimension);
            i1 = min_distance(CurrDist, CodeNum);
            d1 = CurrDist[i1];
            CurrDist[i1] = Sentinel;
            i2 = min_distance(CurrDist, CodeNum);
            d2 = CurrDist[i2];
        }
        Index[0] = i1;
        Index[1] = i2;

        if (d2 != 0)
            ratio = static_cast<float>(static_cast<extended>(d1) / d2);
        const extended threshold = (1 - static_cast<extended>(W)) / (1 + static_cast<extended>(W));
        const bool in_window = threshold < ratio;

        float* c1 = CodeBook[i1];
        float* c2 = CodeBook[i2];
        const int y1 = CodeClass[i1];
        const int y2 = CodeClass[i2];
        bool moved = false;
        if (in_window && y1 == y && y2 != y) {
            for (int k = 0; k < dimension; k++) {
                c1[k] = static_cast<float>(c1[k] + (static_cast<extended>(x[k]) - c1[k]) * G);
                c2[k] = static_cast<float>(c2[k] - (static_cast<extended>(x[k]) - c2[k]) * G);
            }
            nearest_correct++;
            moved = true;
        } else if (in_window && y1 != y && y2 == y) {
            for (int k = 0; k < dimension; k++) {
                c1[k] = static_cast<float>(c1[k] - (static_cast<extended>(x[k]) - c1[k]) * G);
                c2[k] = static_cast<float>(c2[k] + (static_cast<extended>(x[k]) - c2[k]) * G);
            }
            second_correct++;
            moved = true;
        }
        if (y1 == y2 && y1 == y) {
            for (int k = 0; k < dimension; k++) {
                c1[k] = static_cast<float>(c1[k] +
                                           ((static_cast<extended>(x[k]) - c1[k]) * G) * epsilon);
                c2[k] = static_cast<float>(c2[k] +
                                           ((static_cast<extended>(x[k]) - c2[k]) * G) * epsilon);
            }
            epsilon_count++;
            moved = true;
        }
        if (fast && moved) {
            code_lanes_set(lanes, c1, i1);
            code_lanes_set(lanes, c2, i2);
        }
    }
}

}  // namespace
