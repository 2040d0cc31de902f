// The design over row partitions against LBG_Codebook and Split_Codebook on all
// the rows at once: the same bits, the same -v lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lbg/lbg_engi.h"
#include "lbg/lbg_part.h"

namespace {

// Seeded test rows go through the design whole, by LBG_Codebook, LBG_Codebook_plain or
// Split_Codebook, and again cut into partitions, by lloyd_parts and design_parts, which drive the
// part_ functions. Codebooks are compared as bit patterns and messages as strings. Equality
// depends on folding the partitions in row order, because rounded sums change with the order of
// the additions.
struct Matrix {
    float** m;
    int rows, cols;
    Matrix(int r, int c) : m(Array_2D<float>(r, c, "Test")), rows(r), cols(c) {}
    ~Matrix() { Free2d(m); }
    // A copy would share m, and both destructors would free it.
    Matrix(const Matrix&) = delete;
    Matrix& operator=(const Matrix&) = delete;
};

// Integers compare what float equality hides: a NaN equals itself here, and 0 differs from -0.
std::vector<std::uint32_t> bits(float** m, int rows, int cols) {
    std::vector<std::uint32_t> out(static_cast<size_t>(rows) * cols);
    for (int i = 0; i < rows; i++)
        std::memcpy(&out[static_cast<size_t>(i) * cols], m[i], sizeof(float) * cols);
    return out;
}

// An x87 extended value occupies 10 bytes; the rest of the object is padding with unspecified
// contents and could make equal values look different.
bool same_extended(extended a, extended b) {
    return std::memcmp(&a, &b, 10) == 0;
}

// Kinds of rows: clustered values, and the awkward ones.
enum class Fill { clusters, duplicates, nonfinite, zero_mean };

void fill(Matrix& x, Fill kind, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const float nan = std::nanf("");
    for (int t = 0; t < x.rows; t++) {
        const float centre = static_cast<float>(t % 3) * 4.0f;
        for (int k = 0; k < x.cols; k++) {
            float v = centre + noise(gen);
            switch (kind) {
                case Fill::clusters:
                    break;
                case Fill::duplicates:  // few distinct rows: cells fall empty
                    // Even rows are 0, 1, 2, ... and odd rows 2, 3, 4, ..., so with five codes at
                    // least three win no row.
                    v = static_cast<float>((t % 2) * 2 + k);
                    break;
                case Fill::nonfinite:
                    if (gen() % 7 == 0)
                        v = (gen() % 2) ? nan : -nan;
                    else if (gen() % 11 == 0)
                        v = (gen() % 2) ? INFINITY : -INFINITY;
                    break;
                case Fill::zero_mean:  // symmetric: the mean is 0, its splits tie
                    // Rows alternate between -1, -2, ... and 1, 2, ..., which cancel exactly when
                    // their number is even. Splitting a zero mean gives two equal codes, so the
                    // lower index takes every row.
                    v = (t % 2 ? 1.0f : -1.0f) * static_cast<float>(k + 1);
                    break;
            }
            x.m[t][k] = v;
        }
    }
}

// Cut points of nvec rows into uneven partitions, empty ones included.
std::vector<int> cuts(int nvec, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<int> at = {0};
    while (at.back() < nvec) {
        int len = static_cast<int>(gen() % 9);  // 0 .. 8 rows
        // A length of 0 repeats the last cut and gives an empty partition; min clips the final
        // one. Seven rows with lengths 3, 0 and 6 give the cuts 0, 3, 3, 7, and the closing 7.
        at.push_back(std::min(nvec, at.back() + len));
    }
    at.push_back(nvec);  // and an empty one at the end
    return at;
}

// One Lloyd iteration the way the cluster runs it: every partition assigned on
// its own, then the sums folded partition after partition.
extended lloyd_parts(float** codebook, float** data, int n, int nvec, int dim,
                     const std::vector<int>& at, int verbose, std::string& log) {
    // The extra element keeps &labels[at[p]] a valid access when an empty partition starts at
    // nvec, as the last one does.
    std::vector<int> labels(nvec + 1);
    std::vector<float> dists(nvec + 1);
    std::vector<float> sums(static_cast<size_t>(n) * dim);
    std::vector<long long> counts(n);
    LloydState state;
    for (;;) {
        // Labels for the whole data set come from one codebook; part_lloyd_update, which changes
        // it, runs after the last fold.
        for (size_t p = 0; p + 1 < at.size(); p++)
            part_assign(codebook, n, data + at[p], at[p + 1] - at[p], dim, &labels[at[p]],
                        &dists[at[p]]);
        PartSums s;
        std::fill(sums.begin(), sums.end(), 0.0f);
        std::fill(counts.begin(), counts.end(), 0);
        s.sums = sums.data();
        s.counts = counts.data();
        // The running float sums pass from one partition to the next instead of being formed
        // separately and added. With 2^24, 1, 1 the running sum stays 2^24, while 2^24 + (1 + 1)
        // would give 2^24 + 2.
        for (size_t p = 0; p + 1 < at.size(); p++)
            part_fold(s, data + at[p], &labels[at[p]], &dists[at[p]], at[p + 1] - at[p], dim, n);
        if (!part_lloyd_update(state, codebook, n, dim, s, verbose, log))
            break;
    }
    return state.last;
}

void design_parts(float** codebook, float** data, int codes, int nvec, int dim,
                  const std::vector<int>& at, int verbose, std::string& log) {
    std::vector<extended> mean(dim, 0);
    for (size_t p = 0; p + 1 < at.size(); p++)
        part_mean_fold(mean.data(), data + at[p], at[p + 1] - at[p], dim);
    part_mean_finish(mean.data(), nvec, dim, codebook[0]);
    if (codes <= 1)
        return;
    // The wide type keeps 2 * n from overflowing when codes is close to the int limit.
    long long n = 1;
    // Each round turns n codes into 2n and refines them, until another doubling would pass codes:
    // a request of 12 gives 2, 4, 8 and stops because 12 < 16, leaving rows 8 to 11 unwritten.
    do {
        part_split(codebook, n, dim);
        n *= 2;
        if (verbose)
            log += part_count_line(n);
        lloyd_parts(codebook, data, static_cast<int>(n), nvec, dim, at, verbose, log);
    } while (codes >= 2 * n);
}

// Serves as the write callback of cbtrain::Sink; context must point to a std::string, and length,
// not a terminator, bounds the text.
void append(void* context, const char* text, std::size_t length) {
    static_cast<std::string*>(context)->append(text, length);
}

struct Shape {
    int nvec, dim, codes;
};
const Shape kShapes[] = {{1, 3, 2}, {7, 1, 4}, {40, 5, 8}, {61, 16, 12}, {33, 9, 6}, {0, 4, 4}};
const Fill kFills[] = {Fill::clusters, Fill::duplicates, Fill::nonfinite, Fill::zero_mean};

TEST(LbgPart, LloydOverPartitionsIsLBGCodebook) {
    unsigned seed = 1;
    for (const Shape& sh : kShapes) {
        for (Fill f : kFills) {
            for (int n : {1, 2, 5}) {
                seed++;
                SCOPED_TRACE("nvec " + std::to_string(sh.nvec) + " dim " + std::to_string(sh.dim) +
                             " n " + std::to_string(n) + " fill " +
                             std::to_string(static_cast<int>(f)));
                Matrix data(sh.nvec, sh.dim), start(n, sh.dim);
                fill(data, f, seed);
                // The offset gives the start codes their own random stream. The duplicates and
                // zero_mean kinds ignore the seed, so there the start codes follow the same row
                // pattern as the data.
                fill(start, f, seed + 1000);
                Matrix whole(n, sh.dim), plain(n, sh.dim), parts(n, sh.dim);
                for (Matrix* m : {&whole, &plain, &parts})
                    for (int i = 0; i < n; i++)
                        std::memcpy(m->m[i], start.m[i], sizeof(float) * sh.dim);
                std::string log;
                const extended a = LBG_Codebook(whole.m, data.m, n, sh.nvec, sh.dim);
                const extended b = LBG_Codebook_plain(plain.m, data.m, n, sh.nvec, sh.dim);
                const extended c =
                    lloyd_parts(parts.m, data.m, n, sh.nvec, sh.dim, cuts(sh.nvec, seed), 0, log);
                EXPECT_TRUE(same_extended(a, c));
                EXPECT_TRUE(same_extended(b, c));
                EXPECT_EQ(bits(whole.m, n, sh.dim), bits(parts.m, n, sh.dim));
                EXPECT_EQ(bits(plain.m, n, sh.dim), bits(parts.m, n, sh.dim));
            }
        }
    }
}

TEST(LbgPart, DesignOverPartitionsIsSplitCodebookWithItsLines) {
    unsigned seed = 500;
    for (const Shape& sh : kShapes) {
        for (Fill f : kFills) {
            seed++;
            SCOPED_TRACE("nvec " + std::to_string(sh.nvec) + " dim " + std::to_string(sh.dim) +
                         " codes " + std::to_string(sh.codes) + " fill " +
                         std::to_string(static_cast<int>(f)));
            Matrix data(sh.nvec, sh.dim);
            fill(data, f, seed);
            for (int level : {0, 1, 2}) {
                Matrix local(sh.codes, sh.dim), parts(sh.codes, sh.dim);
                std::string expected;
                cbtrain::Sink sink;
                sink.write = append;
                sink.context = &expected;
                Split_Codebook(local.m, data.m, sh.codes, sh.nvec, sh.dim, level, sink);
                std::string log;
                design_parts(parts.m, data.m, sh.codes, sh.nvec, sh.dim, cuts(sh.nvec, seed), level,
                             log);
                EXPECT_EQ(bits(local.m, sh.codes, sh.dim), bits(parts.m, sh.codes, sh.dim));
                EXPECT_EQ(expected, log);
            }
        }
    }
}

TEST(LbgPart, ClassMeanOverPartitionsIsTheExtendedMean) {
    // Values whose float sums would round differently: only the extended sum
    // carried in data order gives the class mean.
    Matrix data(5, 2);
    // Column 0 sums to 4.5 and has mean 0.9. In float, 1e8 + 1 is still 1e8, so the sum would come
    // to 3.5 and the mean to 0.7.
    const float v[5][2] = {{1e8f, 1}, {1, 1e-8f}, {-1e8f, 3}, {0.5f, -1}, {3, 7}};
    for (int t = 0; t < 5; t++)
        for (int k = 0; k < 2; k++)
            data.m[t][k] = v[t][k];
    Matrix local(1, 2), parts(1, 2);
    Split_Codebook(local.m, data.m, 1, 5, 2);
    std::vector<extended> sums(2, 0);
    part_mean_fold(sums.data(), data.m, 2, 2);
    // An empty partition in the middle must leave the running sums as they are.
    part_mean_fold(sums.data(), data.m + 2, 0, 2);
    part_mean_fold(sums.data(), data.m + 2, 3, 2);
    part_mean_finish(sums.data(), 5, 2, parts.m[0]);
    EXPECT_EQ(bits(local.m, 1, 2), bits(parts.m, 1, 2));
    EXPECT_EQ(parts.m[0][0], static_cast<float>((1.0L + 0.5L + 3.0L) / 5));
}

TEST(LbgPart, CapAndLines) {
    // No rows: every pass measures NaN, so only the cap of 100 passes ends it.
    Matrix data(0, 2), parts(2, 2);
    parts.m[0][0] = 1;
    std::string log;
    const extended d = lloyd_parts(parts.m, data.m, 2, 0, 2, {0, 0}, 2, log);
    EXPECT_TRUE(std::isnan(d));
    std::string expected;
    // On x86 the invalid operation 0/0 yields a NaN with the sign bit set, which prints as -nan.
    for (int i = 0; i < 100; i++)
        expected += "VQ error -nan\n";
    EXPECT_EQ(log, expected);
    EXPECT_EQ(part_class_line(12), "VQLBG for class 12\n");
    EXPECT_EQ(part_count_line(4), "Current code vector number: 4\n");
}

}  // namespace
