// The loading baseline: reads a training file the classic way, one fscanf call
// per number, into arrays of the same layout as the trainer's, and prints the
// record count and a checksum (so nothing is optimised away).
//   fscanf_read FILE
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fscanf_read FILE\n");
        return 2;
    }
    std::FILE* fp = std::fopen(argv[1], "rt");
    if (fp == nullptr) {
        std::fprintf(stderr, "open %s failed!\n", argv[1]);
        return 1;
    }
    int dim = 0;
    if (std::fscanf(fp, "%d\n", &dim) != 1 || dim < 1)
        return 1;
    std::vector<float> data;
    std::vector<int> labels;
    float v;
    int label;
    for (;;) {
        int k = 0;
        for (; k < dim; k++) {
            if (std::fscanf(fp, "%f", &v) != 1)
                break;
            data.push_back(v);
        }
        if (k < dim || std::fscanf(fp, "%d\n", &label) != 1)
            break;
        labels.push_back(label);
    }
    std::fclose(fp);
    double sum = 0;
    for (float x : data)
        sum += x;
    std::printf("%zu %.17g\n", labels.size(), sum);
    return 0;
}
