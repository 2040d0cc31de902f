// The dot-product filter's kernels at each SIMD level, each in a file of its
// own whose functions are compiled for that level.
#ifndef CBTRAIN_SEARCH_DOT_KERNELS_H
#define CBTRAIN_SEARCH_DOT_KERNELS_H

// What a kernel needs of a tile and the packed codebook.
struct DotArgs {
    const float* const* x;  // m rows
    const float* xnorm;     // m squared norms
    int m;
    const float* panel;  // panels x dim x 16
    const float* cnorm;  // panels x 16
    int panels, dim;
    float scale;  // F
    float* lo;    // m x stride
    float* hi;
    int stride;
};

// Bounds of the m vectors against every panel (see dot_filter.cpp).
void dot_bounds_avx512(const DotArgs& a);
void dot_bounds_avx2(const DotArgs& a, bool fused);
// dot_survivors over the bounds of one vector against codes codes.
int dot_survivors_avx2(const float* lo, const float* hi, int codes, int* cand);
// Squared norm summed in double (any order), rounded to float once.
float dot_norm_avx2(const float* x, int dim);

#endif
