// The fast paths against the plain ones, on random inputs: every result bit,
// every index and every progress line must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/simd.h"
#include "base/threads.h"
#include "lbg/lbg_engi.h"
#include "lvq/lvq_engi.h"
#include "lvq/lvq_kern.h"
#include "random/my_rand.h"
#include "search/nearest.h"
#include "store/allo_arr.h"
#include "store/get_data.h"
#include "store/vec_num.h"
#include "support.h"

namespace {

using Rng = std::mt19937_64;

// Kinds of input, from the ordinary to the hostile.
enum class Kind { Grid, Gauss, NearTie, Permuted, Mixed, Tiny, Huge, Special };
const Kind kKinds[] = {Kind::Grid, Kind::Gauss, Kind::NearTie, Kind::Mixed,
                       Kind::Tiny, Kind::Huge,  Kind::Special};

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Grid:
            return "grid";
        case Kind::Gauss:
            return "gauss";
        case Kind::NearTie:
            return "near-tie";
        case Kind::Permuted:
            return "permuted";
        case Kind::Mixed:
            return "mixed";
        case Kind::Tiny:
            return "tiny";
        case Kind::Huge:
            return "huge";
        case Kind::Special:
            return "special";
    }
    return "";
}

float component(Rng& g, Kind kind) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    switch (kind) {
        case Kind::Grid:  // small integers: exact ties and duplicates
            return static_cast<float>(static_cast<int>(g() % 4));
        case Kind::Gauss:
            return 4 * u(g);
        case Kind::NearTie:
            return 1.0f + static_cast<float>(g() % 3) * 0x1p-22f;
        case Kind::Permuted:  // full significands over a range of exponents
            return std::ldexp(0.5f + 0.5f * std::fabs(u(g)), -static_cast<int>(g() % 28));
        case Kind::Mixed:
            return std::ldexp(u(g), static_cast<int>(g() % 60) - 30);
        case Kind::Tiny:  // squares underflow or are subnormal
            return std::ldexp(u(g), -60 - static_cast<int>(g() % 30));
        case Kind::Huge:  // around the limit of the approximate pass
            return std::ldexp(u(g), 40 + static_cast<int>(g() % 12));
        case Kind::Special: {
            const unsigned r = g() % 16;
            if (r == 0)
                return std::numeric_limits<float>::quiet_NaN();
            if (r == 1)
                return std::numeric_limits<float>::infinity();
            if (r == 2)
                return -std::numeric_limits<float>::infinity();
            if (r == 3)
                return 3e38f;
            return 2 * u(g);
        }
    }
    return 0;
}

// A codebook of rows with duplicated rows and rows one ulp apart.
std::vector<float> random_rows(Rng& g, Kind kind, int rows, int dim) {
    std::vector<float> m(static_cast<std::size_t>(rows) * dim);
    for (auto& v : m)
        v = component(g, kind);
    if (kind == Kind::Permuted) {
        // Rows that reorder one row's components: equal exact distances from 0,
        // rounded differently along the way.
        for (int i = 1; i < rows; i++) {
            float* row = &m[static_cast<std::size_t>(i) * dim];
            std::memcpy(row, m.data(), sizeof(float) * dim);
            for (int k = dim - 1; k > 0; k--)
                std::swap(row[k], row[g() % (k + 1)]);
            if (g() % 2) {
                float& v = row[g() % dim];
                v = std::nextafter(v, 0.0f);
            }
        }
        return m;
    }
    for (int i = 1; i < rows; i++) {
        const unsigned r = g() % 8;
        float* row = &m[static_cast<std::size_t>(i) * dim];
        const float* other = &m[static_cast<std::size_t>(g() % i) * dim];
        if (r == 0)
            std::memcpy(row, other, sizeof(float) * dim);
        else if (r == 1)
            for (int k = 0; k < dim; k++)
                row[k] = std::nextafter(other[k], g() % 2 ? 1e30f : -1e30f);
    }
    return m;
}

// Cell labels 0..n-1 for count rows.
std::vector<int> random_labels(Rng& g, int count, int n) {
    std::vector<int> labels(count);
    for (auto& l : labels)
        l = static_cast<int>(g() % n);
    return labels;
}

// A query vector: a row of the book, one near it, or fresh.
std::vector<float> query(Rng& g, Kind kind, const std::vector<float>& book, int dim) {
    std::vector<float> x(dim);
    const int rows = static_cast<int>(book.size() / dim);
    const unsigned r = g() % 4;
    if (kind == Kind::Permuted && r < 2)
        return std::vector<float>(dim, 0.0f);
    for (int k = 0; k < dim; k++) {
        const float c = book[static_cast<std::size_t>(g() % rows) * dim + k];
        x[k] = r == 0 ? c : r == 1 ? std::nextafter(c, 2e30f) : component(g, kind);
    }
    return x;
}

struct Two {
    int i1, i2;
    float d1, d2;
};

Two plain_two(float** book, const float* x, int n, int dim) {
    std::vector<float> cur(n);
    for (int j = 0; j < n; j++)
        cur[j] = running_distance(book[j], x, dim);
    Two r;
    r.i1 = min_distance(cur.data(), n);
    r.d1 = cur[r.i1];
    cur[r.i1] = Sentinel;
    r.i2 = min_distance(cur.data(), n);
    r.d2 = cur[r.i2];
    return r;
}

// The SIMD levels the searches are tested at: SSE2, plain AVX2 (no fused
// multiply-adds, no AVX-512), and the best the processor has.
enum class Isa { sse2, avx2, best };

void PrintTo(Isa isa, std::ostream* os) {
    *os << (isa == Isa::sse2 ? "SSE2" : isa == Isa::avx2 ? "plain AVX2" : "best");
}

class FastSearch : public ::testing::TestWithParam<Isa> {
  protected:
    void SetUp() override {
        simd_force_baseline(GetParam() == Isa::sse2);
        simd_force_avx2(GetParam() == Isa::avx2);
    }
    void TearDown() override {
        simd_force_baseline(false);
        simd_force_avx2(false);
    }
};

const int kDims[] = {1, 2, 3, 7, 8, 9, 16, 39, 64};
const int kCounts[] = {2, 3, 8, 9, 31, 33, 130};

// d in [lo, hi]; lo and hi one value only where that is d (NaN included).
void expect_within(float lo, float hi, float d) {
    if (float_bits(lo) == float_bits(hi)) {
        ASSERT_EQ(float_bits(lo), float_bits(d));
        return;
    }
    ASSERT_TRUE(lo <= d && d <= hi) << lo << " " << d << " " << hi;
}

TEST_P(FastSearch, NearestTwoMatchesPlain) {
    Rng g(11);
    for (Kind kind : kKinds) {
        long long fast_used = 0, queries = 0;
        for (int dim : kDims) {
            for (int n : kCounts) {
                std::vector<float> m = random_rows(g, kind, n, dim);
                std::vector<float*> book = row_pointers(m, dim);
                CodeLanes lanes;
                ASSERT_TRUE(code_lanes_open(lanes, book.data(), nullptr, 1, n, dim));
                for (int q = 0; q < 40; q++) {
                    if (q % 10 == 9) {  // a code vector moves, as after an update
                        const int i = static_cast<int>(g() % n);
                        for (int k = 0; k < dim; k++)
                            book[i][k] = component(g, kind);
                        code_lanes_set(lanes, book[i], i);
                    }
                    const std::vector<float> x = query(g, kind, m, dim);
                    const Two want = plain_two(book.data(), x.data(), n, dim);
                    queries++;
                    {
                        // The trainer's search, which takes the survivors from the lanes.
                        std::vector<float> scratch(n);
                        NearestSearch search(book.data(), nullptr, 1, n, dim, scratch.data(), true);
                        Two got;
                        nearest_two(search, x.data(), &got.i1, &got.d1, &got.i2, &got.d2);
                        ASSERT_EQ(got.i1, want.i1) << kind_name(kind) << " dim " << dim;
                        ASSERT_EQ(got.i2, want.i2) << kind_name(kind) << " dim " << dim;
                        ASSERT_EQ(float_bits(got.d1), float_bits(want.d1));
                        ASSERT_EQ(float_bits(got.d2), float_bits(want.d2));
                        // The windowed trainer's search: the same two, and
                        // bounds around their distances, the distance itself
                        // where both ends are one value.
                        NearTwo b;
                        nearest_two_bounded(search, x.data(), &b);
                        ASSERT_EQ(b.i1, want.i1) << kind_name(kind) << " dim " << dim;
                        ASSERT_EQ(b.i2, want.i2) << kind_name(kind) << " dim " << dim;
                        expect_within(b.lo1, b.hi1, want.d1);
                        expect_within(b.lo2, b.hi2, want.d2);
                    }
                    if (!code_lanes_approx(lanes, x.data()))
                        continue;
                    Two got;
                    // Fewer than two finite code vectors: the plain search.
                    if (!nearest_two_fast(lanes, book.data(), x.data(), &got.i1, &got.d1, &got.i2,
                                          &got.d2))
                        continue;
                    fast_used++;
                    ASSERT_EQ(got.i1, want.i1) << kind_name(kind) << " dim " << dim << " n " << n;
                    ASSERT_EQ(got.i2, want.i2) << kind_name(kind) << " dim " << dim << " n " << n;
                    ASSERT_EQ(float_bits(got.d1), float_bits(want.d1));
                    ASSERT_EQ(float_bits(got.d2), float_bits(want.d2));
                }
                code_lanes_close(lanes);
            }
        }
        // Finite inputs of ordinary size must take the fast route.
        if (kind != Kind::Huge && kind != Kind::Special) {
            EXPECT_EQ(fast_used, queries) << kind_name(kind);
        }
    }
}

// Codebooks of well separated classes, so that the nearest-two pass abandons
// blocks, with hostile values mixed in. Code labels sorted, shuffled or
// interleaved (blocks of mixed classes).
enum class Labels { Sorted, Shuffled, Interleaved };

