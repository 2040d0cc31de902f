// The statistics of cbeval: classification, counts, averages, the comparison.
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "base/threads.h"
#include "driver/cbeval.h"
#include "lbg/lbg_engi.h"
#include "search/distance.h"
#include "store/allo_arr.h"

// Computes the figures behind cbeval's reports. evaluate_codebook drives it: it classifies the
// data, collects the sorted distinct labels of data and codebook in Classes, and then counts per
// class, so that index i means the same class in Vectors, Correct, Predicted, Codes and the
// warning arrays. Labels are turned into such indices by class_index or, for long lists, by a
// ClassLookup, and both need Classes ascending. Averages and the comparison with the first
// codebook are worked out from the counts last.
void classify_vectors(float** CodeBook, const int* CodeClass, int CodeNum, float** DataMatrix,
                      int DataNum, int Dim, int* Assigned, float* NearDist, int threads,
                      const cbtrain::Sink* sink, int part, int parts, Workers* given) {
    // A team of one starts no thread; the given one is used instead.
    Workers own(given != nullptr ? 1 : resolve_threads(threads));
    Workers& team = given != nullptr ? *given : own;
    if (sink == nullptr || sink->progress == nullptr) {
        nearest_codes(CodeBook, CodeNum, DataMatrix, DataNum, Dim, Assigned, NearDist, &team);
    } else {
        // Each vector's search stands alone, so searching in stretches changes
        // nothing; between them the status line hears how far it has come.
        constexpr int kStretch = 1 << 16;
        for (int b = 0; b < DataNum; b += kStretch) {
            const int n = DataNum - b < kStretch ? DataNum - b : kStretch;
            nearest_codes(CodeBook, CodeNum, DataMatrix + b, n, Dim, Assigned + b, NearDist + b,
                          &team);
            sink->progress(sink->context,
                           cbtrain::Progress{"classify", part, parts, b + n, DataNum});
        }
    }
    // The search leaves code rows in Assigned; they become class labels only here, after all
    // stretches are done.
    for (int t = 0; t < DataNum; t++)
        Assigned[t] = CodeClass[Assigned[t]];
}

// The smallest squared distance from x to a code vector of each class. Classes may leave out some
// of the codebook's classes, whose codes are skipped, and a listed class without a code vector
// keeps Sentinel.
void class_distances(float** CodeBook, const int* CodeClass, int CodeNum, const int* Classes,
                     int ClassCount, const float* x, int Dim, float* Dist) {
    for (int i = 0; i < ClassCount; i++)
        Dist[i] = Sentinel;
    for (int r = 0; r < CodeNum; r++) {
        const int i = class_index(Classes, ClassCount, CodeClass[r]);
        if (i < 0)
            continue;
        const extended d = squared_distance(CodeBook[r], x, Dim);
        // The distance is compared in the wider type and stored as float. Rounding keeps order, so
        // the result is the smallest distance rounded once.
        if (d < Dist[i])
            Dist[i] = static_cast<float>(d);
    }
}

// Sorts both lists together and drops repeats. Classes serves as the work space, so it needs room
// for DataNum + CodeNum entries even when few distinct labels remain.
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

// Gives the same list as collect_classes_plain but without a sort when the labels lie close
// together. Data labels 7, 3, 7 and code labels 3, 9 mark a table of 7 bytes for 3 to 9, which is
// read off as 3, 7, 9.
int collect_classes(const int* DataClass, int DataNum, const int* CodeClass, int CodeNum,
                    int* Classes) {
    // With no labels, low and high would keep their starting extremes and high - low would
    // overflow.
    if (DataNum + static_cast<long long>(CodeNum) == 0)
        return 0;
    const int* lists[2] = {DataClass, CodeClass};
    const int sizes[2] = {DataNum, CodeNum};
    // Kept in long long, as the distance between two int labels may not fit an int.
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
    // Reached when the labels are spread too widely and also when the table could not be
    // allocated, so a shortage of memory here costs time but not the result.
    if (seen == nullptr)
        return collect_classes_plain(DataClass, DataNum, CodeClass, CodeNum, Classes);
    for (int l = 0; l < 2; l++)
        for (int t = 0; t < sizes[l]; t++)
            seen[lists[l][t] - low] = 1;
    int n = 0;
    for (long long v = low; v <= high; v++)
        if (seen[v - low])
            Classes[n++] = static_cast<int>(v);
    Free1d(seen);
    return n;
}

// Binary search in an ascending list without repeats; -1 means that the label is not listed, and
// callers must test for it before indexing.
int class_index(const int* Classes, int ClassCount, int label) {
    const int* p = std::lower_bound(Classes, Classes + ClassCount, label);
    return p != Classes + ClassCount && *p == label ? static_cast<int>(p - Classes) : -1;
}

