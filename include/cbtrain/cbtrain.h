// cbtrain: labelled codebooks for nearest-prototype (vector-quantisation)
// classifiers. Per-class LBG design, then windowed or group LVQ, exactly as the
// cbtrain program does it: the same inputs give the same codebook, bit for bit.
//
// Every function is reentrant: nothing is process-wide. Settings travel in a
// plain struct, the random generator is a value the caller owns, messages go to
// a sink the caller may replace, and a failure throws cbtrain::Error carrying
// the exact text and exit status the program would print and end with.
#ifndef CBTRAIN_CBTRAIN_H
#define CBTRAIN_CBTRAIN_H

#include <cbtrain/common.h>

#include <vector>

namespace cbtrain {

inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 0;

// The program's defaults (and its usage text's).
inline constexpr float kDefaultAlpha = 0.05f;
inline constexpr float kDefaultEpsilon = 0.1f;
inline constexpr float kDefaultWin = 0.4f;
inline constexpr int kDefaultEpoch = 10;
inline constexpr int kDefaultCodes = 8;
inline constexpr int kDefaultOptN = 1;

// ---- The LVQ family's settings (rules block) ----
inline constexpr float kDefaultAlphaOlvq1 = 0.3f;  // olvq1's alpha; 0.05 for the others
// ---- end of the rules' settings block ----

struct Settings {
    float alpha = kDefaultAlpha;              // -a: initial learning rate
    float epsilon = kDefaultEpsilon;          // -e: factor of the epsilon update
    float win = kDefaultWin;                  // -w: window size
    int epoch = kDefaultEpoch;                // -l: LVQ epochs
    int codes = kDefaultCodes;                // -c: code vectors per class
    int OptN = kDefaultOptN;                  // -n: vectors in a group (group LVQ)
    int verbose = 0;                          // -v count: 1 progress, 2 Lloyd trace
    Algorithm algorithm = Algorithm::window;  // -N: group, -g: lbg
    int threads = 0;  // 0: the cores this process may use; 1: no worker threads
    // The LVQ family (fit()). alpha is taken as given by every rule: callers
    // pass kDefaultAlphaOlvq1 for olvq1 themselves.
    float relevance_rate = -1.0f;                  // grlvq, gmlvq: below 0, float(alpha / 50)
    Activation activation = Activation::identity;  // glvq family
    float beta = kDefaultBeta;                     // the sigmoid's slope, above 0
    int rank = 0;                                  // gmlvq: rows of Omega; 0: the dimension
};

// Vectors with integer class labels (training data or a codebook: one format).
// Rows are count x dim floats in one zero-filled block, row i at rows[i]; the
// object owns them and is move-only.
struct VectorSet {
    int dim = 0;
    int count = 0;
    int max_label = -1;  // the largest label, -1 when none is above -1
    float** rows = nullptr;
    int* labels = nullptr;

