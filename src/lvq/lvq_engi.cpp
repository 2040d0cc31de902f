#include "lvq/lvq_engi.h"

#include <immintrin.h>

#include <cstring>

#include "base/scope.h"
#include "base/simd.h"
#include "base/sink.h"
#include "lvq/lvq_progress.h"
#include "lvq/lvq_steps.h"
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

// One code vector's update in double precision, eight components at a time.
// With w = 2^-53, the double value s of c -+ (x - c) G [epsilon] and the
// extended one both lie within 5.1 w (|c| + |b|) of the exact value (b the
// double step; G rounded to double, then at most three roundings each way; G
// at or above 2^1024 gives an infinite b and the extended path).
// Nothing underflows: |x - c| and |epsilon| are 0 or at least 2^-149, and with
// |G| 0 or at least 2^-300 (else the row takes the extended path), |b| is 0 or
// at least 2^-598. So when s -+ 16 w (|c| + |b|) round to the same
// float, every value between them does, s and the extended one too: that float
// is the result. Components where they do not, or where the float is not
// finite, take the extended computation. Both levels make the same double
// operations, so they decide alike.
struct Avx2 {};    // four doubles a register
struct Avx512 {};  // eight

template <Move How>
__attribute__((target("avx2"))) inline void bounds4_avx2(__m128 c4, __m128 x4, __m256d g,
                                                         __m256d eps, __m128* lo, __m128* hi) {
    const __m256d scale = _mm256_set1_pd(0x1p-49);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    const __m256d cv = _mm256_cvtps_pd(c4);
    const __m256d a = _mm256_sub_pd(_mm256_cvtps_pd(x4), cv);
    __m256d b = _mm256_mul_pd(a, g);
    if (How == Move::epsilon)
        b = _mm256_mul_pd(b, eps);
    const __m256d s = How == Move::away ? _mm256_sub_pd(cv, b) : _mm256_add_pd(cv, b);
    const __m256d err = _mm256_mul_pd(
        _mm256_add_pd(_mm256_and_pd(cv, magnitude), _mm256_and_pd(b, magnitude)), scale);
    *lo = _mm256_cvtpd_ps(_mm256_sub_pd(s, err));
    *hi = _mm256_cvtpd_ps(_mm256_add_pd(s, err));
}

// The float bounds of eight components (c8, x8) at each level.
template <Move How>
__attribute__((target("avx2"), always_inline)) inline void bounds8(Avx2, __m256 c8, __m256 x8,
                                                                   double g, double eps, __m256* lo,
                                                                   __m256* hi) {
    const __m256d g4 = _mm256_set1_pd(g), eps4 = _mm256_set1_pd(eps);
    __m128 lo0, hi0, lo1, hi1;
    bounds4_avx2<How>(_mm256_castps256_ps128(c8), _mm256_castps256_ps128(x8), g4, eps4, &lo0, &hi0);
    bounds4_avx2<How>(_mm256_extractf128_ps(c8, 1), _mm256_extractf128_ps(x8, 1), g4, eps4, &lo1,
                      &hi1);
    *lo = _mm256_set_m128(lo1, lo0);
    *hi = _mm256_set_m128(hi1, hi0);
}

template <Move How>
__attribute__((target("avx2,avx512f"), always_inline)) inline void bounds8(Avx512, __m256 c8,
                                                                           __m256 x8, double g,
                                                                           double eps, __m256* lo,
                                                                           __m256* hi) {
    // The zero-masked forms: the plain ones start from an undefined register,
    // which some compilers warn of.
    const __mmask8 all = 0xff;
    const __m512d cv = _mm512_maskz_cvtps_pd(all, c8);
    const __m512d a = _mm512_sub_pd(_mm512_maskz_cvtps_pd(all, x8), cv);
    __m512d b = _mm512_mul_pd(a, _mm512_set1_pd(g));
    if (How == Move::epsilon)
        b = _mm512_mul_pd(b, _mm512_set1_pd(eps));
    const __m512d s = How == Move::away ? _mm512_sub_pd(cv, b) : _mm512_add_pd(cv, b);
    const __m512d err =
        _mm512_mul_pd(_mm512_add_pd(_mm512_abs_pd(cv), _mm512_abs_pd(b)), _mm512_set1_pd(0x1p-49));
    *lo = _mm512_maskz_cvtpd_ps(all, _mm512_sub_pd(s, err));
    *hi = _mm512_maskz_cvtpd_ps(all, _mm512_add_pd(s, err));
}

