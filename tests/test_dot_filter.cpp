// The dot-product filter: its bounds hold at every SIMD level on the inputs
// where the float estimate is worst (cancellation, large norms, subnormals),
// inputs outside its reach are left to the plain search, and the search built
// on it (nearest_codes: classify, cbeval) gives winning_cell's results bit for
// bit on every level and thread count, and so do the class probabilities'
// gaps built on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/simd.h"
#include "base/threads.h"
#include "cbtrain/cbtrain.h"
#include "driver/cbeval.h"
#include "lbg/lbg_engi.h"
#include "search/distance.h"
#include "search/dot_filter.h"
#include "search/proba.h"

namespace {

std::uint32_t bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

std::vector<float*> pointers(std::vector<float>& m, int dim) {
    std::vector<float*> p(m.size() / static_cast<std::size_t>(dim));
    for (std::size_t i = 0; i < p.size(); i++)
        p[i] = &m[i * static_cast<std::size_t>(dim)];
    return p;
}

// The shapes of input where the estimate loses most, or that sit at its edges.
enum class Kind { uniform, close, large, tiny, mixed, ties };
const Kind kKinds[] = {Kind::uniform, Kind::close, Kind::large,
                       Kind::tiny,    Kind::mixed, Kind::ties};
const char* name(Kind k) {
    switch (k) {
        case Kind::uniform:
            return "uniform";
        case Kind::close:
            return "close";
        case Kind::large:
            return "large";
        case Kind::tiny:
            return "tiny";
        case Kind::mixed:
            return "mixed";
        case Kind::ties:
            return "ties";
    }
    return "";
}

// codes rows, then vectors rows: close and ties put every vector a few ulps (or
// nothing) away from a code of large offset, where ||x||^2 - 2 x.c + ||c||^2
// cancels almost wholly; large has norms just under the limit; tiny puts the
// products among the subnormals.
void fill(std::mt19937& g, Kind kind, int codes, int vectors, int dim, std::vector<float>& book,
          std::vector<float>& data) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    book.assign(static_cast<std::size_t>(codes) * dim, 0.0f);
    data.assign(static_cast<std::size_t>(vectors) * dim, 0.0f);
    // Largest component magnitude that keeps a norm below the limit.
    const float big = std::sqrt(kDotLimit / static_cast<float>(dim)) * 0.99f;
    for (int i = 0; i < codes; i++) {
        for (int k = 0; k < dim; k++) {
            float v = u(g);
            switch (kind) {
                case Kind::uniform:
                    break;
                case Kind::close:
                case Kind::ties:
                    v = 1000.0f + v;
                    break;
                case Kind::large:
                    v *= big;
                    break;
                case Kind::tiny:
                    v *= 0x1p-70f;
                    break;
                case Kind::mixed:
                    v = std::ldexp(v, static_cast<int>(g() % 60) - 30);
                    break;
            }
            book[static_cast<std::size_t>(i) * dim + k] = v;
        }
    }
    if (kind == Kind::ties && codes > 1)  // a duplicate code: its twin never wins
        std::memcpy(&book[static_cast<std::size_t>(codes - 1) * dim], &book[0],
                    sizeof(float) * dim);
    for (int t = 0; t < vectors; t++) {
        const float* c = &book[static_cast<std::size_t>(g() % codes) * dim];
        float* x = &data[static_cast<std::size_t>(t) * dim];
        for (int k = 0; k < dim; k++) {
            switch (kind) {
                case Kind::close:
                    x[k] = c[k] + static_cast<float>(static_cast<int>(g() % 5) - 2) * 0x1p-13f;
                    break;
                case Kind::ties:
                    x[k] = g() % 4 == 0 ? c[k] : c[k] + 0x1p-10f;
                    break;
                case Kind::uniform:
                    x[k] = u(g);
                    break;
                case Kind::large:
                    x[k] = u(g) * big;
                    break;
                case Kind::tiny:
                    x[k] = c[k] + u(g) * 0x1p-72f;
                    break;
                case Kind::mixed:
                    x[k] = g() % 2 ? c[k] : std::ldexp(u(g), static_cast<int>(g() % 60) - 30);
                    break;
            }
        }
    }
}

std::vector<DotLevel> levels() {
    std::vector<DotLevel> l = {DotLevel::plain, DotLevel::sse2};
    if (simd_avx2())
        l.push_back(DotLevel::avx2);
    if (simd_fma())
        l.push_back(DotLevel::fma);
    if (simd_avx512())
        l.push_back(DotLevel::avx512);
    return l;
}

