// The nearest-code searches of the LVQ trainers: the nearest two code vectors
// of a vector, or the nearest of every class, by running distance. The plain
// search is the reference; a filter over a lane copy of the codebook
// (code_lanes.cpp) finds the same codes faster, and falls back to the plain
// search wherever its bound does not hold.
#ifndef CBTRAIN_SEARCH_NEAREST_H
#define CBTRAIN_SEARCH_NEAREST_H

#include "base/threads.h"
#include "search/distance.h"

// ---- The plain searches

// The nearest and second-nearest of the CodeNum code vectors to x: min_distance
// over all running distances (into CurrDist), then again with the nearest's
// entry set to the sentinel.
void nearest_two_plain(float** CodeBook, int CodeNum, const float* x, int dimension,
                       float* CurrDist, int* i1, float* d1, int* i2, float* d2);

// The nearest code vector of class c to x by running distance: its distance (the
// sentinel when the class has none) and, through index, its row (0 when none).
float class_nearest_plain(float** CodeBook, const int* CodeClass, int CodeNum, const float* x,
                          int dimension, int c, int* index);

// ---- The filter over lanes (code_lanes.cpp)

// A copy of the codebook in lanes for a float SIMD pass: slot s of block s / 8
// holds one code vector, component k of the block's eight slots side by side.
// Codes are grouped (one group, or by class with group 0 for labels outside
// 1 .. groups-1); each group starts a block, in code index order within it.
// With one group the nearest-two pass starts with the blocks of the vector's
// class where the code vectors' classes were given.
struct CodeLanes {
    float* comp = nullptr;         // blocks x dim x 8
    int* pad = nullptr;            // blocks x 8: -1 for an unused slot, 0 for a code
    int* code = nullptr;           // blocks x 8: code index of each slot, -1 unused
    int* slot = nullptr;           // CodeNum: slot of each code
    int* group_block = nullptr;    // groups + 1: first block of each group
    int* survivors = nullptr;      // CodeNum: code vectors left by the filter
    float* exact = nullptr;        // CodeNum: their running distances
    int* group_end = nullptr;      // groups + 1: end of each class's survivors
    float* approx = nullptr;       // blocks x 8: the last pass
    float* blockmin = nullptr;     // blocks: smallest of each block in the last pass
    float* low = nullptr;          // 16: two smallest of each lane in the last pass
    unsigned char* off = nullptr;  // CodeNum: 1 for a code vector left out of the pass
    int blocks = 0, dim = 0, groups = 0;
    bool avx2 = false;            // the AVX2 paths, as simd_avx2() said when opened
    int codes = 0, left_out = 0;  // code vectors, and how many of them are left out
    Workers* team = nullptr;      // a pass shared out among parts threads
    int parts = 1;
    float* part_low = nullptr;   // parts x 16: each part's two smallest per lane
    int* part_bad = nullptr;     // parts
    int* class_start = nullptr;  // classes + 1: each class's entries in class_block
    int* class_block = nullptr;  // the blocks holding a code vector of each class, ascending
    int classes = 0;             // labels 0 .. classes-1 have a list
};

// Dimensions above this take the plain searches.
inline constexpr int kMaxDim = 4096;

// Copies the codebook into lanes, grouped by CodeClass into groups (or in one
// group when CodeClass is null or groups is 1; then CodeClass, where given, only
// orders the nearest-two pass). A code vector with a NaN or infinite component
// (a class without training vectors leaves NaN ones) is left out of the float
// pass: its running distance from a finite vector is NaN or infinite, and the
// searches apply the plain search's rules to it directly. False, with nothing held, when there are
// fewer than two code vectors, the dimension is outside 1 .. kMaxDim or memory is short: the caller
// then searches the plain way.
bool code_lanes_open(CodeLanes& lanes, float** CodeBook, const int* CodeClass, int groups,
                     int CodeNum, int dimension);
