/*
 * Designs one class's LBG codebook when its rows are held in partitions. For each measurement,
 * rows are assigned to code vectors, their labels and distances are folded into running sums, and
 * the update turns those sums into either a stop or moved code vectors for another round. The
 * folds only add, so the caller must zero the sums before the first partition of each measurement.
 */
#include "lbg/lbg_part.h"

#include <cstdio>

#include "lbg/lbg_engi.h"

namespace {
constexpr int kMaxPasses = 100;
constexpr double kStopDifference = 1e-30;

std::string format_line(const char* format, double value) {
    char buf[512];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}
}  // namespace

void part_assign(float** codebook, int n, float** data, int nvec, int dim, int* labels,
                 float* dists) {
    DataLanes lanes;
    // The lanes work in blocks of eight rows, so block 2 fills labels and dists from row 16;
    // without lanes, the row loop below gives the result.
    if (kFastPaths && n >= 1 && data_lanes_open(lanes, data, nvec, dim, n)) {
        for (int b = 0; b < lanes.blocks; b++)
            winning_cells_fast(lanes, codebook, data, n, b, labels + 8 * b, dists + 8 * b);
        data_lanes_close(lanes);
        return;
    }
    for (int t = 0; t < nvec; t++)
        labels[t] = winning_cell(codebook, data[t], n, dim, &dists[t]);
}

void part_fold(PartSums& s, float** data, const int* labels, const float* dists, int nvec, int dim,
               int n) {
    for (int t = 0; t < nvec; t++) {
        s.distortion += static_cast<extended>(dists[t]) * dists[t];
        const int i = labels[t];
        // A row whose label names no cell still counts in distortion and nvec, but enters no
        // centroid.
        if (i < 0 || i >= n)
            continue;
        // The same float sum, operand for operand, as centroid's.
        float* AvgBuf = s.sums + static_cast<long long>(i) * dim;
        for (int k = 0; k < dim; k++)
            AvgBuf[k] = AvgBuf[k] + data[t][k];
        s.counts[i]++;
    }
    s.nvec += nvec;
}

bool part_lloyd_update(LloydState& state, float** codebook, int n, int dim, const PartSums& s,
                       int verbose, std::string& log) {
    extended D = s.distortion / (static_cast<extended>(s.nvec) * dim);
    state.last = D;
    // A rise stops too: 2.0 to 2.5 gives -0.5. No code vector has moved yet, so the codebook is
    // still the one that last describes.
    if (static_cast<extended>(state.previous) - D < kStopDifference)
        return false;
    for (int i = 0; i < n; i++) {
        const long long members = s.counts[i];
        // An empty cell keeps its code vector, which also avoids dividing by zero.
        if (members == 0)
            continue;
        const float* AvgBuf = s.sums + static_cast<long long>(i) * dim;
        for (int k = 0; k < dim; k++)
            codebook[i][k] = static_cast<float>(static_cast<extended>(AvgBuf[k]) / members);
    }
    state.passes++;
    state.previous = static_cast<float>(D);
    if (verbose > 1)
        log += format_line("VQ error %f\n", static_cast<double>(D));
    // After the 100th move no measurement follows, so last then belongs to the codebook before
    // that move.
    return state.passes < kMaxPasses;
}

void part_mean_fold(extended* sums, float** data, int nvec, int dim) {
    for (int t = 0; t < nvec; t++)
        for (int k = 0; k < dim; k++)
            sums[k] += data[t][k];
}

void part_mean_finish(const extended* sums, long long nvec, int dim, float* mean) {
    for (int k = 0; k < dim; k++)
        mean[k] = static_cast<float>(sums[k] / nvec);
}

void part_split(float** codebook, long long n, int dim) {
    split_codebook_step(codebook, n, dim);
}

void part_design(float** codebook, float** data, int codes, int nvec, int dim, int verbose,
                 std::string& log) {
    // A class held whole is designed by the engine itself, fast paths included.
    cbtrain::Sink sink;
    // The lambda captures nothing and reaches log through context.
    sink.write = [](void* context, const char* text, std::size_t length) {
        static_cast<std::string*>(context)->append(text, length);
    };
    sink.context = &log;
    Split_Codebook(codebook, data, codes, nvec, dim, verbose, sink);
}

std::string part_class_line(int c) {
    return "VQLBG for class " + std::to_string(c) + "\n";
}

std::string part_count_line(long long n) {
    return "Current code vector number: " + std::to_string(n) + "\n";
}
