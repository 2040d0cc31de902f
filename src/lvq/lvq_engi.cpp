#include "lvq/lvq_engi.h"

#include "base/sink.h"
#include "lvq/lvq_progress.h"
#include "search/nearest.h"
#include "store/allo_arr.h"

namespace {
constexpr double kWindowFloor = 0.05;

void lvq_engine_run(float** CodeBook, float** DataMatrix, const int* CodeClass,
                    const int* DataClass, int CodeNum, int DataNum, int dimension, float alpha,
                    float epsilon, float win, int epoch, bool fast, cbtrain::Random& random,
                    int verbose, const cbtrain::Sink& sink, Workers* team);
}  // namespace

void lvq_engine(float** CodeBook, float** DataMatrix, const int* CodeClass, const int* DataClass,
                int CodeNum, int DataNum, int dimension, float alpha, float epsilon, float win,
                int epoch, cbtrain::Random& random, int verbose, const cbtrain::Sink& sink,
                Workers* team) {
    lvq_engine_run(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, dimension, alpha,
                   epsilon, win, epoch, kFastPaths, random, verbose, sink, team);
}

void lvq_engine_plain(float** CodeBook, float** DataMatrix, const int* CodeClass,
                      const int* DataClass, int CodeNum, int DataNum, int dimension, float alpha,
                      float epsilon, float win, int epoch, cbtrain::Random& random, int verbose,
                      const cbtrain::Sink& sink) {
    lvq_engine_run(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, dimension, alpha,
                   epsilon, win, epoch, false, random, verbose, sink, nullptr);
}

namespace {

void lvq_engine_run(float** CodeBook, float** DataMatrix, const int* CodeClass,
                    const int* DataClass, int CodeNum, int DataNum, int dimension, float alpha,
                    float epsilon, float win, int epoch, bool fast, cbtrain::Random& random,
                    int verbose, const cbtrain::Sink& sink, Workers* team) {
    const long long total = static_cast<long long>(DataNum) * epoch;
    const float T = static_cast<float>(total);
    int epoch_number = 1;
    int nearest_correct = 0, second_correct = 0, epsilon_count = 0;
    float ratio = 0;  // the window test fails until a ratio has been computed

    Owned1D<float> CurrDist(CodeNum, "CurrDist");
    Owned1D<int> Index(CodeNum > 2 ? CodeNum : 2, "Index");
    NearestSearch search(CodeBook, nullptr, 1, CodeNum, dimension, CurrDist, fast);
    nearest_shared(search, team);
    const bool report = sink.progress != nullptr;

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
        nearest_two(search, x, &i1, &d1, &i2, &d2);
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
        if (moved) {
            nearest_moved(search, i1);
            nearest_moved(search, i2);
        }
        if (report)
            report_steps(sink, total, t, DataNum, epoch);
    }
}

}  // namespace
