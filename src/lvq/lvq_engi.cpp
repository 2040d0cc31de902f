#include "lvq/lvq_engi.h"

#include <immintrin.h>

#include "base/scope.h"
#include "base/simd.h"
#include "base/sink.h"
#include "lvq/lvq_progress.h"
#include "search/nearest.h"
#include "store/allo_arr.h"

namespace {
constexpr double kWindowFloor = 0.05;

// How an update moves a code vector c towards or away from x by G: toward
// c + (x - c) G, away c - (x - c) G, epsilon c + ((x - c) G) epsilon, each
// formed in extended precision and rounded to float.
enum class Move { toward, away, epsilon };

inline float moved_plain(float c, float x, extended G, float epsilon, Move how) {
    const extended step = (static_cast<extended>(x) - c) * G;
    switch (how) {
        case Move::toward:
            return static_cast<float>(c + step);
        case Move::away:
            return static_cast<float>(c - step);
        default:
            return static_cast<float>(c + step * epsilon);
    }
}

// One code vector's update, four components at a time in double precision.
// With w = 2^-53, the double value s of c -+ (x - c) G [epsilon] and the
// extended one both lie within 5.1 w (|c| + |b|) of the exact value (b the
// double step; G rounded to double, then at most three roundings each way, and
// nothing underflows: |x - c| is 0 or at least 2^-149, |G| is 0 or above 2^-220,
// and |b| is checked). So when s -+ 16 w (|c| + |b|) round to the same float,
// every value between them does, the extended one too. Components where they
// do not, or where the float is not finite, take the extended computation.
__attribute__((target("avx2"))) void move_avx2(float* c, const float* x, int dim, extended G,
                                               float epsilon, Move how) {
    const __m256d g = _mm256_set1_pd(static_cast<double>(G));
    const __m256d eps = _mm256_set1_pd(static_cast<double>(epsilon));
    const __m256d scale = _mm256_set1_pd(0x1p-49);
    const __m256d tiny = _mm256_set1_pd(0x1p-1000);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    const __m128 finite = _mm_set1_ps(0x1.fffffep127f);
    const __m128 abs32 = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    int k = 0;
    for (; k + 4 <= dim; k += 4) {
        const __m256d cv = _mm256_cvtps_pd(_mm_loadu_ps(c + k));
        const __m256d a = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + k)), cv);
        __m256d b = _mm256_mul_pd(a, g);
        if (how == Move::epsilon)
            b = _mm256_mul_pd(b, eps);
        const __m256d s = how == Move::away ? _mm256_sub_pd(cv, b) : _mm256_add_pd(cv, b);
        const __m256d babs = _mm256_and_pd(b, magnitude);
        const __m256d err = _mm256_mul_pd(_mm256_add_pd(_mm256_and_pd(cv, magnitude), babs), scale);
        const __m128i lo = _mm_castps_si128(_mm256_cvtpd_ps(_mm256_sub_pd(s, err)));
        const __m128i hi = _mm_castps_si128(_mm256_cvtpd_ps(_mm256_add_pd(s, err)));
        const __m128 f = _mm256_cvtpd_ps(s);
        const int sized = _mm256_movemask_pd(_mm256_or_pd(_mm256_cmp_pd(b, zero, _CMP_EQ_OQ),
                                                          _mm256_cmp_pd(babs, tiny, _CMP_GE_OQ)));
        const int good =
            sized & _mm_movemask_ps(_mm_and_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(lo, hi)),
                                               _mm_cmple_ps(_mm_and_ps(f, abs32), finite)));
        if (good == 0xf) {
            _mm_storeu_ps(c + k, f);
        } else {
            float out[4];
            _mm_storeu_ps(out, f);
            for (int q = 0; q < 4; q++)
                c[k + q] =
                    good >> q & 1 ? out[q] : moved_plain(c[k + q], x[k + q], G, epsilon, how);
        }
    }
    for (; k < dim; k++)
        c[k] = moved_plain(c[k], x[k], G, epsilon, how);
}

// c1 and c2 moved as the plain loop moves them (which updates component k of
// both before k + 1; when c1 and c2 are one row, each component still takes
// the two updates in turn).
void move_pair(float* c1, Move how1, float* c2, Move how2, const float* x, int dim, extended G,
               float epsilon) {
    if (simd_avx2()) {
        move_avx2(c1, x, dim, G, epsilon, how1);
        move_avx2(c2, x, dim, G, epsilon, how2);
        return;
    }
    for (int k = 0; k < dim; k++) {
        c1[k] = moved_plain(c1[k], x[k], G, epsilon, how1);
        c2[k] = moved_plain(c2[k], x[k], G, epsilon, how2);
    }
}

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