struct Clusters {
    std::vector<float> book, centre;
    std::vector<int> cls;
};

Clusters clusters(Rng& g, int dim, int classes, int per_class, Labels how, int hostile) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Clusters c;
    const int n = classes * per_class;
    c.centre.resize(static_cast<std::size_t>(classes) * dim);
    for (auto& v : c.centre)
        v = 2 + 2 * u(g);
    for (int i = 0; i < n; i++)
        c.cls.push_back(how == Labels::Interleaved ? 1 + i % classes : 1 + i / per_class);
    if (how == Labels::Shuffled)
        for (int i = n - 1; i > 0; i--)
            std::swap(c.cls[i], c.cls[g() % (i + 1)]);
    c.book.resize(static_cast<std::size_t>(n) * dim);
    for (int i = 0; i < n; i++)
        for (int k = 0; k < dim; k++)
            c.book[static_cast<std::size_t>(i) * dim + k] =
                c.centre[static_cast<std::size_t>(c.cls[i] - 1) * dim + k] + 0.3f * u(g);
    for (int i = 1; i < n; i++) {
        float* row = &c.book[static_cast<std::size_t>(i) * dim];
        const unsigned r = g() % 16;
        if (r == 0)  // a duplicate: exact ties
            std::memcpy(row, &c.book[static_cast<std::size_t>(g() % i) * dim], sizeof(float) * dim);
        else if (r == 1 && hostile)  // a class without training vectors
            for (int k = 0; k < dim; k++)
                row[k] = std::numeric_limits<float>::quiet_NaN();
        else if (r == 2 && hostile)
            row[g() % dim] = g() % 2 ? std::numeric_limits<float>::infinity() : 3e38f;
        else if (r == 3 && hostile)  // sums around the pass's limit
            for (int k = 0; k < dim; k++)
                row[k] = std::ldexp(row[k], 40 + static_cast<int>(g() % 8));
    }
    return c;
}

std::vector<float> cluster_query(Rng& g, const Clusters& c, int dim, int hostile) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int n = static_cast<int>(c.cls.size());
    const int classes = static_cast<int>(c.centre.size()) / dim;
    std::vector<float> x(dim);
    const unsigned r = g() % 8;
    const float* row = &c.book[static_cast<std::size_t>(g() % n) * dim];
    const float* centre = &c.centre[static_cast<std::size_t>(g() % classes) * dim];
    for (int k = 0; k < dim; k++)
        x[k] = r == 0 ? row[k] : r == 1 ? std::nextafter(row[k], 9.0f) : centre[k] + 0.4f * u(g);
    if (hostile && g() % 4 == 0) {
        const int k = dim - 1 - static_cast<int>(g() % dim);  // often among the last
        const unsigned v = g() % 4;
        x[k] = v == 0   ? std::numeric_limits<float>::quiet_NaN()
               : v == 1 ? -std::numeric_limits<float>::infinity()
               : v == 2 ? std::ldexp(x[k], 47)
                        : 3e38f;
    }
    return x;
}

// The nearest-two search that abandons blocks, ordered by the vector's class
// (one the codes carry, or not), against the plain search.
TEST_P(FastSearch, NearestTwoAbandoningMatchesPlain) {
    Rng g(41);
    const int dims[] = {1, 7, 15, 16, 17, 31, 32, 33, 63, 100, 127, 128, 131, 200, 784};
    const struct { int classes, per_class; } shapes[] = {{1, 2}, {2, 5}, {3, 8}, {5, 7}, {10, 16}};
    long long queries = 0;
    for (int dim : dims) {
        for (const auto& shape : shapes) {
            for (Labels how : {Labels::Sorted, Labels::Shuffled, Labels::Interleaved}) {
                for (int hostile : {0, 1}) {
                    if (dim == 784 && shape.classes < 5 && how != Labels::Sorted)
                        continue;
                    Clusters c = clusters(g, dim, shape.classes, shape.per_class, how, hostile);
                    const int n = static_cast<int>(c.cls.size());
                    std::vector<float*> book = row_pointers(c.book, dim);
                    std::vector<float> scratch(n);
                    NearestSearch search(book.data(), c.cls.data(), 1, n, dim, scratch.data(),
                                         true);
                    ASSERT_TRUE(search.fast);
                    const int rounds = dim >= 100 ? 12 : 30;
                    for (int q = 0; q < rounds; q++) {
                        if (q % 5 == 4) {  // a code vector moves toward a vector
                            const int i = static_cast<int>(g() % n);
                            const std::vector<float> x = cluster_query(g, c, dim, hostile);
                            for (int k = 0; k < dim; k++)
                                book[i][k] = book[i][k] + (x[k] - book[i][k]) * 0.5f;
                            nearest_moved(search, i);
                        }
                        const std::vector<float> x = cluster_query(g, c, dim, hostile);
                        const Two want = plain_two(book.data(), x.data(), n, dim);
                        const int ys[] = {c.cls[g() % n], 0, shape.classes + 3, -2, 1 << 20};
                        const int y = ys[q % 8 < 4 ? 0 : 1 + q % 4];
                        Two got;
                        nearest_two(search, x.data(), &got.i1, &got.d1, &got.i2, &got.d2, y);
                        queries++;
                        const std::string what =
                            "dim " + std::to_string(dim) + " n " + std::to_string(n) + " y " +
                            std::to_string(y) + " labels " + std::to_string(static_cast<int>(how)) +
                            " hostile " + std::to_string(hostile);
                        ASSERT_EQ(got.i1, want.i1) << what;
                        ASSERT_EQ(got.i2, want.i2) << what;
                        ASSERT_EQ(float_bits(got.d1), float_bits(want.d1)) << what;
                        ASSERT_EQ(float_bits(got.d2), float_bits(want.d2)) << what;
                    }
                }
            }
        }
    }
    EXPECT_GT(queries, 1000);
}

TEST_P(FastSearch, RunningDistancesMatchPlain) {
    Rng g(16);
    for (Kind kind : kKinds) {
        for (int dim : kDims) {
            const int n = 1 + static_cast<int>(g() % 11);
            std::vector<float> m = random_rows(g, kind, n, dim);
            std::vector<float*> book = row_pointers(m, dim);
            std::vector<int> codes(n);
            for (int i = 0; i < n; i++)
                codes[i] = static_cast<int>(g() % n);
            const std::vector<float> x = query(g, kind, m, dim);
            std::vector<float> got(n);
            running_distances(book.data(), codes.data(), n, x.data(), dim, got.data());
            for (int i = 0; i < n; i++)
                ASSERT_EQ(float_bits(got[i]),
                          float_bits(running_distance(book[codes[i]], x.data(), dim)))
                    << kind_name(kind) << " dim " << dim;
        }
    }
    // Second components 2^-12 + j 2^-49 away from 1: 1 + 2^-24 + j 2^-60 + ... is
    // a float midpoint in double precision, but not in extended precision.
    for (int j = -4; j <= 4; j++) {
        for (float head : {1.0f, 3.0f, 0x1p-20f}) {
            std::vector<float> m = {head, 0x1p-12f * head, 0, 0, head, 0x1p-12f * head};
            std::vector<float*> book = row_pointers(m, 2);
            const std::vector<int> codes = {0, 1, 2};
            const std::vector<float> x = {0, static_cast<float>(j) * 0x1p-49f * head};
            std::vector<float> got(3);
            running_distances(book.data(), codes.data(), 3, x.data(), 2, got.data());
            for (int i = 0; i < 3; i++)
                ASSERT_EQ(float_bits(got[i]), float_bits(running_distance(book[i], x.data(), 2)))
                    << "j " << j << " head " << head;
        }
    }
}

TEST_P(FastSearch, ClassNearestMatchesPlain) {
    Rng g(12);
    for (Kind kind : kKinds) {
        for (int dim : {1, 5, 16, 39}) {
            for (int n : {2, 9, 40, 130}) {
                const int K = 1 + static_cast<int>(g() % 7);
                std::vector<float> m = random_rows(g, kind, n, dim);
                std::vector<float*> book = row_pointers(m, dim);
                // Labels 1 .. K with gaps, and some 0 and -1 (never searched).
                std::vector<int> cls(n);
                for (auto& c : cls)
                    c = static_cast<int>(g() % (K + 2)) - 1;
                cls[0] = K;
                CodeLanes lanes;
                ASSERT_TRUE(code_lanes_open(lanes, book.data(), cls.data(), K + 1, n, dim));
                std::vector<float> best(K + 1);
                std::vector<int> index(K + 1);
                for (int q = 0; q < 30; q++) {
                    const std::vector<float> x = query(g, kind, m, dim);
                    if (code_lanes_approx(lanes, x.data())) {
                        class_nearest_fast(lanes, book.data(), x.data(), best.data(), index.data());
                        for (int c = 1; c <= K; c++) {
                            float want = Sentinel;
                            int want_index = 0;
                            for (int i = 0; i < n; i++) {
                                if (cls[i] != c)
                                    continue;
                                const float e = running_distance(book[i], x.data(), dim);
                                if (e < want) {
                                    want = e;
                                    want_index = i;
                                }
                            }
                            ASSERT_EQ(index[c], want_index) << kind_name(kind) << " class " << c;
                            ASSERT_EQ(float_bits(best[c]), float_bits(want));
                        }
                        // The whole-codebook search over the class layout.
                        const Two want = plain_two(book.data(), x.data(), n, dim);
                        Two got;
                        if (!nearest_two_fast(lanes, book.data(), x.data(), &got.i1, &got.d1,
                                              &got.i2, &got.d2))
                            continue;  // fewer than two finite code vectors
                        ASSERT_EQ(got.i1, want.i1);
                        ASSERT_EQ(got.i2, want.i2);
                        ASSERT_EQ(float_bits(got.d1), float_bits(want.d1));
                        ASSERT_EQ(float_bits(got.d2), float_bits(want.d2));
                    }
                }
                code_lanes_close(lanes);
            }
        }
    }
}