// lo <= E <= hi for every vector and code, E the extended sum winning_cell
// compares, at every level; and the winner survives.
TEST(DotFilter, BoundsHoldAtEveryLevel) {
    std::mt19937 g(26);
    for (Kind kind : kKinds) {
        for (int dim : {1, 3, 16, 33, 100, 784, 2000}) {
            for (int codes : {1, 15, 17, 40}) {
                const int vectors = 1 + static_cast<int>(g() % kDotTile);
                std::vector<float> book, data;
                fill(g, kind, codes, vectors, dim, book, data);
                std::vector<float*> rows = pointers(book, dim);
                std::vector<float*> xs = pointers(data, dim);
                DotBook dot;
                ASSERT_TRUE(dot_book_open(dot, rows.data(), codes, dim)) << name(kind);
                DotTile tile;
                ASSERT_TRUE(dot_tile_open(tile, dot.codes, dot.dim));
                ASSERT_EQ(dot_tile_fill(tile, dot, xs.data(), vectors), 0u) << name(kind);
                std::vector<int> cand(codes);
                for (DotLevel level : levels()) {
                    dot_bounds(tile, dot, vectors, level);
                    for (int r = 0; r < vectors; r++) {
                        for (int i = 0; i < codes; i++) {
                            const extended e = squared_distance(rows[i], xs[r], dim);
                            const long long at = static_cast<long long>(r) * tile.stride + i;
                            ASSERT_LE(tile.lo[at], e) << name(kind) << " dim " << dim << " level "
                                                      << static_cast<int>(level);
                            ASSERT_GE(tile.hi[at], e) << name(kind) << " dim " << dim << " level "
                                                      << static_cast<int>(level);
                        }
                        float d;
                        const int want = winning_cell(rows.data(), xs[r], codes, dim, &d);
                        const int count = dot_survivors(tile, dot, r, cand.data());
                        bool found = false;
                        for (int j = 0; j < count; j++) {
                            found = found || cand[j] == want;
                            if (j > 0) {
                                ASSERT_LT(cand[j - 1], cand[j]);
                            }
                        }
                        ASSERT_TRUE(found) << name(kind) << " dim " << dim;
                    }
                }
                dot_tile_close(tile);
                dot_book_close(dot);
            }
        }
    }
}

