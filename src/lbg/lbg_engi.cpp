#include "lbg/lbg_engi.h"

#include "base/scope.h"
#include "base/sink.h"

namespace {
constexpr int kMaxPasses = 100;
constexpr double kStopDifference = 1e-30;
constexpr double kSplitFactor = 1e-5;

extended LBG_Codebook_run(float** codebook, float** data, int n, int nvec, int dim, bool fast,
                          int verbose, const cbtrain::Sink& sink, int part, int parts);
}  // namespace

int winning_cell(float** codebook, const float* x, int n, int dim, float* dist) {
    int best = 0;
    extended best_dist = Sentinel;
    for (int i = 0; i < n; i++) {
        const extended sum = squared_distance(codebook[i], x, dim);
        if (sum < best_dist) {
            best_dist = sum;
            best = i;
        }
    }
    *dist = static_cast<float>(best_dist);
    return best;
}

void centroid(float** data, float* code, const int* labels, int nvec, int dim, int cell) {
    Owned1D<float> AvgBuf(dim, "AvgBuf");
    long long members = 0;
    for (int t = 0; t < nvec; t++) {
        if (labels[t] != cell)
            continue;
        for (int k = 0; k < dim; k++)
            AvgBuf[k] = AvgBuf[k] + data[t][k];
        members++;
    }
    if (members != 0) {
        for (int k = 0; k < dim; k++)
            code[k] = static_cast<float>(static_cast<extended>(AvgBuf[k]) / members);
    }
}

extended LBG_Codebook(float** codebook, float** data, int n, int nvec, int dim, int verbose,
                      const cbtrain::Sink& sink, int part, int parts) {
    return LBG_Codebook_run(codebook, data, n, nvec, dim, kFastPaths, verbose, sink, part, parts);
}

extended LBG_Codebook_plain(float** codebook, float** data, int n, int nvec, int dim, int verbose,
                            const cbtrain::Sink& sink, int part, int parts) {
    return LBG_Codebook_run(codebook, data, n, nvec, dim, false, verbose, sink, part, parts);
}

namespace {

extended LBG_Codebook_run(float** codebook, float** data, int n, int nvec, int dim, bool fast,
                          int verbose, const cbtrain::Sink& sink, int part, int parts) {
    int passes = 0;
    float previous = Sentinel;
    Owned1D<int> labels(nvec, "labels");
    DataLanes lanes;
    ScopeExit close_lanes([&] { data_lanes_close(lanes); });
    fast = fast && n >= 1 && data_lanes_open(lanes, data, nvec, dim, n);
    extended D;
    for (;;) {
        D = 0;
        if (fast) {
            float d[8];
            for (int b = 0; b < lanes.blocks; b++) {
                winning_cells_fast(lanes, codebook, data, n, b, labels + 8 * b, d);
                for (int l = 0; l < 8 && 8 * b + l < nvec; l++)
                    D += static_cast<extended>(d[l]) * d[l];
            }
        } else {
            for (int t = 0; t < nvec; t++) {
                float d;
                labels[t] = winning_cell(codebook, data[t], n, dim, &d);
                D += static_cast<extended>(d) * d;
            }
        }
        D /= static_cast<extended>(nvec) * dim;
        if (static_cast<extended>(previous) - D < kStopDifference)
            break;
        if (!(fast && centroids_fast(data, codebook, labels, nvec, dim, n))) {
            for (int i = 0; i < n; i++)
                centroid(data, codebook[i], labels, nvec, dim, i);
        }
        passes++;
        previous = static_cast<float>(D);
        if (verbose > 1)
            sink_printf(sink, "VQ error %f\n", static_cast<double>(D));
        if (parts > 0)
            sink_progress(sink, "design", part, parts, part - 1, parts);
        if (passes >= kMaxPasses)
            break;
    }
    return D;
}

}  // namespace

void class_mean_plain(float** data, float* mean, int nvec, int dim) {
    for (int k = 0; k < dim; k++) {
        extended sum = 0;
        for (int t = 0; t < nvec; t++)
            sum += data[t][k];
        mean[k] = static_cast<float>(sum / nvec);
    }
}

void Split_Codebook(float** codebook, float** data, int codes, int nvec, int dim, int verbose,
                    const cbtrain::Sink& sink, int part, int parts) {
    if (kFastPaths)
        class_mean_fast(data, codebook[0], nvec, dim);
    else
        class_mean_plain(data, codebook[0], nvec, dim);
    long long n = 1;
    if (codes <= 1)
        return;
    do {
        for (long long j = 0; j < n; j++) {
            for (int k = 0; k < dim; k++) {
                float v = codebook[j][k];
                extended p = static_cast<extended>(v) * kSplitFactor;
                codebook[j + n][k] = static_cast<float>(v + p);
                codebook[j][k] = static_cast<float>(v - p);
            }
        }
        n *= 2;
        if (verbose)
            sink_printf(sink, "Current code vector number: %lld\n", n);
        LBG_Codebook(codebook, data, static_cast<int>(n), nvec, dim, verbose, sink, part, parts);
    } while (codes >= 2 * n);
}

void lbg_engine(float** DataMatrix, const int* DataClass, int DataNum, int DataDim, int c,
                float** one_book, int codes, int verbose, const cbtrain::Sink& sink, int parts) {
    int count = 0;
    for (int t = 0; t < DataNum; t++)
        count += DataClass[t] == c;
    Owned2D<float> OneClass(count, DataDim, "OneClass");
    for (int t = 0, row = 0; t < DataNum; t++) {
        if (DataClass[t] != c)
            continue;
        for (int k = 0; k < DataDim; k++)
            OneClass[row][k] = DataMatrix[t][k];
        row++;
    }
    if (verbose)
        sink_printf(sink, "VQLBG for class %d\n", c);
    if (parts > 0)
        sink_progress(sink, "design", c, parts, c - 1, parts);
    Split_Codebook(one_book, OneClass, codes, count, DataDim, verbose, sink, c, parts);
}