// Eight components of c moved towards x (c and x at the eight), from their
// bounds lo and hi: the double values where the bounds round alike to a
// finite float, the extended computation elsewhere. Only the extended values
// can be infinite or NaN: where there are some, bad gets their lanes.
template <Move How>
__attribute__((target("avx2"), always_inline)) inline __m256 moved8_from(
    __m256 lo, __m256 hi, const float* c, const float* x, extended G, float epsilon, __m256* bad) {
    const __m256 finite = _mm256_set1_ps(0x1.fffffep127f);
    const __m256 abs32 = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 same =
        _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_castps_si256(lo), _mm256_castps_si256(hi)));
    const int mask = _mm256_movemask_ps(
        _mm256_and_ps(same, _mm256_cmp_ps(_mm256_and_ps(lo, abs32), finite, _CMP_LE_OQ)));
    if (mask == 0xff)
        return lo;
    float out[8];
    _mm256_storeu_ps(out, lo);
    for (int q = 0; q < 8; q++)
        if (!(mask >> q & 1))
            out[q] = moved_plain(c[q], x[q], G, epsilon, How);
    const __m256 v = _mm256_loadu_ps(out);
    *bad = _mm256_or_ps(*bad, _mm256_cmp_ps(_mm256_sub_ps(v, v), _mm256_setzero_ps(), _CMP_NEQ_UQ));
    return v;
}

// sum + d d at each level (the approximations take any rounding of their
// terms: one rounding instead of two keeps their bounds).
__attribute__((target("avx2"), always_inline)) inline __m256 add_square(Avx2, __m256 sum,
                                                                        __m256 d) {
    return _mm256_add_ps(sum, _mm256_mul_ps(d, d));
}

__attribute__((target("avx2,avx512f,fma"), always_inline)) inline __m256 add_square(Avx512,
                                                                                    __m256 sum,
                                                                                    __m256 d) {
    return _mm256_fmadd_ps(d, d, sum);
}

// The move loops, once for each level.
#define CBTRAIN_MOVE_LEVEL Avx2
#define CBTRAIN_MOVE_TARGET "avx2"
#include "lvq/lvq_move.inc"
#undef CBTRAIN_MOVE_LEVEL
#undef CBTRAIN_MOVE_TARGET
#define CBTRAIN_MOVE_LEVEL Avx512
#define CBTRAIN_MOVE_TARGET "avx2,avx512f,fma"
#include "lvq/lvq_move.inc"
#undef CBTRAIN_MOVE_LEVEL
#undef CBTRAIN_MOVE_TARGET

template <Move How, bool Save>
void move_rows_level(float* c, const float* x, int dim, extended G, float epsilon, float* save) {
    if (simd_avx512())
        move_rows<How, Save>(Avx512{}, c, x, dim, G, epsilon, save);
    else
        move_rows<How, Save>(Avx2{}, c, x, dim, G, epsilon, save);
}

template <Move How>
void move_how_avx2(float* c, const float* x, int dim, extended G, float epsilon, float* save) {
    if (save != nullptr)
        move_rows_level<How, true>(c, x, dim, G, epsilon, save);
    else
        move_rows_level<How, false>(c, x, dim, G, epsilon, nullptr);
}

// Whether a step of G may take the double path (see its bounds above).
bool double_path_fits(extended G) {
    const extended g = G < 0 ? -G : G;
    return g == 0 || g >= 0x1p-300L;
}

void move_avx2(float* c, const float* x, int dim, extended G, float epsilon, Move how,
               float* save) {
    if (!double_path_fits(G)) {
        for (int k = 0; k < dim; k++) {
            if (save != nullptr)
                save[k] = c[k];
            c[k] = moved_plain(c[k], x[k], G, epsilon, how);
        }
        return;
    }
    switch (how) {
        case Move::toward:
            move_how_avx2<Move::toward>(c, x, dim, G, epsilon, save);
            break;
        case Move::away:
            move_how_avx2<Move::away>(c, x, dim, G, epsilon, save);
            break;
        default:
            move_how_avx2<Move::epsilon>(c, x, dim, G, epsilon, save);
    }
}

