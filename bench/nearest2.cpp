// The reference kernel for windowed LVQ's search: the nearest and second-nearest
// of CODES code vectors to each of STEPS query vectors of dimension DIM by plain
// float squared distances with AVX2, codes laid out eight to a block (component k
// of the eight side by side), four blocks at a time: the floor any exact search
// of that shape pays. Prints nanoseconds per query x code x component.
// With THREADS, that many copies run at once, each on its own codebook, and the
// figure is wall time per unit of all of them together: against one copy, the
// most any compute-bound stage of that shape can gain from threads here.
//   nearest2 CODES DIM STEPS [THREADS]
#include <immintrin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

void nearest_two(const float* comp, int blocks, int dim, const float* x, int* i1, int* i2) {
    const long long stride = static_cast<long long>(dim) * 8;
    const __m256 inf = _mm256_set1_ps(__builtin_inff());
    __m256 lo = inf, hi = inf;
    __m256i lo_i = _mm256_setzero_si256(), hi_i = lo_i;
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    int b = 0;
    auto take = [&](__m256 v, int block) {
        const __m256i idx = _mm256_add_epi32(lane, _mm256_set1_epi32(8 * block));
        const __m256 lt_lo = _mm256_cmp_ps(v, lo, _CMP_LT_OQ);
        const __m256 lt_hi = _mm256_cmp_ps(v, hi, _CMP_LT_OQ);
        // new hi: v where v < hi and not below lo; old lo where v < lo.
        hi = _mm256_blendv_ps(_mm256_blendv_ps(hi, v, lt_hi), lo, lt_lo);
        hi_i = _mm256_castps_si256(_mm256_blendv_ps(
            _mm256_blendv_ps(_mm256_castsi256_ps(hi_i), _mm256_castsi256_ps(idx), lt_hi),
            _mm256_castsi256_ps(lo_i), lt_lo));
        lo = _mm256_blendv_ps(lo, v, lt_lo);
        lo_i = _mm256_castps_si256(
            _mm256_blendv_ps(_mm256_castsi256_ps(lo_i), _mm256_castsi256_ps(idx), lt_lo));
    };
    for (; b + 4 <= blocks; b += 4) {
        const float* p = comp + b * stride;
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (int k = 0; k < dim; k++, p += 8) {
            const __m256 xk = _mm256_set1_ps(x[k]);
            const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(p), xk);
            const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(p + stride), xk);
            const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(p + 2 * stride), xk);
            const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(p + 3 * stride), xk);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(d0, d0));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(d1, d1));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(d2, d2));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(d3, d3));
        }
        take(a0, b);
        take(a1, b + 1);
        take(a2, b + 2);
        take(a3, b + 3);
    }
    for (; b < blocks; b++) {
        const float* p = comp + b * stride;
        __m256 a = _mm256_setzero_ps();
        for (int k = 0; k < dim; k++, p += 8) {
            const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(p), _mm256_set1_ps(x[k]));
            a = _mm256_add_ps(a, _mm256_mul_ps(d, d));
        }
        take(a, b);
    }
    float v[16];
    int idx[16];
    _mm256_storeu_ps(v, lo);
    _mm256_storeu_ps(v + 8, hi);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(idx), lo_i);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(idx + 8), hi_i);
    int b1 = 0, b2 = 1;
    if (v[b2] < v[b1])
        b1 = 1, b2 = 0;
    for (int j = 2; j < 16; j++) {
        if (v[j] < v[b1]) {
            b2 = b1;
            b1 = j;
        } else if (v[j] < v[b2]) {
            b2 = j;
        }
    }
    *i1 = idx[b1];
    *i2 = idx[b2];
}

}  // namespace

// STEPS searches of one copy; the sum of the indices found.
long long run_copy(int codes, int dim, long long steps, unsigned seed) {
    const int blocks = (codes + 7) / 8;
    std::vector<float> comp(static_cast<std::size_t>(blocks) * dim * 8, 1e18f);
    unsigned s = seed;
    auto next = [&] {
        s = s * 1103515245u + 12345u;
        return static_cast<float>(s >> 8) * 0x1p-24f;
    };
    for (int c = 0; c < codes; c++)
        for (int k = 0; k < dim; k++)
            comp[static_cast<std::size_t>(c / 8) * dim * 8 + k * 8 + c % 8] = next();
    const int queries = 1024;
    std::vector<float> x(static_cast<std::size_t>(queries) * dim);
    for (float& v : x)
        v = next();
    long long check = 0;
    for (long long t = 0; t < steps; t++) {
        int i1, i2;
        nearest_two(comp.data(), blocks, dim, x.data() + (t % queries) * dim, &i1, &i2);
        check += i1 + i2;
    }
    return check;
}

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: nearest2 CODES DIM STEPS [THREADS]\n");
        return 2;
    }
    const int codes = std::atoi(argv[1]), dim = std::atoi(argv[2]);
    const long long steps = std::atoll(argv[3]);
    const int threads = argc == 5 ? std::atoi(argv[4]) : 1;
    if (codes < 2 || dim < 1 || steps < 1 || threads < 1 || threads > 1024 ||
        !__builtin_cpu_supports("avx2")) {
        std::fprintf(stderr,
                     "nearest2: needs CODES >= 2, DIM >= 1, STEPS >= 1, 1 <= THREADS <= 1024 "
                     "and AVX2\n");
        return 2;
    }
    std::vector<long long> check(static_cast<std::size_t>(threads));
    const auto start = std::chrono::steady_clock::now();
    if (threads == 1) {
        check[0] = run_copy(codes, dim, steps, 12345);
    } else {
        std::vector<std::thread> team;
        for (int i = 0; i < threads; i++)
            team.emplace_back([&, i] {
                check[static_cast<std::size_t>(i)] =
                    run_copy(codes, dim, steps, 12345u + static_cast<unsigned>(i));
            });
        for (std::thread& t : team)
            t.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long long sum = 0;
    for (long long c : check)
        sum += c;
    std::printf("%.4f\n", seconds / (static_cast<double>(steps) * threads * codes * dim) * 1e9);
    std::fprintf(stderr, "nearest2: %.3f s, checksum %lld\n", seconds, sum);
    return 0;
}