// Keeps the pointer to Classes, not a copy, so the list must outlive the lookup and stay
// unchanged. The table is only a shortcut for a range of up to 65536 labels; without it each
// lookup searches the list.
ClassLookup::ClassLookup(const int* Classes, int ClassCount)
    : classes_(Classes), count_(ClassCount) {
    if (ClassCount == 0)
        return;
    low_ = Classes[0];
    // The range runs from the first to the last label, which are the smallest and largest because
    // the list is sorted. Labels 3, 7, 9 give 9 - 3 + 1 = 7 entries.
    const long long range = static_cast<long long>(Classes[ClassCount - 1]) - low_ + 1;
    if (range > kTableRange)
        return;
    table_ = static_cast<int*>(allo_detail::zero_block(range, sizeof(int)));
    if (table_ == nullptr)
        return;
    // Set only once the table exists. Every entry must then become -1, since a zeroed one would
    // claim to be class index 0.
    range_ = range;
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
    // Subtracting in long long keeps a label far from low_ from wrapping round into the table.
    const long long at = static_cast<long long>(label) - low_;
    return at >= 0 && at < range_ ? table_[at] : -1;
}

// Vectors and Correct are counted by true class and Codes by the class of the code vector. Labels
// not in Classes are passed over.
void class_counts(const int* DataClass, const int* Assigned, int DataNum, const int* CodeClass,
                  int CodeNum, const int* Classes, int ClassCount, int* Vectors, int* Correct,
                  int* Codes) {
    for (int i = 0; i < ClassCount; i++)
        Vectors[i] = Correct[i] = Codes[i] = 0;
    // The data list can be long, so it pays to build the table; the codebook loop below searches
    // instead.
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
        const int i = class_index(Classes, ClassCount, CodeClass[r]);
        if (i >= 0)
            Codes[i]++;
    }
}

// Counts by assigned class, whether right or wrong, which makes it the denominator of precision.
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
    // The first pass finds which classes have a row that is not zero, and the second counts. A
    // class with one zero row, one ordinary row and one NaN row has 2 after the first pass and
    // ends with ZeroCodes 1 and NanCodes 1.
    for (int pass = 0; pass < 2; pass++) {
        for (int r = 0; r < CodeNum; r++) {
            bool nan = false, zero = true;
            for (int k = 0; k < Dim; k++) {
                nan = nan || std::isnan(CodeBook[r][k]);
                // NaN compares unequal to 0, so a row holding one does not count as a zero row.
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
                // -1 marks a class whose rows are all zero, or that has none; the second pass then
                // leaves its zero rows uncounted. NanCodes is cleared for its real use.
                ZeroCodes[i] = NanCodes[i] > 0 ? 0 : -1;
                NanCodes[i] = 0;
            }
    }
    // The mark was internal, so it becomes a plain 0 for the caller.
    for (int i = 0; i < ClassCount; i++)
        if (ZeroCodes[i] < 0)
            ZeroCodes[i] = 0;
}

// Uncovered holds the vectors of a class that no code vector bears, which cannot be classified
// correctly. Mismatched is the part of them whose label is 0, negative or above the codebook's
// largest: with codes for 1 and 3, vectors of class 2 are only uncovered, while those of 0 or 4
// are in both.
void uncovered_classes(const int* Classes, int ClassCount, const int* Vectors, const int* Codes,
                       const int* CodeClass, int CodeNum, int* Uncovered, int* Mismatched) {
    const int largest = CodeNum > 0 ? *std::max_element(CodeClass, CodeClass + CodeNum) : 0;
    for (int i = 0; i < ClassCount; i++) {
        Uncovered[i] = Codes[i] == 0 ? Vectors[i] : 0;
        Mismatched[i] = Classes[i] <= 0 || Classes[i] > largest ? Uncovered[i] : 0;
    }
}

// The row is the true class and the column the assigned one, so correct answers lie on the
// diagonal. The matrix takes ClassCount * ClassCount entries, allocated by the caller.
void confusion_matrix(const int* DataClass, const int* Assigned, int DataNum, const int* Classes,
                      int ClassCount, int** Confusion) {
    for (int i = 0; i < ClassCount; i++)
        for (int j = 0; j < ClassCount; j++)
            Confusion[i][j] = 0;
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
    for (int t = 0; t < DataNum; t++)
        if (pred(t))
            Order[n++] = t;
    std::sort(Order, Order + n, [&](int a, int b) {
        if (DataClass[a] != DataClass[b])
            return DataClass[a] < DataClass[b];
        if (Assigned[a] != Assigned[b])
            return Assigned[a] < Assigned[b];
        // The vector number settles ties. std::sort may reorder equal elements, so without this
        // the order within a pair would not be fixed.
        return a < b;
    });
    return n;
}

}  // namespace

