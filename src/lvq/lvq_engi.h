// Windowed LVQ training of a complete labelled codebook.
#ifndef CBTRAIN_LVQ_LVQ_ENGI_H
#define CBTRAIN_LVQ_LVQ_ENGI_H

// Index of the smallest of count values: ties go to the lowest index and a NaN
// never replaces the best; count of 1 or less gives 0.
int min_distance(const float* values, int count);

// Squared distance from code vector c to x, the running sum rounded to float
// after every component (component 0 is always used).
float running_distance(const float* c, const float* x, int dimension);

void lvq_engine(float** CodeBook, float** DataMatrix, const int* CodeClass, const int* DataClass,
                int CodeNum, int DataNum, int dimension, float alpha, float epsilon, float win,
                int epoch);

#endif