// Code vectors with NaN (as a class without training vectors leaves them) or
// infinite components, code 0 among them or not: the searches stay fast and
// agree with the plain ones.
void spoil_rows(Rng& g, std::vector<float>& m, int n, int dim, bool first) {
    for (int i = 0; i < n; i++) {
        if (!(i == 0 ? first : g() % 3 == 0))
            continue;
        float* row = &m[static_cast<std::size_t>(i) * dim];
        const unsigned r = static_cast<unsigned>(g() % 3);
        if (r == 0)
            for (int k = 0; k < dim; k++)
                row[k] = std::numeric_limits<float>::quiet_NaN();
        else
            row[g() % dim] = r == 1 ? -std::numeric_limits<float>::quiet_NaN()
                                    : std::numeric_limits<float>::infinity();
    }
}

TEST_P(FastSearch, NonFiniteCodesStayFast) {
    Rng g(17);
    long long fast_used = 0, queries = 0;
    for (int dim : {1, 3, 16, 39}) {
        for (int n : {2, 3, 9, 40, 130}) {
            for (bool first : {false, true}) {
                const int K = 1 + static_cast<int>(g() % 5);
                std::vector<float> m = random_rows(g, Kind::Gauss, n, dim);
                spoil_rows(g, m, n, dim, first);
                std::vector<float*> book = row_pointers(m, dim);
                std::vector<int> cls(n);
                for (auto& c : cls)
                    c = 1 + static_cast<int>(g() % K);
                int finite = 0;
                for (int i = 0; i < n; i++) {
                    bool ok = true;
                    for (int k = 0; k < dim; k++)
                        ok = ok && std::isfinite(book[i][k]);
                    finite += ok;
                }
                CodeLanes one, by_class;
                ASSERT_TRUE(code_lanes_open(one, book.data(), nullptr, 1, n, dim));
                ASSERT_TRUE(code_lanes_open(by_class, book.data(), cls.data(), K + 1, n, dim));
                std::vector<float> best(K + 1);
                std::vector<int> index(K + 1);
                for (int q = 0; q < 20; q++) {
                    std::vector<float> x(dim);
                    for (auto& v : x)
                        v = component(g, Kind::Gauss);
                    const Two want = plain_two(book.data(), x.data(), n, dim);
                    for (CodeLanes* L : {&one, &by_class}) {
                        queries += finite >= 2;
                        ASSERT_TRUE(code_lanes_approx(*L, x.data()));
                        Two got;
                        if (!nearest_two_fast(*L, book.data(), x.data(), &got.i1, &got.d1, &got.i2,
                                              &got.d2)) {
                            ASSERT_LT(finite, 2);
                            continue;
                        }
                        fast_used++;
                        ASSERT_EQ(got.i1, want.i1) << "dim " << dim << " n " << n;
                        ASSERT_EQ(got.i2, want.i2) << "dim " << dim << " n " << n;
                        ASSERT_EQ(float_bits(got.d1), float_bits(want.d1));
                        ASSERT_EQ(float_bits(got.d2), float_bits(want.d2));
                    }
                    class_nearest_fast(by_class, book.data(), x.data(), best.data(), index.data());
                    for (int c = 1; c <= K; c++) {
                        float want_best = Sentinel;
                        int want_index = 0;
                        for (int i = 0; i < n; i++) {
                            if (cls[i] != c)
                                continue;
                            const float e = running_distance(book[i], x.data(), dim);
                            if (e < want_best) {
                                want_best = e;
                                want_index = i;
                            }
                        }
                        ASSERT_EQ(index[c], want_index) << "class " << c;
                        ASSERT_EQ(float_bits(best[c]), float_bits(want_best));
                    }
                    // A code vector turns finite again, or stops being so.
                    const int i = static_cast<int>(g() % n);
                    for (int k = 0; k < dim; k++)
                        book[i][k] = g() % 4 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                                  : component(g, Kind::Gauss);
                    finite = 0;
                    for (int j = 0; j < n; j++) {
                        bool ok = true;
                        for (int k = 0; k < dim; k++)
                            ok = ok && std::isfinite(book[j][k]);
                        finite += ok;
                    }
                    code_lanes_set(one, book[i], i);
                    code_lanes_set(by_class, book[i], i);
                }
                code_lanes_close(one);
                code_lanes_close(by_class);
            }
        }
    }
    EXPECT_EQ(fast_used, queries);  // no fallback while two code vectors are finite
}

// nearest_codes (classify, cbeval) against winning_cell over the whole
// codebook, non-finite code vectors and vectors included, on 1 to 8 threads.
TEST_P(FastSearch, NearestCodesMatchWinningCell) {
    Rng g(18);
    for (Kind kind : kKinds) {
        for (int dim : {1, 7, 39}) {
            for (int n : {1, 2, 9, 33}) {
                std::vector<float> m = random_rows(g, kind, n, dim);
                if (g() % 2)
                    spoil_rows(g, m, n, dim, g() % 2 == 0);
                std::vector<float*> book = row_pointers(m, dim);
                const int nvec = static_cast<int>(g() % 1500);
                std::vector<float> data(static_cast<std::size_t>(nvec) * dim + 1);
                for (int t = 0; t < nvec; t++) {
                    const std::vector<float> x = query(g, kind, m, dim);
                    std::memcpy(&data[static_cast<std::size_t>(t) * dim], x.data(),
                                sizeof(float) * dim);
                }
                std::vector<float*> rows = row_pointers(data, dim);
                std::vector<int> want(nvec);
                std::vector<float> want_d(nvec);
                for (int t = 0; t < nvec; t++)
                    want[t] = winning_cell(book.data(), rows[t], n, dim, &want_d[t]);
                for (int threads : {1, 2, 3, 8}) {
                    Workers team(threads);
                    std::vector<int> got(nvec, -1);
                    std::vector<float> got_d(nvec);
                    nearest_codes(book.data(), n, rows.data(), nvec, dim, got.data(), got_d.data(),
                                  &team);
                    for (int t = 0; t < nvec; t++) {
                        ASSERT_EQ(got[t], want[t]) << kind_name(kind) << " threads " << threads;
                        ASSERT_EQ(float_bits(got_d[t]), float_bits(want_d[t])) << kind_name(kind);
                    }
                }
            }
        }
    }
}

void check_cells(float** book, std::vector<float>& data, int nvec, int n, int dim,
                 const char* what) {
    std::vector<float*> rows = row_pointers(data, dim);
    DataLanes lanes;
    ASSERT_TRUE(data_lanes_open(lanes, rows.data(), nvec, dim, n));
    std::vector<int> labels(lanes.blocks * 8 + 8);
    std::vector<float> dists(lanes.blocks * 8 + 8);
    for (int b = 0; b < lanes.blocks; b++)
        winning_cells_fast(lanes, book, rows.data(), n, b, &labels[8 * b], &dists[8 * b]);
    // The same search from the rows: against the codebook in code lanes, and
    // with one block of lanes refilled.
    std::vector<int> row_labels(labels.size()), refilled(labels.size());
    std::vector<float> row_dists(dists.size()), refilled_dists(dists.size());
    std::vector<float> code_lanes(static_cast<std::size_t>(n + 7) / 8 * 8 * dim);
    code_lanes_fill(code_lanes.data(), book, n, dim);
    DataLanes one;
    ASSERT_TRUE(data_lanes_open(one, rows.data(), std::min(nvec, 8), dim, n));
    for (int t0 = 0; t0 < nvec; t0 += 8) {
        const int m = std::min(8, nvec - t0);
        winning_cells_rows(one, book, code_lanes.data(), &rows[t0], m, n, &row_labels[t0],
                           &row_dists[t0]);
        winning_cells_rows(one, book, nullptr, &rows[t0], m, n, &refilled[t0], &refilled_dists[t0]);
    }
    for (int t = 0; t < nvec; t++) {
        float want_d;
        const int want = winning_cell(book, rows[t], n, dim, &want_d);
        ASSERT_EQ(labels[t], want) << what << " vector " << t;
        ASSERT_EQ(float_bits(dists[t]), float_bits(want_d)) << what << " vector " << t;
        ASSERT_EQ(row_labels[t], want) << what << " vector " << t << " from its row";
        ASSERT_EQ(float_bits(row_dists[t]), float_bits(want_d))
            << what << " vector " << t << " from its row";
        ASSERT_EQ(refilled[t], want) << what << " vector " << t << " refilled";
        ASSERT_EQ(float_bits(refilled_dists[t]), float_bits(want_d))
            << what << " vector " << t << " refilled";
    }
    data_lanes_close(one);
    data_lanes_close(lanes);
}

TEST_P(FastSearch, WinningCellsMatchPlain) {
    Rng g(13);
    for (Kind kind : kKinds) {
        for (int dim : kDims) {
            for (int n : {1, 2, 3, 4, 5, 8, 16, 17, 24}) {
                std::vector<float> codes = random_rows(g, kind, n, dim);
                std::vector<float*> book = row_pointers(codes, dim);
                const int nvec = 1 + static_cast<int>(g() % 40);
                std::vector<float> data(static_cast<std::size_t>(nvec) * dim);
                for (int t = 0; t < nvec; t++) {
                    const std::vector<float> x = query(g, kind, codes, dim);
                    std::memcpy(&data[static_cast<std::size_t>(t) * dim], x.data(),
                                sizeof(float) * dim);
                }
                check_cells(book.data(), data, nvec, n, dim, kind_name(kind));
            }
        }
    }
}

