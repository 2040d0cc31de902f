/*
 * Classifies the vectors of a data file by their nearest code vector and reports how well the
 * assigned classes match the true ones. Control runs from cbeval_main into run, which parses the
 * options, reads the data and the codebooks, evaluates each codebook and forms all texts in memory
 * before any output is written. The evaluation of a codebook fills arrays indexed alike by
 * position in its sorted class list, and the text and JSON reports read those arrays. The first
 * codebook has to be evaluated before the others, whose comparison reads its assignments. RunState
 * owns the memory, so an error thrown at any step still releases it.
 */
#include "driver/cbeval.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/error.h"
#include "base/threads.h"
#include "driver/progress.h"
#include "lbg/lbg_engi.h"
#include "search/distance.h"
#include "store/get_data.h"
#include "store/out_file.h"

// Serves twice: as the output of --help, and as the error text of a command line that cannot be
// used.
const char* const kEvalUsage =
    "\nCodebook evaluation program\n"
    "\tcbeval 1.0\n\n"
    "\tUsage: cbeval [options] datafile codefile [codefile ...]\n"
    "\t       cbeval -u [-o predfile] [--scores] datafile codefile\n\n"
    "\tClassifies each vector of datafile by its nearest code vector\n"
    "\tand prints the accuracy, a per-class table, the confusions\n"
    "\tand the mean squared distance on standard output.\n"
    "\tSeveral codefiles are compared with the first (McNemar's test).\n\n"
    "\tWhere [options] can be any of the following:\n"
    "\t-o predfile write the assigned class of each vector, one a line\n"
    "\t-j threads  threads to use (default: CBTRAIN_THREADS, else all usable cores)\n"
    "\t-u datafile holds vectors without labels: write only the classes\n"
    "\t--scores with -o (or -u): the class and the squared distance to\n"
    "\t         the nearest code vector of every class, per vector\n"
    "\t--json print the report as one JSON object\n"
    "\t--html file write the report as a self-contained HTML page\n"
    "\t--labels mapfile class names, one \"class<TAB>name\" line each\n"
    "\t-h, --help this help\n"
    "\t--version the version\n";

namespace {

// The reason goes to standard error at once, while the usage text travels in the error and is
// printed when cbeval_main catches it, so the reason comes first. The exit status is 1.
[[noreturn]] void bad_command_line(const char* why) {
    if (why != nullptr)
        std::fprintf(stderr, "cbeval: %s\n", why);
    cb_fail(1, "%s", kEvalUsage);
}

}  // namespace

