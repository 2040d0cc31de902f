#include "lbg/lbg_engi.h"

#include <cstring>
#include <vector>

#include "base/scope.h"
#include "base/sink.h"
#include "base/threads.h"

namespace {
constexpr int kMaxPasses = 100;
constexpr double kStopDifference = 1e-30;
constexpr double kSplitFactor = 1e-5;

// Below this many vector x code x component units (some 100 us) a thread's share
// of a pass does not pay for waking it, and on a busy machine for waiting on it.
constexpr long long kMinShare = 1 << 20;
constexpr int kLanes = 8;  // training vectors to a block of DataLanes

extended LBG_Codebook_run(float** codebook, float** data, int n, int nvec, int dim, bool fast,
                          int verbose, const cbtrain::Sink& sink, int part, int parts,
                          Workers* team);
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
                      const cbtrain::Sink& sink, int part, int parts, Workers* team) {
    return LBG_Codebook_run(codebook, data, n, nvec, dim, kFastPaths, verbose, sink, part, parts,
                            team);
}

extended LBG_Codebook_plain(float** codebook, float** data, int n, int nvec, int dim, int verbose,
                            const cbtrain::Sink& sink, int part, int parts) {
    return LBG_Codebook_run(codebook, data, n, nvec, dim, false, verbose, sink, part, parts,
                            nullptr);
}

namespace {

extended LBG_Codebook_run(float** codebook, float** data, int n, int nvec, int dim, bool fast,
                          int verbose, const cbtrain::Sink& sink, int part, int parts,
                          Workers* team) {
    int passes = 0;
    float previous = Sentinel;
    Owned1D<int> labels(nvec, "labels");
    DataLanes lanes;
    ScopeExit close_lanes([&] { data_lanes_close(lanes); });
    fast = fast && n >= 1 && data_lanes_open(lanes, data, nvec, dim, n);
    // The assignment pass shared out: every thread searches its own blocks with
    // scratch of its own; the distortion is still summed in data order.
    int shares = 1;
    std::vector<DataLanes> scratch;
    float* dists = nullptr;
    ScopeExit close_scratch([&] {
        for (DataLanes& s : scratch)
            data_lanes_scratch_close(s);
        Free1d(dists);
    });
    if (fast && team != nullptr) {
        const long long share = static_cast<long long>(kLanes) * n * dim;
        shares = team->chunk_count(lanes.blocks, (share_floor(kMinShare) + share - 1) / share);
        if (shares > 1)
            dists = static_cast<float*>(allo_detail::zero_block(nvec, sizeof(float)));
        scratch.resize(shares);
        for (int p = 1; p < shares && dists != nullptr; p++)
            if (!data_lanes_scratch(scratch[p], lanes))
                shares = 1;
        if (dists == nullptr)
            shares = 1;
    }
    extended D;
    for (;;) {
        D = 0;
        if (fast && shares > 1) {
            team->run(shares, [&](int q) {
                const DataLanes& L = q == 0 ? lanes : scratch[q];
                const long long end = Workers::chunk_begin(lanes.blocks, shares, q + 1);
                for (long long b = Workers::chunk_begin(lanes.blocks, shares, q); b < end; b++)
                    winning_cells_fast(L, codebook, data, n, static_cast<int>(b),
                                       labels + kLanes * b, dists + kLanes * b);
            });
            for (int t = 0; t < nvec; t++)
                D += static_cast<extended>(dists[t]) * dists[t];
        } else if (fast) {
            float d[kLanes];
            for (int b = 0; b < lanes.blocks; b++) {
                winning_cells_fast(lanes, codebook, data, n, b, labels + kLanes * b, d);
                for (int l = 0; l < kLanes && kLanes * b + l < nvec; l++)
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
        if (!(fast && centroids_fast(data, codebook, labels, nvec, dim, n, team))) {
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

void split_codebook_step(float** codebook, long long n, int dim) {
    for (long long j = 0; j < n; j++) {
        for (int k = 0; k < dim; k++) {
            float v = codebook[j][k];
            extended p = static_cast<extended>(v) * kSplitFactor;
            codebook[j + n][k] = static_cast<float>(v + p);
            codebook[j][k] = static_cast<float>(v - p);
        }
    }
}

void Split_Codebook(float** codebook, float** data, int codes, int nvec, int dim, int verbose,
                    const cbtrain::Sink& sink, int part, int parts, Workers* team) {
    if (kFastPaths)
        class_mean_fast(data, codebook[0], nvec, dim, team);
    else
        class_mean_plain(data, codebook[0], nvec, dim);
    long long n = 1;
    if (codes <= 1)
        return;
    do {
        split_codebook_step(codebook, n, dim);
        n *= 2;
        if (verbose)
            sink_printf(sink, "Current code vector number: %lld\n", n);
        LBG_Codebook(codebook, data, static_cast<int>(n), nvec, dim, verbose, sink, part, parts,
                     team);
    } while (codes >= 2 * n);
}

void lbg_engine(float** DataMatrix, const int* DataClass, int DataNum, int DataDim, int c,
                float** one_book, int codes, int verbose, const cbtrain::Sink& sink, int parts,
                Workers* team) {
    // The class's vectors in data order, found and copied in chunks of the data
    // (each chunk's rows go where the counts of the chunks before it place them).
    const int pieces = team != nullptr ? team->chunk_count(DataNum, share_floor(1 << 16)) : 1;
    std::vector<int> first(static_cast<std::size_t>(pieces) + 1, 0);
    auto chunk = [&](int p, long long* b, long long* e) {
        *b = Workers::chunk_begin(DataNum, pieces, p);
        *e = Workers::chunk_begin(DataNum, pieces, p + 1);
    };
    auto count_part = [&](int p) {
        long long b, e;
        chunk(p, &b, &e);
        int n = 0;
        for (long long t = b; t < e; t++)
            n += DataClass[t] == c;
        first[p + 1] = n;
    };
    if (pieces > 1)
        team->run(pieces, count_part);
    else
        count_part(0);
    for (int p = 0; p < pieces; p++)
        first[p + 1] += first[p];
    const int count = first[pieces];
    Owned2D<float> OneClass(count, DataDim, "OneClass");
    auto copy_part = [&](int p) {
        long long b, e;
        chunk(p, &b, &e);
        for (long long t = b, row = first[p]; t < e; t++) {
            if (DataClass[t] != c)
                continue;
            std::memcpy(OneClass[row], DataMatrix[t], sizeof(float) * DataDim);
            row++;
        }
    };
    if (pieces > 1)
        team->run(pieces, copy_part);
    else
        copy_part(0);
    if (verbose)
        sink_printf(sink, "VQLBG for class %d\n", c);
    if (parts > 0)
        sink_progress(sink, "design", c, parts, c - 1, parts);
    Split_Codebook(one_book, OneClass, codes, count, DataDim, verbose, sink, c, parts, team);
}