void lvq_move(float* c, const float* x, int dimension, extended G, float epsilon, int how,
              bool fast) {
    const Move m = how == 0 ? Move::toward : how == 1 ? Move::away : Move::epsilon;
    if (fast && simd_avx2()) {
        move_avx2(c, x, dimension, G, epsilon, m);
        return;
    }
    for (int k = 0; k < dimension; k++)
        c[k] = moved_plain(c[k], x[k], G, epsilon, m);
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
    NearestSearch search(CodeBook, CodeClass, 1, CodeNum, dimension, CurrDist, fast);
    SearchAhead ahead;
    const bool pipelined = search_ahead_open(ahead, search, team);
    ScopeExit close_ahead([&] { search_ahead_close(ahead); });
    if (!pipelined)
        nearest_shared(search, team);
    const bool report = sink.progress != nullptr;
    int buffer = 0;  // the step's in the search ahead

    // The step with countdown t, on training vector l.
    auto step = [&](long long t, int l) {
        if (t % DataNum == 0) {
            if (verbose)
                sink_printf(sink, "Epoch %d, Vector Updated %d %d %d\n", epoch_number++,
                            nearest_correct, second_correct, epsilon_count);
            nearest_correct = second_correct = epsilon_count = 0;
        }
        const float* x = DataMatrix[l];
        const int y = DataClass[l];

        const extended G = (static_cast<extended>(t) * alpha) / T;
        const float W = static_cast<float>(static_cast<extended>(t) * win / T + kWindowFloor);

        int i1, i2;
        float d1, d2;
        if (!pipelined) {
            nearest_two(search, x, &i1, &d1, &i2, &d2, y);
        } else {
            search_ahead_begin(ahead, buffer);
            if (!search_ahead_two(ahead, x, buffer, &i1, &d1, &i2, &d2))
                nearest_two_plain(CodeBook, CodeNum, x, dimension, CurrDist, &i1, &d1, &i2, &d2);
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
        if (fast) {
            Move how1 = Move::toward, how2 = Move::toward;
            if (in_window && y1 == y && y2 != y) {
                how2 = Move::away;
                nearest_correct++;
                moved = true;
            } else if (in_window && y1 != y && y2 == y) {
                how1 = Move::away;
                second_correct++;
                moved = true;
            } else if (y1 == y2 && y1 == y) {
                how1 = how2 = Move::epsilon;
                epsilon_count++;
                moved = true;
            }
            if (moved)
                move_pair(c1, how1, c2, how2, x, dimension, G, epsilon);
        } else if (in_window && y1 == y && y2 != y) {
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
        if (!fast && y1 == y2 && y1 == y) {
            for (int k = 0; k < dimension; k++) {
                c1[k] = static_cast<float>(c1[k] +
                                           ((static_cast<extended>(x[k]) - c1[k]) * G) * epsilon);
                c2[k] = static_cast<float>(c2[k] +
                                           ((static_cast<extended>(x[k]) - c2[k]) * G) * epsilon);
            }
            epsilon_count++;
            moved = true;
        }
        if (moved && pipelined) {
            search_ahead_moved(ahead, buffer, i1);
            search_ahead_moved(ahead, buffer, i2);
        } else if (moved) {
            nearest_moved(search, i1);
            nearest_moved(search, i2);
        }
        if (report)
            report_steps(sink, total, t, DataNum, epoch);
    };

    if (!pipelined) {
        for (long long t = total - 1; t >= 0; t--)
            step(t, random.next() % DataNum);
        return;
    }
    // Each step beside the next one's pass; the draws in the same order.
    if (total < 1)
        return;
    team->relay(ahead.helpers, [&](Relay& relay) {
        int l = random.next() % DataNum;
        const float* next = DataMatrix[l];
        int into = 0;
        auto pass = [&](int piece, int) { search_ahead_pass(ahead, piece, next, into); };
        relay.offer(ahead.parts, pass);
        relay.finish();
        for (long long t = total - 1; t > 0; t--) {
            const int now = l;
            l = random.next() % DataNum;
            next = DataMatrix[l];
            into = buffer ^ 1;
            relay.offer(ahead.parts, pass);
            step(t, now);
            relay.finish();
            buffer = into;
        }
        step(0, l);
    });
}

}  // namespace
