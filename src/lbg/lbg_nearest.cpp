// Nearest codes of a batch of vectors against a fixed codebook: nearest_codes
// (classify, cbeval, the Python predictions) and the nearest of every group
// (cbeval's scores), through the dot-product filter where it pays, else the
// lanes' pass, else winning_cell.
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "base/simd.h"
#include "lbg/lbg_engi.h"
#include "search/distance.h"
#include "search/dot_filter.h"
#include "search/proba.h"
#include "store/allo_arr.h"

namespace {

constexpr int kLanes = 8;
// Vectors a thread puts in lanes at a time for nearest_codes.
constexpr int kChunkBlocks = 64;

// nearest_codes for vectors [begin, end) with lanes of its own; false when memory
// is short (nothing written then).
bool nearest_codes_range(float** book, int n, const FullBook& full, float** data, int begin,
                         int end, int dim, int* index, float* dist) {
    DataLanes L;
    const int most = end - begin < kChunkBlocks * kLanes ? end - begin : kChunkBlocks * kLanes;
    if (!data_lanes_open(L, data + begin, most, dim, n))
        return false;
    int labels[kLanes];
    float d[kLanes];
    for (int t0 = begin; t0 < end; t0 += most) {
        const int m = end - t0 < most ? end - t0 : most;
        // Refill the lanes with the next vectors (zeros past the end).
        L.nvec = m;
        L.blocks = (m + kLanes - 1) / kLanes;
        for (int t = 0; t < L.blocks * kLanes; t++) {
            float* p = L.comp + static_cast<long long>(t / kLanes) * dim * kLanes + t % kLanes;
            const float* x = t < m ? data[t0 + t] : nullptr;
            for (int k = 0; k < dim; k++)
                p[k * kLanes] = x != nullptr ? x[k] : 0.0f;
        }
        for (int b = 0; b < L.blocks; b++) {
            winning_cells_fast(L, book, data + t0, n, b, labels, d, &full);
            for (int l = 0; l < kLanes && b * kLanes + l < m; l++) {
                const int t = t0 + b * kLanes + l;
                if (index != nullptr)
                    index[t] = labels[l];
                if (dist != nullptr)
                    dist[t] = d[l];
            }
        }
    }
    data_lanes_close(L);
    return true;
}

// nearest_codes for vectors [begin, end) with the dot-product filter over the
// packed codebook dot (the code vectors book[0 .. n-1]); false when memory is
// short (nothing written then).
bool nearest_codes_dot(float** book, int n, const FullBook& full, const DotBook& dot, float** data,
                       int begin, int end, int dim, int* index, float* dist) {
    DataLanes L;
    L.dim = dim;
    L.dot = dot_tile_new(n, dim);
    L.cand = static_cast<int*>(allo_detail::zero_block(n, sizeof(int)));
    L.exact = static_cast<double*>(allo_detail::zero_block(n, sizeof(double)));
    const bool ok = L.dot != nullptr && L.cand != nullptr && L.exact != nullptr;
    int labels[kDotTile];
    float d[kDotTile];
    for (int t0 = begin; ok && t0 < end; t0 += kDotTile) {
        const int m = end - t0 < kDotTile ? end - t0 : kDotTile;
        winning_cells_dot(L, dot, book, data + t0, m, n, labels, d, nullptr, &full);
        for (int r = 0; r < m; r++) {
            if (index != nullptr)
                index[t0 + r] = labels[r];
            if (dist != nullptr)
                dist[t0 + r] = d[r];
        }
    }
    data_lanes_scratch_close(L);
    return ok;
}

void nearest_codes_plain(float** codebook, int n, float** data, int begin, int end, int dim,
                         int* index, float* dist) {
    for (int t = begin; t < end; t++) {
        float d;
        const int best = winning_cell(codebook, data[t], n, dim, &d);
        if (index != nullptr)
            index[t] = best;
        if (dist != nullptr)
            dist[t] = d;
    }
}

bool finite_row(const float* c, int dim) {
    for (int k = 0; k < dim; k++)
        if (!(c[k] - c[k] == 0))  // NaN or infinite
            return false;
    return true;
}

}  // namespace

// Where the dot-product filter beats the lanes' pass of squared differences,
// measured on one thread on mixtures of 16000 vectors. With AVX-512: from 12
// dimensions on where dimension x codes is 2400 or more (at 100 codes from 20
// dimensions, at 200 from 12; letter, 16 x 416: 2.96 ms against 3.83), and
// from 32 dimensions on with 8 codes or more, or from 128 with any (784 x 2:
// 1.94 ms against 3.03 for 6000 vectors; at 32 and 64 the lanes win below 8
// codes). With AVX2 alone (no fused multiply-adds) the lanes win up to 64
// dimensions and at 200 x 2, the filter at 784 x 16 (8.2 ms against 12.3) and
// 784 x 160 (49 against 68).
bool dot_search_pays(int codes, int dim) {
    if (codes < 2)
        return false;
    if (!simd_avx512())
        return dim >= 128 && codes >= 8;
    return (dim >= 32 && (codes >= 8 || dim >= 128)) ||
           (dim >= 12 && static_cast<long long>(dim) * codes >= 2400);
}

