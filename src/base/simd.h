// The one place that chooses the SIMD level of the fast paths. Every level
// gives the same results; the choice is only about speed.
#ifndef CBTRAIN_BASE_SIMD_H
#define CBTRAIN_BASE_SIMD_H

// True when the fast paths may use AVX2 (the processor has it and the baseline
// is not forced); otherwise they use SSE2, which every x86-64 has.
bool simd_avx2();

// True when the AVX2 paths that have a form with fused multiply-adds may take
// it: simd_avx2(), the processor has FMA, and the plain AVX2 forms are not
// forced. (The build never fuses on its own: -ffp-contract=off.)
bool simd_fma();

// True when the paths that have an AVX-512 form may take it: simd_fma() and
// the processor and system have AVX-512F.
bool simd_avx512();

// Tests: take the SSE2 passes (and the plain tails) even where AVX2 is available.
void simd_force_baseline(bool baseline);

// Tests: take the plain AVX2 forms (no AVX-512, no fused multiply-adds) even
// where the processor has more.
void simd_force_avx2(bool avx2);

#endif
