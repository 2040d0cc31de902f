// The one place that chooses the SIMD level of the fast paths. Every level
// gives the same results; the choice is only about speed.
#ifndef CBTRAIN_BASE_SIMD_H
#define CBTRAIN_BASE_SIMD_H

// True when the fast paths may use AVX2 (the processor has it and the baseline
// is not forced); otherwise they use SSE2, which every x86-64 has.
bool simd_avx2();

// Tests: take the SSE2 passes (and the plain tails) even where AVX2 is available.
void simd_force_baseline(bool baseline);

// Asks for the cache lines of [p, p + bytes) in a writable state (PREFETCHW,
// where the processor has it): a write into lines another core has read then
// need not wait for their invalidation. A hint only; nothing else changes.
void prefetch_for_write(const void* p, long long bytes);

#endif