// Distances that sit on, or next to, the midpoint between two floats, where a
// double-precision value alone cannot tell how the extended sum rounds.
TEST_P(FastSearch, WinningCellAtRoundingBoundaries) {
    struct Case {
        float a, b;  // the vector is (a, b), the code vectors (0, 0) and far away
    };
    const Case cases[] = {
        {1.0f, 0x1p-12f},                        // 1 + 2^-24: a midpoint, ties to even
        {1.0f, std::nextafter(0x1p-12f, 1.0f)},  // just above it
        {1.0f, std::nextafter(0x1p-12f, 0.0f)},  // just below it
        {3.0f, 0x1p-11f},                        // 9 + 2^-22: midpoint in another binade
        {0x1p-60f, 0x1p-72f},                    // tiny sums
        {std::sqrt(2.0f), std::sqrt(0x1p-23f)},  // close to 2 + 2^-23
        {0x1.fffffep-1f, 0x1p-13f},              // near a power of two
    };
    for (const Case& c : cases) {
        std::vector<float> codes = {0, 0, 100, 100, 0, 0};
        std::vector<float*> book = row_pointers(codes, 2);
        std::vector<float> data = {c.a, c.b, -c.a, c.b, c.a, -c.b};
        check_cells(book.data(), data, 3, 3, 2, "boundary");
    }
}

// Code vectors that reorder the same components: their exact distances from 0
// are equal or differ far below what a double-precision sum can tell apart, so
// the winner is decided by the extended sums and the tie rule.
TEST_P(FastSearch, WinningCellAmongReorderedCodes) {
    Rng g(15);
    for (int trial = 0; trial < 3000; trial++) {
        const int dim = 2 + static_cast<int>(g() % 8);
        const int n = 2 + static_cast<int>(g() % 5);
        std::vector<float> codes = random_rows(g, Kind::Permuted, n, dim);
        std::vector<float*> book = row_pointers(codes, dim);
        std::vector<float> data(2 * static_cast<std::size_t>(dim), 0.0f);  // 0, and a tiny one
        data[dim] = 0x1p-40f;
        check_cells(book.data(), data, 2, n, dim, "reordered");
    }
}

TEST_P(FastSearch, CentroidsAndClassMeanMatchPlain) {
    Rng g(14);
    for (Kind kind : kKinds) {
        for (int dim : {1, 3, 4, 9, 39}) {
            const int n = 1 + static_cast<int>(g() % 9);
            const int nvec = static_cast<int>(g() % 300);
            std::vector<float> data = random_rows(g, kind, nvec + 1, dim);
            std::vector<float*> rows = row_pointers(data, dim);
            std::vector<int> labels = random_labels(g, nvec + 1, n);
            std::vector<float> a = random_rows(g, kind, n, dim), b = a;
            std::vector<float*> ra = row_pointers(a, dim), rb = row_pointers(b, dim);
            // As the Lloyd iteration does: a NaN sum is left to the plain centroids.
            if (!centroids_fast(rows.data(), ra.data(), labels.data(), nvec, dim, n)) {
                ASSERT_EQ(kind, Kind::Special);
                for (int i = 0; i < n; i++)
                    centroid(rows.data(), ra[i], labels.data(), nvec, dim, i);
            }
            for (int i = 0; i < n; i++)
                centroid(rows.data(), rb[i], labels.data(), nvec, dim, i);
            for (std::size_t j = 0; j < a.size(); j++)
                ASSERT_EQ(float_bits(a[j]), float_bits(b[j])) << kind_name(kind);

            std::vector<float> ma(dim), mb(dim);
            class_mean_fast(rows.data(), ma.data(), nvec, dim);
            class_mean_plain(rows.data(), mb.data(), nvec, dim);
            for (int k = 0; k < dim; k++)
                ASSERT_EQ(float_bits(ma[k]), float_bits(mb[k])) << kind_name(kind);
        }
    }
}

// The centroid sums of a run of rows, each added to its cell's row of sums in
// order, over a stretch of components that starts and ends anywhere.
TEST_P(FastSearch, RowSumsMatchPlain) {
    Rng g(41);
    for (Kind kind : kKinds) {
        for (int dim : {1, 7, 8, 9, 39, 784}) {
            const int n = 1 + static_cast<int>(g() % 5);
            const int count = static_cast<int>(g() % 40);
            const int k0 = static_cast<int>(g() % dim);
            const int w = 1 + static_cast<int>(g() % (dim - k0));
            std::vector<float> data = random_rows(g, kind, count + 1, dim);
            std::vector<float*> rows = row_pointers(data, dim);
            std::vector<int> labels = random_labels(g, count + 1, n);
            std::vector<float> a = random_rows(g, kind, n, dim), b = a;
            add_rows(a.data(), dim, rows.data(), labels.data(), count, k0, w);
            for (int t = 0; t < count; t++)
                for (int k = k0; k < k0 + w; k++)
                    b[labels[t] * dim + k] = b[labels[t] * dim + k] + rows[t][k];
            for (std::size_t j = 0; j < a.size(); j++) {
                // Which NaN a sum of two keeps is the compiler's choice (the
                // Lloyd iteration leaves NaN sums to the plain centroids).
                if (a[j] != a[j] && b[j] != b[j])
                    continue;
                ASSERT_EQ(float_bits(a[j]), float_bits(b[j]))
                    << kind_name(kind) << " dim " << dim << " at " << j;
            }
        }
    }
}

// Distances in the subnormal range, where the float pass may lose 2^-150 on
// every square. In units of 2^-149, the squares of B are 1.125, 0.5, 1.125 and
// 0.5: the pass rounds them to 1, 0, 1, 0 (a = 2), the running sum to 1, 2, 3, 4
// (ties to even) and the extended sum is 3.25. A, at 3, is the nearer code
// vector although its approximation is the larger.
TEST_P(FastSearch, SubnormalDistances) {
    const float q = 3 * 0x1p-76f, h = 0x1p-75f;
    const float b[4] = {q, h, q, h};
    const float zero[4] = {0, 0, 0, 0};
    ASSERT_EQ(float_bits(running_distance(b, zero, 4)), float_bits(4 * 0x1p-149f));
    std::vector<float> m = {q, h, q, h, std::sqrt(6.0f) * 0x1p-75f, 0, 0, 0, 1, 1, 1, 1};
    std::vector<float*> book = row_pointers(m, 4);
    const std::vector<float> x(4, 0.0f);

    CodeLanes lanes;
    ASSERT_TRUE(code_lanes_open(lanes, book.data(), nullptr, 1, 3, 4));
    ASSERT_TRUE(code_lanes_approx(lanes, x.data()));
    Two got;
    ASSERT_TRUE(nearest_two_fast(lanes, book.data(), x.data(), &got.i1, &got.d1, &got.i2, &got.d2));
    const Two want = plain_two(book.data(), x.data(), 3, 4);
    EXPECT_EQ(want.i1, 1);
    EXPECT_EQ(got.i1, want.i1);
    EXPECT_EQ(got.i2, want.i2);
    code_lanes_close(lanes);

    const std::vector<int> cls = {1, 1, 2};
    ASSERT_TRUE(code_lanes_open(lanes, book.data(), cls.data(), 3, 3, 4));
    ASSERT_TRUE(code_lanes_approx(lanes, x.data()));
    std::vector<float> best(3);
    std::vector<int> index(3);
    class_nearest_fast(lanes, book.data(), x.data(), best.data(), index.data());
    EXPECT_EQ(index[1], 1);
    EXPECT_EQ(float_bits(best[1]), float_bits(3 * 0x1p-149f));
    code_lanes_close(lanes);

    std::vector<float> data(x);
    check_cells(book.data(), data, 1, 3, 4, "subnormal");
}

INSTANTIATE_TEST_SUITE_P(Isa, FastSearch, ::testing::Values(Isa::best, Isa::avx2, Isa::sse2),
                         [](const ::testing::TestParamInfo<Isa>& p) {
                             return p.param == Isa::sse2   ? "Sse2"
                                    : p.param == Isa::avx2 ? "Avx2"
                                                           : "Best";
                         });

// Whole trainer runs, fast and plain, from the same generator state.

struct Run {
    std::vector<float> book;
    std::string err;
};

std::string captured(const std::function<void()>& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
}

struct Problem {
    int dim, nvec, ncodes;
    std::vector<float> data, book;
    std::vector<int> labels, classes;
};

Problem random_problem(Rng& g, Kind kind, int dim, int nvec, int classes, int per_class) {
    Problem p;
    p.dim = dim;
    p.nvec = nvec;
    p.ncodes = classes * per_class;
    p.book = random_rows(g, kind, p.ncodes, dim);
    p.data.resize(static_cast<std::size_t>(nvec) * dim);
    for (int t = 0; t < nvec; t++) {
        const std::vector<float> x = query(g, kind, p.book, dim);
        std::memcpy(&p.data[static_cast<std::size_t>(t) * dim], x.data(), sizeof(float) * dim);
    }
    for (int c = 0; c < p.ncodes; c++)
        p.classes.push_back(1 + c / per_class);
    for (int t = 0; t < nvec; t++)
        p.labels.push_back(static_cast<int>(g() % (classes + 1)));  // 0 takes part too
    return p;
}

// Both trainers behind one signature; the windowed one has no group size.
using Trainer = void (*)(float**, float**, const int*, const int*, int, int, int, float, float,
                         float, int, int, cbtrain::Random&, int, const cbtrain::Sink&);

void windowed(float** CodeBook, float** DataMatrix, const int* CodeClass, const int* DataClass,
              int CodeNum, int DataNum, int dim, float alpha, float epsilon, float win, int epoch,
              int /*group*/, cbtrain::Random& random, int verbose, const cbtrain::Sink& sink) {
    lvq_engine(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, dim, alpha, epsilon,
               win, epoch, random, verbose, sink);
}

void windowed_plain(float** CodeBook, float** DataMatrix, const int* CodeClass,
                    const int* DataClass, int CodeNum, int DataNum, int dim, float alpha,
                    float epsilon, float win, int epoch, int /*group*/, cbtrain::Random& random,
                    int verbose, const cbtrain::Sink& sink) {
    lvq_engine_plain(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, dim, alpha,
                     epsilon, win, epoch, random, verbose, sink);
}