// Takes every vector, so Order needs DataNum entries.
void confusion_order(const int* DataClass, const int* Assigned, int DataNum, int* Order) {
    sorted_pairs(DataClass, Assigned, DataNum, Order, [](int) { return true; });
}

// Finds the most frequent wrong (true, assigned) pairs. Sorting puts equal pairs side by side, so
// each pair is one run whose length is its count, and the best are kept by insertion in three
// arrays of limit entries. The result is the number filled, at most limit.
int top_confusions(const int* DataClass, const int* Assigned, int DataNum, int limit,
                   int* TrueClass, int* AssignedClass, int* Count) {
    // Sorting the misclassified vectors needs memory for the errors only, however
    // many classes there are.
    int errors = 0;
    for (int t = 0; t < DataNum; t++)
        if (Assigned[t] != DataClass[t])
            errors++;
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
        // The strict comparison leaves equal counts in pair order. With limit 2 and counts 3, 5, 5
        // the first 5 moves ahead of the 3, and the second 5 stops behind the first and replaces
        // the 3.
        while (pos > 0 && Count[pos - 1] < n)
            pos--;
        if (pos < limit) {
            // While there is room the entries shift into a new place; once full, the last one is
            // overwritten.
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
        k = end;
    }
    Free1d(Errors);
    return found;
}

// Hundredths of a percent, rounded half up in whole numbers by adding half the divisor. For 2 of 3
// this is (40000 + 3) / 6 = 6667, or 66.67%. A denominator of 0 gives 0.
long long percent_hundredths(long long num, long long den) {
    if (den == 0)
        return 0;
    return (num * 20000 + den) / (2 * den);
}

// The sum is kept in the wider type so that adding many floats loses little. No vectors give 0
// rather than a division by zero.
extended mean_distance(const float* NearDist, int DataNum) {
    extended sum = 0;
    for (int t = 0; t < DataNum; t++)
        sum += NearDist[t];
    return DataNum > 0 ? sum / DataNum : 0;
}

// Averages over the classes that have vectors, and returns how many there are. The ratios are kept
// as numerator and denominator so that exact_mean gets them unrounded.
int macro_averages(const int* Vectors, const int* Correct, const int* Predicted, int ClassCount,
                   ExactMean* Precision, ExactMean* Recall, ExactMean* F1) {
    std::vector<long long> num[3], den[3];
    int n = 0;
    for (int i = 0; i < ClassCount; i++) {
        if (Vectors[i] == 0)
            continue;
        n++;
        // A class that was never predicted has no precision, as its denominator would be 0, and
        // adds no term. It still counts in n, which is why n is passed beside the list length.
        if (Predicted[i] > 0) {
            num[0].push_back(Correct[i]);
            den[0].push_back(Predicted[i]);
        }
        num[1].push_back(Correct[i]);
        den[1].push_back(Vectors[i]);
        // F1 as 2 * Correct / (Vectors + Predicted): 4 vectors, 6 predictions and 3 correct give 6
        // / 10. The denominator is above 0 because Vectors is.
        num[2].push_back(2LL * Correct[i]);
        den[2].push_back(static_cast<long long>(Vectors[i]) + Predicted[i]);
    }
    ExactMean* out[3] = {Precision, Recall, F1};
    for (int m = 0; m < 3; m++)
        *out[m] = exact_mean(num[m].data(), den[m].data(), static_cast<int>(num[m].size()), n);
    return n;
}

