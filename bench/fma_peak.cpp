// The single-precision multiply-add peak of one core: a bare loop of
// independent fused multiply-adds at the widest vectors the processor has
// (AVX-512, else AVX2), best of five runs. Prints "GFLOPS WIDTH".
#include <immintrin.h>

#include <chrono>
#include <cstdio>

namespace {

constexpr long long kRounds = 100000000;

// Twelve independent chains: more than the multiply-add units' latency times
// their number, so they never wait for each other.
#define CHAINS(OP) OP(0) OP(1) OP(2) OP(3) OP(4) OP(5) OP(6) OP(7) OP(8) OP(9) OP(10) OP(11)

__attribute__((target("avx512f,fma"))) float run512(long long rounds, float seed) {
    const __m512 b = _mm512_set1_ps(0.9999999f), c = _mm512_set1_ps(1e-7f);
#define INIT(i) __m512 a##i = _mm512_set1_ps(seed + i);
#define STEP(i) a##i = _mm512_fmadd_ps(a##i, b, c);
#define SUM(i) s = _mm512_add_ps(s, a##i);
    CHAINS(INIT)
    for (long long r = 0; r < rounds; r++) {
        CHAINS(STEP)
        __asm__ volatile(""
                         : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3), "+v"(a4), "+v"(a5), "+v"(a6),
                           "+v"(a7), "+v"(a8), "+v"(a9), "+v"(a10), "+v"(a11));
    }
    __m512 s = _mm512_setzero_ps();
    CHAINS(SUM)
    alignas(64) float v[16];
    _mm512_store_ps(v, s);
    return v[0] + v[15];
#undef INIT
#undef STEP
#undef SUM
}

__attribute__((target("avx2,fma"))) float run256(long long rounds, float seed) {
    const __m256 b = _mm256_set1_ps(0.9999999f), c = _mm256_set1_ps(1e-7f);
#define INIT(i) __m256 a##i = _mm256_set1_ps(seed + i);
#define STEP(i) a##i = _mm256_fmadd_ps(a##i, b, c);
#define SUM(i) s = _mm256_add_ps(s, a##i);
    CHAINS(INIT)
    for (long long r = 0; r < rounds; r++) {
        CHAINS(STEP)
        __asm__ volatile(""
                         : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5), "+x"(a6),
                           "+x"(a7), "+x"(a8), "+x"(a9), "+x"(a10), "+x"(a11));
    }
    __m256 s = _mm256_setzero_ps();
    CHAINS(SUM)
    alignas(32) float v[8];
    _mm256_store_ps(v, s);
    return v[0] + v[7];
#undef INIT
#undef STEP
#undef SUM
}

}  // namespace

int main() {
    const bool wide = __builtin_cpu_supports("avx512f");
    if (!wide && !__builtin_cpu_supports("fma")) {
        std::puts("0 none");
        return 0;
    }
    const int lanes = wide ? 16 : 8;
    double best = 0;
    float sink = 0;
    for (int run = 0; run < 5; run++) {
        const auto t0 = std::chrono::steady_clock::now();
        sink += wide ? run512(kRounds, sink) : run256(kRounds, sink);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double gflops = static_cast<double>(kRounds) * 12 * lanes * 2 / s / 1e9;
        best = gflops > best ? gflops : best;
    }
    std::printf("%.1f %s%s\n", best, wide ? "AVX-512" : "AVX2", sink == 12345 ? " " : "");
    return 0;
}
