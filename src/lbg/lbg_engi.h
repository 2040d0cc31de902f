// LBG codebook design: nearest-code search, Lloyd iteration, binary splitting.
#ifndef CBTRAIN_LBG_LBG_ENGI_H
#define CBTRAIN_LBG_LBG_ENGI_H

#include "store/allo_arr.h"

// Index of the code vector (of the first n) nearest to x; its distance, rounded
// to float, is stored through dist. Ties go to the lower index.
int winning_cell(float** codebook, const float* x, int n, int dim, float* dist);

// Moves code to the mean of the training vectors whose label is cell; an empty
// cell leaves it as it was.
void centroid(float** data, float* code, const int* labels, int nvec, int dim, int cell);

// Lloyd iteration on the first n code vectors; returns the last measured
// distortion.
extended LBG_Codebook(float** codebook, float** data, int n, int nvec, int dim);

// The class mean, then doubling by splitting until the next doubling would exceed
// codes, with a Lloyd iteration after each doubling.
void Split_Codebook(float** codebook, float** data, int codes, int nvec, int dim);

// Designs rows 0 .. R-1 of one_book from the training vectors labelled c.
void lbg_engine(float** DataMatrix, const int* DataClass, int DataNum, int DataDim, int c,
                float** one_book, int codes);

#endif
