// LBG codebook design: nearest-code search, Lloyd iteration, binary splitting.
#ifndef CBTRAIN_LBG_LBG_ENGI_H
#define CBTRAIN_LBG_LBG_ENGI_H

#include <atomic>
#include <mutex>
#include <vector>

#include "base/threads.h"
#include "cbtrain/common.h"
#include "search/distance.h"
#include "search/dot_filter.h"
#include "store/allo_arr.h"

// Index of the code vector (of the first n) nearest to x; its distance, rounded
// to float, is stored through dist. Ties go to the lower index.
int winning_cell(float** codebook, const float* x, int n, int dim, float* dist);

// Moves code to the mean of the training vectors whose label is cell; an empty
// cell leaves it as it was.
void centroid(float** data, float* code, const int* labels, int nvec, int dim, int cell);

struct DataLanes;

// Threads designing classes at once lend each other their idle time. A class
// designed in place with a crew puts up each Lloyd pass's search in chunks of
// blocks, which its owner and the crew's idle threads take, and, while the
// crew has idle threads, its centroid sums in chunks of components (every
// cell's sum of a component still adds its members in data order); nothing
// depends on who did which chunk.
// The in-order part of a search pass (the distortion, the member counts and,
// unless they are shared out, the centroid sums): chunk after chunk in data
// order, by whichever thread holds the token when the next chunk is searched,
// mostly the one that searched it, its rows still in its cache.
struct PassFold {
    std::atomic<int> token{0};   // 1 while a thread folds
    std::atomic<int> id{0};      // the pass folded (0: none, its arrays not to be touched)
    std::atomic<int> next{0};    // chunks of it folded
    std::atomic<int> inside{0};  // threads in fold_ready, which may be looking at the pass
    // Under token (on a line of their own, away from the spinning):
    alignas(64) extended D = 0;
    long long* members = nullptr;
    bool sums = true;  // the fold adds the rows to the sums too
};
struct CrewPass {
    float** codebook = nullptr;
    float** data = nullptr;
    int n = 0, nvec = 0, dim = 0;
    int* labels = nullptr;
    float* dists = nullptr;
    float* sums = nullptr;             // the sum chunks: n rows of dim
    std::atomic<int>* done = nullptr;  // chunk c of this pass is done once done[c] == id
    int chunk_blocks = 1;              // search chunks: blocks each
    int chunk_width = 0;               // above 0: sum chunks of as many components
    int chunks = 0, id = 0;
    PassFold* fold = nullptr;           // the search pass's; null for a sum pass
    const float* code_lanes = nullptr;  // the codebook in code lanes, if n allows
    const DotBook* dot = nullptr;       // packed for the dot-product filter, if it pays
    const float* norms = nullptr;       // with dot: the vectors' dot_norm values, if held
};
struct CrewSlot {
    std::mutex lock;
    CrewPass pass;                  // under lock
    int next = 0;                   // under lock: the next chunk to take
    std::atomic<bool> open{false};  // a hint that chunks are left
    PassFold fold;                  // outlives any pass a helper may still hold
};
struct Crew {
    explicit Crew(int slots) : slot(static_cast<std::size_t>(slots)) {}
    std::vector<CrewSlot> slot;     // one per thread designing a class
    std::atomic<int> remaining{0};  // classes not yet finished
    std::atomic<int> helping{0};    // threads with no class left to take
};
// How a class is designed in place (through pointers to its rows, no copies
// of its vectors): the lanes (opened for one block and the most code vectors)
// of the designing thread, and the crew and its slot, if any.
struct InPlace {
    DataLanes* lanes = nullptr;
    Crew* crew = nullptr;
    int slot = 0;
};
// Searches chunks of the crew's open passes with lanes until no class remains.
void crew_help(Crew& crew, int self, DataLanes& lanes);

// Lloyd iteration on the first n code vectors; returns the last measured
// distortion. With verbose above 1 every pass's "VQ error" line goes to sink.
// part / parts: the class being designed and the classes in all, for a
// "design" progress report after every pass (none when parts is 0). With
// in_place, each pass puts the vectors in lanes a block at a time as it
// reaches them and forms the centroid sums as the search goes (team unused).
extended LBG_Codebook(float** codebook, float** data, int n, int nvec, int dim, int verbose = 0,
                      const cbtrain::Sink& sink = cbtrain::Sink{}, int part = 0, int parts = 0,
                      Workers* team = nullptr, const InPlace* in_place = nullptr);

