// The distances the trainers compare, and the smallest of a list of them.
#ifndef CBTRAIN_SEARCH_DISTANCE_H
#define CBTRAIN_SEARCH_DISTANCE_H

#include "base/numeric.h"

// Squared distance from c to x, every difference, square and the running sum in
// extended precision: the sum winning_cell compares.
extended squared_distance(const float* c, const float* x, int dim);

// Squared distance from code vector c to x, the running sum rounded to float
// after every component (component 0 is always used): what the LVQ searches
// compare.
float running_distance(const float* c, const float* x, int dimension);

// Index of the smallest of count values: ties go to the lowest index and a NaN
// never replaces the best; count of 1 or less gives 0.
int min_distance(const float* values, int count);

#endif