template <Move How, typename Level>
void move_ahead_at(Level level, float* c, const float* x, int dim, extended G, float epsilon,
                   float* save, float* stage, const float* xn, const float* xa, float* approx,
                   bool* finite) {
    if (xa != nullptr)
        move_ahead_rows<How, true>(level, c, x, dim, G, epsilon, save, stage, xn, xa, approx,
                                   finite);
    else
        move_ahead_rows<How, false>(level, c, x, dim, G, epsilon, save, stage, xn, xa, approx,
                                    finite);
}

template <Move How>
void move_ahead_how(float* c, const float* x, int dim, extended G, float epsilon, float* save,
                    float* stage, const float* xn, const float* xa, float* approx, bool* finite) {
    if (simd_avx512())
        move_ahead_at<How>(Avx512{}, c, x, dim, G, epsilon, save, stage, xn, xa, approx, finite);
    else
        move_ahead_at<How>(Avx2{}, c, x, dim, G, epsilon, save, stage, xn, xa, approx, finite);
}

// move_ahead_rows for any how, where the row may take the double path (see
// move_avx2); false where it may not. approx gets two values (the second 0
// without xa).
bool move_ahead(float* c, const float* x, int dim, extended G, float epsilon, Move how, float* save,
                float* stage, const float* xn, const float* xa, float* approx, bool* finite) {
    if (!simd_avx2() || !double_path_fits(G))
        return false;
    switch (how) {
        case Move::toward:
            move_ahead_how<Move::toward>(c, x, dim, G, epsilon, save, stage, xn, xa, approx,
                                         finite);
            break;
        case Move::away:
            move_ahead_how<Move::away>(c, x, dim, G, epsilon, save, stage, xn, xa, approx, finite);
            break;
        default:
            move_ahead_how<Move::epsilon>(c, x, dim, G, epsilon, save, stage, xn, xa, approx,
                                          finite);
    }
    return true;
}

// c1 and c2 moved as the plain loop moves them (which updates component k of
// both before k + 1; when c1 and c2 are one row, each component still takes
// the two updates in turn); save1 and save2, where given, get the rows as
// they were.
void move_pair(float* c1, Move how1, float* c2, Move how2, const float* x, int dim, extended G,
               float epsilon, float* save1 = nullptr, float* save2 = nullptr) {
    if (simd_avx2()) {
        move_avx2(c1, x, dim, G, epsilon, how1, save1);
        move_avx2(c2, x, dim, G, epsilon, how2, save2);
        return;
    }
    if (save1 != nullptr)
        std::memcpy(save1, c1, sizeof(float) * dim);
    if (save2 != nullptr)
        std::memcpy(save2, c2, sizeof(float) * dim);
    for (int k = 0; k < dim; k++) {
        c1[k] = moved_plain(c1[k], x[k], G, epsilon, how1);
        c2[k] = moved_plain(c2[k], x[k], G, epsilon, how2);
    }
}

void lvq_engine_run(float** CodeBook, float** DataMatrix, const int* CodeClass,
                    const int* DataClass, int CodeNum, int DataNum, int dimension, float alpha,
                    float epsilon, float win, int epoch, bool fast, cbtrain::Random& random,
                    int verbose, const cbtrain::Sink& sink, Workers* team,
                    const cbtrain::FitHooks* hooks);
void lvq_fast_run(float** CodeBook, float** DataMatrix, const int* CodeClass, const int* DataClass,
                  int CodeNum, int DataNum, int dimension, float alpha, float epsilon, float win,
                  int epoch, cbtrain::Random& random, int verbose, const cbtrain::Sink& sink,
                  Workers* team, const cbtrain::FitHooks* hooks);
}  // namespace

void lvq_engine(float** CodeBook, float** DataMatrix, const int* CodeClass, const int* DataClass,
                int CodeNum, int DataNum, int dimension, float alpha, float epsilon, float win,
                int epoch, cbtrain::Random& random, int verbose, const cbtrain::Sink& sink,
                Workers* team, const cbtrain::FitHooks* hooks) {
    lvq_engine_run(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, dimension, alpha,
                   epsilon, win, epoch, kFastPaths, random, verbose, sink, team, hooks);
}

void lvq_engine_plain(float** CodeBook, float** DataMatrix, const int* CodeClass,
                      const int* DataClass, int CodeNum, int DataNum, int dimension, float alpha,
                      float epsilon, float win, int epoch, cbtrain::Random& random, int verbose,
                      const cbtrain::Sink& sink, const cbtrain::FitHooks* hooks) {
    lvq_engine_run(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, dimension, alpha,
                   epsilon, win, epoch, false, random, verbose, sink, nullptr, hooks);
}