// Refreshes code vector code after it moved.
void code_lanes_set(CodeLanes& lanes, const float* row, int code);
void code_lanes_close(CodeLanes& lanes);
// The approximate pass for x; false when a value is not finite and small enough
// for the bound, and the search must then be the plain one.
bool code_lanes_approx(const CodeLanes& lanes, const float* x);
// Shares each pass among the threads of team where the codebook is large enough
// for that to pay; false (passes on one thread) otherwise.
bool code_lanes_shared(CodeLanes& lanes, Workers* team);
// code_lanes_approx, shared out as code_lanes_shared set up: the same results.
bool code_lanes_approx_shared(const CodeLanes& lanes, const float* x);
// After a successful pass: the nearest and second-nearest code vectors and their
// running distances, exactly as min_distance twice over all running distances;
// false (the plain search decides) when fewer than two code vectors take part
// in the pass.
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

// ---- The search a trainer holds

// The codebook being trained, searched by the filter where that is possible
// and plainly otherwise. The trainer reports every code vector it moves with
// nearest_moved; the lane copy follows it there.
struct NearestSearch {
    float** CodeBook;
    const int* CodeClass;  // null: one group
    int CodeNum, dimension, groups;
    float* CurrDist;  // the trainer's CodeNum floats for the plain search
    bool fast;        // the lane copy is in use
    CodeLanes lanes;

    // groups: 1, or with CodeClass the classes 1 .. groups-1 (and group 0 for
    // labels outside them); with one group CodeClass (or null) only orders the
    // passes. fast: try the filter (false when it cannot be set up).
    NearestSearch(float** book, const int* labels, int group_count, int count, int dim,
                  float* scratch, bool try_fast);
    ~NearestSearch();
    NearestSearch(const NearestSearch&) = delete;
    NearestSearch& operator=(const NearestSearch&) = delete;
};

// nearest_two_plain's result. y, x's class, only orders the work: the code
// vectors of class y are looked at first (any value; -1 for none).
void nearest_two(const NearestSearch& s, const float* x, int* i1, float* d1, int* i2, float* d2,
                 int y = -1);

// The nearest two code vectors, i1 and i2 as nearest_two_plain finds them, and
// floats around their running distances, d1 in [lo1, hi1] and d2 in [lo2, hi2],
// both ends the distance itself where they are equal (the same bits): exact
// values only where the bounds do not settle which code vectors they are. y
// orders the work as in nearest_two.
struct NearTwo {
    int i1, i2;
    float lo1, hi1, lo2, hi2;
};
void nearest_two_bounded(const NearestSearch& s, const float* x, NearTwo* r, int y = -1);

// For every class c of 1 .. groups-1: class_nearest_plain's distance into
// best[c] and row into index[c].
void class_nearest_all(const NearestSearch& s, const float* x, float* best, int* index);

// Code vector code (a row of CodeBook) has moved.
void nearest_moved(NearestSearch& s, int code);

// Group LVQ's class sums for one group of members (count of them, their rows
// members[0 .. count-1] of DataMatrix), in group_sums.cpp: one float pass over
// the code blocks gives every member's approximations at once.
struct GroupScratch {
    float* approx = nullptr;         // members x slots: each member's pass
    float* best = nullptr;           // members x groups: plain values of plain members
    float* low = nullptr;            // members x groups: smallest approximation per class
    unsigned char* plain = nullptr;  // members: searched plainly
    double* lower = nullptr;         // groups: bounds of the class sums
    double* upper = nullptr;
    const float** xs = nullptr;      // members: the members' vectors
    float** rows = nullptr;          // members: their rows of approx
    int* pair_code = nullptr;        // one class's survivors of all members
    const float** pair_x = nullptr;  // and their members' vectors
    float* pair_exact = nullptr;     // and running distances
    int* pair_start = nullptr;       // members + 1: each member's first survivor
    int members = 0;
    double ratio = 0, shrink = 0, grow = 0;  // r, and (1 -+ u)^members, with margins
    bool passed = false;      // approx row 0 is member 0's pass over the codebook as it is
    Workers* team = nullptr;  // owned: the pass shared out among parts threads
    int parts = 1;
    int* part_bad = nullptr;  // parts
};
// False, with nothing held, when the search is not fast or memory is short.
bool group_scratch_open(GroupScratch& g, const NearestSearch& s, int members);
// Shares the pass among team's threads where the codebook and group are large
// enough for that to pay; false (one thread) otherwise. team may be null.
bool group_scratch_shared(GroupScratch& g, const NearestSearch& s, Workers* team);
void group_scratch_close(GroupScratch& g);
// For every class c of 1 .. groups-1 that can still have the smallest sum:
// AccuDist[c] exactly as the plain loop forms it (the members' nearest running
// distances in class c added in member order) and NCode[j][c] the rows; every
// other class gets +inf, which is above the sum of one that can. Class want
// (when in range) gets its rows in NCode too.
void group_accumulate(const NearestSearch& s, GroupScratch& g, float** DataMatrix,
                      const int* members, int want, float* AccuDist, int** NCode);