void nearest_codes(float** codebook, int n, float** data, int count, int dim, int* index,
                   float* dist, Workers* team) {
    // A code vector with a NaN or infinite component is at a NaN or infinite
    // distance from every finite vector, which never passes winning_cell's
    // strict comparison: the filter runs over the others only.
    int* map = static_cast<int*>(allo_detail::zero_block(n, sizeof(int)));
    float** book = static_cast<float**>(allo_detail::zero_block(n, sizeof(float*)));
    int kept = 0;
    if (map != nullptr && book != nullptr) {
        for (int i = 0; i < n; i++) {
            if (finite_row(codebook[i], dim)) {
                map[kept] = i;
                book[kept++] = codebook[i];
            }
        }
    }
    const FullBook full{codebook, n, map};
    const bool fast = kFastPaths && kept > 0 && dim >= 1 && dim <= kMaxFastDim;
    DotBook dot;
    const bool dotted = fast && dot_search_pays(kept, dim) && dot_book_open(dot, book, kept, dim);
    search_stretches(team, count, n, dim, [&](int b, int e) {
        if (dotted && nearest_codes_dot(book, kept, full, dot, data, b, e, dim, index, dist))
            return;
        if (!(fast && nearest_codes_range(book, kept, full, data, b, e, dim, index, dist)))
            nearest_codes_plain(codebook, n, data, b, e, dim, index, dist);
    });
    dot_book_close(dot);
    Free1d(map);
    Free1d(book);
}

namespace {

void nearest_per_group_plain(float** codebook, const int* group, int n, int groups, float** data,
                             int begin, int end, int dim, float* dist) {
    for (int t = begin; t < end; t++) {
        float* d = dist + static_cast<long long>(t) * groups;
        for (int g = 0; g < groups; g++)
            d[g] = Sentinel;
        for (int i = 0; i < n; i++) {
            if (group[i] < 0)
                continue;
            const extended e = squared_distance(codebook[i], data[t], dim);
            if (e < d[group[i]])
                d[group[i]] = static_cast<float>(e);
        }
    }
}

// A group's smallest distance is float(E) of its code of smallest E, as
// winning_cell reports it among the group's code vectors (the sentinel when
// none is below it). book holds the finite code vectors of all groups, those
// of group g at start[g] .. start[g+1]-1 in index order; the filter's survivors
// of each group are refined as winning_cell's are. False when memory is short.
bool nearest_per_group_dot(float** book, const int* start, int groups, const DotBook& dot,
                           float** data, int begin, int end, int dim, float* dist,
                           const std::function<void(int)>& plain) {
    DataLanes L;
    L.dim = dim;
    L.dot = dot_tile_new(dot.codes, dim);
    L.cand = static_cast<int*>(allo_detail::zero_block(dot.codes, sizeof(int)));
    L.exact = static_cast<double*>(allo_detail::zero_block(dot.codes, sizeof(double)));
    const bool ok = L.dot != nullptr && L.cand != nullptr && L.exact != nullptr;
    for (int t0 = begin; ok && t0 < end; t0 += kDotTile) {
        const int m = end - t0 < kDotTile ? end - t0 : kDotTile;
        const unsigned left_out = dot_tile_fill(*L.dot, dot, data + t0, m);
        dot_bounds(*L.dot, dot, m, dot_level());
        for (int r = 0; r < m; r++) {
            const int t = t0 + r;
            if (left_out >> r & 1) {
                plain(t);
                continue;
            }
            const float* lo = L.dot->lo + static_cast<long long>(r) * L.dot->stride;
            const float* hi = L.dot->hi + static_cast<long long>(r) * L.dot->stride;
            float* d = dist + static_cast<long long>(t) * groups;
            for (int g = 0; g < groups; g++) {
                d[g] = Sentinel;
                if (start[g] == start[g + 1])
                    continue;
                float cut = hi[start[g]];
                for (int j = start[g] + 1; j < start[g + 1]; j++)
                    cut = hi[j] < cut ? hi[j] : cut;
                int count = 0;
                for (int j = start[g]; j < start[g + 1]; j++)
                    if (lo[j] <= cut)
                        L.cand[count++] = j;
                refine_candidates(book, data[t], dim, L.cand, L.exact, count, &d[g]);
            }
        }
    }
    data_lanes_scratch_close(L);
    return ok;
}

// The finite code vectors of every group g in 0 .. groups-1 (group[i] is row
// i's), group after group, each in index order: group g's are book[start[g]]
// .. book[start[g + 1] - 1], their rows in index when it is given.
void pack_by_group(float** codebook, const int* group, int n, int groups, int dim,
                   std::vector<float*>& book, std::vector<int>& start, std::vector<int>* index) {
    start.assign(static_cast<std::size_t>(groups) + 1, 0);
    for (int g = 0; g < groups; g++) {
        start[static_cast<std::size_t>(g)] = static_cast<int>(book.size());
        for (int i = 0; i < n; i++)
            if (group[i] == g && finite_row(codebook[i], dim)) {
                book.push_back(codebook[i]);
                if (index != nullptr)
                    index->push_back(i);
            }
    }
    start[static_cast<std::size_t>(groups)] = static_cast<int>(book.size());
}

}  // namespace