void lvq_engine_plain(float** CodeBook, float** DataMatrix, const int* CodeClass,
                      const int* DataClass, int CodeNum, int DataNum, int dimension, float alpha,
                      float epsilon, float win, int epoch, cbtrain::Random& random, int verbose,
                      const cbtrain::Sink& sink) {
    lvq_engine_plain(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, dimension, alpha,
                     epsilon, win, epoch, random, verbose, sink, nullptr);
}

void lvq_move(float* c, const float* x, int dimension, extended G, float epsilon, int how,
              bool fast) {
    const Move m = how == 0 ? Move::toward : how == 1 ? Move::away : Move::epsilon;
    if (fast && simd_avx2()) {
        move_avx2(c, x, dimension, G, epsilon, m, nullptr);
        return;
    }
    for (int k = 0; k < dimension; k++)
        c[k] = moved_plain(c[k], x[k], G, epsilon, m);
}

namespace {

// What the progress lines report: the next line's epoch number and the
// updates of each kind since the last line.
struct StepCounts {
    int epoch_number = 1;
    int nearest_correct = 0, second_correct = 0, epsilon_count = 0;
};

// The start of the step with countdown t: its progress point, then the
// window W.
void step_start(StepCounts& n, long long t, int DataNum, int verbose, const cbtrain::Sink& sink,
                float win, float T, float* W) {
    if (t % DataNum == 0) {
        if (verbose)
            sink_printf(sink, "Epoch %d, Vector Updated %d %d %d\n", n.epoch_number++,
                        n.nearest_correct, n.second_correct, n.epsilon_count);
        n.nearest_correct = n.second_correct = n.epsilon_count = 0;
    }
    *W = static_cast<float>(static_cast<extended>(t) * win / T + kWindowFloor);
}

// The window test's threshold (1 - W) / (1 + W).
inline extended window_threshold(float W) {
    return (1 - static_cast<extended>(W)) / (1 + static_cast<extended>(W));
}

// The update a step makes from the labels of its nearest two (y1, y2), the
// vector's label y and the window test; moved false: none.
struct Moves {
    Move how1 = Move::toward, how2 = Move::toward;
    bool moved = false;
};
Moves choose_moves(int y1, int y2, int y, bool in_window, StepCounts& n) {
    Moves m;
    if (in_window && y1 == y && y2 != y) {
        m.how2 = Move::away;
        n.nearest_correct++;
        m.moved = true;
    } else if (in_window && y1 != y && y2 == y) {
        m.how1 = Move::away;
        n.second_correct++;
        m.moved = true;
    } else if (y1 == y2 && y1 == y) {
        m.how1 = m.how2 = Move::epsilon;
        n.epsilon_count++;
        m.moved = true;
    }
    return m;
}

// Windowed LVQ's plain step, a rule of the shared step loop (lvq_steps.h):
// the plain searches, the ratio formed at every step, the plain updates.
struct WindowRule {
    float** CodeBook;
    float** DataMatrix;
    const int* CodeClass;
    const int* DataClass;
    int DataNum, dimension;
    float epsilon, win;
    int verbose;
    const cbtrain::Sink& sink;
    NearestSearch& search;
    int* Index;
    StepCounts n;
    float ratio = 0;  // the window test fails until a ratio has been computed

