// Trains a codebook the way `cbtrain datafile codefile` does, through the
// library: the same settings and generator give the same codebook bytes. Then
// classifies the training vectors and prints the accuracy as cbeval's first
// line does. A failure prints the program's message and ends with its status.
//
//   consumer datafile codefile
#include <cbtrain/cbtrain.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: consumer datafile codefile\n");
        return 2;
    }
    try {
        const cbtrain::VectorSet data = cbtrain::read_vectors(argv[1]);
        const cbtrain::Settings settings;
        cbtrain::Random random;
        const cbtrain::VectorSet codebook = cbtrain::train(cbtrain::view(data), settings, random);
        cbtrain::write_codebook(argv[2], codebook);

        std::vector<int> nearest(static_cast<std::size_t>(data.count));
        cbtrain::classify(codebook, cbtrain::view(data), nearest.data(), nullptr);
        long long correct = 0;
        for (int i = 0; i < data.count; i++)
            if (codebook.labels[nearest[static_cast<std::size_t>(i)]] == data.labels[i])
                correct++;
        // Percent rounded half up to two decimals.
        const long long n = data.count;
        const long long hundredths = n > 0 ? (correct * 20000 + n) / (2 * n) : 0;
        std::printf("accuracy: %lld.%02lld%% (%lld/%lld)\n", hundredths / 100, hundredths % 100,
                    correct, n);
        return 0;
    } catch (const cbtrain::Error& e) {
        std::fputs(e.what(), stderr);
        return e.status();
    }
}