void grouped(float** CodeBook, float** DataMatrix, const int* CodeClass, const int* DataClass,
             int CodeNum, int DataNum, int dim, float alpha, float epsilon, float win, int epoch,
             int group, cbtrain::Random& random, int verbose, const cbtrain::Sink& sink) {
    lvq_kern(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, dim, alpha, epsilon, win,
             epoch, group, random, verbose, sink);
}

// With -v (every epoch line) and the given group size.
Run train(const Problem& p, Trainer f, int epochs, int group = 1) {
    Run r;
    r.book = p.book;
    std::vector<float> data = p.data;
    std::vector<float*> book = row_pointers(r.book, p.dim), rows = row_pointers(data, p.dim);
    cbtrain::Random random;
    r.err = captured([&] {
        f(book.data(), rows.data(), p.classes.data(), p.labels.data(), p.ncodes, p.nvec, p.dim,
          0.3f, 0.1f, 0.4f, epochs, group, random, 1, cbtrain::Sink{});
    });
    return r;
}

void expect_same(const Run& a, const Run& b, const std::string& what) {
    ASSERT_EQ(a.err, b.err) << what;
    ASSERT_EQ(a.book.size(), b.book.size());
    for (std::size_t j = 0; j < a.book.size(); j++)
        ASSERT_EQ(float_bits(a.book[j]), float_bits(b.book[j])) << what << " component " << j;
}

class FastTrainers : public ::testing::Test {};

TEST_F(FastTrainers, WindowedLvqRunsMatchPlain) {
    Rng g(21);
    for (Kind kind : kKinds) {
        for (int dim : {1, 4, 16, 39}) {
            Problem p = random_problem(g, kind, dim, 120, 4, 5);
            const std::string what = std::string(kind_name(kind)) + " dim " + std::to_string(dim);
            expect_same(train(p, windowed, 4), train(p, windowed_plain, 4), what);
        }
    }
}

TEST_F(FastTrainers, GroupLvqRunsMatchPlain) {
    Rng g(22);
    for (Kind kind : kKinds) {
        for (int n : {0, 1, 3, 5}) {
            Problem p = random_problem(g, kind, 9, 100, 5, 4);
            p.classes[3] = 0;  // a code vector outside every class
            p.classes[4] = 7;  // classes 6 and 7: one without and one with a code vector
            const std::string what = std::string(kind_name(kind)) + " n " + std::to_string(n);
            expect_same(train(p, grouped, 3, n), train(p, lvq_kern_plain, 3, n), what);
        }
    }
}

// Classes without training vectors leave NaN code vectors (code 0 among them
// when class 1 is empty); the fast searches keep them and agree with the plain.
TEST_F(FastTrainers, RunsWithNaNCodesMatchPlain) {
    Rng g(24);
    for (int empty_first : {0, 1}) {
        for (int dim : {2, 16}) {
            Problem p = random_problem(g, Kind::Gauss, dim, 150, 5, 4);
            for (int c = 0; c < p.ncodes; c++) {
                const int cls = p.classes[c];
                if ((cls == 1 && empty_first) || cls == 4)
                    for (int k = 0; k < dim; k++)
                        p.book[static_cast<std::size_t>(c) * dim + k] =
                            std::numeric_limits<float>::quiet_NaN();
            }
            for (int& y : p.labels)
                if ((y == 1 && empty_first) || y == 4)
                    y = 2;
            const std::string what =
                "first " + std::to_string(empty_first) + " dim " + std::to_string(dim);
            expect_same(train(p, windowed, 3), train(p, windowed_plain, 3), what);
            for (int n : {1, 3})
                expect_same(train(p, grouped, 3, n), train(p, lvq_kern_plain, 3, n), what);
        }
    }
}

// The ways of LBG_Codebook: the lane copy of the class; in place, alone (the
// centroid sums formed in the search pass); in place with one more thread
// taking chunks of the search, each chunk's sums added by whichever thread's
// turn it is; in place with a crew of two more threads taking chunks of the
// search and of the sums; every chunk cut as finely as it goes.
enum class Lloyd { Copy, InPlace, Helper, Crew };
const Lloyd kLloyds[] = {Lloyd::Copy, Lloyd::InPlace, Lloyd::Helper, Lloyd::Crew};

extended lloyd(Lloyd way, float** book, float** rows, int n, int nvec, int dim, int verbose) {
    if (way == Lloyd::Copy)
        return LBG_Codebook(book, rows, n, nvec, dim, verbose);
    const int helpers = way == Lloyd::Crew ? 2 : way == Lloyd::Helper ? 1 : 0;
    std::vector<DataLanes> lanes(1 + helpers);
    for (DataLanes& L : lanes)
        EXPECT_TRUE(data_lanes_open(L, rows, std::min(nvec, 8), dim, n));
    Crew crew(1 + helpers);
    crew.remaining.store(1);
    threads_force_split(helpers > 0);
    std::vector<std::thread> team;
    for (int h = 1; h <= helpers; h++)
        team.emplace_back([&, h] { crew_help(crew, h, lanes[h]); });
    InPlace where;
    where.lanes = &lanes[0];
    where.crew = helpers > 0 ? &crew : nullptr;
    const extended D =
        LBG_Codebook(book, rows, n, nvec, dim, verbose, cbtrain::Sink{}, 0, 0, nullptr, &where);
    crew.remaining.store(0);
    for (std::thread& t : team)
        t.join();
    threads_force_split(false);
    for (DataLanes& L : lanes)
        data_lanes_close(L);
    return D;
}

// The update's double path against the extended loop, on components where
// the step lands near the middle between two floats, and on hostile values;
// at each SIMD level the processor has.
TEST_F(FastTrainers, UpdateMatchesExtended) {
    Rng g(31);
    long long near = 0;
    for (int level = 0; level < (simd_avx512() ? 2 : 1); level++) {
        simd_force_avx2(level == 1);
        for (Kind kind : kKinds) {
            for (int how = 0; how < 3; how++) {
                for (int round = 0; round < 200; round++) {
                    const int dim = 1 + static_cast<int>(g() % 13);
                    std::vector<float> c(dim), x(dim);
                    for (int k = 0; k < dim; k++) {
                        c[k] = component(g, kind);
                        x[k] = component(g, kind);
                    }
                    extended G = static_cast<extended>(g() % 1000) / 997;
                    if (round % 4 == 1 && std::isfinite(c[0]) && c[0] != 0) {
                        // (x - c) G half an ulp of c: the result sits on a midpoint,
                        // or within a few units of the last extended place of one.
                        const float half = std::ldexp(1.0f, std::ilogb(c[0]) - 24);
                        x[0] = c[0] + (g() % 2 ? half : -half) * 64;
                        G = static_cast<extended>(1) / 64 +
                            static_cast<extended>(static_cast<int>(g() % 5) - 2) * 0x1p-63L;
                        near++;
                    }
                    if (round % 7 == 3)
                        G = 0;
                    if (round % 11 == 5) {
                        // Steps below the double range (at c = 0 a -0 or +0), or
                        // just inside it.
                        G = round % 2 ? 0x1p-1100L : 0x1p-290L;
                        c[0] = 0;
                    }
                    const float epsilon = round % 3 ? 0.1f : 1.0f;
                    std::vector<float> fast = c, plain = c;
                    lvq_move(fast.data(), x.data(), dim, G, epsilon, how, true);
                    lvq_move(plain.data(), x.data(), dim, G, epsilon, how, false);
                    for (int k = 0; k < dim; k++)
                        ASSERT_EQ(float_bits(fast[k]), float_bits(plain[k]))
                            << kind_name(kind) << " how " << how << " round " << round << " k " << k
                            << (level == 1 ? " (AVX2)" : "");
                }
            }
        }
    }
    simd_force_avx2(false);
    EXPECT_GT(near, 0);
}

// Windowed LVQ with a team, its search one step ahead on the other threads,
// split as finely as it goes: the plain run's bytes on every count.
TEST_F(FastTrainers, WindowedLvqTeamsMatchPlain) {
    Rng g(32);
    threads_force_split(true);
    const struct {
        Kind kind;
        int dim, classes, per_class;
        bool nan_data, empty_first, empty_later;
    } cases[] = {
        {Kind::Gauss, 5, 4, 5, false, false, false},
        {Kind::Grid, 16, 3, 8, false, false, false},  // ties
        {Kind::NearTie, 39, 2, 9, false, false, false},
        {Kind::Huge, 7, 3, 4, false, false, false},  // passes that fail
        {Kind::Special, 9, 3, 4, false, false, false},
        {Kind::Gauss, 12, 4, 4, true, false, false},  // NaN data: steps go plain
        {Kind::Gauss, 16, 5, 4, false, true, true},   // NaN codes, code 0 among them
        {Kind::Mixed, 3, 5, 2, false, false, true},
    };
    for (const auto& c : cases) {
        Problem p = random_problem(g, c.kind, c.dim, 160, c.classes, c.per_class);
        for (int i = 0; i < p.ncodes; i++) {
            const int cls = p.classes[i];
            if ((cls == 1 && c.empty_first) || (cls == c.classes && c.empty_later))
                for (int k = 0; k < c.dim; k++)
                    p.book[static_cast<std::size_t>(i) * c.dim + k] =
                        std::numeric_limits<float>::quiet_NaN();
        }
        if (c.nan_data)
            for (int t = 3; t < p.nvec; t += 11)
                p.data[static_cast<std::size_t>(t) * c.dim + t % c.dim] =
                    std::numeric_limits<float>::quiet_NaN();
        const ::Run want = train(p, windowed_plain, 3);
        // Eight threads at every SIMD level of the moves.
        const struct {
            int threads;
            bool avx2;
        } runs[] = {{1, false}, {2, false}, {3, false}, {8, false}, {8, true}};
        for (const auto& run : runs) {
            if (run.avx2 && !simd_avx512())
                continue;
            simd_force_avx2(run.avx2);
            const int threads = run.threads;
            Workers team(threads);
            ::Run got{p.book, std::string()};
            std::vector<float> data = p.data;
            std::vector<float*> book = row_pointers(got.book, p.dim),
                                rows = row_pointers(data, p.dim);
            cbtrain::Random random;
            got.err = captured([&] {
                lvq_engine(book.data(), rows.data(), p.classes.data(), p.labels.data(), p.ncodes,
                           p.nvec, p.dim, 0.3f, 0.1f, 0.4f, 3, random, 1, cbtrain::Sink{}, &team);
            });
            expect_same(got, want,
                        std::string(kind_name(c.kind)) + " dim " + std::to_string(c.dim) +
                            ", threads " + std::to_string(threads) + (run.avx2 ? ", AVX2" : ""));
            // The generator has made exactly the draws of the plain run.
            cbtrain::Random plain_random;
            for (int t = 0; t < 3 * p.nvec; t++)
                plain_random.next();
            EXPECT_EQ(random.next(), plain_random.next());
        }
    }
    simd_force_avx2(false);
    threads_force_split(false);
}