    void step(int l, const Schedule& s, StepTally& tally) {
        float W;
        step_start(n, s.t, DataNum, verbose, sink, win, s.T, &W);
        const extended G = s.G;
        const float* x = DataMatrix[l];
        const int y = DataClass[l];

        int i1, i2;
        float d1, d2;
        nearest_two(search, x, &i1, &d1, &i2, &d2);
        Index[0] = i1;
        Index[1] = i2;
        if (d2 != 0)
            ratio = static_cast<float>(static_cast<extended>(d1) / d2);
        const bool in_window = window_threshold(W) < ratio;

        float* c1 = CodeBook[i1];
        float* c2 = CodeBook[i2];
        tally.errors += CodeClass[i1] != y;
        const Moves m = choose_moves(CodeClass[i1], CodeClass[i2], y, in_window, n);
        if (!m.moved)
            return;
        // Component k of both before k + 1, in the order of the arithmetic.
        for (int k = 0; k < dimension; k++) {
            c1[k] = moved_plain(c1[k], x[k], G, epsilon, m.how1);
            c2[k] = moved_plain(c2[k], x[k], G, epsilon, m.how2);
        }
    }
    void internals(cbtrain::EpochReport&) const {}
};

void lvq_engine_run(float** CodeBook, float** DataMatrix, const int* CodeClass,
                    const int* DataClass, int CodeNum, int DataNum, int dimension, float alpha,
                    float epsilon, float win, int epoch, bool fast, cbtrain::Random& random,
                    int verbose, const cbtrain::Sink& sink, Workers* team,
                    const cbtrain::FitHooks* hooks) {
    if (fast) {
        lvq_fast_run(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, dimension, alpha,
                     epsilon, win, epoch, random, verbose, sink, team, hooks);
        return;
    }
    Owned1D<float> CurrDist(CodeNum, "CurrDist");
    Owned1D<int> Index(CodeNum > 2 ? CodeNum : 2, "Index");
    NearestSearch search(CodeBook, nullptr, 1, CodeNum, dimension, CurrDist, false);
    WindowRule rule{CodeBook, DataMatrix, CodeClass, DataClass, DataNum, dimension,    epsilon,
                    win,      verbose,    sink,      search,    Index,   StepCounts{}, 0.0f};
    run_steps(rule, DataNum, epoch, alpha, random, sink, hooks);
}

// The fast run's knowledge of the ratio d1 / d2 that the window test compares:
// the value itself, or bounds on it from the last step that set it (the
// pending step) with what it takes to form it exactly later: its training
// vector and code vectors, whose rows as they were then are copied when a
// later update is about to move them.
struct RatioState {
    float ratio = 0;  // the window test fails until a ratio has been computed
    bool known = true;
    float lo = 0, hi = 0;
    int vector = 0;
    int code[2] = {0, 0};
    bool kept[2] = {false, false};
    float* copy = nullptr;  // 2 x dimension; null: every ratio is formed at once
};

inline bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

inline void prefetch_row(const float* row, int dim) {
    for (int k = 0; k < dim; k += 16)
        _mm_prefetch(reinterpret_cast<const char*>(row + k), _MM_HINT_T0);
}

// lvq_engine_run with the fast searches: the same updates, counts and lines.
// The search gives the nearest two with bounds on their distances, and the
// exact running distances are formed only where the bounds leave open whether
// d2 is 0 or which side of the threshold the ratio falls on (only asked when
// exactly one of the two carries the label), as the plain loop's steps would
// decide them. A step is its parts: search, ratio, window test, moves; the
// drivers below run the steps alone or beside the search ahead.
struct FastRun {
    float** CodeBook;
    float** DataMatrix;
    const int* CodeClass;
    const int* DataClass;
    int CodeNum, DataNum, dimension;
    float alpha, epsilon, win;
    int epoch;
    cbtrain::Random& random;
    int verbose;
    const cbtrain::Sink& sink;
    Workers* team;
    const cbtrain::FitHooks* hooks;  // null: no epoch reports, nothing counted

    long long total = 0;
    float T = 0;
    StepCounts n;
    RatioState rs;
    Owned1D<float> CurrDist;
    Owned1D<int> Index;
    NearestSearch* search = nullptr;
    SearchAhead ahead;
    bool pipelined = false;
    bool report = false;
    bool hear = false;  // hooks has an epoch to tell
    long long errors = 0;
    extended rates = 0;
    int buffer = 0;  // the step's in the search ahead

    FastRun(float** book, float** data, const int* book_labels, const int* data_labels,
            int book_count, int data_count, int dim, float rate, float eps, float window,
            int epochs, cbtrain::Random& draws, int level, const cbtrain::Sink& out,
            Workers* workers, const cbtrain::FitHooks* heard)
        : CodeBook(book),
          DataMatrix(data),
          CodeClass(book_labels),
          DataClass(data_labels),
          CodeNum(book_count),
          DataNum(data_count),
          dimension(dim),
          alpha(rate),
          epsilon(eps),
          win(window),
          epoch(epochs),
          random(draws),
          verbose(level),
          sink(out),
          team(workers),
          hooks(heard) {}

    // Running distances of rows r0, r1 to x, in e.
    void exact_two(const float* r0, const float* r1, const float* x, float* e) const {
        float* rows[2] = {const_cast<float*>(r0), const_cast<float*>(r1)};
        const int codes[2] = {0, 1};
        running_distances(rows, codes, 2, x, dimension, e);
    }

