// The one place that chooses the SIMD level of the fast paths. Every level
// gives the same results; the choice is only about speed.
#ifndef CBTRAIN_BASE_SIMD_H
#define CBTRAIN_BASE_SIMD_H

// True when the fast paths may use AVX2 (the processor has it and the baseline
// is not forced); otherwise they use SSE2, which every x86-64 has.
bool simd_avx2();

// True when the paths that have an AVX-512 form may take it: simd_avx2() and
// the processor and system have AVX-512F (and FMA), and AVX2 is not forced.
bool simd_avx512();

// Tests: take the SSE2 passes (and the plain tails) even where AVX2 is available.
void simd_force_baseline(bool baseline);

// Tests: take the AVX2 forms even where AVX-512 is available.
void simd_force_avx2(bool avx2);

#endif