// A windowed run on a team of threads (null: none), its search split as
// finely as it goes.
::Run train_on(const Problem& p, int threads, int epochs) {
    ::Run got{p.book, std::string()};
    std::vector<float> data = p.data;
    std::vector<float*> book = row_pointers(got.book, p.dim), rows = row_pointers(data, p.dim);
    cbtrain::Random random;
    threads_force_split(threads > 0);
    std::unique_ptr<Workers> team(threads > 0 ? new Workers(threads) : nullptr);
    got.err = captured([&] {
        lvq_engine(book.data(), rows.data(), p.classes.data(), p.labels.data(), p.ncodes, p.nvec,
                   p.dim, 0.3f, 0.1f, 0.4f, epochs, random, 1, cbtrain::Sink{}, team.get());
    });
    threads_force_split(false);
    return got;
}

// The window test's threshold at countdown t of total steps (win 0.4), as the
// trainer forms it.
extended window_threshold(long long t, long long total) {
    const float T = static_cast<float>(total);
    const float W = static_cast<float>(static_cast<extended>(t) * 0.4f / T + 0.05);
    return (1 - static_cast<extended>(W)) / (1 + static_cast<extended>(W));
}

// Runs where the bounds on the distances do not settle the steps: every
// training vector has its own two code vectors of classes 1 and 2 (its label
// one of them, or now and then 0), far from the others. A ratio vector's two have d1 / d2 within
// 1e-6 of the threshold of the step that first draws it, or of the next
// step's where that draws a zero vector for the first time: its two code
// vectors both equal it (d1 = d2 = 0), so that step keeps the ratio of the
// one before, which has moved its rows since (or the second is a hair off). Scaled by a power of
// two, to subnormal squares or to large ones; code 0 NaN, NaN components in the data.
struct KnifeEdge {
    int dim, nvec, epochs;
    float scale;
    bool nan_first, nan_data;
};

Problem knife_edge(Rng& g, const KnifeEdge& k, int* near) {
    Problem p;
    p.dim = k.dim;
    p.nvec = k.nvec;
    const long long total = static_cast<long long>(k.nvec) * k.epochs;
    // The draws of the run, to know which step first takes each vector.
    std::vector<int> draw(total);
    cbtrain::Random random;
    for (long long t = total - 1; t >= 0; t--)
        draw[t] = random.next() % k.nvec;
    enum Role { none, ratio, zero };
    std::vector<Role> role(k.nvec, none);
    std::vector<extended> target(k.nvec, 0.5L);
    for (long long t = total - 1; t >= 0; t--) {
        const int l = draw[t];
        if (role[l] != none)
            continue;
        role[l] = ratio;
        target[l] = window_threshold(t, total);
        if (t > 0 && role[draw[t - 1]] == none && g() % 3 != 0) {
            role[draw[t - 1]] = zero;
            target[l] = window_threshold(t - 1, total);
        }
    }
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<float> x(k.dim), ca(k.dim), cb(k.dim), v1(k.dim), v2(k.dim);
    if (k.nan_first) {  // an empty class 3: code 0 NaN
        for (int j = 0; j < k.dim; j++)
            p.book.push_back(std::numeric_limits<float>::quiet_NaN());
        p.classes.push_back(3);
    }
    *near = 0;
    for (int v = 0; v < k.nvec; v++) {
        for (int j = 0; j < k.dim; j++) {
            x[j] = gauss(g) + (j == 0 ? 64.0f * static_cast<float>(v) : 0.0f);
            v1[j] = gauss(g);
            v2[j] = gauss(g);
            cb[j] = x[j] + 0.5f * v2[j];
        }
        if (role[v] == zero) {
            // Or the second a hair off in components where x is 0: squares
            // near the smallest subnormal, d2 0 or not.
            const bool hair = g() % 2;
            for (int j = 1; hair && j < k.dim; j += 4)
                x[j] = 0;
            ca = x;
            cb = x;
            for (int j = 1; hair && j < k.dim; j += 4)
                cb[j] = 0x1p-75f * v2[j];
        } else {
            // d1 / d2 towards target (1 + delta), |delta| <= 1e-6.
            const double want = static_cast<double>(target[v]) *
                                (1 + 1e-6 * (static_cast<double>(g() % 2001) / 1000 - 1));
            double s = 0.5;
            for (int round = 0; round < 4; round++) {
                for (int j = 0; j < k.dim; j++)
                    ca[j] = x[j] + static_cast<float>(s) * v1[j];
                const double r = static_cast<double>(running_distance(ca.data(), x.data(), k.dim)) /
                                 running_distance(cb.data(), x.data(), k.dim);
                s *= std::sqrt(want / r);
            }
            const double r = static_cast<double>(running_distance(ca.data(), x.data(), k.dim)) /
                             running_distance(cb.data(), x.data(), k.dim);
            *near += std::fabs(r / static_cast<double>(target[v]) - 1) <= 1e-6;
        }
        const int first = 1 + static_cast<int>(g() % 2);
        for (const std::vector<float>* row : {&ca, &cb})
            for (int j = 0; j < k.dim; j++)
                p.book.push_back((*row)[j] * k.scale);
        p.classes.push_back(first);
        p.classes.push_back(3 - first);
        for (int j = 0; j < k.dim; j++)
            p.data.push_back(x[j] * k.scale);
        // Label 0 now and then: no window test, the rows stay.
        p.labels.push_back(g() % 5 == 0 ? 0 : 1 + static_cast<int>(g() % 2));
    }
    if (k.nan_data)
        for (int v = 5; v < k.nvec; v += 13)
            p.data[static_cast<std::size_t>(v) * k.dim + v % k.dim] =
                std::numeric_limits<float>::quiet_NaN();
    p.ncodes = static_cast<int>(p.classes.size());
    return p;
}

TEST_F(FastTrainers, WindowedLvqAtTheThresholdMatchesPlain) {
    Rng g(33);
    const KnifeEdge cases[] = {
        {16, 120, 1, 1.0f, false, false},    {5, 90, 2, 1.0f, false, false},
        {39, 60, 1, 1.0f, false, false},     {16, 80, 1, 0x1p-72f, false, false},  // subnormal
        {16, 80, 1, 0x1p-80f, false, false},  // squares below the subnormals
        {16, 7, 3, 0x1p-78f, false, false},   // a few of them: is d2 0?
        {16, 80, 1, 0x1p40f, false, false},   // squares near the pass's limit
        {9, 70, 2, 1.0f, true, false},       {12, 90, 1, 1.0f, false, true},
    };
    for (const KnifeEdge& k : cases) {
        int near = 0;
        const Problem p = knife_edge(g, k, &near);
        const std::string what =
            "dim " + std::to_string(k.dim) + " scale " + std::to_string(std::ilogb(k.scale)) +
            (k.nan_first ? " NaN code 0" : "") + (k.nan_data ? " NaN data" : "");
        EXPECT_GT(near, k.nvec / 4) << what;
        const ::Run want = train(p, windowed_plain, k.epochs);
        expect_same(train(p, windowed, k.epochs), want, what);
        simd_force_baseline(true);
        expect_same(train(p, windowed, k.epochs), want, what + ", SSE2");
        simd_force_baseline(false);
        for (int threads : {1, 2, 3, 8})
            expect_same(train_on(p, threads, k.epochs), want,
                        what + ", threads " + std::to_string(threads));
    }
}

// A pass made ahead over lanes that lack the last steps' moves: four code
// vectors that were nearest to x (in the first blocks, which the pass finishes
// first) have moved far away, and the search must still find the nearest two
// in the later blocks, which the pass may not abandon on the stale values.
TEST(SearchAhead, StaleMovesOfTheStepsBefore) {
    const int dim = 128, codes = 64;
    std::vector<float> x(dim), book(static_cast<std::size_t>(codes) * dim);
    Rng g(7);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (float& v : x)
        v = unit(g);
    for (int c = 0; c < codes; c++)
        for (int k = 0; k < dim; k++) {
            const float off = c < 4    ? 0.001f * static_cast<float>(c + 1)
                              : c < 32 ? 10.0f
                                       : 0.1f + 0.01f * static_cast<float>(c);
            book[static_cast<std::size_t>(c) * dim + k] = x[k] + off * unit(g);
        }
    std::vector<float*> rows = row_pointers(book, dim);
    float want_d1, want_d2;
    int want1, want2;
    threads_force_split(true);
    for (int threads : {2, 3}) {  // depth 1 and 2
        std::vector<float> mine = book;
        std::vector<float*> r = row_pointers(mine, dim);
        std::vector<float> scratch(codes);
        NearestSearch s(r.data(), nullptr, 1, codes, dim, scratch.data(), true);
        Workers team(threads);
        SearchAhead a;
        ASSERT_TRUE(search_ahead_open(a, s, &team));
        EXPECT_EQ(a.depth, threads - 1);
        // Steps 0 and 1 move codes 0, 1 and then 2, 3 far off.
        for (int step = 0; step < 2; step++) {
            search_ahead_begin(a, step);
            for (int c = 2 * step; c < 2 * step + 2; c++) {
                for (int k = 0; k < dim; k++)
                    r[c][k] += 5.0f;
                search_ahead_moved(a, step, c);
            }
        }
        for (int part = 0; part < a.parts; part++)
            search_ahead_pass(a, part, x.data(), 2);
        NearTwo got;
        ASSERT_TRUE(search_ahead_two(a, x.data(), 2, &got));
        nearest_two_plain(r.data(), codes, x.data(), dim, scratch.data(), &want1, &want_d1, &want2,
                          &want_d2);
        EXPECT_EQ(got.i1, want1) << threads << " threads";
        EXPECT_EQ(got.i2, want2) << threads << " threads";
        EXPECT_TRUE(got.lo1 <= want_d1 && want_d1 <= got.hi1);
        EXPECT_TRUE(got.lo2 <= want_d2 && want_d2 <= got.hi2);
        search_ahead_close(a);
    }
    threads_force_split(false);
    EXPECT_GE(want1, 32);
}