    // The pending step's exact ratio.
    void settle() {
        float e[2];
        const float* r0 = rs.kept[0] ? rs.copy : CodeBook[rs.code[0]];
        const float* r1 = rs.kept[1] ? rs.copy + dimension : CodeBook[rs.code[1]];
        exact_two(r0, r1, DataMatrix[rs.vector], e);
        rs.ratio = static_cast<float>(static_cast<extended>(e[0]) / e[1]);
        rs.known = true;
    }

    // Where code's row is about to move: the place for its copy, if the
    // pending step needs one and has none yet.
    float* keep(int code) {
        if (rs.known)
            return nullptr;
        for (int q = 0; q < 2; q++)
            if (rs.code[q] == code && !rs.kept[q]) {
                rs.kept[q] = true;
                return rs.copy + static_cast<long long>(q) * dimension;
            }
        return nullptr;
    }

    // The nearest two of x with bounds on their distances (exact where the
    // pass could not be used); the next step's vector fetched meanwhile.
    NearTwo search_two(const float* x, int y, const float* ahead_row) {
        NearTwo r;
        if (!pipelined) {
            nearest_two_bounded(*search, x, &r, y);
        } else {
            // The moves read the next step's vector: it is fetched (helpers
            // are reading it for their pass too) while this step searches.
            if (ahead_row != nullptr)
                prefetch_row(ahead_row, dimension);
            search_ahead_begin(ahead, buffer);
            if (!search_ahead_two(ahead, x, buffer, &r)) {
                nearest_two_plain(CodeBook, CodeNum, x, dimension, CurrDist, &r.i1, &r.lo1, &r.i2,
                                  &r.lo2);
                r.hi1 = r.lo1;
                r.hi2 = r.lo2;
            }
        }
        if (ahead_row != nullptr && !pipelined)
            prefetch_row(ahead_row, dimension);
        return r;
    }

    // The ratio as the plain step would leave it: unchanged where d2 is 0,
    // exact where the bounds settle it, else pending with its bounds.
    void take_ratio(NearTwo& r, const float* x, int l) {
        // Whether d2 is 0 decides whether the ratio changes: exactly, from the
        // running distances where the bounds leave it open.
        if (!same_bits(r.lo2, r.hi2) && !(r.lo2 > 0)) {
            float e[2];
            exact_two(CodeBook[r.i1], CodeBook[r.i2], x, e);
            r.lo1 = r.hi1 = e[0];
            r.lo2 = r.hi2 = e[1];
        }
        if (same_bits(r.lo2, r.hi2) && r.lo2 == 0)
            return;
        if (same_bits(r.lo1, r.hi1) && same_bits(r.lo2, r.hi2)) {
            rs.ratio = static_cast<float>(static_cast<extended>(r.lo1) / r.lo2);
            rs.known = true;
            return;
        }
        // d1 / d2 is monotone in each, and so are both roundings.
        const float lo = static_cast<float>(static_cast<extended>(r.lo1) / r.hi2);
        const float hi = static_cast<float>(static_cast<extended>(r.hi1) / r.lo2);
        rs.known = same_bits(lo, hi) || (lo != lo && hi != hi);
        rs.ratio = lo;
        rs.lo = lo;
        rs.hi = hi;
        rs.vector = l;
        rs.code[0] = r.i1;
        rs.code[1] = r.i2;
        rs.kept[0] = rs.kept[1] = false;
        if (!rs.known && rs.copy == nullptr)
            settle();
    }

    // The window test, decided by the ratio's bounds where they can; it
    // matters only when exactly one of the two carries y.
    bool window_test(int y1, int y2, int y, float W) {
        if ((y1 == y) == (y2 == y))
            return false;
        const extended threshold = window_threshold(W);
        if (!rs.known && threshold < rs.lo)
            return true;
        if (!rs.known && !(threshold < rs.hi))
            return false;
        if (!rs.known)
            settle();
        return threshold < rs.ratio;
    }