// LBG_Codebook with the plain search and centroids only: the reference the fast
// ones are tested against. LBG_Codebook itself uses them when built with
// CBTRAIN_PLAIN.
extended LBG_Codebook_plain(float** codebook, float** data, int n, int nvec, int dim,
                            int verbose = 0, const cbtrain::Sink& sink = cbtrain::Sink{},
                            int part = 0, int parts = 0);

// Fast exact search and centroids (lbg_fast.cpp).

// Dimensions above this take winning_cell.
inline constexpr int kMaxFastDim = 4096;
//
// The training vectors in lanes for a float SIMD pass: block b holds vectors
// 8b .. 8b+7, component k of the eight side by side (zeros past the end).
struct DataLanes {
    float* comp = nullptr;    // blocks x dim x 8
    float* approx = nullptr;  // codes x 8: the last pass
    int* cand = nullptr;      // codes: candidates of one vector
    double* exact = nullptr;  // codes: their double-precision sums
    DotTile* dot = nullptr;   // the dot-product filter's scratch, where it pays for codes
    float* norm = nullptr;    // with dot and vectors in lanes: their dot_norm values
    int blocks = 0, nvec = 0, dim = 0, codes = 0;
};

// Whether the dot-product filter beats the lanes' pass for a codebook of codes
// code vectors of dimension dim (measured; see lbg_nearest.cpp).
bool dot_search_pays(int codes, int dim);
// The filter's scratch for lanes searching among at most codes code vectors,
// where it pays for them; null otherwise, and when memory is short.
DotTile* dot_tile_new(int codes, int dim);
void dot_tile_free(DotTile*& tile);
// winning_cell among the candidates cand[0 .. count-1] of codebook
// (increasing, at least one, a set that holds the winner), exactly: the double
// sums, then the extended ones only for near ties; scratch of count doubles,
// cand reordered. The winner's index, its distance through dist.
int refine_candidates(float** codebook, const float* x, int dim, int* cand, double* exact,
                      int count, float* dist);
// Vector x code x component units below which a thread's share of a search
// does not pay for waking it.
inline constexpr long long kSearchShareUnits = 1 << 18;

// A batch search of count vectors against n code vectors of dim components,
// shared out on team in stretches of vectors worth kSearchShareUnits each:
// range(begin, end) for every stretch, on the calling thread alone when there
// is one.
template <class Range>
void search_stretches(Workers* team, int count, int n, int dim, const Range& range) {
    const long long share = static_cast<long long>(n > 0 ? n : 1) * dim;
    const int parts =
        team != nullptr
            ? team->chunk_count(count, (share_floor(kSearchShareUnits) + share - 1) / share)
            : 1;
    auto part = [&](int p) {
        range(static_cast<int>(Workers::chunk_begin(count, parts, p)),
              static_cast<int>(Workers::chunk_begin(count, parts, p + 1)));
    };
    if (parts > 1)
        team->run(parts, part);
    else
        part(0);
}

// Copies nvec training vectors into lanes for searches among at most codes code
// vectors. False, with nothing held, when memory is short or the dimension is
// outside 1 .. kMaxFastDim: the caller then uses winning_cell.
bool data_lanes_open(DataLanes& lanes, float** data, int nvec, int dim, int codes);
void data_lanes_close(DataLanes& lanes);
// winning_cell for the training vectors of one block, into labels[0..7] and
// dists[0..7] (entries past the last vector are not written).
//
// With full, the codebook is a subset of full->rows (full->map[i] the row of
// subset entry i, in increasing order): labels are then rows of full, and lanes
// the filter cannot decide take winning_cell over the whole of full.
struct FullBook {
    float** rows;
    int n;
    const int* map;
};
void winning_cells_fast(const DataLanes& lanes, float** codebook, float** data, int n, int block,
                        int* labels, float* dists, const FullBook* full = nullptr);
// winning_cell for rows[0 .. m-1] (m of 1 .. kDotTile) through the dot-product
// filter over dot (the n code vectors of codebook packed) with the filter's
// scratch of lanes (lanes.dot, which must be there); norms: the rows'
// dot_norm values, or null (then computed); full as for winning_cells_fast.
void winning_cells_dot(const DataLanes& lanes, const DotBook& dot, float** codebook,
                       float* const* rows, int m, int n, int* labels, float* dists,
                       const float* norms = nullptr, const FullBook* full = nullptr);
// The code vectors 0 .. n-1 in code lanes: group g holds, for each component
// k, codes 8g .. 8g+7 side by side (n rounded up to a multiple of 8, x dim
// floats; a short last group repeats code n-1).
void code_lanes_fill(float* lanes, float** codebook, int n, int dim);
// winning_cell for the m (1 .. 8) training vectors rows[0 .. m-1], read from
// their rows against code_lanes (the codebook's, or null: then block 0 of
// lanes is refilled with them), with the scratch of lanes.
void winning_cells_rows(DataLanes& lanes, float** codebook, const float* code_lanes,
                        float* const* rows, int m, int n, int* labels, float* dists);
