// Windowed LVQ training of a complete labelled codebook.
#ifndef CBTRAIN_LVQ_LVQ_ENGI_H
#define CBTRAIN_LVQ_LVQ_ENGI_H

#include "cbtrain/cbtrain.h"

// Index of the smallest of count values: ties go to the lowest index and a NaN
// never replaces the best; count of 1 or less gives 0.
int min_distance(const float* values, int count);

// Squared distance from code vector c to x, the running sum rounded to float
// after every component (component 0 is always used).
float running_distance(const float* c, const float* x, int dimension);

// Draws the training vectors from random; with verbose, each epoch's line goes
// to sink.
void lvq_engine(float** CodeBook, float** DataMatrix, const int* CodeClass, const int* DataClass,
                int CodeNum, int DataNum, int dimension, float alpha, float epsilon, float win,
                int epoch, cbtrain::Random& random, int verbose = 0,
                const cbtrain::Sink& sink = cbtrain::Sink{});

// lvq_engine with the plain searches only: the reference the fast searches are
// tested against. lvq_engine itself uses them too when built with CBTRAIN_PLAIN.
void lvq_engine_plain(float** CodeBook, float** DataMatrix, const int* CodeClass,
                      const int* DataClass, int CodeNum, int DataNum, int dimension, float alpha,
                      float epsilon, float win, int epoch, cbtrain::Random& random, int verbose = 0,
                      const cbtrain::Sink& sink = cbtrain::Sink{});

// Fast exact searches (lvq_fast.cpp), shared by both trainers.
//
// A copy of the codebook in lanes for a float SIMD pass: slot s of block s / 8
// holds one code vector, component k of the block's eight slots side by side.
// Codes are grouped (one group, or by class with group 0 for labels outside
// 1 .. groups-1); each group starts a block, in code index order within it.
struct CodeLanes {
    float* comp = nullptr;       // blocks x dim x 8
    int* pad = nullptr;          // blocks x 8: -1 for an unused slot, 0 for a code
    int* code = nullptr;         // blocks x 8: code index of each slot, -1 unused
    int* slot = nullptr;         // CodeNum: slot of each code
    int* group_block = nullptr;  // groups + 1: first block of each group
    int* survivors = nullptr;    // CodeNum: code vectors left by the filter
    float* exact = nullptr;      // CodeNum: their running distances
    int* group_end = nullptr;    // groups + 1: end of each class's survivors
    float* approx = nullptr;     // blocks x 8: the last pass
    float* blockmin = nullptr;   // blocks: smallest of each block in the last pass
    float* low = nullptr;        // 16: two smallest of each lane in the last pass
    int blocks = 0, dim = 0, groups = 0;
};

// Dimensions above this take the plain searches.
inline constexpr int kMaxDim = 4096;

// Copies the codebook into lanes, grouped by CodeClass into groups (or in one
// group when CodeClass is null). False, with nothing held, when there are fewer
// than two code vectors, the dimension is outside 1 .. kMaxDim or memory is short:
// the caller then searches the plain way.
bool code_lanes_open(CodeLanes& lanes, float** CodeBook, const int* CodeClass, int groups,
                     int CodeNum, int dimension);
// Refreshes code vector code after it moved.
void code_lanes_set(CodeLanes& lanes, const float* row, int code);
void code_lanes_close(CodeLanes& lanes);
// The approximate pass for x; false when a value is not finite and small enough
// for the bound, and the search must then be the plain one.
bool code_lanes_approx(const CodeLanes& lanes, const float* x);
// After a successful pass: the nearest and second-nearest code vectors and their
// running distances, exactly as min_distance twice over all running distances.
bool nearest_two_fast(const CodeLanes& lanes, float** CodeBook, const float* x, int* i1, float* d1,
                      int* i2, float* d2);
// After a successful pass with lanes grouped by class: for each class c of
// 1 .. groups-1 the running distance and index of its nearest code vector (the
// sentinel and 0 for a class without code vectors), as the plain class search.
void class_nearest_fast(const CodeLanes& lanes, float** CodeBook, const float* x, float* best,
                        int* index);
// The largest approximation a code vector may have and still be among the
// nearest, when m is the k-th smallest approximation and k are sought.
// It is fl(fl(m * survivor_scale(dimension)) + 2^-126).
float survivor_cut(float m, int dimension);
float survivor_scale(int dimension);
// running_distance of the code vectors codes[0 .. count-1] into out, with AVX2
// four at a time in double precision where that is provably the same float.
void running_distances(float** CodeBook, const int* codes, int count, const float* x, int dimension,
                       float* out);
// Tests: take the SSE2 pass (and running_distance alone) even where AVX2 is
// available.
void lanes_force_baseline(bool baseline);

#endif