    // The moves of rows i1 and i2 (copies kept for the pending ratio), into
    // the next step's stage where the search ahead runs, and the search told.
    void move(int i1, int i2, const Moves& m, const float* x, extended G, const float* ahead_row,
              const float* after_row) {
        float* c1 = CodeBook[i1];
        float* c2 = CodeBook[i2];
        bool staged = false;
        if (pipelined && ahead_row != nullptr && i1 != i2 && simd_avx2()) {
            // Each row moved once: straight into its stage, with its
            // approximation for the next step.
            float* save1 = keep(i1);
            float* save2 = keep(i2);
            float* stage1 = search_ahead_stage(ahead, buffer, i1);
            float* stage2 = search_ahead_stage(ahead, buffer, i2);
            float a1[2], a2[2];
            bool f1, f2;
            if (move_ahead(c1, x, dimension, G, epsilon, m.how1, save1, stage1, ahead_row,
                           after_row, a1, &f1) &&
                move_ahead(c2, x, dimension, G, epsilon, m.how2, save2, stage2, ahead_row,
                           after_row, a2, &f2)) {
                search_ahead_staged(ahead, buffer, i1, f1, a1[0], a1[1]);
                search_ahead_staged(ahead, buffer, i2, f2, a2[0], a2[1]);
                staged = true;
            } else {
                // Steps below the double range: as below.
                search_ahead_begin(ahead, buffer);
                move_pair(c1, m.how1, c2, m.how2, x, dimension, G, epsilon, save1, save2);
            }
        } else {
            float* save1 = keep(i1);
            float* save2 = keep(i2);
            move_pair(c1, m.how1, c2, m.how2, x, dimension, G, epsilon, save1, save2);
        }
        if (pipelined && !staged) {
            search_ahead_moved(ahead, buffer, i1);
            search_ahead_moved(ahead, buffer, i2);
        } else if (!pipelined) {
            nearest_moved(*search, i1);
            nearest_moved(*search, i2);
        }
    }

    // The step with countdown t, on training vector l; ahead_row (if given) is
    // the next step's vector, after_row the one after it.
    void step(long long t, int l, const float* ahead_row, const float* after_row) {
        float W;
        step_start(n, t, DataNum, verbose, sink, win, T, &W);
        const extended G = (static_cast<extended>(t) * alpha) / T;
        const float* x = DataMatrix[l];
        const int y = DataClass[l];
        NearTwo r = search_two(x, y, ahead_row);
        const int i1 = r.i1, i2 = r.i2;
        Index[0] = i1;
        Index[1] = i2;
        take_ratio(r, x, l);
        const int y1 = CodeClass[i1];
        const int y2 = CodeClass[i2];
        const Moves m = choose_moves(y1, y2, y, window_test(y1, y2, y, W), n);
        if (m.moved)
            move(i1, i2, m, x, G, ahead_row, after_row);
        if (hear)
            tell(t, y1 != y, G);
        if (report)
            report_steps(sink, total, t, DataNum, epoch);
    }

    // The step with countdown t counted for its epoch's report, told at the
    // epoch's end as the plain loop tells it.
    void tell(long long t, bool wrong, extended G) {
        errors += wrong;
        rates += G;
        const long long done = total - t;
        if (done % DataNum != 0)
            return;
        cbtrain::EpochReport r{};
        r.epoch = static_cast<int>(done / DataNum);
        r.epochs = epoch;
        r.errors = errors;
        r.steps = DataNum;
        r.rate_mean = static_cast<double>(rates / DataNum);
        hooks->epoch(hooks->context, r);
        errors = 0;
        rates = 0;
    }

