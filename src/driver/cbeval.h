// The evaluation driver: classifies vectors by their nearest code vector and
// reports how well one or several codebooks do on labelled data.
#ifndef CBTRAIN_DRIVER_CBEVAL_H
#define CBTRAIN_DRIVER_CBEVAL_H

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "cbtrain/cbtrain.h"
#include "store/allo_arr.h"
#include "store/label_map.h"

class Workers;

// Above this many classes the confusion matrix is replaced by the most frequent
// confusions, of which at most kTopConfusions are listed.
inline constexpr int kMaxMatrixClasses = 30;
inline constexpr int kTopConfusions = 10;

// cbeval -u warns when at least kOneClassPercent percent of at least
// kOneClassMinimum vectors go to one class of a codebook of several classes.
inline constexpr int kOneClassPercent = 95;
inline constexpr int kOneClassMinimum = 20;

// The HTML report: at most this many classes get a heat map and bars, and at
// most this many data and code vectors are drawn on the map.
inline constexpr int kMaxHtmlClasses = 100;
inline constexpr int kMapSample = 2000;

// Settings of cbeval, from eval_comline.
struct EvalSettings {
    const char* data_name = nullptr;
    char** code_names = nullptr;  // code_count codebook files, the first the reference
    int code_count = 0;
    const char* pred_name = nullptr;    // -o: assigned classes (or scores)
    const char* html_name = nullptr;    // --html
    const char* labels_name = nullptr;  // --labels: class names
    bool unlabelled = false;            // -u: data records carry no label
    bool scores = false;                // --scores
    bool json = false;                  // --json
    bool help = false;                  // -h, --help
    bool version = false;               // --version
    int threads = 0;                    // -j (0: CBTRAIN_THREADS, else the usable cores)

    // The HTML report's pictures: --features (names of the components) and
    // --image WxH (code vectors as images).
    const char* metric_name = nullptr;  // --metric: classify under a learnt metric
    double temperature = 0;             // --temperature: tau of --scores' probabilities
    const char* features_name = nullptr;
    int image_width = 0;
    int image_height = 0;
};

// The help text.
extern const char* const kEvalUsage;

// Sets s from the command line. A bad one throws Error(1) carrying the help text,
// after getopt's own diagnostic (or a line saying what is wrong) went to
// standard error.
void eval_comline(int argc, char** argv, EvalSettings& s);

// For every vector: the class of its nearest code vector (winning_cell: ties to
// the lower index, and a vector with no code below the sentinel distance goes to
// code 0) and the float distance winning_cell reports. The one classification
// step of cbeval.
// Runs on threads threads (0: the usable cores), which change nothing in the
// results.
// With sink, its progress callback hears how many vectors are done (phase
// "classify", part of parts: the codebook being evaluated). With team, runs on
// its threads instead, without starting others.
void classify_vectors(float** CodeBook, const int* CodeClass, int CodeNum, float** DataMatrix,
                      int DataNum, int Dim, int* Assigned, float* NearDist, int threads = 0,
                      const cbtrain::Sink* sink = nullptr, int part = 1, int parts = 1,
                      Workers* team = nullptr);

// Per class of the ascending Classes: the squared distance from x to the nearest
// code vector of that class, compared and rounded as winning_cell does (the
// sentinel when none is nearer, or the class has no code vector).
void class_distances(float** CodeBook, const int* CodeClass, int CodeNum, const int* Classes,
                     int ClassCount, const float* x, int Dim, float* Dist);

// The distinct labels of both arrays, ascending, into Classes (room for
// DataNum + CodeNum entries); returns how many. The plain one sorts; the other
// marks labels of a small range in a table, the same result.
int collect_classes(const int* DataClass, int DataNum, const int* CodeClass, int CodeNum,
                    int* Classes);
int collect_classes_plain(const int* DataClass, int DataNum, const int* CodeClass, int CodeNum,
                          int* Classes);

// Position of label in the ascending Classes, -1 when absent.
int class_index(const int* Classes, int ClassCount, int label);

