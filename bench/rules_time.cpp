// Times a step of every rule of the LVQ family beside windowed LVQ, on one
// data file from the same start codebook (designed once, codes per class).
//   rules_time DATAFILE CODES EPOCHS [REPS] [CODEFILE] [RULES] [RANK]
// Prints, per rule, the median microseconds a step takes (the whole fit from
// the start codebook divided by its steps) and that as a multiple of windowed
// LVQ's; gmlvq also as a multiple of rank x windowed. With CODEFILE the start
// codebook is written there (for the peers to start from the same one; "-"
// for none); RULES, a comma-separated list, times only those (window always);
// RANK, gmlvq's rows (the dimension without it).
// CBTRAIN_THREADS, as for the program, sets the threads of every rule.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cbtrain/cbtrain.h"

using cbtrain::Algorithm;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: rules_time DATAFILE CODES EPOCHS [REPS] [CODEFILE]\n");
        return 1;
    }
    const cbtrain::VectorSet data = cbtrain::read_vectors(argv[1]);
    cbtrain::Settings s;
    s.codes = std::atoi(argv[2]);
    s.epoch = std::atoi(argv[3]);
    const int reps = argc > 4 ? std::atoi(argv[4]) : 5;
    // The threads as the program takes them (all the cores without it).
    const char* threads = std::getenv("CBTRAIN_THREADS");
    s.threads = threads != nullptr ? std::atoi(threads) : 0;
    const cbtrain::VectorView v = cbtrain::view(data);
    const cbtrain::VectorSet start = cbtrain::design_exact(v, s);
    if (argc > 5 && std::strcmp(argv[5], "-") != 0)
        cbtrain::write_codebook(argv[5], start);
    const std::string only = argc > 6 ? std::string(",") + argv[6] + "," : "";
    if (argc > 7)
        s.rank = std::atoi(argv[7]);
    const double steps = static_cast<double>(data.count) * s.epoch;
    struct Rule {
        const char* name;
        Algorithm rule;
    } rules[] = {{"window", Algorithm::window}, {"lvq1", Algorithm::lvq1},
                 {"olvq1", Algorithm::olvq1},   {"glvq", Algorithm::glvq},
                 {"grlvq", Algorithm::grlvq},   {"gmlvq", Algorithm::gmlvq}};
    double window = 0;
    std::printf("%s: %d vectors x %d, %d codes, %d epochs (%.0f steps), %d reps\n", argv[1],
                data.count, data.dim, start.count, s.epoch, steps, reps);
    for (const Rule& r : rules) {
        if (r.rule != Algorithm::window && !only.empty() &&
            only.find(std::string(",") + r.name + ",") == std::string::npos)
            continue;
        s.algorithm = r.rule;
        s.alpha = r.rule == Algorithm::olvq1 ? cbtrain::kDefaultAlphaOlvq1 : cbtrain::kDefaultAlpha;
        std::vector<double> times;
        for (int q = 0; q < reps; q++) {
            cbtrain::Random random;
            const auto t0 = std::chrono::steady_clock::now();
            const cbtrain::Model m = cbtrain::fit(v, s, random, cbtrain::Sink{}, &start);
            const auto t1 = std::chrono::steady_clock::now();
            times.push_back(std::chrono::duration<double>(t1 - t0).count());
        }
        std::sort(times.begin(), times.end());
        const double us = times[times.size() / 2] / steps * 1e6;
        if (r.rule == Algorithm::window)
            window = us;
        std::printf("%-7s %8.3f us/step  %6.2fx window", r.name, us, us / window);
        if (r.rule == Algorithm::gmlvq)
            std::printf("  %6.2fx rank x window", us / (window * (s.rank > 0 ? s.rank : data.dim)));
        std::printf("\n");
    }
    return 0;
}
