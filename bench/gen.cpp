// Writes a labelled Gaussian-mixture training file to standard output:
//   gen VECTORS DIM CLASSES [SEED]
// Every class has a few mixture components with random centres and spreads; the
// labels are spread evenly and the records interleaved. The output depends only on
// the arguments: the generator and the normal deviates use integer arithmetic and
// basic float operations, nothing from the math library.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::uint64_t state;

std::uint64_t next_u64() {
    // splitmix64
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

double uniform() {
    return static_cast<double>(next_u64() >> 11) * (1.0 / 9007199254740992.0);
}

// Sum of twelve uniforms, centred: close enough to a unit normal for test data.
double normal() {
    double s = 0;
    for (int i = 0; i < 12; i++)
        s += uniform();
    return s - 6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: gen VECTORS DIM CLASSES [SEED]\n");
        return 2;
    }
    const long long n = std::atoll(argv[1]);
    const int dim = std::atoi(argv[2]);
    const int classes = std::atoi(argv[3]);
    state = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 1;
    if (n < 0 || dim < 1 || classes < 1) {
        std::fprintf(stderr, "gen: VECTORS >= 0, DIM >= 1, CLASSES >= 1\n");
        return 2;
    }
    const int mix = 3;  // mixture components per class
    std::vector<double> centre(static_cast<std::size_t>(classes) * mix * dim);
    std::vector<double> spread(static_cast<std::size_t>(classes) * mix);
    for (auto& c : centre)
        c = 20 * uniform() - 10;
    for (auto& s : spread)
        s = 0.5 + 2.5 * uniform();

    std::vector<char> line(static_cast<std::size_t>(dim) * 32 + 32);
    std::printf("%d\n", dim);
    for (long long t = 0; t < n; t++) {
        const int c = static_cast<int>(t % classes);
        const int m = static_cast<int>(next_u64() % mix);
        const double* mu = &centre[(static_cast<std::size_t>(c) * mix + m) * dim];
        const double s = spread[static_cast<std::size_t>(c) * mix + m];
        char* p = line.data();
        char* end = line.data() + line.size();
        for (int k = 0; k < dim; k++) {
            // Four decimals, as measured data usually comes.
            const double v = mu[k] + s * normal();
            p = std::to_chars(p, end, static_cast<float>(v), std::chars_format::fixed, 4).ptr;
            *p++ = ' ';
        }
        p = std::to_chars(p, end, c + 1).ptr;
        *p++ = '\n';
        std::fwrite(line.data(), 1, p - line.data(), stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
