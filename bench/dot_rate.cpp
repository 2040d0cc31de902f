// The dot-product filter's estimate pass alone (norms, the kernel's bounds)
// over every vector of a file against a codebook, on one thread at the best
// level the processor has: prints "GFLOPS SECONDS LEVEL", counting two flops
// per component of every vector and code pair, best of five passes.
//     dot_rate DATAFILE CODEFILE
#include <chrono>
#include <cstdio>
#include <vector>

#include "cbtrain/cbtrain.h"
#include "search/dot_filter.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: dot_rate DATAFILE CODEFILE\n");
        return 2;
    }
    try {
        const cbtrain::VectorSet data = cbtrain::read_vectors(argv[1]);
        const cbtrain::VectorSet book = cbtrain::read_vectors(argv[2]);
        DotBook dot;
        DotTile tile;
        if (book.dim != data.dim || !dot_book_open(dot, book.rows, book.count, book.dim) ||
            !dot_tile_open(tile, dot.codes, dot.dim)) {
            std::fprintf(stderr, "dot_rate: the codebook cannot be packed for these vectors\n");
            return 1;
        }
        const DotLevel level = dot_level();
        double best = 1e30;
        for (int run = 0; run < 5; run++) {
            const auto t0 = std::chrono::steady_clock::now();
            for (int t0v = 0; t0v < data.count; t0v += kDotTile) {
                const int m = data.count - t0v < kDotTile ? data.count - t0v : kDotTile;
                dot_tile_fill(tile, dot, data.rows + t0v, m);
                dot_bounds(tile, dot, m, level);
            }
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            best = s < best ? s : best;
        }
        const double flops = 2.0 * data.count * book.count * book.dim;
        const char* names[] = {"plain", "SSE2", "AVX2", "AVX2+FMA", "AVX-512"};
        std::printf("%.1f %.4f %s\n", flops / best / 1e9, best, names[static_cast<int>(level)]);
        dot_tile_close(tile);
        dot_book_close(dot);
    } catch (const cbtrain::Error& e) {
        std::fprintf(stderr, "%s", e.what());
        return 1;
    }
    return 0;
}