// class_index for the loops over every vector: a table over the range of
// Classes where that range is small, the search otherwise; the same positions.
class ClassLookup {
  public:
    ClassLookup(const int* Classes, int ClassCount);
    ~ClassLookup();
    ClassLookup(const ClassLookup&) = delete;
    ClassLookup& operator=(const ClassLookup&) = delete;
    int operator()(int label) const;

  private:
    const int* classes_;
    int count_;
    long long low_ = 0;
    long long range_ = 0;
    int* table_ = nullptr;
};

// Per class of Classes: the vectors carrying it, those of them assigned to it,
// and the code vectors carrying it.
void class_counts(const int* DataClass, const int* Assigned, int DataNum, const int* CodeClass,
                  int CodeNum, const int* Classes, int ClassCount, int* Vectors, int* Correct,
                  int* Codes);

// Per class of Classes: the vectors assigned to it.
void predicted_counts(const int* Assigned, int DataNum, const int* Classes, int ClassCount,
                      int* Predicted);

// Per class of Classes: its code vectors with a NaN component, and those whose
// components are all zero in a class that also has a code vector that is not
// (the rows cbtrain leaves undesigned when -c is not a power of two).
void code_warnings(float** CodeBook, const int* CodeClass, int CodeNum, int Dim, const int* Classes,
                   int ClassCount, int* NanCodes, int* ZeroCodes);

// Per class of Classes: in Uncovered its vectors when it has no code vector
// (every one of them misclassified), else 0; in Mismatched the same for such a
// class at 0 or below or above the codebook's largest class, numbers that do
// not match (labels counted from 0, or another codebook's data).
void uncovered_classes(const int* Classes, int ClassCount, const int* Vectors, const int* Codes,
                       const int* CodeClass, int CodeNum, int* Uncovered, int* Mismatched);

// Confusion[i][j]: the vectors of class Classes[i] assigned to class Classes[j].
// Every label of DataClass and Assigned must be in Classes.
void confusion_matrix(const int* DataClass, const int* Assigned, int DataNum, const int* Classes,
                      int ClassCount, int** Confusion);

// The at most limit most frequent (true class, assigned class) pairs of
// misclassified vectors: most vectors first, then by true class, then by
// assigned class, both ascending. Returns how many were stored.
int top_confusions(const int* DataClass, const int* Assigned, int DataNum, int limit,
                   int* TrueClass, int* AssignedClass, int* Count);

// Every vector's index in (true class, assigned class, index) order.
void confusion_order(const int* DataClass, const int* Assigned, int DataNum, int* Order);

// 100 * num / den in hundredths of a percent, rounded half up; 0 when den is 0.
long long percent_hundredths(long long num, long long den);

// The distances summed in extended precision in order, divided by DataNum.
extended mean_distance(const float* NearDist, int DataNum);

// A mean of fractions taken exactly: in hundredths of a percent rounded half
// up, and the nearest double (ties to even).
struct ExactMean {
    long long hundredths = 0;
    double nearest = 0;
};
// The mean of num[i] / den[i] (num >= 0, den > 0) over divisor, i < fractions.
ExactMean exact_mean(const long long* num, const long long* den, int fractions, long long divisor);

// Macro averages over the classes with vectors (Vectors[i] > 0): precision
// (Correct / Predicted, 0 for a class nothing was assigned to), recall (the
// balanced accuracy) and F1 (2 Correct / (Vectors + Predicted)), each an exact
// mean. Returns how many classes counted; the means are 0 when none did.
int macro_averages(const int* Vectors, const int* Correct, const int* Predicted, int ClassCount,
                   ExactMean* Precision, ExactMean* Recall, ExactMean* F1);

// McNemar's exact test: the two-sided binomial p-value of b against c
// discordant vectors, min(1, 2 P(X <= min(b, c))) for X ~ Bin(b + c, 1/2).
// Also its base-10 logarithm, which stays finite where p underflows.
extended mcnemar_p(long long b, long long c, extended* log10p);

// A growing text buffer; a failed allocation throws Error(1) naming the buffer.
struct Text {
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t cap = 0;
    const char* name = "ReportText";
};
void text_printf(Text& t, const char* format, ...) __attribute__((format(printf, 2, 3)));
void text_append(Text& t, const char* b, std::size_t n);
void text_free(Text& t);

