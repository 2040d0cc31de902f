#include "base/simd.h"

#include <cpuid.h>

#include <atomic>

namespace {
std::atomic<bool> force_baseline{false};

bool has_prefetchw() {
    unsigned a, b, c, d;
    return __get_cpuid(0x80000001u, &a, &b, &c, &d) && (c >> 8 & 1) != 0;
}

void prefetchw_lines(const char* p, long long bytes) {
    // Spelled out: the compilers drop a write prefetch outside a PREFETCHW target.
    for (long long at = 0; at < bytes; at += 64)
        __asm__ volatile("prefetchw %0" ::"m"(p[at]));
}
}  // namespace

bool simd_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes && !force_baseline.load(std::memory_order_relaxed);
}

void simd_force_baseline(bool baseline) {
    force_baseline.store(baseline, std::memory_order_relaxed);
}

void prefetch_for_write(const void* p, long long bytes) {
    static const bool yes = has_prefetchw();
    if (yes)
        prefetchw_lines(static_cast<const char*>(p), bytes);
}