    void drive_alone();
    void drive_beside();
    void drive_two_ahead();
};

// The steps on this thread alone. The next draw one step early (the same
// order), so its row can be fetched while this step finishes.
void FastRun::drive_alone() {
    int l = random.next() % DataNum;
    for (long long t = total - 1; t > 0; t--) {
        const int now = l;
        l = random.next() % DataNum;
        step(t, now, DataMatrix[l], nullptr);
    }
    step(0, l, nullptr, nullptr);
}

// Depth 1: each step beside the next one's pass; the draws in the same order.
void FastRun::drive_beside() {
    const int ring = SearchAhead::kRing;
    team->relay(ahead.helpers, [&](Relay& relay) {
        // Draws two steps ahead (in the same order): a piece's thread
        // fetches the vector of the pass after its own while it is idle.
        int l = random.next() % DataNum;
        int after = total > 1 ? random.next() % DataNum : -1;
        const float* next = DataMatrix[l];
        const float* later = after >= 0 ? DataMatrix[after] : nullptr;
        int into = 0;
        auto pass = [&](int piece, int) {
            search_ahead_pass(ahead, piece, next, into);
            if (later != nullptr)
                prefetch_row(later, dimension);
        };
        relay.offer(ahead.parts, pass);
        relay.finish();
        for (long long t = total - 1; t > 0; t--) {
            const int now = l;
            l = after;
            after = t > 1 ? random.next() % DataNum : -1;
            next = DataMatrix[l];
            later = after >= 0 ? DataMatrix[after] : nullptr;
            into = (buffer + 1) % ring;
            relay.offer(ahead.parts, pass);
            step(t, now, next, nullptr);
            relay.finish();
            buffer = into;
        }
        step(0, l, nullptr, nullptr);
    });
}

// Depth 2: the pass of step s + 2 on relay s % 2 from the start of step s.
// The draws in the same order, three steps ahead of the step.
void FastRun::drive_two_ahead() {
    const int ring = SearchAhead::kRing;
    team->relay2(ahead.helpers, [&](Relay& even, Relay& odd) {
        Relay* relays[2] = {&even, &odd};
        constexpr int kDraws = 8;  // more than the four steps drawn ahead
        long long drawn = 0;       // steps drawn
        int draw[kDraws] = {};     // step s's vector at s % kDraws
        auto draw_to = [&](long long s) {
            for (; drawn <= s && drawn < total; drawn++)
                draw[drawn % kDraws] = random.next() % DataNum;
        };
        auto row_of = [&](long long s) -> const float* {
            return s < total ? DataMatrix[draw[s % kDraws]] : nullptr;
        };
        struct Pass {
            const float* x = nullptr;
            const float* later = nullptr;  // the vector of the pass after
            int into = 0;
        } passes[2];
        auto pass_of = [this](const Pass& p) {
            return [this, &p](int piece, int) {
                search_ahead_pass(ahead, piece, p.x, p.into);
                if (p.later != nullptr)
                    prefetch_row(p.later, dimension);
            };
        };
        decltype(pass_of(passes[0])) tasks[2] = {pass_of(passes[0]), pass_of(passes[1])};
        // Offering step s's pass draws up to step s + 2, which the steps
        // before it need too.
        auto offer = [&](long long s) {
            Pass& p = passes[s % 2];
            draw_to(s + 2);
            p.x = row_of(s);
            p.later = row_of(s + 2);
            p.into = static_cast<int>(s % ring);
            relays[s % 2]->offer(ahead.parts, tasks[s % 2]);
        };
        offer(0);
        if (total > 1)
            offer(1);
        for (long long s = 0; s < total; s++) {
            relays[s % 2]->finish();
            if (s + 2 < total)
                offer(s + 2);
            buffer = static_cast<int>(s % ring);
            step(total - 1 - s, draw[s % kDraws], row_of(s + 1), row_of(s + 2));
        }
    });
}

void lvq_fast_run(float** CodeBook, float** DataMatrix, const int* CodeClass, const int* DataClass,
                  int CodeNum, int DataNum, int dimension, float alpha, float epsilon, float win,
                  int epoch, cbtrain::Random& random, int verbose, const cbtrain::Sink& sink,
                  Workers* team, const cbtrain::FitHooks* hooks) {
    FastRun run(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, dimension, alpha,
                epsilon, win, epoch, random, verbose, sink, team, hooks);
    run.total = static_cast<long long>(DataNum) * epoch;
    run.T = static_cast<float>(run.total);
    run.CurrDist = Owned1D<float>(CodeNum, "CurrDist");
    run.Index = Owned1D<int>(CodeNum > 2 ? CodeNum : 2, "Index");
    NearestSearch search(CodeBook, CodeClass, 1, CodeNum, dimension, run.CurrDist, true);
    run.search = &search;
    run.pipelined = search_ahead_open(run.ahead, search, team);
    ScopeExit close_ahead([&] { search_ahead_close(run.ahead); });
    if (!run.pipelined)
        nearest_shared(search, team);
    run.rs.copy = static_cast<float*>(allo_detail::zero_block(2LL * dimension, sizeof(float)));
    ScopeExit free_copy([&] { Free1d(run.rs.copy); });
    run.report = sink.progress != nullptr;
    run.hear = hooks != nullptr && hooks->epoch != nullptr;

    if (run.total < 1)
        return;
    if (!run.pipelined)
        run.drive_alone();
    else if (run.ahead.depth == 1)
        run.drive_beside();
    else
        run.drive_two_ahead();
}

}  // namespace
