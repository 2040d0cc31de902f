#include "base/simd.h"

#include <atomic>

namespace {
std::atomic<bool> force_baseline{false};
}  // namespace

bool simd_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes && !force_baseline.load(std::memory_order_relaxed);
}

void simd_force_baseline(bool baseline) {
    force_baseline.store(baseline, std::memory_order_relaxed);
}