void nearest_per_group(float** codebook, const int* group, int n, int groups, float** data,
                       int count, int dim, float* dist, Workers* team) {
    // The finite code vectors of each group in index order, group after group
    // (one with a NaN or infinite component never passes the strict
    // comparison against a finite vector).
    std::vector<float*> book;
    std::vector<int> start;
    pack_by_group(codebook, group, n, groups, dim, book, start, nullptr);
    const int kept = static_cast<int>(book.size());
    DotBook dot;
    const bool dotted =
        kFastPaths && dot_search_pays(kept, dim) && dot_book_open(dot, book.data(), kept, dim);
    search_stretches(team, count, n, dim, [&](int b, int e) {
        const std::function<void(int)> plain = [&](int t) {
            nearest_per_group_plain(codebook, group, n, groups, data, t, t + 1, dim, dist);
        };
        if (!(dotted && nearest_per_group_dot(book.data(), start.data(), groups, dot, data, b, e,
                                              dim, dist, plain)))
            nearest_per_group_plain(codebook, group, n, groups, data, b, e, dim, dist);
    });
    dot_book_close(dot);
}

namespace {

// class_gaps_euclidean for vectors [begin, end): book holds the finite code
// vectors, class k's at start[k] .. start[k+1]-1 in index order, index[j] the
// codebook row of book[j]. Every code vector of a class at its smallest
// extended distance is among the filter's candidates, so their extended sums
// give that distance exactly, and the first of them its lowest index. False
// when memory is short.
bool class_gaps_dot(float** book, const int* index, const int* start, const int* code_class,
                    int classes, const DotBook& dot, float** data, int begin, int end, int dim,
                    double* gaps, int* predicted, const std::function<void(int)>& plain) {
    DotTile* tile = dot_tile_new(dot.codes, dim);
    Owned1D<extended> nearest(classes, "Nearest");
    Owned1D<int> first(classes, "NearestCode");
    const extended inf = std::numeric_limits<extended>::infinity();
    for (int t0 = begin; tile != nullptr && t0 < end; t0 += kDotTile) {
        const int m = end - t0 < kDotTile ? end - t0 : kDotTile;
        const unsigned left_out = dot_tile_fill(*tile, dot, data + t0, m);
        dot_bounds(*tile, dot, m, dot_level());
        for (int r = 0; r < m; r++) {
            const int t = t0 + r;
            if (left_out >> r & 1) {
                plain(t);
                continue;
            }
            const float* lo = tile->lo + static_cast<long long>(r) * tile->stride;
            const float* hi = tile->hi + static_cast<long long>(r) * tile->stride;
            extended best_d = Sentinel;
            int best = 0;
            for (int k = 0; k < classes; k++) {
                nearest[k] = inf;
                first[k] = -1;
                if (start[k] == start[k + 1])
                    continue;
                float cut = hi[start[k]];
                for (int j = start[k] + 1; j < start[k + 1]; j++)
                    cut = hi[j] < cut ? hi[j] : cut;
                for (int j = start[k]; j < start[k + 1]; j++)
                    if (lo[j] <= cut) {
                        const extended e = squared_distance(book[j], data[t], dim);
                        if (e < nearest[k]) {
                            nearest[k] = e;
                            first[k] = index[j];
                        }
                    }
                if (nearest[k] < best_d ||
                    (nearest[k] == best_d && best_d < Sentinel && first[k] < best)) {
                    best_d = nearest[k];
                    best = first[k];
                }
            }
            predicted[t] = code_class[best];
            gap_row(nearest, best_d, classes, gaps + static_cast<long long>(t) * classes);
        }
    }
    const bool ok = tile != nullptr;
    dot_tile_free(tile);
    return ok;
}

}  // namespace

void class_gaps_euclidean(float** codebook, const int* code_class, int codes, int classes,
                          float** data, int count, int dim, double* gaps, int* predicted,
                          Workers* team) {
    MetricRef euclidean;
    euclidean.dim = dim;
    std::vector<float*> book;
    std::vector<int> index, start;
    pack_by_group(codebook, code_class, codes, classes, dim, book, start, &index);
    const int kept = static_cast<int>(book.size());
    DotBook dot;
    const bool dotted =
        kFastPaths && dot_search_pays(kept, dim) && dot_book_open(dot, book.data(), kept, dim);
    search_stretches(team, count, codes, dim, [&](int b, int e) {
        const std::function<void(int)> plain = [&](int t) {
            class_gaps(euclidean, codebook, code_class, codes, classes, data + t, 1,
                       gaps + static_cast<long long>(t) * classes, predicted + t, nullptr);
        };
        if (!(dotted && class_gaps_dot(book.data(), index.data(), start.data(), code_class, classes,
                                       dot, data, b, e, dim, gaps, predicted, plain)))
            class_gaps(euclidean, codebook, code_class, codes, classes, data + b, e - b,
                       gaps + static_cast<long long>(b) * classes, predicted + b, nullptr);
    });
    dot_book_close(dot);
}