// Everything the reports are made of: the data and, per codebook, its
// classification and counts.
struct EvalData {
    const char* name = nullptr;
    int Num = 0;
    int Dim = 0;
    float** Matrix = nullptr;
    int* Class = nullptr;
    int threads = 0;                          // for the classification
    Workers* team = nullptr;                  // its threads, when already started
    const cbtrain::Sink* sink = nullptr;      // progress of the classification, when drawn
    const cbtrain::Metric* metric = nullptr;  // the distance, when not the Euclidean one
    const char* metric_name = nullptr;        // its file
};
struct CodebookEval {
    const char* name = nullptr;
    int CodeNum = 0;
    float** CodeBook = nullptr;
    int* CodeClass = nullptr;
    int* Assigned = nullptr;  // per data vector
    float* NearDist = nullptr;
    int ClassCount = 0;  // labels of the data and this codebook, ascending
    int* Classes = nullptr;
    int* Vectors = nullptr;
    int* Correct = nullptr;
    int* Predicted = nullptr;
    int* Codes = nullptr;
    int* NanCodes = nullptr;
    int* ZeroCodes = nullptr;
    int* Uncovered = nullptr;   // vectors of a class without code vectors
    int* Mismatched = nullptr;  // those of such a class outside the codebook's numbers
    long long correct = 0;
    extended mean_dist = 0;
    int macro_classes = 0;
    ExactMean macro_precision, macro_recall, macro_f1;
    long long only_this = 0, only_first = 0;  // discordant vectors against the first
    extended p = 1, log10p = 0;
};

// cb's codebook copied into the library's vector set.
cbtrain::VectorSet codebook_set(const CodebookEval& cb, int dim);

// Allocates cb.Assigned and cb.NearDist and classifies the data by cb's
// codebook: classify_vectors, or metric_classify under data.metric (the status
// line hears of it in stretches all the same).
void classify_codebook(const EvalData& data, CodebookEval& cb, int part = 1, int parts = 1);

// The scores of rows [b, b + n) of the data (n at most score_chunk_rows()):
// Dist gets n x K distances to the nearest code vector of each of the K
// ascending Classes (class_distances, or under data.metric its distances'
// smallest per class); with tau above 0, P gets the n x K class probabilities
// of class_probabilities at tau (Euclidean without data.metric). set is cb's
// codebook_set.
void score_rows(const EvalData& data, const CodebookEval& cb, const cbtrain::VectorSet& set,
                const int* Classes, int K, int b, int n, float* Dist, double tau, double* P);
int score_chunk_rows();

// Classifies the data by cb's codebook and fills in every count of cb; first,
// when given, is the reference codebook of a comparison. part of parts: which
// codebook this is, for the status line.
void evaluate_codebook(const EvalData& data, CodebookEval& cb, const CodebookEval* first,
                       int part = 1, int parts = 1);
void free_codebook_eval(CodebookEval& cb);

// The sum of a[0 .. n), and how many of them are above 0.
long long total_of(const int* a, int n);
int classes_with(const int* a, int n);

// A p-value as the reports print it: four significant digits, beyond extended
// range from the logarithm.
void format_p(char* buf, std::size_t size, extended p, extended log10p);

// The text report of codebooks[0 .. count): for one codebook the accuracy line
// first; for several, each one's report under its name, then the comparison.
void text_report(Text& t, const EvalData& data, const CodebookEval* codebooks, int count,
                 const LabelMap* labels);
// The same as one JSON object.
void json_report(Text& t, const EvalData& data, const CodebookEval* codebooks, int count,
                 const LabelMap* labels);
// The self-contained HTML page.
void html_report(Text& t, const EvalData& data, const CodebookEval* codebooks, int count,
                 const LabelMap* labels);

// The first two principal components of the m rows of rows listed in pick, by
// power iteration from a fixed start (deterministic): mean (dim) and axes
// (2 * dim, unit length, axis 1 orthogonal to axis 0). Rows with a component
// that is not finite must not be listed.
void pca_2d(float** rows, const int* pick, int m, int dim, double* mean, double* axes);

// The whole run: the exit status, every error printed to standard error.
int cbeval_main(int argc, char** argv);

#endif
