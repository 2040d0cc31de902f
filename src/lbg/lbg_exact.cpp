/*
 * Grows a codebook to a requested size that need not be a power of two. Doubling reaches the
 * largest power of two that fits, then one cell at a time is split, with a Lloyd iteration after
 * each split. A separate count of distinct rows stops at a limit.
 */
#include "lbg/lbg_exact.h"

#include "base/sink.h"
#include "lbg/lbg_engi.h"
#include "store/allo_arr.h"

namespace {

bool same_row(const float* a, const float* b, int dim) {
    // Equality is by value: 0 and -0 match, while a row holding a NaN differs even from itself.
    for (int k = 0; k < dim; k++)
        if (!(a[k] == b[k]))
            return false;
    return true;
}

}  // namespace

// A non-null first needs room for limit entries and receives the index of each distinct row's
// first occurrence.
int distinct_rows(float* const* data, int nvec, int dim, int limit, int* first) {
    // Rows once seen; at most limit of them are kept, so the work stays below
    // limit comparisons a row.
    Owned1D<int> own(first == nullptr ? limit : 0, "Distinct");
    int* seen = first != nullptr ? first : own.get();
    int count = 0;
    for (int t = 0; t < nvec && count < limit; t++) {
        bool fresh = true;
        for (int s = 0; s < count && fresh; s++)
            fresh = !same_row(data[seen[s]], data[t], dim);
        if (fresh)
            seen[count++] = t;
    }
    return count;
}

void split_one(float** codebook, int i, int n, int dim) {
    // With a count of 1, the step's rows j and j + n are these two pointers, so row n need not
    // follow row i.
    float* pair[2] = {codebook[i], codebook[n]};
    split_codebook_step(pair, 1, dim);
}

int cell_to_split(float** codebook, int n, float** data, int nvec, int dim, Workers* team) {
    Owned1D<int> index(nvec, "labels");
    Owned1D<float> dist(nvec, "Distances");
    nearest_codes(codebook, n, data, nvec, dim, index, dist, team);
    Owned1D<extended> share(n, "Shares");
    for (int t = 0; t < nvec; t++)
        share[index[t]] += static_cast<extended>(dist[t]) * dist[t];
    int best = 0;
    // The strict comparison leaves ties with the lowest cell.
    for (int i = 1; i < n; i++)
        if (share[i] > share[best])
            best = i;
    return best;
}

int reached_count(int codes) {
    int reached = 1;
    // For codes 6, reached goes 1, 2, 4 and stops as 4 > 3; halving codes avoids overflow.
    while (reached <= codes / 2)
        reached *= 2;
    return reached;
}

void exact_continue(float** codebook, float** data, int from, int codes, int nvec, int dim,
                    int verbose, const cbtrain::Sink& sink, int part, int parts, Workers* team) {
    // Row n is filled before the iteration over n + 1 rows, so codebook must have codes rows
    // allocated.
    for (int n = from; n < codes; n++) {
        split_one(codebook, cell_to_split(codebook, n, data, nvec, dim, team), n, dim);
        if (verbose)
            sink_printf(sink, "Current code vector number: %d\n", n + 1);
        LBG_Codebook(codebook, data, n + 1, nvec, dim, verbose, sink, part, parts, team);
    }
}

void exact_codebook(float** codebook, float** data, int codes, int nvec, int dim, int verbose,
                    const cbtrain::Sink& sink, int part, int parts, Workers* team) {
    const int reached = reached_count(codes);
    Split_Codebook(codebook, data, reached, nvec, dim, verbose, sink, part, parts, team);
    exact_continue(codebook, data, reached, codes, nvec, dim, verbose, sink, part, parts, team);
}