// Windowed LVQ on separated classes, where the passes abandon blocks: on one
// thread (the vector's class first) and on teams (pieces of the pass ahead),
// the plain run's bytes.
TEST_F(FastTrainers, WindowedLvqAbandoningMatchesPlain) {
    Rng g(42);
    threads_force_split(true);
    const struct {
        int dim, classes, per_class;
        Labels how;
        int hostile, distinct;  // distinct > 0: that many vectors, over and over
    } cases[] = {
        {131, 4, 8, Labels::Sorted, 0, 0},
        {160, 5, 7, Labels::Shuffled, 0, 0},
        {200, 3, 16, Labels::Interleaved, 0, 0},
        {147, 4, 9, Labels::Sorted, 1, 0},
        {784, 10, 16, Labels::Sorted, 0, 0},
        // A step's vector is often the last one's, whose nearest two moved
        // (away, under a label they do not carry): their lanes in the pass
        // ahead are stale at the smallest values.
        {128, 10, 16, Labels::Sorted, 0, 1},
        {256, 10, 16, Labels::Sorted, 0, 1},
        {320, 6, 16, Labels::Interleaved, 0, 1},
        {136, 4, 8, Labels::Sorted, 0, 2},
        {140, 3, 8, Labels::Interleaved, 0, 3},
        // Two vectors in turn: two steps' moves at once stale in a pass made
        // two steps ahead.
        {128, 10, 16, Labels::Sorted, 0, 2},
        {192, 8, 16, Labels::Interleaved, 0, 2},
    };
    for (const auto& c : cases) {
        Clusters cl = clusters(g, c.dim, c.classes, c.per_class, c.how, c.hostile);
        Problem p;
        p.dim = c.dim;
        p.ncodes = static_cast<int>(cl.cls.size());
        p.nvec = c.dim == 784 ? 150 : 300;
        p.book = cl.book;
        p.classes = cl.cls;
        std::vector<std::vector<float>> few;
        for (int t = 0; t < c.distinct; t++)
            few.push_back(cluster_query(g, cl, c.dim, c.hostile));
        for (int t = 0; t < p.nvec; t++) {
            const std::vector<float> x =
                c.distinct > 0 ? few[t % c.distinct] : cluster_query(g, cl, c.dim, c.hostile);
            p.data.insert(p.data.end(), x.begin(), x.end());
            // Mostly the class of the nearest centre; some labels no code carries.
            p.labels.push_back(g() % 8 == 0 ? 0 : 1 + static_cast<int>(g() % c.classes));
        }
        const ::Run want = train(p, windowed_plain, 2);
        for (int threads : {0, 1, 2, 3, 8}) {
            ::Run got{p.book, std::string()};
            std::vector<float> data = p.data;
            std::vector<float*> book = row_pointers(got.book, p.dim),
                                rows = row_pointers(data, p.dim);
            cbtrain::Random random;
            Workers team(threads > 0 ? threads : 1);
            got.err = captured([&] {
                lvq_engine(book.data(), rows.data(), p.classes.data(), p.labels.data(), p.ncodes,
                           p.nvec, p.dim, 0.3f, 0.1f, 0.4f, 2, random, 1, cbtrain::Sink{},
                           threads > 0 ? &team : nullptr);
            });
            expect_same(got, want,
                        "dim " + std::to_string(c.dim) + ", threads " + std::to_string(threads));
        }
    }
    threads_force_split(false);
}

TEST(Remainder, MatchesTheDivision) {
    Rng g(26);
    std::vector<std::uint32_t> divisors = {
        1, 2, 3, 7, 16000, 60000, 65535, 65536, 2147483647u, 2147483648u, 4294967295u};
    std::vector<std::uint32_t> values = {0, 1, 2, 15999, 16000, 2147483647u, 4294967295u};
    for (int i = 0; i < 40; i++) {
        divisors.push_back(static_cast<std::uint32_t>(g()) >> (g() % 32));
        values.push_back(static_cast<std::uint32_t>(g()));
    }
    for (std::uint32_t d : divisors) {
        if (d == 0)
            continue;
        const Remainder r(d);
        for (std::uint32_t n : values)
            ASSERT_EQ(r.of(n), n % d) << n << " % " << d;
        for (std::uint32_t n = d - 1, k = 0; k < 3; n += d, k++)  // around the multiples
            for (std::uint32_t e : {n - 1, n, n + 1})
                ASSERT_EQ(r.of(e), e % d) << e << " % " << d;
    }
}

// Group LVQ's one pass over the codebook for all members against the plain
// search: every group size the pass takes in one sweep and beyond, both SIMD
// levels, thread teams that split the pass as finely as they can, and the cases
// that send members to the plain search (NaN data, NaN codes of an empty class,
// codes outside every class, labels outside 1 .. K) or run out of same-class
// vectors.
struct GroupCase {
    const char* name;
    int classes, per_class, dim;
    bool nan_data, empty_class, odd_labels, lone_label;
};

TEST_F(FastTrainers, GroupLvqPassMatchesPlain) {
    const GroupCase cases[] = {
        {"plain", 5, 4, 9, false, false, false, false},
        {"nan data", 4, 3, 16, true, false, false, false},
        {"empty class", 5, 4, 7, false, true, false, false},
        {"labels outside", 4, 5, 3, false, false, true, false},
        {"one class, a lone label", 1, 8, 16, false, false, false, true},
        {"everything", 6, 3, 17, true, true, true, false},
        {"many blocks", 3, 21, 5, false, false, false, false},
    };
    Rng g(25);
    bool warned = false;
    for (const GroupCase& c : cases) {
        for (Kind kind : {Kind::Gauss, Kind::NearTie, Kind::Huge, Kind::Special}) {
            Problem p = random_problem(g, kind, c.dim, 90, c.classes, c.per_class);
            const float nan = std::numeric_limits<float>::quiet_NaN();
            if (c.nan_data)
                for (int t : {3, 40, 41})
                    p.data[static_cast<std::size_t>(t) * c.dim + t % c.dim] = nan;
            if (c.empty_class) {  // class 2 keeps its NaN codes, and code 0 is one of them
                p.classes[0] = 2;
                for (int i = 0; i < p.ncodes; i++)
                    if (p.classes[i] == 2)
                        for (int k = 0; k < c.dim; k++)
                            p.book[static_cast<std::size_t>(i) * c.dim + k] = nan;
                for (int& y : p.labels)
                    if (y == 2)
                        y = 1;
            }
            if (c.odd_labels) {
                p.labels[5] = -3;
                p.labels[6] = c.classes + 4;
                p.classes[1] = -1;
            }
            if (c.lone_label) {
                for (int& y : p.labels)
                    y = 1;
                p.labels[7] = 9;
            }
            for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 11}) {
                const std::string what =
                    std::string(c.name) + ", " + kind_name(kind) + ", n " + std::to_string(n);
                const ::Run want = train(p, lvq_kern_plain, 2, n);
                warned = warned ||
                         want.err.find("No more same class vectors found!") != std::string::npos;
                for (bool baseline : {false, true}) {
                    simd_force_baseline(baseline);
                    expect_same(train(p, grouped, 2, n), want, what);
                    simd_force_baseline(false);
                }
                for (int threads : {2, 3, 8}) {
                    Workers team(threads);
                    threads_force_split(true);
                    ::Run r;
                    r.book = p.book;
                    std::vector<float> data = p.data;
                    std::vector<float*> book = row_pointers(r.book, p.dim),
                                        rows = row_pointers(data, p.dim);
                    cbtrain::Random random;
                    r.err = captured([&] {
                        lvq_kern(book.data(), rows.data(), p.classes.data(), p.labels.data(),
                                 p.ncodes, p.nvec, p.dim, 0.3f, 0.1f, 0.4f, 2, n, random, 1,
                                 cbtrain::Sink{}, &team);
                    });
                    threads_force_split(false);
                    expect_same(r, want, what + ", threads " + std::to_string(threads));
                }
            }
        }
    }
    EXPECT_TRUE(warned);  // the lone label ran out of same-class vectors
}