    VectorSet() = default;
    // count x dim zeros, allocated as the program does: a failure throws
    // Error(1, ...) naming rows_name or labels_name.
    VectorSet(long long count, int dim, const char* rows_name = "DataMatrix",
              const char* labels_name = "DataClass");
    ~VectorSet();
    VectorSet(VectorSet&& other) noexcept;
    VectorSet& operator=(VectorSet&& other) noexcept;
    VectorSet(const VectorSet&) = delete;
    VectorSet& operator=(const VectorSet&) = delete;
};

// Borrowed vectors: row pointers and labels of someone else's memory (a numpy
// array, say). labels may be null where a function does not need them.
struct VectorView {
    const float* const* rows = nullptr;
    const int* labels = nullptr;
    int count = 0;
    int dim = 0;
};
VectorView view(const VectorSet& set);

// Reads a vector file with the program's strict reader (the header, d numbers
// and a label per record). Bad files throw Error(255) naming file and line.
VectorSet read_vectors(const char* path, const Sink& sink = Sink{}, int threads = 0);

// Writes a codebook in the program's layout ("%f " per component, then the
// label), replacing path only once every write succeeded.
void write_codebook(const char* path, const VectorSet& codebook);

// LBG design: settings.codes rows for every class 1 .. the largest label of
// data, in class order, labelled with their class. With verbose, the design
// lines go to sink in class order whatever the thread count.
VectorSet design(const VectorView& data, const Settings& settings, const Sink& sink = Sink{});

// The checks of a retraining run (-q): the codebook's dimension must equal the
// data's and its largest label must be at least the data's.
void check_retrain(const VectorSet& codebook, const VectorView& data);

// LVQ refinement of codebook in place, windowed or group as settings.algorithm
// says (lbg: nothing happens). An empty codebook throws Error(255).
void refine(VectorSet& codebook, const VectorView& data, const Settings& settings, Random& random,
            const Sink& sink = Sink{});

// The whole cbtrain run on loaded data: design (or start from *start and check
// it, like -q), then refine unless settings.algorithm is lbg.
VectorSet train(const VectorView& data, const Settings& settings, Random& random,
                const Sink& sink = Sink{}, const VectorSet* start = nullptr);

// For every vector: the index of its nearest code vector (smallest squared
// distance in extended precision, ties to the lower index; a vector at least the
// sentinel 1e30 from every code vector, or with a NaN component, goes to code 0)
// and that distance rounded to float (1e30 in the fallback case). Either output
// may be null. A codebook without rows throws Error(255, "ERROR: no code vectors
// to classify with\n"); a dimension other than the data's, Error(255,
// "ERROR: CodeDim != DataDim\n") (refine and distances check it too).
void classify(const VectorSet& codebook, const VectorView& data, int* code_index, float* distance,
              int threads = 0);

// The squared distance (extended precision, rounded to float) from every vector
// to every code vector: out holds data.count x codebook.count values, row-major.
void distances(const VectorSet& codebook, const VectorView& data, float* out, int threads = 0);

// ---- Exact code counts, learnt metrics, class probabilities ----

// Like design, but exactly settings.codes (1 or more) code vectors for every
// class 1 .. the largest label: the program's binary splitting up to the
// largest power of two not above codes, then, one at a time, the cell with the
// largest share of the distortion the Lloyd iteration measures (the sum of
// its members' squared squared distances; ties to the lower code) is split as
// the program splits every cell, the copy going to the new last row, and the
// Lloyd iteration runs again. A power of two gives design()'s rows bit for bit
// for every class with that many distinct vectors.
// A class with fewer than codes distinct vectors gets those vectors themselves
// (first occurrences, in data order) and a warning line through sink naming
// the class; so a class without vectors gets none. Rows come class after
// class, labelled with their class. codes below 1 throws Error(1).
VectorSet design_exact(const VectorView& data, const Settings& settings, const Sink& sink = Sink{});

// Reads a metric file (its format: src/store/metric_file.h; in short a first
// line "cbtrain-metric 1", then "rule", "dim", "rank" and "tau" lines, then
// grlvq's "lambda" line or gmlvq's rank "omega" lines). Strict: any fault throws
// Error(255, "ERROR: FILE: line L, column C: ...\n"); a file that cannot be
// read, Error(255, "open FILE failed!\n").
Metric read_metric(const char* path);

// Writes metric to path (numbers as the shortest text that reads back to the
// same value), replacing path only once every write succeeded, as
// write_codebook does. A metric that is not whole (the checks of
// metric_distances, with its own dimension) throws Error(255) and writes
// nothing.
void write_metric(const char* path, const Metric& metric);

// Writes a whole model, the codebook as write_codebook and the metric as
// write_metric, so that a failure leaves both files as they were: both are
// opened and written in full, and made durable, before either replaces its
// file; the two renames come last. Two names of one file are refused
// (Error(255)).
void write_model(const char* code_path, const VectorSet& codebook, const char* metric_path,
                 const Metric& metric);

// The distance under metric (the Euclidean one when it holds neither lambda
// nor omega), in extended precision with components in index order, rounded
// to float: relevances sum_j lambda_j (x_j - w_j)^2; a matrix sum_r p_r^2 with
// each p_r = sum_j omega_rj (x_j - w_j) formed in extended precision. out
// holds data.count x codebook.count values, row-major. The codebook's
// dimension must be the data's (Error(255, "ERROR: CodeDim != DataDim\n")) and
// the metric whole and of that dimension (Error(255) saying what is wrong).
void metric_distances(const VectorSet& codebook, const Metric& metric, const VectorView& data,
                      float* out, int threads = 0);

// classify under metric: the smallest unrounded distance wins, ties to the
// lower index; a vector at least 1e30 from every code vector (or at a NaN
// distance from all) goes to code 0 with distance 1e30. Euclidean metrics
// give classify's results. Errors as classify and metric_distances.
void metric_classify(const VectorSet& codebook, const Metric& metric, const VectorView& data,
                     int* code_index, float* distance, int threads = 0);

// The classes of a codebook: its distinct labels in increasing order, written
// to labels (room for codebook.count; may be null). Returns how many. These
// are the columns of class_probabilities.
int codebook_classes(const VectorSet& codebook, int* labels);

// The class probabilities p_k proportional to exp(-D_k / tau), D_k the
// distance under metric to class k's nearest code vector (unrounded), tau =
// metric.temperature (above 0, or Error(255)). p and log_p (either may be
// null) get data.count rows of codebook_classes(codebook) values. A class
// whose code vectors are all at an infinite or NaN distance gets 0 (log -inf).
// The class of the code vector metric_classify picks always has the largest
// value of the row: another class that comes out as large (an exact tie of
// distances, say) is set to the next double below it. A vector classify
// sends to code 0 by its fallback is certain of code 0's class.
void class_probabilities(const VectorSet& codebook, const Metric& metric, const VectorView& data,
                         double* p, double* log_p = nullptr, int threads = 0);

// The temperature that maximises the log-likelihood L of data's labels under
// class_probabilities, by Newton's method in double on dL/dbeta = 0 in
// log beta, beta = 1 / tau (L is concave in beta), from beta = 1 / s inside
// the bracket [1 / (s 2^20), 2^20 / s], s the mean of the positive finite
// gaps D_k - min_j D_j of the vectors used, the bracket kept by the sign of
// dL/dbeta: a step past an end never evaluated goes to that end, one that
// would otherwise leave the bracket or is more than half the step before the
// last goes to the bracket's geometric midpoint; it ends at a zero
// derivative, a step of at most 2^-40 in log beta, or 100 steps (the exact
// rule: fit_tau in src/search/proba.h). About 5 to 10 passes over the gaps on
// real data. Where every vector is right by a margin L grows without end and
// tau comes out small (towards s / 2^20); all of them wrong, s 2^20. Used are
// the vectors whose label is a class of the codebook with a code vector at a
// finite distance. The result does not depend on threads. None used:
// Error(255).
double fit_temperature(const VectorSet& codebook, const Metric& metric, const VectorView& data,
                       int threads = 0);

// ---- end of the exact codes, metric and probabilities block ----

// ---- The LVQ family's run (rules block) ----

struct Model {
    VectorSet codebook;
    Metric metric;
};

// The whole run for any rule. The start codebook is *start (a warm start,
// checked as retraining checks it) or the design of settings.codes code vectors
// per class (window, group, lbg: design(); the LVQ family: design_exact());
// then settings.algorithm's refinement: window, group and lbg exactly as
// train() does, the LVQ family by its own steps (one draw of random per step
// as the program's rules draw, learning rate G = (t alpha) / T, every update
// formed in extended precision from the stored floats and stored as floats at
// the end of the step; all quantities of a step come from the values before
// it; the arithmetic of each rule is below). grlvq and gmlvq
// continue *start_metric when it is of their rule (checked as check_metric
// does; gmlvq takes its rank), else start at lambda = 1/d and Omega = the
// first rank rows of the identity divided by sqrt(rank). The metric returned
// has temperature 0. Errors: status 1 for a setting out of range (named in
// the message), 255 for data or a start that cannot be trained (a non-finite
// value, another dimension, no code vectors) and for a run whose values leave
// the finite range. Threads never change a byte.
Model fit(const VectorView& data, const Settings& settings, Random& random,
          const Sink& sink = Sink{}, const VectorSet* start = nullptr,
          const Metric* start_metric = nullptr, const FitHooks* hooks = nullptr);

// The arithmetic of the LVQ family (E: extended precision; fl: one rounding to
// float; e = x - w formed in E from the floats; components in index order):
//   lvq1   i = the nearest code by the program's running float distance
//          (first minimum wins); c_i = fl(c_i + e G) with x's label, else
//          fl(c_i - e G).
//   olvq1  i as lvq1, s = +1 or -1; first r_i = fl(r_i / (1 + s r_i)) (E), and
//          where that float is not in (0, alpha] it is alpha; then
//          c_i = fl(c_i + e r_i) or fl(c_i - e r_i). Rates start at alpha.
//   glvq family: w+, w- the nearest code of x's label and of another, by the
//          E distance in index order (sum e e; sum lambda (e e); sum_r p_r p_r
//          with p_r = sum_j omega_rj e_j), strictly smaller wins (ties to the
//          lower index); no code of either side, or d+ + d- = 0: no change.
//          mu = (d+ - d-) / (d+ + d-); f' = 1, f = mu (identity) or, with
//          s = 1 / (1 + exp(-(beta mu))) in E, f' = beta s (1 - s), f = s;
//          S = (d+ + d-)(d+ + d-), xi+ = f' 2 d- / S, xi- = f' 2 d+ / S;
//          a+ = G xi+ 2, a- = G xi- 2; Gr = (t relevance_rate) / T.
//   glvq   w+_j = fl(w+_j + a+ e+_j), w-_j = fl(w-_j - a- e-_j).
//   grlvq  w+_j = fl(w+_j + a+ (lambda_j e+_j)), w- alike with -, a-;
//          v_j = lambda_j - Gr (xi+ (e+_j e+_j) - xi- (e-_j e-_j)), clipped at 0,
//          V = their sum; lambda_j = fl(v_j / V), or fl(1/d) each when V = 0.
//   gmlvq  p+ = Omega e+, u+_j = sum_r omega_rj p+_r, w+_j = fl(w+_j + a+ u+_j),
//          w- alike with -, a-; o_rj = omega_rj - (Gr 2)((xi+ p+_r) e+_j -
//          (xi- p-_r) e-_j), N = the sum of o_rj o_rj (row-major);
//          omega_rj = fl(o_rj / sqrt(N)), or the start matrix when N = 0.
// The cost of a step is f(mu); a run's values that leave the float range stop
// it with Error(255). relevance_rate below 0 means fl(alpha / 50).

// ---- end of the LVQ family's run block ----

}  // namespace cbtrain

#endif
