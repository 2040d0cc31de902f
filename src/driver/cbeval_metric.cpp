// cbeval's classification under a learnt metric, and the per-class scores
// (distances, and class probabilities at a temperature) of --scores.
#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "driver/cbeval.h"
#include "lbg/lbg_engi.h"
#include "store/allo_arr.h"

namespace {

// Vectors per call of the library: the status line hears of each stretch, and
// the per-code distances of --scores stay small.
constexpr int kStretch = 1 << 16;
// Rows scored at a time by --scores. With a metric, 500 code vectors need 1024 * 500 floats for
// the per-code distances of one chunk, however many vectors the data has.
constexpr int kScoreRows = 1024;

cbtrain::VectorView rows_view(const EvalData& data, int b, int n) {
    cbtrain::VectorView v;
    v.rows = data.Matrix + b;
    v.count = n;
    v.dim = data.Dim;
    return v;
}

}  // namespace

// Copies the codebook into the library's type. Rows keep their order, so row r of the set is row r
// of cb, which classify_codebook relies on when it turns row numbers into classes. An empty
// codebook gets -1 as its largest label.
cbtrain::VectorSet codebook_set(const CodebookEval& cb, int dim) {
    cbtrain::VectorSet set(cb.CodeNum, dim, "CodeBook", "CodeClass");
    for (int r = 0; r < cb.CodeNum; r++) {
        std::copy(cb.CodeBook[r], cb.CodeBook[r] + dim, set.rows[r]);
        set.labels[r] = cb.CodeClass[r];
    }
    set.max_label =
        cb.CodeNum > 0 ? *std::max_element(cb.CodeClass, cb.CodeClass + cb.CodeNum) : -1;
    return set;
}

// Leaves the class, not the code row, of each vector in cb.Assigned and its distance in
// cb.NearDist, with or without a metric. Both arrays are allocated here and belong to cb, so a
// second call on the same cb would lose the first pair.
void classify_codebook(const EvalData& data, CodebookEval& cb, int part, int parts) {
    cb.Assigned = Array_1D<int>(data.Num, "Assigned");
    cb.NearDist = Array_1D<float>(data.Num, "NearDist");
    if (data.metric == nullptr) {
        classify_vectors(cb.CodeBook, cb.CodeClass, cb.CodeNum, data.Matrix, data.Num, data.Dim,
                         cb.Assigned, cb.NearDist, data.threads, data.sink, part, parts, data.team);
        // classify_vectors has already replaced the rows by classes; going on to the loop at the
        // end would use classes as row numbers.
        return;
    }
    const cbtrain::VectorSet set = codebook_set(cb, data.Dim);
    for (int b = 0; b < data.Num; b += kStretch) {
        const int n = std::min(kStretch, data.Num - b);
        cbtrain::metric_classify(set, *data.metric, rows_view(data, b, n), cb.Assigned + b,
                                 cb.NearDist + b, data.threads);
        if (data.sink != nullptr && data.sink->progress != nullptr)
            data.sink->progress(data.sink->context,
                                cbtrain::Progress{"classify", part, parts, b + n, data.Num});
    }
    // metric_classify left the nearest code's row in each entry. The replacement is done once,
    // after the last stretch.
    for (int t = 0; t < data.Num; t++)
        cb.Assigned[t] = cb.CodeClass[cb.Assigned[t]];
}

// Fills Dist with n rows of K distances, column i belonging to Classes[i], and P when tau is above
// 0. Classes must be sorted, because class_index searches it by halves, and must hold every class
// of the codebook, or a column would be -1.
void score_rows(const EvalData& data, const CodebookEval& cb, const cbtrain::VectorSet& set,
                const int* Classes, int K, int b, int n, float* Dist, double tau, double* P) {
    if (data.metric == nullptr) {
        // class_distances of every row, by the batch search.
        int* Group = Array_1D<int>(cb.CodeNum, "ScoreGroups");
        for (int r = 0; r < cb.CodeNum; r++)
            Group[r] = class_index(Classes, K, cb.CodeClass[r]);
        nearest_per_group(cb.CodeBook, Group, cb.CodeNum, K, data.Matrix + b, n, data.Dim, Dist,
                          data.team);
        Free1d(Group);
    } else {
        // The per-code distances rounded to float: their smallest per class is
        // the rounded smallest, as class_distances gives it.
        float* Codes = Array_1D<float>(static_cast<long long>(n) * cb.CodeNum, "ScoreCodes");
        int* Column = Array_1D<int>(cb.CodeNum, "ScoreColumns");
        for (int r = 0; r < cb.CodeNum; r++)
            Column[r] = class_index(Classes, K, cb.CodeClass[r]);
        cbtrain::metric_distances(set, *data.metric, rows_view(data, b, n), Codes, data.threads);
        for (int v = 0; v < n; v++) {
            // The product is formed in long long, since the offset into the block can pass the
            // range of int.
            float* row = Dist + static_cast<long long>(v) * K;
            std::fill(row, row + K, static_cast<float>(Sentinel));
            const float* d = Codes + static_cast<long long>(v) * cb.CodeNum;
            // With code classes 2, 5, 2 the columns are 0, 1, 0, so the distances 4, 1, 3 reduce
            // to the row 3, 1.
            for (int r = 0; r < cb.CodeNum; r++)
                if (d[r] < row[Column[r]])
                    row[Column[r]] = d[r];
        }
        Free1d(Column);
        Free1d(Codes);
    }
    if (tau > 0) {
        // Works on its own copy, so a --temperature value does not alter the metric that the rest
        // of the run reads. Without a metric file only the dimension and the temperature are set.
        cbtrain::Metric metric;
        if (data.metric != nullptr)
            metric = *data.metric;
        else
            metric.dim = data.Dim;
        metric.temperature = tau;
        cbtrain::class_probabilities(set, metric, rows_view(data, b, n), P, nullptr, data.threads);
    }
}

// Lets the caller size Dist and P by the same figure that it steps through the data with.
int score_chunk_rows() {
    return kScoreRows;
}
