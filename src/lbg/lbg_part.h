// The LBG design of one class over its rows cut into partitions, each held by
// another process: the same codebook, bit for bit, as Split_Codebook on all the
// rows at once.
//
// What may run side by side is the assignment of every partition. Every sum
// (the distortion, each cell's float component sums, the class mean) is carried
// from partition to partition in data order: float and extended additions are
// not associative, so the partial sums are never combined in a tree.
#ifndef CBTRAIN_LBG_LBG_PART_H
#define CBTRAIN_LBG_LBG_PART_H

#include <string>

#include "store/allo_arr.h"

// Labels and reported distances of one partition's rows against the first n
// code vectors, as the assignment step of LBG_Codebook finds them.
void part_assign(float** codebook, int n, float** data, int nvec, int dim, int* labels,
                 float* dists);

// The sums a Lloyd pass needs, running over the partitions in data order.
// sums holds n x dim floats (cell i at i * dim), counts n members.
struct PartSums {
    extended distortion = 0;  // sum of squared reported distances
    float* sums = nullptr;
    long long* counts = nullptr;
    long long nvec = 0;
};

// Adds one partition (rows in data order, their labels and distances) to s.
void part_fold(PartSums& s, float** data, const int* labels, const float* dists, int nvec, int dim,
               int n);

// Where a class's Lloyd iteration stands between passes.
struct LloydState {
    int passes = 0;
    float previous = Sentinel;
    extended last = 0;  // the last measured normalised distortion
};

// Steps 3 to 8 of a Lloyd iteration from the folded sums of one measurement:
// normalises, tests, and unless the test stops it moves every non-empty cell's
// code vector to its centroid. With verbose above 1 the "VQ error" line is
// appended to log. True when another measurement follows.
bool part_lloyd_update(LloydState& state, float** codebook, int n, int dim, const PartSums& s,
                       int verbose, std::string& log);

// The class mean: extended sums per component carried over the partitions, and
// the quotient by the class's vector count rounded to float.
void part_mean_fold(extended* sums, float** data, int nvec, int dim);
void part_mean_finish(const extended* sums, long long nvec, int dim, float* mean);

// The split of Split_Codebook: rows 0 .. n-1 into rows 0 .. 2n-1.
void part_split(float** codebook, long long n, int dim);

// What a single task does with a class that fits it: Split_Codebook, its -v
// lines after "VQLBG for class" collected in log. Writes rows 0 .. R-1.
void part_design(float** codebook, float** data, int codes, int nvec, int dim, int verbose,
                 std::string& log);

// The -v lines, exactly as the program prints them.
std::string part_class_line(int c);
std::string part_count_line(long long n);

#endif