// Clusters far apart: the filter leaves the nearest code alone.
TEST(DotFilter, SeparatedCodesLeaveOneSurvivor) {
    const int dim = 784, codes = 40, vectors = kDotTile;
    std::vector<float> book(static_cast<std::size_t>(codes) * dim);
    std::vector<float> data(static_cast<std::size_t>(vectors) * dim);
    std::mt19937 g(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (float& v : book)
        v = u(g);
    for (int t = 0; t < vectors; t++)
        for (int k = 0; k < dim; k++)
            data[static_cast<std::size_t>(t) * dim + k] =
                book[static_cast<std::size_t>(t % codes) * dim + k] + 0.01f * u(g);
    std::vector<float*> rows = pointers(book, dim);
    std::vector<float*> xs = pointers(data, dim);
    DotBook dot;
    ASSERT_TRUE(dot_book_open(dot, rows.data(), codes, dim));
    DotTile tile;
    ASSERT_TRUE(dot_tile_open(tile, dot.codes, dot.dim));
    ASSERT_EQ(dot_tile_fill(tile, dot, xs.data(), vectors), 0u);
    std::vector<int> cand(codes);
    for (DotLevel level : levels()) {
        dot_bounds(tile, dot, vectors, level);
        for (int r = 0; r < vectors; r++) {
            ASSERT_EQ(dot_survivors(tile, dot, r, cand.data()), 1);
            EXPECT_EQ(cand[0], r % codes);
        }
    }
    dot_tile_close(tile);
    dot_book_close(dot);
}

// Norms at or past the limit, infinities and NaN: such a codebook is not
// packed, and such a vector is marked for the plain search.
TEST(DotFilter, OutOfReachGoesPlain) {
    const int dim = 128;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float edge = 0x1p44f;  // 128 of them: a norm of 2^95, the limit
    for (float bad : {edge, inf, -inf, nan, 3e38f}) {
        std::vector<float> book(2 * dim, 0.5f);
        if (bad == edge)
            std::fill(book.begin() + dim, book.end(), edge);
        else
            book[dim + 3] = bad;
        std::vector<float*> rows = pointers(book, dim);
        DotBook dot;
        EXPECT_FALSE(dot_book_open(dot, rows.data(), 2, dim)) << bad;
        EXPECT_EQ(dot.panel, nullptr);
        ASSERT_TRUE(dot_book_open(dot, rows.data(), 1, dim));
        DotTile tile;
        ASSERT_TRUE(dot_tile_open(tile, dot.codes, dot.dim));
        const float* xs[3] = {rows[0], rows[1], rows[0]};
        EXPECT_EQ(dot_tile_fill(tile, dot, xs, 3), 2u) << bad;
        dot_tile_close(tile);
        dot_book_close(dot);
    }
    // Just below the limit still fits.
    std::vector<float> book(dim, 0x1p44f);
    book[0] = 0;  // 127 / 128 of the limit
    std::vector<float*> rows = pointers(book, dim);
    DotBook dot;
    EXPECT_TRUE(dot_book_open(dot, rows.data(), 1, dim));
    dot_book_close(dot);
}

// The ISA levels the search runs at through the dispatch.
struct Level {
    bool baseline, avx2;
    const char* name;
};
const Level kLevels[] = {
    {false, false, "best"}, {false, true, "plain AVX2"}, {true, false, "SSE2"}};

// nearest_codes against winning_cell at the dimensions that take the filter:
// every kind of input with vectors and codes spoilt by NaN and infinities,
// every level, 1, 2, 3 and 8 threads.
TEST(DotFilter, NearestCodesMatchWinningCell) {
    std::mt19937 g(62);
    const float inf = std::numeric_limits<float>::infinity();
    const float spoil[] = {inf, -inf, std::numeric_limits<float>::quiet_NaN(), 3e38f};
    for (Kind kind : kKinds) {
        for (int dim : {16, 32, 57, 784}) {
            for (int codes : {2, 17, 160}) {
                const int vectors = 1 + static_cast<int>(g() % 300);
                std::vector<float> book, data;
                fill(g, kind, codes, vectors, dim, book, data);
                if (g() % 2) {  // a spoilt code and a few spoilt vectors
                    book[static_cast<std::size_t>(g() % codes) * dim + g() % dim] = spoil[g() % 4];
                    for (int j = 0; j < 3; j++)
                        data[g() % data.size()] = spoil[g() % 4];
                }
                std::vector<float*> rows = pointers(book, dim);
                std::vector<float*> xs = pointers(data, dim);
                std::vector<int> want(vectors);
                std::vector<float> want_d(vectors);
                for (int t = 0; t < vectors; t++)
                    want[t] = winning_cell(rows.data(), xs[t], codes, dim, &want_d[t]);
                for (const Level& level : kLevels) {
                    simd_force_baseline(level.baseline);
                    simd_force_avx2(level.avx2);
                    for (int threads : {1, 2, 3, 8}) {
                        Workers team(threads);
                        std::vector<int> got(vectors, -1);
                        std::vector<float> got_d(vectors);
                        nearest_codes(rows.data(), codes, xs.data(), vectors, dim, got.data(),
                                      got_d.data(), &team);
                        for (int t = 0; t < vectors; t++) {
                            ASSERT_EQ(got[t], want[t])
                                << name(kind) << " dim " << dim << " " << level.name << " threads "
                                << threads << " vector " << t;
                            ASSERT_EQ(bits(got_d[t]), bits(want_d[t]))
                                << name(kind) << " dim " << dim << " " << level.name;
                        }
                    }
                }
                simd_force_baseline(false);
                simd_force_avx2(false);
            }
        }
    }
}

// The Lloyd iteration through the filter (from 32 dimensions on with 8 codes,
// from 128 with any) against the plain one: every code vector and the
// distortion bit for bit, on one thread and on three, at every level.
TEST(DotFilter, LloydIterationMatchesPlain) {
    std::mt19937 g(31);
    for (Kind kind : {Kind::uniform, Kind::close, Kind::ties, Kind::tiny}) {
        for (int dim : {40, 200}) {
            for (int n : {2, 8, 17}) {
                const int nvec = 50 + static_cast<int>(g() % 200);
                std::vector<float> start, data;
                fill(g, kind, n, nvec, dim, start, data);
                std::vector<float*> xs = pointers(data, dim);
                std::vector<float> want = start;
                std::vector<float*> rw = pointers(want, dim);
                const extended dw = LBG_Codebook_plain(rw.data(), xs.data(), n, nvec, dim);
                for (const Level& level : kLevels) {
                    simd_force_baseline(level.baseline);
                    simd_force_avx2(level.avx2);
                    for (int threads : {1, 3}) {
                        Workers team(threads);
                        std::vector<float> got = start;
                        std::vector<float*> rg = pointers(got, dim);
                        const extended dg = LBG_Codebook(rg.data(), xs.data(), n, nvec, dim, 0,
                                                         cbtrain::Sink{}, 0, 0, &team);
                        ASSERT_EQ(std::memcmp(&dg, &dw, 10), 0) << name(kind) << " " << level.name;
                        for (std::size_t j = 0; j < got.size(); j++)
                            ASSERT_EQ(bits(got[j]), bits(want[j]))
                                << name(kind) << " dim " << dim << " n " << n << " " << level.name
                                << " threads " << threads;
                    }
                }
                simd_force_baseline(false);
                simd_force_avx2(false);
            }
        }
    }
}

// The nearest of every class (cbeval's scores) by the batch search against
// class_distances, a vector at a time: classes of one code, of none (a label
// missing from the list), spoilt codes and vectors, every level and 1, 2, 3
// and 8 threads.
TEST(DotFilter, NearestPerGroupMatchesClassDistances) {
    std::mt19937 g(44);
    const float inf = std::numeric_limits<float>::infinity();
    const float spoil[] = {inf, std::numeric_limits<float>::quiet_NaN(), 3e38f};
    for (Kind kind : {Kind::uniform, Kind::close, Kind::ties, Kind::large, Kind::tiny}) {
        for (int dim : {16, 40, 300}) {
            const int codes = 160, vectors = 1 + static_cast<int>(g() % 200);
            std::vector<float> book, data;
            fill(g, kind, codes, vectors, dim, book, data);
            std::vector<int> label(codes);
            for (int& l : label)
                l = 1 + static_cast<int>(g() % 7);  // class 7 is left out of the list
            label[5] = 6;                           // class 6: one code
            for (int i = 0; i < codes; i++)
                if (label[i] == 6 && i != 5)
                    label[i] = 1;
            book[static_cast<std::size_t>(g() % codes) * dim] = spoil[g() % 3];
            data[g() % data.size()] = spoil[g() % 3];
            const int classes[] = {1, 2, 3, 4, 5, 6};
            const int K = 6;
            std::vector<int> group(codes);
            for (int i = 0; i < codes; i++)
                group[i] = label[i] <= K ? label[i] - 1 : -1;
            std::vector<float*> rows = pointers(book, dim);
            std::vector<float*> xs = pointers(data, dim);
            std::vector<float> want(static_cast<std::size_t>(vectors) * K);
            for (int t = 0; t < vectors; t++)
                class_distances(rows.data(), label.data(), codes, classes, K, xs[t], dim,
                                &want[static_cast<std::size_t>(t) * K]);
            for (const Level& level : kLevels) {
                simd_force_baseline(level.baseline);
                simd_force_avx2(level.avx2);
                for (int threads : {1, 2, 3, 8}) {
                    Workers team(threads);
                    std::vector<float> got(want.size(), -1.0f);
                    nearest_per_group(rows.data(), group.data(), codes, K, xs.data(), vectors, dim,
                                      got.data(), &team);
                    for (std::size_t j = 0; j < got.size(); j++)
                        ASSERT_EQ(bits(got[j]), bits(want[j]))
                            << name(kind) << " dim " << dim << " " << level.name << " threads "
                            << threads << " entry " << j;
                }
            }
            simd_force_baseline(false);
            simd_force_avx2(false);
        }
    }
}

// The gaps of the class probabilities by the batch search against the plain
// class_gaps: the same doubles (NaN rows included) and predicted classes, with
// a code vector repeated in another class (an exact tie across classes, the
// lower index's class wins), classes of one code and of none but spoilt ones,
// spoilt vectors, every level and 1, 2, 3 and 8 threads.
TEST(DotFilter, ClassGapsMatchPlain) {
    std::mt19937 g(46);
    const float inf = std::numeric_limits<float>::infinity();
    const float spoil[] = {inf, std::numeric_limits<float>::quiet_NaN(), 3e38f};
    for (Kind kind : {Kind::uniform, Kind::close, Kind::ties, Kind::large, Kind::tiny}) {
        for (int dim : {16, 40, 300}) {
            const int codes = 160, vectors = 1 + static_cast<int>(g() % 200), K = 7;
            std::vector<float> book, data;
            fill(g, kind, codes, vectors, dim, book, data);
            std::vector<int> column(codes);
            for (int& c : column)
                c = static_cast<int>(g() % 5);
            column[5] = 5;  // class 5: one code; class 6: one spoilt code
            column[9] = 6;
            book[9 * static_cast<std::size_t>(dim)] = spoil[g() % 2];
            std::copy(book.begin() + 3 * dim, book.begin() + 4 * dim, book.end() - dim);
            column[codes - 1] = (column[3] + 1) % 5;
            std::copy(book.begin() + 3 * dim, book.begin() + 4 * dim, data.begin());
            book[static_cast<std::size_t>(g() % codes) * dim] = spoil[g() % 3];
            data[g() % data.size()] = spoil[g() % 3];
            std::vector<float*> rows = pointers(book, dim);
            std::vector<float*> xs = pointers(data, dim);
            MetricRef euclidean;
            euclidean.dim = dim;
            const std::size_t n = static_cast<std::size_t>(vectors) * K;
            std::vector<double> want(n);
            std::vector<int> want_class(vectors);
            class_gaps(euclidean, rows.data(), column.data(), codes, K, xs.data(), vectors,
                       want.data(), want_class.data(), nullptr);
            for (const Level& level : kLevels) {
                simd_force_baseline(level.baseline);
                simd_force_avx2(level.avx2);
                for (int threads : {1, 2, 3, 8}) {
                    Workers team(threads);
                    std::vector<double> got(n, -1.0);
                    std::vector<int> got_class(vectors, -1);
                    class_gaps_euclidean(rows.data(), column.data(), codes, K, xs.data(), vectors,
                                         dim, got.data(), got_class.data(), &team);
                    ASSERT_EQ(got_class, want_class)
                        << name(kind) << " dim " << dim << " " << level.name;
                    ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof(double) * n), 0)
                        << name(kind) << " dim " << dim << " " << level.name << " threads "
                        << threads;
                }
            }
            simd_force_baseline(false);
            simd_force_avx2(false);
        }
    }
}