// nearest_two for x, member 0 of the last group_accumulate, while no code
// vector has moved since: it takes member 0's pass from there.
void group_nearest_two(const NearestSearch& s, GroupScratch& g, const float* x, int* i1, float* d1,
                       int* i2, float* d2);

// Shares the search's passes among team's threads where that pays (see
// code_lanes_shared); team may be null.
void nearest_shared(NearestSearch& s, Workers* team);

// ---- The nearest-two search ahead, on a team (code_lanes.cpp)
//
// The trainer runs step s on the calling thread while other threads of the
// team make the passes of later steps' vectors (search_ahead_pass, in parts
// pieces, through a Relay) over lanes that lack the latest moves; step s then
// takes the code vectors the steps since moved from their rows. At depth 1 the
// pass of step s + 1 runs beside step s, over the lanes with every move but
// step s's. At depth 2 two relays take turns: the pass of step s + 2 starts
// with step s and has two steps' time, over a second copy of the lanes for odd
// steps (each copy lacks the moves of the two steps before its pass), so that
// a late piece holds up no step. Buffer s % 4 holds step s's pass and the code
// vectors step s moves.
struct SearchAhead {
    static constexpr int kRing = 4;
    NearestSearch* search = nullptr;
    Workers* team = nullptr;
    int parts = 0;              // pieces of a pass
    int helpers = 0;            // threads besides the caller that take them, on each relay
    int depth = 1;              // steps a pass is made ahead
    CodeLanes odd;              // depth 2: the odd steps' lanes (own components and pads only)
    float* approx[kRing] = {};  // blocks x 8 each: a step's pass
    float* stage[kRing] = {};   // 2 x dim each: rows a step moved
    int moved[kRing][2] = {};   // their code indices
    int count[kRing] = {};
    int* bad = nullptr;  // kRing x parts: a part's pass failed
    // Approximations of the moved rows to the vectors of the next step and
    // the one after, where the mover gave them (search_ahead_staged).
    float next_approx[kRing][2][2] = {};
    bool given[kRing][2] = {};
};

// False, with nothing held, where the search is not fast, the team has one
// thread, the lanes are grouped or the codebook is too small for it to pay;
// the trainer then searches with nearest_two. Otherwise the search's own passes
// stay on one thread. Depth 2 where the team has threads for two relays.
bool search_ahead_open(SearchAhead& a, NearestSearch& s, Workers* team);
void search_ahead_close(SearchAhead& a);
// Piece part (0 .. parts-1) of the pass of x, step p's vector, into buffer
// p % 4, after refreshing its lanes with the moves they lack of the steps the
// pass may take (the steps before p - depth); any thread, any order.
void search_ahead_pass(const SearchAhead& a, int part, const float* x, int buffer);
// At the start of a step with its buffer: no code vector moved yet.
void search_ahead_begin(SearchAhead& a, int buffer);
// nearest_two_bounded's result from the pass in buffer; false: search plainly.
bool search_ahead_two(SearchAhead& a, const float* x, int buffer, NearTwo* r);
// Code vector code (its row) has moved in the step of buffer.
void search_ahead_moved(SearchAhead& a, int buffer, int code);
// search_ahead_moved in two halves, for a mover that writes the row into its
// stage as it moves it, once in the step: the stage row for code, and then,
// after the move, whether the row is finite and its float approximations to the
// next step's vector and (at depth 2) the one after (any order of the additions).
float* search_ahead_stage(SearchAhead& a, int buffer, int code);
void search_ahead_staged(SearchAhead& a, int buffer, int code, bool finite, float next,
                         float after);

#endif