TEST_F(FastTrainers, LloydIterationRunsMatchPlain) {
    const int verbose = 2;  // every "VQ error" line
    Rng g(23);
    for (bool baseline : {false, true}) {
        simd_force_baseline(baseline);
        for (Kind kind : kKinds) {
            for (int dim : {1, 3, 16, 39}) {
                for (int n : {1, 2, 5, 8, 9, 16, 24}) {
                    const int nvec = static_cast<int>(g() % 200);
                    std::vector<float> data = random_rows(g, kind, nvec + 1, dim);
                    const std::vector<float> start = random_rows(g, kind, n, dim);
                    std::vector<float> b = start;
                    std::vector<float*> rows = row_pointers(data, dim), rb = row_pointers(b, dim);
                    extended db = 0;
                    const std::string eb = captured([&] {
                        db = LBG_Codebook_plain(rb.data(), rows.data(), n, nvec, dim, verbose);
                    });
                    for (Lloyd way : kLloyds) {
                        std::vector<float> a = start;
                        std::vector<float*> ra = row_pointers(a, dim);
                        extended da = 0;
                        const std::string ea = captured([&] {
                            da = lloyd(way, ra.data(), rows.data(), n, nvec, dim, verbose);
                        });
                        const std::string what = std::string(kind_name(kind)) + " dim " +
                                                 std::to_string(dim) + " n " + std::to_string(n) +
                                                 " way " + std::to_string(static_cast<int>(way)) +
                                                 (baseline ? " sse2" : "");
                        ASSERT_EQ(ea, eb) << what;
                        ASSERT_EQ(std::memcmp(&da, &db, 10), 0) << what;
                        for (std::size_t j = 0; j < a.size(); j++)
                            ASSERT_EQ(float_bits(a[j]), float_bits(b[j])) << what;
                    }
                }
            }
        }
    }
    simd_force_baseline(false);
}

// The example data through the whole design and both trainers.
TEST_F(FastTrainers, IrisRunsMatchPlain) {
    std::FILE* fp = std::fopen(CBTRAIN_SOURCE_DIR "/examples/iris.dat", "r");
    ASSERT_NE(fp, nullptr);
    VectorStream vs;
    vs.fp = fp;
    vs.name = "iris.dat";
    const int dim = read_header(vs);
    const int nvec = VectorNum(vs);
    Problem p;
    p.dim = dim;
    p.nvec = nvec;
    p.data.resize(static_cast<std::size_t>(nvec) * dim);
    p.labels.resize(nvec);
    std::vector<float*> rows = row_pointers(p.data, dim);
    const int K = get_data(vs, rows.data(), p.labels.data(), nvec, dim);
    const int per_class = 4;
    p.ncodes = K * per_class;
    p.book.resize(static_cast<std::size_t>(p.ncodes) * dim);
    std::vector<float> one(static_cast<std::size_t>(per_class) * dim);
    std::vector<float*> one_rows = row_pointers(one, dim);
    for (int c = 1; c <= K; c++) {
        lbg_engine(rows.data(), p.labels.data(), nvec, dim, c, one_rows.data(), per_class, 1);
        std::memcpy(&p.book[static_cast<std::size_t>(c - 1) * per_class * dim], one.data(),
                    sizeof(float) * one.size());
        for (int r = 0; r < per_class; r++)
            p.classes.push_back(c);
    }
    expect_same(train(p, windowed, 10), train(p, windowed_plain, 10), "windowed");
    expect_same(train(p, grouped, 10, 4), train(p, lvq_kern_plain, 10, 4), "group");
}

// The reader: tokens, record lines and line counts.

std::string random_token(Rng& g) {
    static const char* const kOdd[] = {"inf",
                                       "-inf",
                                       "nan",
                                       "NaN",
                                       "infinity",
                                       "0x1p3",
                                       "0x1.8p-2",
                                       "1e40",
                                       "-1e-50",
                                       "1e-45",
                                       "-0",
                                       "-0.0",
                                       "+.5",
                                       ".",
                                       "+",
                                       "-",
                                       "1.2.3",
                                       "--1",
                                       "1e",
                                       "1e+",
                                       "1,5",
                                       "abc",
                                       "0.",
                                       ".0",
                                       "00012.50",
                                       "1.",
                                       "16777216",
                                       "16777217",
                                       "16777216.0",
                                       "1677721.7",
                                       "0.0000000001",
                                       "0.00000000001",
                                       "9999999999",
                                       "3.4028235e38",
                                       "3.5e38",
                                       "1.17549435e-38",
                                       "4.9e-324"};
    const unsigned r = g() % 8;
    if (r == 0)
        return kOdd[g() % (sizeof kOdd / sizeof kOdd[0])];
    std::string s;
    if (g() % 3 == 0)
        s += g() % 2 ? '-' : '+';
    const int whole = static_cast<int>(g() % (r == 1 ? 12 : 4));
    for (int i = 0; i < whole; i++)
        s += static_cast<char>('0' + g() % 10);
    if (g() % 4 != 0) {
        s += '.';
        const int frac = static_cast<int>(g() % (r == 2 ? 14 : 7));
        for (int i = 0; i < frac; i++)
            s += static_cast<char>('0' + g() % 10);
    }
    if (r == 3) {
        s += g() % 2 ? 'e' : 'E';
        if (g() % 2)
            s += g() % 2 ? '-' : '+';
        s += std::to_string(g() % 50);
    }
    if (r == 4 && !s.empty())
        s[g() % s.size()] = "x.-+e "[g() % 6];
    return s;
}

TEST(FastReader, TokensConvertAsStrtof) {
    Rng g(31);
    for (int i = 0; i < 200000; i++) {
        std::string s = random_token(g);
        if (i % 4 == 0) {
            // Decimals nearest a random float, or near the midpoint between two.
            std::uniform_int_distribution<std::uint32_t> u(0, 0x7f7fffff);
            std::uint32_t b = u(g);
            float f;
            std::memcpy(&f, &b, sizeof f);
            double v = f;
            if (i % 8 == 0)
                v = (v + static_cast<double>(
                             std::nextafter(f, std::numeric_limits<float>::infinity()))) /
                    2;
            char buf[64];
            std::snprintf(buf, sizeof buf, i % 3 ? "%.9g" : "%.17g", v);
            s = buf;
        }
        float a = -7, b = -7;
        const bool ra = parse_float(s.data(), s.data() + s.size(), &a);
        const bool rb = parse_float_ref(s.data(), s.data() + s.size(), &b);
        ASSERT_EQ(ra, rb) << "'" << s << "'";
        if (ra) {
            ASSERT_EQ(float_bits(a), float_bits(b)) << "'" << s << "'";
        }
    }
}

TEST(FastReader, RecordsParseAsPlain) {
    Rng g(32);
    const char blanks[] = {' ', ' ', ' ', '\t', '\r', '\v', '\f'};
    for (int i = 0; i < 30000; i++) {
        const int d = 1 + static_cast<int>(g() % 20);
        const int nextra = g() % 5 == 0 ? d + 1 : 0;
        int tokens = d + 1 + nextra;
        if (g() % 6 == 0)
            tokens += g() % 2 ? 1 : -1;
        std::string line;
        if (g() % 3 == 0)
            line += blanks[g() % 7];
        for (int j = 0; j < tokens; j++) {
            if (j == d && g() % 8 != 0)
                line += std::to_string(static_cast<int>(g() % 200) - 100);
            else if (g() % 3 == 0)
                line += random_token(g);
            else
                line += std::to_string(static_cast<int>(g() % 2000) - 1000) + "." +
                        std::to_string(g() % 10000);
            const int gap = 1 + (g() % 5 == 0 ? static_cast<int>(g() % 70) : 0);
            if (j + 1 < tokens || g() % 2 == 0)
                for (int k = 0; k < gap; k++)
                    line += blanks[g() % 7];
        }
        // Parse from a copy that ends exactly at the line, so reading beyond it shows.
        std::vector<char> text(line.begin(), line.end());
        std::vector<float> ra(d), rb(d), ea(nextra + 1), eb(nextra + 1);
        int la = 0, lb = 0;
        const char* b = text.data();
        const char* e = text.data() + text.size();
        const bool a = parse_record(b, e, d, ra.data(), &la, nextra, ea.data());
        const bool p = parse_record_plain(b, e, d, rb.data(), &lb, nextra, eb.data());
        ASSERT_EQ(a, p) << "'" << line << "'";
        if (!a)
            continue;
        ASSERT_EQ(la, lb) << "'" << line << "'";
        for (int j = 0; j < d; j++)
            ASSERT_EQ(float_bits(ra[j]), float_bits(rb[j])) << "'" << line << "'";
        for (int j = 0; j < nextra; j++)
            ASSERT_EQ(float_bits(ea[j]), float_bits(eb[j])) << "'" << line << "'";
    }
}

TEST(FastReader, LineCountsMatchPlain) {
    Rng g(33);
    const char alphabet[] = {'1', '1', '.', ' ', '\t', '\r', '\v', '\f', '\n', '\n', 'x'};
    for (int i = 0; i < 60; i++) {
        std::FILE* fp = std::tmpfile();
        ASSERT_NE(fp, nullptr);
        const int size = static_cast<int>(g() % (i < 30 ? 300 : 40000));
        std::string text;
        for (int j = 0; j < size; j++)
            text += alphabet[g() % (i % 3 == 0 ? 9 : sizeof alphabet)];
        std::fwrite(text.data(), 1, text.size(), fp);
        const long start = size > 0 ? static_cast<long>(g() % size) : 0;
        VectorStream vs;
        vs.fp = fp;
        std::fseek(fp, start, SEEK_SET);
        const int a = VectorNum_fast(vs);
        const long after_a = std::ftell(fp);
        std::fseek(fp, start, SEEK_SET);
        const int b = VectorNum_plain(vs);
        ASSERT_EQ(a, b) << "size " << size << " start " << start;
        ASSERT_EQ(after_a, start);
        // Read in pieces by threads at their own offsets, cut anywhere in a line.
        for (int threads : {2, 3, 7}) {
            Workers team(threads);
            std::fseek(fp, start, SEEK_SET);
            threads_force_split(true);
            const int c = VectorNum(vs, &team);
            threads_force_split(false);
            ASSERT_EQ(c, b) << "size " << size << " start " << start << " threads " << threads;
            ASSERT_EQ(std::ftell(fp), start);
        }
        std::fclose(fp);
    }
}

}  // namespace
