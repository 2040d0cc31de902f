/*
 * Scalar distance loops and a smallest-value scan; running_distance also settles the pairs that
 * the vector code in group_sums.cpp marks.
 */
#include "search/distance.h"

extended squared_distance(const float* c, const float* x, int dim) {
    extended sum = 0;
    for (int k = 0; k < dim; k++) {
        extended diff = static_cast<extended>(c[k]) - x[k];
        sum += diff * diff;
    }
    return sum;
}

float running_distance(const float* c, const float* x, int dimension) {
    extended diff = static_cast<extended>(c[0]) - x[0];
    float sum = static_cast<float>(diff * diff);
    for (int k = 1; k < dimension; k++) {
        diff = static_cast<extended>(c[k]) - x[k];
        // Rounding at each step ties the result to component order, so the loop must not be
        // reordered.
        sum = static_cast<float>(sum + diff * diff);
    }
    return sum;
}

int min_distance(const float* values, int count) {
    // A NaN at index 0 stays best, since comparisons with it are false.
    int best = 0;
    for (int i = 1; i < count; i++)
        if (values[i] < values[best])
            best = i;
    return best;
}