// distances (transform, decision_function) against the extended sums rounded
// to float, spoilt values and sums at float rounding boundaries included, on
// every level and 1, 3 and 8 threads.
TEST(DotFilter, DistancesMatchExtended) {
    std::mt19937 g(45);
    for (Kind kind : kKinds) {
        for (int dim : {1, 16, 100}) {
            const int codes = 1 + static_cast<int>(g() % 40), vectors = static_cast<int>(g() % 90);
            std::vector<float> book, data;
            fill(g, kind, codes, vectors + 1, dim, book, data);
            book[g() % book.size()] = std::numeric_limits<float>::quiet_NaN();
            data[g() % data.size()] = std::numeric_limits<float>::infinity();
            // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24, exactly between two floats, and
            // 2^-60 more, which the double sum loses and the extended one keeps.
            std::fill(book.begin(), book.begin() + dim, 0.0f);
            std::fill(data.begin(), data.begin() + dim, 0.0f);
            data[0] = 1 + 0x1p-12f;
            if (dim > 1)
                data[1] = 0x1p-30f;
            cbtrain::VectorSet set(codes, dim, "CodeBook", "CodeClass");
            std::memcpy(set.rows[0], book.data(), sizeof(float) * book.size());
            std::vector<float*> xs = pointers(data, dim);
            cbtrain::VectorView view;
            view.rows = xs.data();
            view.count = vectors;
            view.dim = dim;
            std::vector<float> want(static_cast<std::size_t>(vectors) * codes);
            for (int t = 0; t < vectors; t++)
                for (int i = 0; i < codes; i++)
                    want[static_cast<std::size_t>(t) * codes + i] =
                        static_cast<float>(squared_distance(set.rows[i], xs[t], dim));
            for (const Level& level : kLevels) {
                simd_force_baseline(level.baseline);
                simd_force_avx2(level.avx2);
                for (int threads : {1, 3, 8}) {
                    std::vector<float> got(want.size(), -1.0f);
                    cbtrain::distances(set, view, got.data(), threads);
                    for (std::size_t j = 0; j < got.size(); j++)
                        ASSERT_EQ(bits(got[j]), bits(want[j]))
                            << name(kind) << " dim " << dim << " " << level.name << " entry " << j;
                }
            }
            simd_force_baseline(false);
            simd_force_avx2(false);
        }
    }
}

}  // namespace
