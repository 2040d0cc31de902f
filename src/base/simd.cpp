/*
 * Answers which instruction sets the fast paths may use. Each higher test includes the one below
 * it, so forcing the baseline also rules out FMA and AVX-512.
 */
#include "base/simd.h"

#include <atomic>

namespace {
std::atomic<bool> force_baseline{false};
std::atomic<bool> force_avx2{false};
}  // namespace

bool simd_avx2() {
    // The processor is asked only once; the override stays outside the static so that it can
    // change between calls.
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes && !force_baseline.load(std::memory_order_relaxed);
}

bool simd_fma() {
    static const bool yes = __builtin_cpu_supports("fma");
    return yes && simd_avx2() && !force_avx2.load(std::memory_order_relaxed);
}

bool simd_avx512() {
    // The check of the processor also asks whether the system saves the
    // 512-bit registers.
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes && simd_fma();
}

void simd_force_baseline(bool baseline) {
    force_baseline.store(baseline, std::memory_order_relaxed);
}

void simd_force_avx2(bool avx2) {
    force_avx2.store(avx2, std::memory_order_relaxed);
}