// A DataLanes sharing comp with shared but with scratch of its own (for one
// thread); false, with nothing held, when memory is short.
bool data_lanes_scratch(DataLanes& lanes, const DataLanes& shared);
void data_lanes_scratch_close(DataLanes& lanes);
// Block 0 of lanes refilled with rows[0 .. m-1], m at most 8, zeros past m;
// lanes.nvec becomes m.
void data_lanes_fill(DataLanes& lanes, float* const* rows, int m);
// row[k] = row[k] + x[k] for k < dim, in float, as the centroid sums add.
void add_to_row(float* row, const float* x, int dim);
// add_to_row(sums + labels[t] * stride + k0, rows[t] + k0, w) for t = 0 .. count-1
// in order.
void add_rows(float* sums, long long stride, float* const* rows, const int* labels, long long count,
              int k0, int w);
// winning_cell for every vector of data into index and dist (either may be
// null), with the filter over vectors in lanes, split over team; code vectors
// with a component that is not finite can never win and are left out of the
// filter. Memory: a few thousand floats per thread.
void nearest_codes(float** codebook, int n, float** data, int count, int dim, int* index,
                   float* dist, Workers* team);
// The squared distance from c to x (extended, rounded to float) for every
// vector and code vector, out[t * n + i]: from the double sum wherever it
// provably rounds alike (the refinement's step 3 in lbg_fast.cpp), the extended
// sum otherwise; split over team (null: one thread).
void distances_exact(float** codebook, int n, float** data, int count, int dim, float* out,
                     Workers* team);
// For every vector t and group g of 0 .. groups-1: the squared distance of the
// nearest of the code vectors i with group[i] == g (extended, rounded to
// float; the sentinel where none comes below it) into dist[t * groups + g], as
// cbeval's class_distances gives it (group -1: in none). Split over team
// (null: one thread).
void nearest_per_group(float** codebook, const int* group, int n, int groups, float** data,
                       int count, int dim, float* dist, Workers* team);
// class_gaps (search/proba.h) under the Euclidean distance, bit for bit: the
// extended distances of the dot-product filter's candidates of every class
// only, where it pays; class_gaps itself otherwise. Split over team (null: one
// thread).
void class_gaps_euclidean(float** codebook, const int* code_class, int codes, int classes,
                          float** data, int count, int dim, double* gaps, int* predicted,
                          Workers* team);
// centroid for cells 0 .. n-1 in one pass over the data, with the same sums;
// false, with nothing changed, when memory is short or a sum is NaN.
// With team, the components are shared out among its threads (each cell's sum of
// a component still adds its members in data order).
bool centroids_fast(float** data, float** codebook, const int* labels, int nvec, int dim, int n,
                    Workers* team = nullptr);
// The class mean of Split_Codebook into mean: each component summed over the
// vectors in order in extended precision. The plain one walks a component at a
// time; the fast one walks the vectors once with four sums at a time.
void class_mean_plain(float** data, float* mean, int nvec, int dim);
void class_mean_fast(float** data, float* mean, int nvec, int dim, Workers* team = nullptr);

// Rows 0 .. n-1 split into 0 .. 2n-1: row j moved down and row j + n up by a
// fixed fraction of itself.
void split_codebook_step(float** codebook, long long n, int dim);

// The class mean, then doubling by splitting until the next doubling would exceed
// codes, with a Lloyd iteration after each doubling. With verbose, each
// doubling's "Current code vector number" line goes to sink.
void Split_Codebook(float** codebook, float** data, int codes, int nvec, int dim, int verbose = 0,
                    const cbtrain::Sink& sink = cbtrain::Sink{}, int part = 0, int parts = 0,
                    Workers* team = nullptr, const InPlace* in_place = nullptr);

// Designs rows 0 .. R-1 of one_book from the training vectors labelled c.
// Progress ("design", part c of parts, done the classes before c) is reported
// at the start and after every Lloyd pass when parts is above 0. With
// in_place, through pointers to the class's rows of DataMatrix (team unused);
// otherwise from a copy of them (and of their lanes), its work shared out
// over team.
void lbg_engine(float** DataMatrix, const int* DataClass, int DataNum, int DataDim, int c,
                float** one_book, int codes, int verbose = 0,
                const cbtrain::Sink& sink = cbtrain::Sink{}, int parts = 0, Workers* team = nullptr,
                const InPlace* in_place = nullptr);

#endif