// The exact two-sided McNemar test on the vectors that only one of two codebooks gets right: p is
// twice the chance of at most min(b, c) heads in b + c fair tosses. For b = 1 and c = 9 the sum is
// 1 + 10 = 11 and p = 2 * 11 / 1024, about 0.021. Equal counts give 1, as does 0 against 0.
extended mcnemar_p(long long b, long long c, extended* log10p) {
    const long long n = b + c;
    const long long k = std::min(b, c);
    if (2 * k >= n) {
        *log10p = 0;  // P(X <= n / 2) >= 1/2
        return 1;
    }
    // P(X <= k) = sum_{i <= k} C(n, i) / 2^n. The terms grow with i (k < n / 2)
    // and are summed smallest first as values times 2^scale, rescaled before
    // they leave the extended range: powers of two change no rounding, so the
    // sum is the same at any n.
    constexpr int kRescale = 8000;
    const extended big = std::ldexp(static_cast<extended>(1), kRescale);
    extended term = 1, sum = 0;
    long long scale = -n;
    for (long long i = 0; i <= k; i++) {
        sum += term;
        // Steps from C(n, i) to C(n, i + 1) by the factor (n - i) / (i + 1), so no factorial is
        // formed.
        term = term * static_cast<extended>(n - i) / static_cast<extended>(i + 1);
        // term and sum are scaled down together and scale takes up the factor, so sum * 2^scale
        // keeps its value.
        if (term > big) {
            term = std::ldexp(term, -kRescale);
            sum = std::ldexp(sum, -kRescale);
            scale += kRescale;
        }
    }
    // p = 2 sum 2^scale; its logarithm from the parts, where p leaves the range.
    const extended log_p = std::log(sum) + static_cast<extended>(scale + 1) * std::log(2.0L);
    *log10p = std::min(static_cast<extended>(0), log_p / std::log(10.0L));
    if (scale + 1 < std::numeric_limits<extended>::min_exponent - 64)
        return 0;
    const extended p = std::ldexp(sum, static_cast<int>(scale + 1));
    // Below the normal range digits are lost: the logarithm is the value then.
    return p < std::numeric_limits<extended>::min() ? 0 : std::min(static_cast<extended>(1), p);
}

// Fills a codebook whose vectors and classes have been read. Each step uses earlier results: the
// counts need Assigned and Classes, uncovered_classes needs Vectors and Codes, and the averages
// need all the counts. When first is given, its Assigned must be filled already, for the same
// data.
void evaluate_codebook(const EvalData& data, CodebookEval& cb, const CodebookEval* first, int part,
                       int parts) {
    classify_codebook(data, cb, part, parts);

    // Sized for the worst case, where no label repeats; ClassCount then tells how much is in use,
    // and the arrays after it need only that many entries.
    cb.Classes = Array_1D<int>(static_cast<long long>(data.Num) + cb.CodeNum, "Classes");
    cb.ClassCount = collect_classes(data.Class, data.Num, cb.CodeClass, cb.CodeNum, cb.Classes);
    cb.Vectors = Array_1D<int>(cb.ClassCount, "Vectors");
    cb.Correct = Array_1D<int>(cb.ClassCount, "Correct");
    cb.Predicted = Array_1D<int>(cb.ClassCount, "Predicted");
    cb.Codes = Array_1D<int>(cb.ClassCount, "Codes");
    cb.NanCodes = Array_1D<int>(cb.ClassCount, "NanCodes");
    cb.ZeroCodes = Array_1D<int>(cb.ClassCount, "ZeroCodes");
    class_counts(data.Class, cb.Assigned, data.Num, cb.CodeClass, cb.CodeNum, cb.Classes,
                 cb.ClassCount, cb.Vectors, cb.Correct, cb.Codes);
    predicted_counts(cb.Assigned, data.Num, cb.Classes, cb.ClassCount, cb.Predicted);
    code_warnings(cb.CodeBook, cb.CodeClass, cb.CodeNum, data.Dim, cb.Classes, cb.ClassCount,
                  cb.NanCodes, cb.ZeroCodes);
    cb.Uncovered = Array_1D<int>(cb.ClassCount, "Uncovered");
    cb.Mismatched = Array_1D<int>(cb.ClassCount, "Mismatched");
    uncovered_classes(cb.Classes, cb.ClassCount, cb.Vectors, cb.Codes, cb.CodeClass, cb.CodeNum,
                      cb.Uncovered, cb.Mismatched);
    cb.correct = 0;
    for (int i = 0; i < cb.ClassCount; i++)
        cb.correct += cb.Correct[i];
    cb.mean_dist = mean_distance(cb.NearDist, data.Num);
    cb.macro_classes = macro_averages(cb.Vectors, cb.Correct, cb.Predicted, cb.ClassCount,
                                      &cb.macro_precision, &cb.macro_recall, &cb.macro_f1);
    cb.only_this = cb.only_first = 0;
    // Only vectors that exactly one of the two codebooks gets right are counted. Without a first
    // codebook both counts stay 0 and mcnemar_p gives p = 1.
    if (first != nullptr) {
        for (int t = 0; t < data.Num; t++) {
            const bool mine = cb.Assigned[t] == data.Class[t];
            const bool theirs = first->Assigned[t] == data.Class[t];
            cb.only_this += mine && !theirs;
            cb.only_first += theirs && !mine;
        }
    }
    cb.p = mcnemar_p(cb.only_this, cb.only_first, &cb.log10p);
}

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
    Free1d(cb.Uncovered);
    Free1d(cb.Mismatched);
    // Drops the freed pointers and the old counts, so nothing can reach the released arrays
    // through cb.
    cb = CodebookEval{};
}
