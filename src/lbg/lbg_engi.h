// LBG codebook design: nearest-code search, Lloyd iteration, binary splitting.
#ifndef CBTRAIN_LBG_LBG_ENGI_H
#define CBTRAIN_LBG_LBG_ENGI_H

#include "base/threads.h"
#include "cbtrain/cbtrain.h"
#include "search/distance.h"
#include "store/allo_arr.h"

// Index of the code vector (of the first n) nearest to x; its distance, rounded
// to float, is stored through dist. Ties go to the lower index.
int winning_cell(float** codebook, const float* x, int n, int dim, float* dist);

// Moves code to the mean of the training vectors whose label is cell; an empty
// cell leaves it as it was.
void centroid(float** data, float* code, const int* labels, int nvec, int dim, int cell);

// Lloyd iteration on the first n code vectors; returns the last measured
// distortion. With verbose above 1 every pass's "VQ error" line goes to sink.
// part / parts: the class being designed and the classes in all, for a
// "design" progress report after every pass (none when parts is 0).
extended LBG_Codebook(float** codebook, float** data, int n, int nvec, int dim, int verbose = 0,
                      const cbtrain::Sink& sink = cbtrain::Sink{}, int part = 0, int parts = 0,
                      Workers* team = nullptr);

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
    int blocks = 0, nvec = 0, dim = 0, codes = 0;
};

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
// A DataLanes sharing comp with shared but with scratch of its own (for one
// thread); false, with nothing held, when memory is short.
bool data_lanes_scratch(DataLanes& lanes, const DataLanes& shared);
void data_lanes_scratch_close(DataLanes& lanes);
// winning_cell for every vector of data into index and dist (either may be
// null), with the filter over vectors in lanes, split over team; code vectors
// with a component that is not finite can never win and are left out of the
// filter. Memory: a few thousand floats per thread.
void nearest_codes(float** codebook, int n, float** data, int count, int dim, int* index,
                   float* dist, Workers* team);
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
                    Workers* team = nullptr);

// Designs rows 0 .. R-1 of one_book from the training vectors labelled c.
// Progress ("design", part c of parts, done the classes before c) is reported
// at the start and after every Lloyd pass when parts is above 0.
void lbg_engine(float** DataMatrix, const int* DataClass, int DataNum, int DataDim, int c,
                float** one_book, int codes, int verbose = 0,
                const cbtrain::Sink& sink = cbtrain::Sink{}, int parts = 0,
                Workers* team = nullptr);

#endif