// Fills s from the command line or fails with status 1. The strings in s point into argv, so argv
// has to outlive it. After --help or --version the remaining checks are skipped, and the file
// names in s are then not set.
void eval_comline(int argc, char** argv, EvalSettings& s) {
    // Starting at 256 keeps the codes of the long options clear of the character codes that
    // getopt_long returns for the short ones.
    enum { kScores = 256, kJson, kHtml, kLabels, kVersion };
    static const option longopts[] = {{"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, kVersion},
                                      {"scores", no_argument, nullptr, kScores},
                                      {"json", no_argument, nullptr, kJson},
                                      {"html", required_argument, nullptr, kHtml},
                                      {"labels", required_argument, nullptr, kLabels},
                                      {nullptr, 0, nullptr, 0}};
    // getopt keeps its position in a global; setting it back to 1 lets the function parse a fresh
    // argv however often it is called.
    optind = 1;
    int c;
    // "+": stop at the first argument that is not an option, as POSIX does.
    while ((c = getopt_long(argc, argv, "+o:j:uh", longopts, nullptr)) != -1) {
        switch (c) {
            case 'o':
                s.pred_name = optarg;
                break;
            case 'j':
                s.threads = parse_thread_count(optarg);
                // A zero is refused here, so that a zero in s.threads after the loop can stand for
                // no -j given.
                if (s.threads < 1)
                    cb_fail(1, "ERROR: -j must be a positive integer, not \"%s\"\n", optarg);
                break;
            case 'u':
                s.unlabelled = true;
                break;
            case 'h':
                s.help = true;
                break;
            case kVersion:
                s.version = true;
                break;
            case kScores:
                s.scores = true;
                break;
            case kJson:
                s.json = true;
                break;
            case kHtml:
                s.html_name = optarg;
                break;
            case kLabels:
                s.labels_name = optarg;
                break;
            default:
                bad_command_line(nullptr);
        }
    }
    if (s.help || s.version)
        return;
    // The environment is consulted just when -j was absent; run later turns the value into a real
    // thread count with resolve_threads.
    if (s.threads == 0)
        s.threads = threads_from_environment();
    // After an explicit "--" the names that follow may begin with a dash, so the check for
    // misplaced options below is switched off. A lone "-" passes that check in either case.
    const bool dashdash = optind > 1 && std::strcmp(argv[optind - 1], "--") == 0;
    if (argc - optind < 2)
        bad_command_line(nullptr);
    // Options come first: one after the file names is a mistake, not a file.
    for (int i = optind; i < argc && !dashdash; i++)
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            bad_command_line(nullptr);
    s.data_name = argv[optind];
    // Points into argv instead of copying: with "cbeval data a b", optind is 1, code_names starts
    // at "a" and code_count is 2.
    s.code_names = argv + optind + 1;
    s.code_count = argc - optind - 1;
    // Predictions come from a single codebook, so -u and -o refuse several; and as -u has no true
    // classes, the report options are refused beside it instead of being ignored.
    if (s.unlabelled && s.code_count != 1)
        bad_command_line("-u takes one codefile");
    if (s.unlabelled && (s.json || s.html_name != nullptr || s.labels_name != nullptr))
        bad_command_line("-u writes no report: --json, --html and --labels do not apply");
    if (s.pred_name != nullptr && s.code_count != 1)
        bad_command_line("-o takes one codefile");
    if (s.scores && s.pred_name == nullptr && !s.unlabelled)
        bad_command_line("--scores needs -o predfile (or -u)");
}

// ---- Classification and counts ---------------------------------------------------

void classify_vectors(float** CodeBook, const int* CodeClass, int CodeNum, float** DataMatrix,
                      int DataNum, int Dim, int* Assigned, float* NearDist, int threads,
                      const cbtrain::Sink* sink, int part, int parts, Workers* given) {
    // A team of one starts no thread; the given one is used instead.
    Workers own(given != nullptr ? 1 : resolve_threads(threads));
    // All searches below go through this reference, so a caller that already holds a team does not
    // pay for starting a second one.
    Workers& team = given != nullptr ? *given : own;
    if (sink == nullptr || sink->progress == nullptr) {
        nearest_codes(CodeBook, CodeNum, DataMatrix, DataNum, Dim, Assigned, NearDist, &team);
    } else {
        // Each vector's search stands alone, so searching in stretches changes
        // nothing; between them the status line hears how far it has come.
        constexpr int kStretch = 1 << 16;
        // With 100000 vectors the loop makes two calls, of 65536 and 34464 vectors, and reports
        // 65536 and then 100000 as done.
        for (int b = 0; b < DataNum; b += kStretch) {
            const int n = DataNum - b < kStretch ? DataNum - b : kStretch;
            nearest_codes(CodeBook, CodeNum, DataMatrix + b, n, Dim, Assigned + b, NearDist + b,
                          &team);
            sink->progress(sink->context,
                           cbtrain::Progress{"classify", part, parts, b + n, DataNum});
        }
    }
    // Up to here Assigned holds row numbers of the codebook; this step replaces them in place by
    // class labels. It must run once, after the last search, because a label put through it again
    // would be used as a row number.
    for (int t = 0; t < DataNum; t++)
        Assigned[t] = CodeClass[Assigned[t]];
}

// Writes to Dist[i] the smallest squared distance from x to the code vectors of Classes[i].
// Classes must be sorted, as class_index searches it by halves; rows whose class is not listed are
// passed over.
void class_distances(float** CodeBook, const int* CodeClass, int CodeNum, const int* Classes,
                     int ClassCount, const float* x, int Dim, float* Dist) {
    // A class keeps this value when none of its rows gives a smaller distance, which includes a
    // class whose rows all give NaN.
    for (int i = 0; i < ClassCount; i++)
        Dist[i] = Sentinel;
    for (int r = 0; r < CodeNum; r++) {
        const int i = class_index(Classes, ClassCount, CodeClass[r]);
        if (i < 0)
            continue;
        const extended d = squared_distance(CodeBook[r], x, Dim);
        // A comparison with NaN is false, so a code vector with NaN components cannot replace a
        // distance already found.
        if (d < Dist[i])
            Dist[i] = static_cast<float>(d);
    }
}

// Sorts both label lists together and drops the duplicates. Classes needs room for DataNum +
// CodeNum labels although fewer may remain: data labels 2 1 2 and code labels 1 3 give 1 2 3 and
// the result 3.
int collect_classes_plain(const int* DataClass, int DataNum, const int* CodeClass, int CodeNum,
                          int* Classes) {
    std::copy(DataClass, DataClass + DataNum, Classes);
    std::copy(CodeClass, CodeClass + CodeNum, Classes + DataNum);
    int* last = Classes + DataNum + CodeNum;
    std::sort(Classes, last);
    return static_cast<int>(std::unique(Classes, last) - Classes);
}

namespace {
// Label ranges below this are looked up in a table rather than searched.
constexpr long long kTableRange = 1 << 16;
}  // namespace

// Gives the same sorted list as collect_classes_plain, but without sorting when the labels lie
// close together. The room needed in Classes is the same too, since the plain version may take
// over.
int collect_classes(const int* DataClass, int DataNum, const int* CodeClass, int CodeNum,
                    int* Classes) {
    // With no labels at all, low and high would keep their starting values and their difference
    // would overflow.
    if (DataNum + static_cast<long long>(CodeNum) == 0)
        return 0;
    const int* lists[2] = {DataClass, CodeClass};
    const int sizes[2] = {DataNum, CodeNum};
    // Held as long long so that the span between a very negative and a very large int label can be
    // computed without overflow.
    long long low = LLONG_MAX, high = LLONG_MIN;
    for (int l = 0; l < 2; l++)
        for (int t = 0; t < sizes[l]; t++) {
            low = std::min<long long>(low, lists[l][t]);
            high = std::max<long long>(high, lists[l][t]);
        }
    // The labels marked in a table over their range, and read off it in order.
    char* seen = high - low < kTableRange
                     ? static_cast<char*>(allo_detail::zero_block(high - low + 1, 1))
                     : nullptr;
    // Reached when the labels span too wide a range and also when the table cannot be allocated; a
    // lack of memory here costs time, not the result.
    if (seen == nullptr)
        return collect_classes_plain(DataClass, DataNum, CodeClass, CodeNum, Classes);
    // Subtracting low moves the smallest label to index 0, so negative labels work as well: labels
    // -2 and 3 mark entries 0 and 5 of a table of 6.
    for (int l = 0; l < 2; l++)
        for (int t = 0; t < sizes[l]; t++)
            seen[lists[l][t] - low] = 1;
    int n = 0;
    // Walking the range upwards yields each label once and in increasing order, which the binary
    // search in class_index depends on.
    for (long long v = low; v <= high; v++)
        if (seen[v - low])
            Classes[n++] = static_cast<int>(v);
    Free1d(seen);
    return n;
}

// Binary search, so Classes must be in increasing order. Returns the position of label, or -1 when
// it is absent or the list is empty.
int class_index(const int* Classes, int ClassCount, int label) {
    const int* p = std::lower_bound(Classes, Classes + ClassCount, label);
    return p != Classes + ClassCount && *p == label ? static_cast<int>(p - Classes) : -1;
}

// Builds a direct table from label to position, for loops that look up every data vector. Classes
// must be sorted and must outlive the object, which keeps the pointer and falls back on searching
// it when there is no table.
ClassLookup::ClassLookup(const int* Classes, int ClassCount)
    : classes_(Classes), count_(ClassCount) {
    if (ClassCount == 0)
        return;
    low_ = Classes[0];
    // For classes 3, 5 and 9 the range is 7 and the table becomes 0, -1, 1, -1, -1, -1, 2.
    const long long range = static_cast<long long>(Classes[ClassCount - 1]) - low_ + 1;
    if (range > kTableRange)
        return;
    table_ = static_cast<int*>(allo_detail::zero_block(range, sizeof(int)));
    // Running out of memory is no error here: without a table, each lookup becomes a binary search
    // with the same answer.
    if (table_ == nullptr)
        return;
    range_ = range;
    // Gaps between the classes must read as -1, since 0 is the valid position of the first class.
    for (long long v = 0; v < range; v++)
        table_[v] = -1;
    for (int i = 0; i < ClassCount; i++)
        table_[Classes[i] - low_] = i;
}

ClassLookup::~ClassLookup() {
    Free1d(table_);
}

int ClassLookup::operator()(int label) const {
    if (table_ == nullptr)
        return class_index(classes_, count_, label);
    // Computed as long long because a label far outside the range could overflow an int once low_
    // is subtracted.
    const long long at = static_cast<long long>(label) - low_;
    return at >= 0 && at < range_ ? table_[at] : -1;
}

// Counts, per entry of Classes, the vectors of that true class, those among them assigned
// correctly, and the code vectors. Assigned must already hold class labels, not codebook rows.
void class_counts(const int* DataClass, const int* Assigned, int DataNum, const int* CodeClass,
                  int CodeNum, const int* Classes, int ClassCount, int* Vectors, int* Correct,
                  int* Codes) {
    for (int i = 0; i < ClassCount; i++)
        Vectors[i] = Correct[i] = Codes[i] = 0;
    const ClassLookup index(Classes, ClassCount);
    for (int t = 0; t < DataNum; t++) {
        const int i = index(DataClass[t]);
        if (i < 0)
            continue;
        Vectors[i]++;
        if (Assigned[t] == DataClass[t])
            Correct[i]++;
    }
    for (int r = 0; r < CodeNum; r++) {
        // The rows of the codebook are searched for one by one; the table is used in the loop over
        // the data vectors.
        const int i = class_index(Classes, ClassCount, CodeClass[r]);
        if (i >= 0)
            Codes[i]++;
    }
}

// Counts how many vectors were given each class, right or wrong. These are the denominators of
// precision, as the Vectors of class_counts are those of recall.
void predicted_counts(const int* Assigned, int DataNum, const int* Classes, int ClassCount,
                      int* Predicted) {
    for (int i = 0; i < ClassCount; i++)
        Predicted[i] = 0;
    const ClassLookup index(Classes, ClassCount);
    for (int t = 0; t < DataNum; t++) {
        const int i = index(Assigned[t]);
        if (i >= 0)
            Predicted[i]++;
    }
}

void code_warnings(float** CodeBook, const int* CodeClass, int CodeNum, int Dim, const int* Classes,
                   int ClassCount, int* NanCodes, int* ZeroCodes) {
    // NanCodes counts the other rows of a class for a while: a zero row is only
    // suspect beside a row of its class that is not zero.
    for (int i = 0; i < ClassCount; i++)
        NanCodes[i] = ZeroCodes[i] = 0;
    // Two passes are needed because a zero row may come before the first nonzero row of its class;
    // whether it counts is known only once all rows have been seen.
    for (int pass = 0; pass < 2; pass++) {
        for (int r = 0; r < CodeNum; r++) {
            bool nan = false, zero = true;
            for (int k = 0; k < Dim; k++) {
                // NaN compares unequal to zero, so a row with a NaN is not a zero row and counts
                // as one of the others in the first pass.
                nan = nan || std::isnan(CodeBook[r][k]);
                zero = zero && CodeBook[r][k] == 0.0f;
            }
            const int i = class_index(Classes, ClassCount, CodeClass[r]);
            if (i < 0)
                continue;
            if (pass == 0 && !zero)
                NanCodes[i]++;
            if (pass == 1 && zero && ZeroCodes[i] >= 0)
                ZeroCodes[i]++;
            if (pass == 1 && nan)
                NanCodes[i]++;
        }
        if (pass == 0)
            for (int i = 0; i < ClassCount; i++) {
                // The -1 marks a class whose rows are all zero, and the second pass then leaves
                // its count alone. A class with rows (0,0), (1,2), (0,0) ends with 2 zero codes;
                // one whose single row is (0,0) ends with none.
                ZeroCodes[i] = NanCodes[i] > 0 ? 0 : -1;
                NanCodes[i] = 0;
            }
    }
    // Turns the internal marker back into a count, so that callers can sum the array.
    for (int i = 0; i < ClassCount; i++)
        if (ZeroCodes[i] < 0)
            ZeroCodes[i] = 0;
}

// Confusion must be a ClassCount x ClassCount matrix; the row is the true class and the column the
// assigned one. Clearing it first lets the caller pass a matrix used before.
void confusion_matrix(const int* DataClass, const int* Assigned, int DataNum, const int* Classes,
                      int ClassCount, int** Confusion) {
    for (int i = 0; i < ClassCount; i++)
        for (int j = 0; j < ClassCount; j++)
            Confusion[i][j] = 0;
    // One lookup object serves both label lists, since rows and columns share the same class
    // order.
    const ClassLookup index(Classes, ClassCount);
    for (int t = 0; t < DataNum; t++) {
        const int i = index(DataClass[t]);
        const int j = index(Assigned[t]);
        if (i >= 0 && j >= 0)
            Confusion[i][j]++;
    }
}

namespace {

// Indices of the vectors, those with pred true only, in (true class, assigned
// class) order; returns how many.
template <typename Pred>
int sorted_pairs(const int* DataClass, const int* Assigned, int DataNum, int* Order, Pred pred) {
    int n = 0;
    // Order needs room for each index that pred accepts, and pred has to give the same answer here
    // as when the caller worked out that room.
    for (int t = 0; t < DataNum; t++)
        if (pred(t))
            Order[n++] = t;
    std::sort(Order, Order + n, [&](int a, int b) {
        if (DataClass[a] != DataClass[b])
            return DataClass[a] < DataClass[b];
        if (Assigned[a] != Assigned[b])
            return Assigned[a] < Assigned[b];
        // std::sort does not keep equal elements in place; comparing the indices last makes the
        // order the same on every run.
        return a < b;
    });
    return n;
}

}  // namespace

// Finds the most frequent (true, assigned) pairs among the errors, by decreasing count, and
// returns how many it stored. The three output arrays need limit entries each. Sorting brings
// equal pairs together, each run of them is counted, and the run is inserted into a list kept at
// limit entries.
int top_confusions(const int* DataClass, const int* Assigned, int DataNum, int limit,
                   int* TrueClass, int* AssignedClass, int* Count) {
    // Sorting the misclassified vectors needs memory for the errors only, however
    // many classes there are.
    int errors = 0;
    for (int t = 0; t < DataNum; t++)
        if (Assigned[t] != DataClass[t])
            errors++;
    // Sized by the count just taken with the same condition that selects the indices below, so the
    // two must be changed together.
    int* Errors = Array_1D<int>(errors, "Errors");
    sorted_pairs(DataClass, Assigned, DataNum, Errors,
                 [&](int t) { return Assigned[t] != DataClass[t]; });

    int found = 0;
    for (int k = 0; k < errors;) {
        const int tc = DataClass[Errors[k]];
        const int ac = Assigned[Errors[k]];
        int end = k;
        while (end < errors && DataClass[Errors[end]] == tc && Assigned[Errors[end]] == ac)
            end++;
        const int n = end - k;
        // Pairs arrive in (true, assigned) order, so a later pair of equal count
        // ranks below the ones already kept.
        int pos = found;
        // Stops at an entry of equal count, so the pair with the smaller labels stays ahead. With
        // limit 2 and runs (1,2) x 3, (1,3) x 5, (2,1) x 3, the list goes from (1,2) to (1,3),
        // (1,2), and the last pair finds position 2 and is dropped.
        while (pos > 0 && Count[pos - 1] < n)
            pos--;
        if (pos < limit) {
            // While the list has room the shift opens a new slot at its end; once it is full the
            // last entry is overwritten.
            const int last = found < limit ? found : limit - 1;
            for (int m = last; m > pos; m--) {
                TrueClass[m] = TrueClass[m - 1];
                AssignedClass[m] = AssignedClass[m - 1];
                Count[m] = Count[m - 1];
            }
            TrueClass[pos] = tc;
            AssignedClass[pos] = ac;
            Count[pos] = n;
            if (found < limit)
                found++;
        }
        // Jumps to the start of the next run, so each misclassified vector is counted in one pair.
        k = end;
    }
    Free1d(Errors);
    return found;
}

// Returns num / den in hundredths of a percent, rounded half up in integers, so the printed digits
// do not depend on floating-point rounding. For 2 of 3 this is (40000 + 3) / 6 = 6667, shown as
// 66.67%. An empty denominator gives 0; callers that want a dash or null there test for it
// themselves.
long long percent_hundredths(long long num, long long den) {
    if (den == 0)
        return 0;
    return (num * 20000 + den) / (2 * den);
}

// Sums in the wider type, so that small distances are not lost against a large running total;
// returns 0 for no vectors.
extended mean_distance(const float* NearDist, int DataNum) {
    extended sum = 0;
    for (int t = 0; t < DataNum; t++)
        sum += NearDist[t];
    return DataNum > 0 ? sum / DataNum : 0;
}

// Averages precision, recall and F1 over the classes that have vectors, each class weighing the
// same whatever its size. Returns the number of classes averaged, and all three means are 0 when
// there are none.
int macro_averages(const int* Vectors, const int* Correct, const int* Predicted, int ClassCount,
                   extended* Precision, extended* Recall, extended* F1) {
    extended p = 0, r = 0, f = 0;
    int n = 0;
    for (int i = 0; i < ClassCount; i++) {
        if (Vectors[i] == 0)
            continue;
        n++;
        // A class that has vectors but was never assigned adds 0 to the precision and still counts
        // in n, which avoids a division by zero and lowers the mean.
        if (Predicted[i] > 0)
            p += static_cast<extended>(Correct[i]) / Predicted[i];
        r += static_cast<extended>(Correct[i]) / Vectors[i];
        // F1 written straight from the counts: 8 correct, 10 vectors and 12 assigned give 16 / 22.
        // The denominator cannot be zero because Vectors[i] is positive here.
        f += 2 * static_cast<extended>(Correct[i]) /
             (static_cast<extended>(Vectors[i]) + Predicted[i]);
    }
    *Precision = n > 0 ? p / n : 0;
    *Recall = n > 0 ? r / n : 0;
    *F1 = n > 0 ? f / n : 0;
    return n;
}

// Exact two-sided McNemar test: b and c count the vectors that just one of two codebooks gets
// right, and under equal skill each falls to either side with probability 1/2. For b = 1 and c = 5
// the tail is (1 + 6) / 64, and the result is twice that, 0.21875. The logarithm is returned as
// well because p itself may underflow to 0.
extended mcnemar_p(long long b, long long c, extended* log10p) {
    const long long n = b + c;
    const long long k = std::min(b, c);
    extended tail;      // P(X <= k)
    extended log_tail;  // its natural logarithm
    // The direct sum starts from 2^-n, which has to be representable; beyond this limit the work
    // is done in logarithms.
    if (n <= 16000) {
        // Every term C(n, i) / 2^n is a normal extended number here.
        extended term = std::ldexp(static_cast<extended>(1), static_cast<int>(-n));
        tail = 0;
        for (long long i = 0; i <= k; i++) {
            tail += term;
            // Steps from C(n, i) to C(n, i + 1) by one factor, so no factorial is formed.
            term = term * static_cast<extended>(n - i) / static_cast<extended>(i + 1);
        }
        log_tail = std::log(tail);
    } else {
        // The largest term, C(n, k) / 2^n, by log-gamma; the smaller ones as
        // ratios of it, term(i - 1) / term(i) = i / (n - i + 1).
        const extended log_top = std::lgamma(static_cast<extended>(n) + 1) -
                                 std::lgamma(static_cast<extended>(k) + 1) -
                                 std::lgamma(static_cast<extended>(n - k) + 1) -
                                 static_cast<extended>(n) * std::log(static_cast<extended>(2));
        extended sum = 1, ratio = 1;
        for (long long i = k; i > 0; i--) {
            ratio = ratio * static_cast<extended>(i) / static_cast<extended>(n - i + 1);
            sum += ratio;
            // Since k is at most n / 2, every factor is below 1 and smaller than the one before;
            // once a term is this small the rest no longer matter, which keeps the loop short for
            // large counts.
            if (ratio < sum * 1e-22L)
                break;
        }
        log_tail = log_top + std::log(sum);
        tail = std::exp(log_tail);
    }
    // Doubling the tail can pass 1 when b and c are close or both 0, so the logarithm is capped at
    // 0 just as the returned value is capped at 1. With b = c = 0 the result is 1.
    const extended log_p = std::min(static_cast<extended>(0), log_tail + std::log(2.0L));
    *log10p = log_p / std::log(10.0L);
    return std::min(static_cast<extended>(1), 2 * tail);
}

// ---- Class names ------------------------------------------------------------------

namespace {

// Gives every error of a line in the map file the same form, with the file name and the line
// number counted from 1.
[[noreturn]] void bad_map_line(const char* name, long long line, const char* what) {
    cb_fail(255, "ERROR: %s: line %lld: %s\n", name, line, what);
}

}  // namespace

// Parses the bytes from b up to e into map: sorted class numbers, and all labels packed one after
// another in text, with start[i] and start[i + 1] bounding label i. If a line is bad the error
// leaves map partly filled, and its owner still has to free it.
void parse_label_map(const char* name, const char* b, const char* e, LabelMap& map) {
    // Releases what an earlier call may have left, since the allocations below overwrite the
    // pointers.
    free_label_map(map);
    long long lines = 0;
    for (const char* p = b; p < e; p++)
        lines += *p == '\n';
    // One more than the line feeds, because the last line may end without one. Blank lines make
    // this an upper bound on the number of labels.
    lines += 1;
    map.classes = Array_1D<int>(lines, "LabelClasses");
    // One entry more than there can be labels, for the end of the last one.
    map.start = Array_1D<long long>(lines + 1, "LabelStart");
    map.text = Array_1D<char>(e - b + 1, "LabelText");
    long long out = 0;
    long long line = 0;
    for (const char* p = b; p < e;) {
        const char* end = static_cast<const char*>(std::memchr(p, '\n', e - p));
        if (end == nullptr)
            end = e;
        line++;
        const char* le = end;
        if (le > p && le[-1] == '\r')
            le--;  // CRLF line ends
        const char* next = end < e ? end + 1 : e;
        // Blank lines are skipped but have been counted, so the line numbers in later messages
        // still match the file.
        if (le == p) {
            p = next;
            continue;
        }
        const char* tab = static_cast<const char*>(std::memchr(p, '\t', le - p));
        int cls = 0;
        // The label begins after the first tab and may be empty; whatever stands before that tab
        // must parse as a class number.
        if (tab == nullptr || !parse_label(p, tab, &cls))
            bad_map_line(name, line, "expected a class number, a tab and a label");
        // Strictly increasing order rules out duplicates and lets find_label use a binary search
        // on the classes as they were read.
        if (map.count > 0 && cls <= map.classes[map.count - 1])
            bad_map_line(name, line, "classes must be in increasing order");
        map.classes[map.count] = cls;
        map.start[map.count] = out;
        for (const char* q = tab + 1; q < le; q++) {
            char ch = *q;
            if (ch == '\t' || ch == '\r')
                bad_map_line(name, line, "a tab or carriage return in the label must be escaped");
            if (ch == '\\') {
                // A backslash that ends the line yields '\0' here, which is no known escape and
                // leads to the error below.
                const char esc = q + 1 < le ? q[1] : '\0';
                if (esc == '\\' || esc == 't' || esc == 'n' || esc == 'r') {
                    ch = esc == '\\' ? '\\' : esc == 't' ? '\t' : esc == 'n' ? '\n' : '\r';
                    // Steps over the second character of the escape. Two bytes read become one
                    // stored, so the text never outgrows the input size it was allocated for.
                    q++;
                } else {
                    cb_fail(255,
                            "ERROR: %s: line %lld: column %lld: unknown escape in the label "
                            "(\\\\, \\t, \\n and \\r are known)\n",
                            name, line, static_cast<long long>(q - p) + 1);
                }
            }
            map.text[out++] = ch;
        }
        map.count++;
        p = next;
    }
    // Closes the last label; without this entry find_label could not work out its length. In an
    // empty map it sets start[0] to 0.
    map.start[map.count] = out;
}

// Reads the whole file into memory and hands it to parse_label_map. Neither the FILE nor the Text
// releases itself, so each way out, thrown or not, has to close and free them.
void read_label_map(const char* name, LabelMap& map) {
    std::FILE* fp = std::fopen(name, "rb");
    if (fp == nullptr)
        cb_fail(255, "open %s failed!\n", name);
    Text buf;
    buf.name = "LabelFile";
    char chunk[65536];
    std::size_t got;
    try {
        while ((got = std::fread(chunk, 1, sizeof chunk, fp)) > 0)
            text_append(buf, chunk, got);
    } catch (...) {
        // Growing the buffer can throw, and the file would stay open without this branch.
        std::fclose(fp);
        text_free(buf);
        throw;
    }
    // fread returns 0 both at the end of the file and on an error, so ferror tells them apart; it
    // must be asked before fclose ends the stream.
    const bool failed = std::ferror(fp) != 0;
    std::fclose(fp);
    if (failed) {
        text_free(buf);
        cb_fail(255, "open %s failed!\n", name);
    }
    try {
        parse_label_map(name, buf.data, buf.data + buf.size, map);
    } catch (...) {
        text_free(buf);
        throw;
    }
    text_free(buf);
}

// Besides freeing, it resets map to its empty state, so that map can be filled again or passed
// here once more without stale pointers.
void free_label_map(LabelMap& map) {
    Free1d(map.classes);
    Free1d(map.start);
    Free1d(map.text);
    map = LabelMap{};
}

// On success label points into map.text, is not null-terminated, and stays valid until the map is
// freed or parsed into again. When the class has no entry the function returns false and leaves
// label untouched.
bool find_label(const LabelMap& map, int cls, std::string_view* label) {
    const int i = class_index(map.classes, map.count, cls);
    if (i < 0)
        return false;
    *label = std::string_view(map.text + map.start[i],
                              static_cast<std::size_t>(map.start[i + 1] - map.start[i]));
    return true;
}

// ---- Text buffer ------------------------------------------------------------------

namespace {

void text_reserve(Text& t, std::size_t more) {
    // The comparison is strict so that one byte is left for the terminating null after more bytes
    // of text.
    if (t.cap - t.size > more)
        return;
    // Growing by half keeps the number of reallocations small for long reports. With 4000 of 4096
    // bytes used and 200 more wanted, the capacity becomes 6144; a request too big for that step
    // gets its exact size plus one.
    std::size_t cap = t.cap < 4096 ? 4096 : t.cap + t.cap / 2;
    if (cap - t.size <= more)
        cap = t.size + more + 1;
    // The result goes to p first: if realloc fails, t still owns its old buffer and whoever holds
    // t can free it.
    char* p = static_cast<char*>(std::realloc(t.data, cap));
    if (p == nullptr)
        cb_fail(1, "Array_1D Error : %s\n", t.name);
    t.data = p;
    t.cap = cap;
}

}  // namespace

// Appends formatted text of any length. Most pieces fit in the 256 bytes reserved first; a longer
// one is measured by the first attempt and formatted a second time.
void text_printf(Text& t, const char* format, ...) {
    text_reserve(t, 256);
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so the second attempt needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(t.data + t.size, t.cap - t.size, format, args);
    va_end(args);
    // vsnprintf returns the full length without the null, so a value equal to the room left
    // already means a truncated piece.
    if (n >= 0 && static_cast<std::size_t>(n) >= t.cap - t.size) {
        text_reserve(t, static_cast<std::size_t>(n));
        std::vsnprintf(t.data + t.size, t.cap - t.size, format, again);
    }
    va_end(again);
    // The size grows only after the text is complete; a formatting error returns a negative n and
    // appends nothing.
    if (n > 0)
        t.size += static_cast<std::size_t>(n);
}

// Takes raw bytes, so b needs no terminator and may contain any byte. It must not point into t's
// own buffer, which the reservation may move.
void text_append(Text& t, const char* b, std::size_t n) {
    text_reserve(t, n);
    std::memcpy(t.data + t.size, b, n);
    t.size += n;
    t.data[t.size] = '\0';
}

void text_free(Text& t) {
    std::free(t.data);
    // Leaves t empty but usable: its name is kept, and the next append allocates afresh.
    t.data = nullptr;
    t.size = t.cap = 0;
}

// ---- Evaluation ---------------------------------------------------------------------

void evaluate_codebook(const EvalData& data, CodebookEval& cb, const CodebookEval* first, int part,
                       int parts) {
    // Each array is stored in cb as soon as it exists, so if a later step throws, the owner of cb
    // can free what is there.
    cb.Assigned = Array_1D<int>(data.Num, "Assigned");
    cb.NearDist = Array_1D<float>(data.Num, "NearDist");
    classify_vectors(cb.CodeBook, cb.CodeClass, cb.CodeNum, data.Matrix, data.Num, data.Dim,
                     cb.Assigned, cb.NearDist, data.threads, data.sink, part, parts, data.team);

    // Sized for the case in which every label of both lists is different. The list covers data and
    // codebook, so a class without code vectors, or without data vectors, still gets its row.
    cb.Classes = Array_1D<int>(static_cast<long long>(data.Num) + cb.CodeNum, "Classes");
    cb.ClassCount = collect_classes(data.Class, data.Num, cb.CodeClass, cb.CodeNum, cb.Classes);
    cb.Vectors = Array_1D<int>(cb.ClassCount, "Vectors");
    cb.Correct = Array_1D<int>(cb.ClassCount, "Correct");
    cb.Predicted = Array_1D<int>(cb.ClassCount, "Predicted");
    cb.Codes = Array_1D<int>(cb.ClassCount, "Codes");
    cb.NanCodes = Array_1D<int>(cb.ClassCount, "NanCodes");
    cb.ZeroCodes = Array_1D<int>(cb.ClassCount, "ZeroCodes");
    // From here on the counts need Assigned as labels and Classes sorted, which is why
    // classification and collect_classes come first.
    class_counts(data.Class, cb.Assigned, data.Num, cb.CodeClass, cb.CodeNum, cb.Classes,
                 cb.ClassCount, cb.Vectors, cb.Correct, cb.Codes);
    predicted_counts(cb.Assigned, data.Num, cb.Classes, cb.ClassCount, cb.Predicted);
    code_warnings(cb.CodeBook, cb.CodeClass, cb.CodeNum, data.Dim, cb.Classes, cb.ClassCount,
                  cb.NanCodes, cb.ZeroCodes);
    cb.correct = 0;
    for (int i = 0; i < cb.ClassCount; i++)
        cb.correct += cb.Correct[i];
    cb.mean_dist = mean_distance(cb.NearDist, data.Num);
    cb.macro_classes = macro_averages(cb.Vectors, cb.Correct, cb.Predicted, cb.ClassCount,
                                      &cb.macro_precision, &cb.macro_recall, &cb.macro_f1);
    cb.only_this = cb.only_first = 0;
    if (first != nullptr) {
        // Splits the vectors on which the two codebooks disagree. Those that both get right, or
        // both get wrong, say nothing about which is better and are left out of the test.
        for (int t = 0; t < data.Num; t++) {
            const bool mine = cb.Assigned[t] == data.Class[t];
            const bool theirs = first->Assigned[t] == data.Class[t];
            cb.only_this += mine && !theirs;
            cb.only_first += theirs && !mine;
        }
    }
    // For the first codebook both counts are 0 and p comes out as 1; the text report shows a dash
    // there instead.
    cb.p = mcnemar_p(cb.only_this, cb.only_first, &cb.log10p);
}

// Releases the codebook itself along with its results, then resets cb. RunState also calls it for
// codebooks that were read but never evaluated.
void free_codebook_eval(CodebookEval& cb) {
    Free2d(cb.CodeBook);
    Free1d(cb.CodeClass);
    Free1d(cb.Assigned);
    Free1d(cb.NearDist);
    Free1d(cb.Classes);
    Free1d(cb.Vectors);
    Free1d(cb.Correct);
    Free1d(cb.Predicted);
    Free1d(cb.Codes);
    Free1d(cb.NanCodes);
    Free1d(cb.ZeroCodes);
    cb = CodebookEval{};
}

// ---- The text report ------------------------------------------------------------------

namespace {

// One formatted table cell. The view may point into buf of the same object, so a copied Cell would
// still look at the buffer of the original; the table code reuses a single one by reference.
struct Cell {
    char buf[48];
    std::string_view view;
};

void set_int(Cell& c, long long v) {
    const auto r = std::to_chars(c.buf, c.buf + sizeof c.buf, v);
    c.view = std::string_view(c.buf, static_cast<std::size_t>(r.ptr - c.buf));
}

// Stores no copy: s has to live until the cell is written out.
void set_text(Cell& c, const char* s) {
    c.view = s;
}

void set_percent(Cell& c, long long num, long long den) {
    const long long h = percent_hundredths(num, den);
    // The remainder is padded to two digits: 7 of 1000 gives h = 70 and prints 0.70%.
    const int n = std::snprintf(c.buf, sizeof c.buf, "%lld.%02lld%%", h / 100, h % 100);
    c.view = std::string_view(c.buf, static_cast<std::size_t>(n));
}

// A fraction as a percentage with two decimals, rounded half up.
long long fraction_hundredths(extended x) {
    return static_cast<long long>(std::floor(x * 10000 + 0.5L));
}

std::string_view percent_of_fraction(char* buf, std::size_t size, extended x) {
    const long long h = fraction_hundredths(x);
    const int n = std::snprintf(buf, size, "%lld.%02lld%%", h / 100, h % 100);
    return std::string_view(buf, static_cast<std::size_t>(n));
}

// A label as one line of text: backslash, tab, line feed and carriage return
// escaped as in the map file.
void append_escaped_label(Text& t, std::string_view label) {
    // Goes byte by byte, so UTF-8 sequences pass through unchanged; the escaped bytes are all
    // ASCII and cannot occur inside one.
    for (char ch : label) {
        switch (ch) {
            case '\\':
                text_append(t, "\\\\", 2);
                break;
            case '\t':
                text_append(t, "\\t", 2);
                break;
            case '\n':
                text_append(t, "\\n", 2);
                break;
            case '\r':
                text_append(t, "\\r", 2);
                break;
            default:
                text_append(t, &ch, 1);
        }
    }
}

// A table of rows x cols cells from cell(row, col, Cell&), each column
// right-aligned to its widest cell, two blanks apart. A last column of labels
// (label_col) is left-aligned and not padded; its cells come from label(row).
template <typename CellFn, typename LabelFn>
void text_table(Text& t, long long rows, int cols, CellFn cell, int label_col, LabelFn label) {
    // The first max below reads each width before anything was stored in it, so this relies on
    // Array_1D handing out zeroed memory.
    std::size_t* width = Array_1D<std::size_t>(cols, "TableWidths");
    Cell c;
    // Every cell is produced twice, once to measure and once to print. The callback must therefore
    // give the same text both times and should be cheap.
    for (long long r = 0; r < rows; r++)
        for (int k = 0; k < cols; k++) {
            cell(r, k, c);
            width[k] = std::max(width[k], c.view.size());
        }
    for (long long r = 0; r < rows; r++) {
        for (int k = 0; k < cols; k++) {
            cell(r, k, c);
            if (k > 0)
                text_append(t, "  ", 2);
            for (std::size_t pad = c.view.size(); pad < width[k]; pad++)
                text_append(t, " ", 1);
            text_append(t, c.view.data(), c.view.size());
        }
        if (label_col >= 0) {
            const std::size_t before = t.size;
            text_append(t, "  ", 2);
            label(r, t);
            // Takes back the two separating blanks by shortening the text; the line feed appended
            // next overwrites them.
            if (t.size == before + 2)  // no label: no trailing blanks
                t.size = before;
        }
        text_append(t, "\n", 1);
    }
    Free1d(width);
}

// The form without a label column: -1 turns it off, and the empty callback is never called.
template <typename CellFn>
void text_table(Text& t, long long rows, int cols, CellFn cell) {
    text_table(t, rows, cols, cell, -1, [](long long, Text&) {});
}

// The class column's label cell for class cls ("label" in the header row).
void label_cell(Text& t, const LabelMap* labels, long long row, const int* Classes) {
    if (row == 0) {
        text_append(t, "label", 5);
        return;
    }
    // Table row 1 belongs to Classes[0], as row 0 is the header. A class missing from the map
    // leaves its cell empty.
    std::string_view label;
    if (find_label(*labels, Classes[row - 1], &label))
        append_escaped_label(t, label);
}

// Prints the full matrix while the number of classes is small enough, and otherwise just the most
// frequent confusions, since the matrix grows with the square of the class count.
void text_matrix(Text& t, const EvalData& data, const CodebookEval& cb) {
    const int K = cb.ClassCount;
    if (K <= kMaxMatrixClasses) {
        int** Confusion = Array_2D<int>(K, K, "Confusion");
        confusion_matrix(data.Class, cb.Assigned, data.Num, cb.Classes, K, Confusion);
        text_printf(t, "confusion matrix (rows: true class, columns: assigned class):\n");
        // Row 0 and column 0 carry the class labels, so counts are read at [r - 1][k - 1] and the
        // corner stays blank.
        text_table(t, K + 1, K + 1, [&](long long r, int k, Cell& c) {
            if (r == 0)
                k == 0 ? set_text(c, "") : set_int(c, cb.Classes[k - 1]);
            else
                k == 0 ? set_int(c, cb.Classes[r - 1]) : set_int(c, Confusion[r - 1][k - 1]);
        });
        Free2d(Confusion);
        return;
    }
    int* TrueClass = Array_1D<int>(kTopConfusions, "TrueClass");
    int* AssignedClass = Array_1D<int>(kTopConfusions, "AssignedClass");
    int* Count = Array_1D<int>(kTopConfusions, "Count");
    const int found = top_confusions(data.Class, cb.Assigned, data.Num, kTopConfusions, TrueClass,
                                     AssignedClass, Count);
    if (found == 0) {
        text_printf(t, "most frequent confusions: none\n");
    } else {
        text_printf(t, "most frequent confusions:\n");
        static const char* const head[] = {"true", "assigned", "vectors"};
        text_table(t, found + 1, 3, [&](long long r, int k, Cell& c) {
            if (r == 0)
                set_text(c, head[k]);
            else
                set_int(c, k == 0   ? TrueClass[r - 1]
                           : k == 1 ? AssignedClass[r - 1]
                                    : Count[r - 1]);
        });
    }
    Free1d(Count);
    Free1d(AssignedClass);
    Free1d(TrueClass);
}

// "class 3: 2, class 5: 1" for the classes with a nonzero count.
void per_class_list(Text& t, const CodebookEval& cb, const int* counts) {
    bool any = false;
    for (int i = 0; i < cb.ClassCount; i++) {
        if (counts[i] == 0)
            continue;
        text_printf(t, "%sclass %d: %d", any ? ", " : "", cb.Classes[i], counts[i]);
        any = true;
    }
}

// Summed as long long, so that adding many int counts cannot overflow.
long long total_of(const int* a, int n) {
    long long s = 0;
    for (int i = 0; i < n; i++)
        s += a[i];
    return s;
}

void text_one(Text& t, const EvalData& data, const CodebookEval& cb, const LabelMap* labels) {
    const int K = cb.ClassCount;
    // The label callback dereferences labels, which is null without --labels; -1 keeps the table
    // from calling it then.
    const int label_col = labels != nullptr ? 1 : -1;
    auto label = [&](long long r, Text& out) { label_cell(out, labels, r, cb.Classes); };
    {
        Cell c;
        set_percent(c, cb.correct, data.Num);
        text_printf(t, "accuracy: %.*s (%lld/%d)\n\n", static_cast<int>(c.view.size()),
                    c.view.data(), cb.correct, data.Num);
    }

    static const char* const head[] = {"class", "vectors", "correct", "recall", "codes"};
    text_table(
        t, K + 1, 5,
        [&](long long r, int k, Cell& c) {
            if (r == 0)
                return set_text(c, head[k]);
            const int i = static_cast<int>(r - 1);
            switch (k) {
                case 0:
                    return set_int(c, cb.Classes[i]);
                case 1:
                    return set_int(c, cb.Vectors[i]);
                case 2:
                    return set_int(c, cb.Correct[i]);
                case 3:
                    // A class without vectors has no recall; the dash sets it apart from a true
                    // 0.00%.
                    return cb.Vectors[i] > 0 ? set_percent(c, cb.Correct[i], cb.Vectors[i])
                                             : set_text(c, "-");
                default:
                    return set_int(c, cb.Codes[i]);
            }
        },
        label_col, label);
    text_printf(t, "\n");

    text_matrix(t, data, cb);
    text_printf(t, "\n");
    text_printf(t, "mean squared distance: %f\n", static_cast<double>(cb.mean_dist));

    text_printf(t, "\n");
    static const char* const head2[] = {"class", "assigned", "precision", "recall", "F1"};
    text_table(
        t, K + 1, 5,
        [&](long long r, int k, Cell& c) {
            if (r == 0)
                return set_text(c, head2[k]);
            const int i = static_cast<int>(r - 1);
            switch (k) {
                case 0:
                    return set_int(c, cb.Classes[i]);
                case 1:
                    return set_int(c, cb.Predicted[i]);
                case 2:
                    return cb.Predicted[i] > 0 ? set_percent(c, cb.Correct[i], cb.Predicted[i])
                                               : set_text(c, "-");
                case 3:
                    return cb.Vectors[i] > 0 ? set_percent(c, cb.Correct[i], cb.Vectors[i])
                                             : set_text(c, "-");
                default: {
                    // Added as long long because the two counts together may exceed an int. With 8
                    // correct, 10 vectors and 12 assigned the cell shows 16 / 22 as 72.73%.
                    const long long den = static_cast<long long>(cb.Vectors[i]) + cb.Predicted[i];
                    return den > 0 ? set_percent(c, 2LL * cb.Correct[i], den) : set_text(c, "-");
                }
            }
        },
        label_col, label);
    char pb[48], rb[48], fb[48];
    // Each view points into its own buffer, so the three must stay separate until the line is
    // printed. The recall is printed twice, because balanced accuracy is the mean recall over the
    // classes.
    const std::string_view p = percent_of_fraction(pb, sizeof pb, cb.macro_precision);
    const std::string_view r = percent_of_fraction(rb, sizeof rb, cb.macro_recall);
    const std::string_view f = percent_of_fraction(fb, sizeof fb, cb.macro_f1);
    text_printf(t,
                "macro average over %d classes with vectors: precision %.*s, recall %.*s, "
                "F1 %.*s\nbalanced accuracy: %.*s\n",
                cb.macro_classes, static_cast<int>(p.size()), p.data(), static_cast<int>(r.size()),
                r.data(), static_cast<int>(f.size()), f.data(), static_cast<int>(r.size()),
                r.data());

    const long long nans = total_of(cb.NanCodes, K);
    const long long zeros = total_of(cb.ZeroCodes, K);
    // The blank line before the warnings is printed once, and just when at least one of them
    // follows.
    if (nans > 0 || zeros > 0)
        text_printf(t, "\n");
    if (nans > 0) {
        text_printf(t, "warning: %lld code vector%s with NaN components, never nearest: ", nans,
                    nans == 1 ? "" : "s");
        per_class_list(t, cb, cb.NanCodes);
        text_printf(t, "\n");
    }
    if (zeros > 0) {
        text_printf(t,
                    "warning: %lld all-zero code vector%s beside designed ones, rows never "
                    "designed (-c not a power of two?): ",
                    zeros, zeros == 1 ? "" : "s");
        per_class_list(t, cb, cb.ZeroCodes);
        text_printf(t, "\n");
    }
}

// p-values in the text: four significant digits, beyond extended range from
// the logarithm.
void format_p(char* buf, std::size_t size, extended p, extended log10p) {
    if (p > 0) {
        std::snprintf(buf, size, "%.4Lg", p);
        return;
    }
    // Splits the logarithm into exponent and mantissa: log10p = -5000.3 gives e = -5001 and
    // 10^0.7, printed as 5.012e-5001.
    const extended e = std::floor(log10p);
    std::snprintf(buf, size, "%.3Lfe%lld", std::pow(10.0L, log10p - e), static_cast<long long>(e));
}

}  // namespace

// With one codebook this is the plain report. With several, each gets a numbered report, followed
// by a table that sets the later ones against the first. The codebooks must have been evaluated on
// the same data.
void text_report(Text& t, const EvalData& data, const CodebookEval* codebooks, int count,
                 const LabelMap* labels) {
    if (count == 1) {
        text_one(t, data, codebooks[0], labels);
        return;
    }
    for (int k = 0; k < count; k++) {
        text_printf(t, "%scodebook %d: %s\n", k > 0 ? "\n" : "", k + 1, codebooks[k].name);
        text_one(t, data, codebooks[k], labels);
    }
    text_printf(t, "\ncomparison on the %d vectors (McNemar's exact test against codebook 1):\n",
                data.Num);
    static const char* const head[] = {"codebook",  "accuracy",   "correct",
                                       "only this", "only first", "p-value"};
    text_table(
        t, count + 1, 6,
        [&](long long r, int k, Cell& c) {
            if (r == 0)
                return set_text(c, head[k]);
            // Row 0 is the header, so r is also the codebook's number as printed in the sections
            // above.
            const CodebookEval& cb = codebooks[r - 1];
            switch (k) {
                case 0:
                    return set_int(c, r);
                case 1:
                    return set_percent(c, cb.correct, data.Num);
                case 2:
                    return set_int(c, cb.correct);
                case 3:
                    return r == 1 ? set_text(c, "-") : set_int(c, cb.only_this);
                case 4:
                    return r == 1 ? set_text(c, "-") : set_int(c, cb.only_first);
                default:
                    if (r == 1)
                        return set_text(c, "-");
                    // Formats straight into the cell's own buffer, and assigning buf to the view
                    // takes the length up to the null.
                    format_p(c.buf, sizeof c.buf, cb.p, cb.log10p);
                    c.view = c.buf;
            }
        },
        1,
        [&](long long r, Text& out) {
            const char* name = r == 0 ? "codefile" : codebooks[r - 1].name;
            text_append(out, name, std::strlen(name));
        });
}

// ---- JSON -----------------------------------------------------------------------

namespace {

// A JSON string: valid UTF-8 passes (escaped where JSON requires it), any other
// byte becomes U+FFFD.
void json_string(Text& t, std::string_view s) {
    text_append(t, "\"", 1);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* e = p + s.size();
    while (p < e) {
        const unsigned char ch = *p;
        if (ch == '"' || ch == '\\') {
            const char esc[2] = {'\\', static_cast<char>(ch)};
            text_append(t, esc, 2);
            p++;
        } else if (ch < 0x20) {
            const char* named = ch == '\n'   ? "\\n"
                                : ch == '\t' ? "\\t"
                                : ch == '\r' ? "\\r"
                                             : nullptr;
            if (named != nullptr)
                text_append(t, named, 2);
            else
                text_printf(t, "\\u%04x", ch);
            p++;
        } else if (ch < 0x80) {
            text_append(t, reinterpret_cast<const char*>(p), 1);
            p++;
        } else {
            // Length and range checks of one UTF-8 sequence.
            int n = ch >= 0xF0 && ch <= 0xF4 ? 4 : ch >= 0xE0 ? 3 : ch >= 0xC2 && ch < 0xE0 ? 2 : 0;
            // The choice above yields 3 for everything from 0xE0 up that is not a four-byte lead,
            // so the bytes from 0xF5, which start no UTF-8 sequence, are set back to 0 here.
            if (ch >= 0xF5)
                n = 0;
            // The length is checked against the remaining bytes first, so the loop over the
            // continuation bytes cannot read past the end.
            bool ok = n > 0 && e - p >= n;
            for (int i = 1; ok && i < n; i++)
                ok = (p[i] & 0xC0) == 0x80;
            // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one
            // from 0xA0 up would encode a surrogate; neither is valid UTF-8.
            if (ok && n == 3)
                ok = !(ch == 0xE0 && p[1] < 0xA0) && !(ch == 0xED && p[1] >= 0xA0);
            // Rules out overlong forms after 0xF0 and values above U+10FFFF after 0xF4.
            if (ok && n == 4)
                ok = !(ch == 0xF0 && p[1] < 0x90) && !(ch == 0xF4 && p[1] >= 0x90);
            if (ok) {
                text_append(t, reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
                p += n;
            } else {
                text_append(t, "\\ufffd", 6);
                // Moves on by a single byte, so valid text right after a broken sequence survives:
                // the bytes E2 82 41 become two replacement characters and an A.
                p++;
            }
        }
    }
    text_append(t, "\"", 1);
}

void json_ratio(Text& t, long long num, long long den) {
    // JSON has no NaN or infinity, so a ratio without a denominator is written as null.
    if (den == 0)
        text_printf(t, "null");
    else
        text_printf(t, "%.17g", static_cast<double>(num) / static_cast<double>(den));
}

void json_number(Text& t, extended x) {
    // Seventeen significant digits are enough to read the same double back.
    text_printf(t, "%.17g", static_cast<double>(x));
}

void json_p(Text& t, extended p, extended log10p) {
    // The test is made after the conversion: a p that is positive as extended can still become 0
    // as a double, and would then be printed as 0.
    if (static_cast<double>(p) > 0) {
        json_number(t, p);
        return;
    }
    // Too small for a double; JSON numbers have no range.
    char buf[64];
    format_p(buf, sizeof buf, p, log10p);
    text_printf(t, "%s", buf);
}

// Writes its own leading comma, so a class without a name leaves no trace in the object.
void json_label(Text& t, const LabelMap* labels, int cls) {
    std::string_view label;
    if (labels != nullptr && find_label(*labels, cls, &label)) {
        text_printf(t, ", \"label\": ");
        json_string(t, label);
    }
}

// Writes one codebook as an object from the arrays that evaluate_codebook filled. Ratios are
// written at full precision, not with the two decimals of the text report.
void json_one(Text& t, const EvalData& data, const CodebookEval& cb, const LabelMap* labels) {
    text_printf(t, "{\"file\": ");
    json_string(t, cb.name);
    text_printf(t, ", \"code_vectors\": %d, \"correct\": %lld, \"accuracy\": ", cb.CodeNum,
                cb.correct);
    json_ratio(t, cb.correct, data.Num);
    text_printf(t, ", \"mean_squared_distance\": ");
    json_number(t, cb.mean_dist);
    text_printf(t, ",\n   \"macro_classes\": %d, \"macro_precision\": ", cb.macro_classes);
    json_number(t, cb.macro_precision);
    text_printf(t, ", \"macro_recall\": ");
    json_number(t, cb.macro_recall);
    text_printf(t, ", \"macro_f1\": ");
    json_number(t, cb.macro_f1);
    text_printf(t, ", \"balanced_accuracy\": ");
    // The same value under a second key, because balanced accuracy is defined as the mean of the
    // per-class recalls.
    json_number(t, cb.macro_recall);
    text_printf(t, ",\n   \"classes\": [");
    for (int i = 0; i < cb.ClassCount; i++) {
        text_printf(t, "%s\n    {\"class\": %d", i > 0 ? "," : "", cb.Classes[i]);
        json_label(t, labels, cb.Classes[i]);
        text_printf(t,
                    ", \"vectors\": %d, \"correct\": %d, \"assigned\": %d, \"codes\": %d, "
                    "\"precision\": ",
                    cb.Vectors[i], cb.Correct[i], cb.Predicted[i], cb.Codes[i]);
        json_ratio(t, cb.Correct[i], cb.Predicted[i]);
        text_printf(t, ", \"recall\": ");
        json_ratio(t, cb.Correct[i], cb.Vectors[i]);
        text_printf(t, ", \"f1\": ");
        json_ratio(t, 2LL * cb.Correct[i], static_cast<long long>(cb.Vectors[i]) + cb.Predicted[i]);
        text_printf(t, ", \"nan_codes\": %d, \"zero_codes\": %d}", cb.NanCodes[i], cb.ZeroCodes[i]);
    }
    // The confusions as (true, assigned, vectors) triples, correct ones included,
    // in (true, assigned) order: the matrix without its zeros.
    text_printf(t, "],\n   \"confusions\": [");
    int* Order = Array_1D<int>(data.Num, "Order");
    // Accepting every vector makes n equal to data.Num, which is why Order has that size. Sorting
    // brings equal pairs together, and the loop below writes one triple per run, so its cost does
    // not grow with the square of the class count.
    const int n = sorted_pairs(data.Class, cb.Assigned, data.Num, Order, [](int) { return true; });
    bool any = false;
    for (int k = 0; k < n;) {
        const int tc = data.Class[Order[k]], ac = cb.Assigned[Order[k]];
        int end = k;
        while (end < n && data.Class[Order[end]] == tc && cb.Assigned[Order[end]] == ac)
            end++;
        text_printf(t, "%s[%d, %d, %d]", any ? ", " : "", tc, ac, end - k);
        any = true;
        k = end;
    }
    Free1d(Order);
    text_printf(t, "],\n   \"warnings\": {\"nan_codes\": %lld, \"zero_codes\": %lld}}",
                total_of(cb.NanCodes, cb.ClassCount), total_of(cb.ZeroCodes, cb.ClassCount));
}

}  // namespace

// Codebooks are numbered from 1, as in the text report. With a single codebook the comparison
// array is still written, but empty, so readers find the same keys in either case.
void json_report(Text& t, const EvalData& data, const CodebookEval* codebooks, int count,
                 const LabelMap* labels) {
    text_printf(t, "{\"program\": \"cbeval\", \"version\": \"%d.%d\", \"data\": ",
                cbtrain::kVersionMajor, cbtrain::kVersionMinor);
    json_string(t, data.name);
    text_printf(t, ", \"vectors\": %d, \"dimension\": %d,\n \"codebooks\": [", data.Num, data.Dim);
    for (int k = 0; k < count; k++) {
        text_printf(t, "%s\n  ", k > 0 ? "," : "");
        json_one(t, data, codebooks[k], labels);
    }
    text_printf(t, "],\n \"comparison\": [");
    for (int k = 1; k < count; k++) {
        text_printf(t,
                    "%s\n  {\"codebook\": %d, \"only_this\": %lld, \"only_first\": %lld, "
                    "\"p_value\": ",
                    k > 1 ? "," : "", k + 1, codebooks[k].only_this, codebooks[k].only_first);
        json_p(t, codebooks[k].p, codebooks[k].log10p);
        text_printf(t, "}");
    }
    text_printf(t, "]}\n");
}

// ---- The run --------------------------------------------------------------------------

namespace {

// Reads into cb directly, so that an error half-way leaves the arrays with their owner; the stream
// is closed by the guard. The dimension is checked before the vectors are counted and allocated.
void read_codebook(const char* name, int DataDim, CodebookEval& cb, Workers& team) {
    cb.name = name;
    VectorStream code = open_vector_file(name);
    StreamCloser closer(code);
    const int CodeDim = read_header(code);
    if (CodeDim != DataDim)
        cb_fail(255, "ERROR: CodeDim != DataDim\n");
    cb.CodeNum = VectorNum(code, &team);
    cb.CodeBook = Array_2D<float>(cb.CodeNum, CodeDim, "CodeBook");
    cb.CodeClass = Array_1D<int>(cb.CodeNum, "CodeClass");
    get_data(code, cb.CodeBook, cb.CodeClass, cb.CodeNum, CodeDim, &team);
    // An empty codebook is refused, since there would be no nearest code vector to take a class
    // from.
    if (cb.CodeNum == 0)
        cb_fail(255, "ERROR: %s: no code vectors\n", name);
}

// Writes text to name through a temporary file renamed over it.
void write_file_atomically(const char* name, const Text& text) {
    OutFile out;
    if (!out_open(out, name))
        cb_fail(255, "open %s failed!\n", name);
    // The precision of "%.*s" is an int, so a long text cannot go out in one call; pieces of 1 MiB
    // stay far below that limit.
    constexpr std::size_t kChunk = 1 << 20;
    for (std::size_t at = 0; at < text.size && !out.failed; at += kChunk) {
        const std::size_t n = std::min(kChunk, text.size - at);
        out_printf(out, "%.*s", static_cast<int>(n), text.data + at);
    }
    // The result of closing decides, as a failed write inside the loop merely ends it early.
    if (!out_close(out))
        cb_fail(255, "write %s failed!\n", name);
}

void write_stdout(const Text& text) {
    // The flush belongs to the check: output still held in the stdio buffer may fail only when it
    // is really written, on a full disk for example.
    if ((text.size > 0 && std::fwrite(text.data, 1, text.size, stdout) != text.size) ||
        std::fflush(stdout) != 0 || std::ferror(stdout))
        cb_fail(255, "write standard output failed!\n");
}

// The predictions: one class a line, or with scores a header and per vector the
// class and its distance to every class of the codebook.
void prediction_text(Text& t, const EvalData& data, const CodebookEval& cb, bool scores) {
    t.name = "PredictionText";
    if (!scores) {
        for (int v = 0; v < data.Num; v++)
            text_printf(t, "%d\n", cb.Assigned[v]);
        return;
    }
    // The header lists the classes of the codebook in increasing order, and the distances in each
    // line follow the same order. Classes found in the data alone have no column.
    int* Classes = Array_1D<int>(cb.CodeNum, "ScoreClasses");
    std::copy(cb.CodeClass, cb.CodeClass + cb.CodeNum, Classes);
    std::sort(Classes, Classes + cb.CodeNum);
    const int K = static_cast<int>(std::unique(Classes, Classes + cb.CodeNum) - Classes);
    float* Dist = Array_1D<float>(K, "ScoreDist");
    text_printf(t, "class");
    for (int i = 0; i < K; i++)
        text_printf(t, " %d", Classes[i]);
    text_printf(t, "\n");
    for (int v = 0; v < data.Num; v++) {
        // Computes every distance again, because the search kept just the nearest one; the cost is
        // the number of vectors times the number of code vectors, on this thread.
        class_distances(cb.CodeBook, cb.CodeClass, cb.CodeNum, Classes, K, data.Matrix[v], data.Dim,
                        Dist);
        text_printf(t, "%d", cb.Assigned[v]);
        for (int i = 0; i < K; i++) {
            char buf[32];
            buf[0] = ' ';
            // Without a format, to_chars writes the shortest text that reads back as the same
            // float.
            const auto r = std::to_chars(buf + 1, buf + sizeof buf, Dist[i]);
            text_append(t, buf, static_cast<std::size_t>(r.ptr - buf));
        }
        text_printf(t, "\n");
    }
    Free1d(Dist);
    Free1d(Classes);
}

// What a run holds, released however the run ends.
struct RunState {
    EvalData data;
    CodebookEval* cbs = nullptr;
    int code_count = 0;
    LabelMap labels;
    Text pred, html, report;
    // Has to be asked for, because declaring the copy constructor removes the implicit default
    // one. Copying is deleted since two copies would free the same memory.
    RunState() = default;
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;
    ~RunState() {
        text_free(report);
        text_free(html);
        text_free(pred);
        free_label_map(labels);
        // Covers just the elements counted in code_count, which run sets once they have all been
        // constructed.
        for (int k = 0; k < code_count; k++)
            free_codebook_eval(cbs[k]);
        Free1d(cbs);
        Free1d(data.Class);
        Free2d(data.Matrix);
    }
};

// Performs one whole run and returns 0; every failure leaves as an exception for cbeval_main to
// turn into a status.
int run(int argc, char** argv) {
    EvalSettings s;
    eval_comline(argc, argv, s);
    // Declared before the streams, the team and the status line, so it is destroyed after them.
    // Its data keeps pointers to some of those locals, which its destructor does not follow.
    RunState st;
    if (s.help || s.version) {
        if (s.help)
            text_printf(st.report, "%s", kEvalUsage);
        else
            text_printf(st.report, "cbeval %d.%d\n", cbtrain::kVersionMajor,
                        cbtrain::kVersionMinor);
        write_stdout(st.report);
        return 0;
    }

    EvalData& data = st.data;
    data.name = s.data_name;
    data.threads = s.threads;
    // A status line while classifying, on a terminal only; erased before any
    // output or message.
    ProgressLine progress;
    cbtrain::Sink sink;
    if (progress_start_terminal(progress, "cbeval")) {
        sink.write = progress_write;
        sink.progress = progress_update;
        sink.context = &progress;
        data.sink = &sink;
    }
    ProgressScope erase_at_end(progress);
    // One team serves the counting, the reading and all classifications, so the threads are
    // started once per run.
    Workers team(resolve_threads(s.threads));
    data.team = &team;
    VectorStream in = open_vector_file(s.data_name);
    StreamCloser closer(in);
    data.Dim = read_header(in);
    data.Num = VectorNum(in, &team);
    data.Matrix = Array_2D<float>(data.Num, data.Dim, "DataMatrix");
    data.Class = Array_1D<int>(data.Num, "DataClass");
    // Without labels in the file, data.Class is left as allocated, and nothing on the -u path
    // compares against it.
    if (s.unlabelled)
        get_unlabelled(in, data.Matrix, data.Num, data.Dim);
    else
        get_data(in, data.Matrix, data.Class, data.Num, data.Dim, &team);

    st.cbs = Array_1D<CodebookEval>(s.code_count, "Codebooks");
    // The array is raw memory as far as C++ is concerned; placement new runs the constructors, and
    // only then does code_count let the destructor touch the elements.
    for (int k = 0; k < s.code_count; k++)
        new (&st.cbs[k]) CodebookEval();
    st.code_count = s.code_count;
    for (int k = 0; k < s.code_count; k++)
        read_codebook(s.code_names[k], data.Dim, st.cbs[k], team);
    // An accuracy over no vectors would read as a measurement; there is none.
    if (data.Num == 0 && !s.unlabelled)
        cb_fail(255, "ERROR: %s: no vectors to evaluate\n", s.data_name);

    if (s.labels_name != nullptr)
        read_label_map(s.labels_name, st.labels);
    const LabelMap* label_map = s.labels_name != nullptr ? &st.labels : nullptr;

    if (s.unlabelled) {
        // Classes only: there is nothing to count.
        CodebookEval& cb = st.cbs[0];
        cb.Assigned = Array_1D<int>(data.Num, "Assigned");
        cb.NearDist = Array_1D<float>(data.Num, "NearDist");
        classify_vectors(cb.CodeBook, cb.CodeClass, cb.CodeNum, data.Matrix, data.Num, data.Dim,
                         cb.Assigned, cb.NearDist, data.threads, data.sink, 1, 1, data.team);
    } else {
        // The order matters: the first codebook must have its Assigned array before any later one
        // is compared with it.
        for (int k = 0; k < s.code_count; k++)
            evaluate_codebook(data, st.cbs[k], k > 0 ? &st.cbs[0] : nullptr, k + 1, s.code_count);
    }

    // Everything is formed before anything is written: a run short of memory
    // writes nothing.
    if (s.pred_name != nullptr || s.unlabelled)
        prediction_text(st.pred, data, st.cbs[0], s.scores);
    if (s.html_name != nullptr) {
        st.html.name = "HtmlText";
        html_report(st.html, data, st.cbs, s.code_count, label_map);
    }
    if (!s.unlabelled) {
        if (s.json)
            json_report(st.report, data, st.cbs, s.code_count, label_map);
        else
            text_report(st.report, data, st.cbs, s.code_count, label_map);
    }

    // The status line has to go before the report appears, as both may share the terminal.
    progress_erase(progress);
    // The files first: a run that cannot write them prints no report.
    if (s.pred_name != nullptr)
        write_file_atomically(s.pred_name, st.pred);
    if (s.html_name != nullptr)
        write_file_atomically(s.html_name, st.html);
    // With -u and -o the predictions are already in their file and report is empty, so this prints
    // nothing and just checks the stream.
    write_stdout(s.unlabelled && s.pred_name == nullptr ? st.pred : st.report);
    return 0;
}

}  // namespace

// Turns exceptions into exit statuses. By the time a message is printed here run has unwound, so
// its memory is released and its streams are closed.
int cbeval_main(int argc, char** argv) {
    // Past a file-size limit a write of the report must fail and be reported,
    // not end the process half-way through.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const cbtrain::Error& e) {
        std::fputs(e.what(), stderr);
        return e.status();
    } catch (const std::bad_alloc&) {
        std::fputs("cbeval: out of memory\n", stderr);
        return 1;
    }
}
