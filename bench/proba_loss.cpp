// Test log loss and accuracy of the class probabilities: a run of the rule
// (default: window, the program's design and windowed LVQ) with its default
// settings on a training file, the temperature fitted on it, then the test
// file scored.
//   proba_loss TRAIN TEST [CODES [RULE]]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cbtrain/cbtrain.h"
#include "store/metric_file.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: proba_loss TRAIN TEST [CODES [RULE]]\n");
        return 1;
    }
    try {
        const cbtrain::VectorSet train = cbtrain::read_vectors(argv[1]);
        const cbtrain::VectorSet test = cbtrain::read_vectors(argv[2]);
        cbtrain::Settings s;
        if (argc > 3)
            s.codes = std::atoi(argv[3]);
        if (argc > 4 && !rule_from_name(argv[4], &s.algorithm)) {
            std::fprintf(stderr, "proba_loss: unknown rule '%s'\n", argv[4]);
            return 1;
        }
        if (s.algorithm == cbtrain::Algorithm::olvq1)
            s.alpha = cbtrain::kDefaultAlphaOlvq1;
        cbtrain::Random random;
        cbtrain::Model model = cbtrain::fit(cbtrain::view(train), s, random);
        const cbtrain::VectorSet& book = model.codebook;
        cbtrain::Metric& metric = model.metric;
        metric.temperature = cbtrain::fit_temperature(book, metric, cbtrain::view(train));
        const int classes = cbtrain::codebook_classes(book, nullptr);
        std::vector<int> labels(static_cast<std::size_t>(classes));
        cbtrain::codebook_classes(book, labels.data());
        std::vector<double> log_p(static_cast<std::size_t>(test.count) * classes);
        cbtrain::class_probabilities(book, metric, cbtrain::view(test), nullptr, log_p.data());
        std::vector<int> code(static_cast<std::size_t>(test.count));
        cbtrain::metric_classify(book, metric, cbtrain::view(test), code.data(), nullptr);
        double loss = 0;
        long long right = 0;
        for (int t = 0; t < test.count; t++) {
            int column = -1;
            for (int k = 0; k < classes; k++)
                if (labels[k] == test.labels[t])
                    column = k;
            // A label the codebook lacks has probability 0; clip as log loss
            // implementations do (1e-15).
            const double lp =
                column < 0 ? -INFINITY : log_p[static_cast<std::size_t>(t) * classes + column];
            loss += -std::fmax(lp, std::log(1e-15));
            right += book.labels[code[t]] == test.labels[t];
        }
        std::printf("%s codes %d  tau %.6g  test log loss %.4f  accuracy %.4f  (%d test vectors)\n",
                    rule_name(s.algorithm), s.codes, metric.temperature, loss / test.count,
                    static_cast<double>(right) / test.count, test.count);
    } catch (const cbtrain::Error& e) {
        std::fputs(e.what(), stderr);
        return e.status();
    }
    return 0;
}
