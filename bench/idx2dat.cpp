// Converts an image set in the IDX format (unsigned bytes, as MNIST-style data
// sets ship it) with its label file into a cbtrain training file: pixels scaled
// to [0, 1] with four decimals, labels shifted by one so that they start at 1.
//   idx2dat IMAGES LABELS [LIMIT] > out.dat
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

bool read_u32(std::FILE* f, unsigned* out) {
    unsigned char b[4];
    if (std::fread(b, 1, 4, f) != 4)
        return false;
    *out = static_cast<unsigned>(b[0]) << 24 | static_cast<unsigned>(b[1]) << 16 |
           static_cast<unsigned>(b[2]) << 8 | b[3];
    return true;
}

[[noreturn]] void fail(const char* what, const char* name) {
    std::fprintf(stderr, "idx2dat: %s: %s\n", name, what);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: idx2dat IMAGES LABELS [LIMIT]\n");
        return 2;
    }
    std::FILE* img = std::fopen(argv[1], "rb");
    std::FILE* lab = std::fopen(argv[2], "rb");
    if (img == nullptr)
        fail("cannot open", argv[1]);
    if (lab == nullptr)
        fail("cannot open", argv[2]);
    unsigned magic, count, rows, cols, lmagic, lcount;
    if (!read_u32(img, &magic) || magic != 0x803 || !read_u32(img, &count) ||
        !read_u32(img, &rows) || !read_u32(img, &cols))
        fail("not an IDX image file", argv[1]);
    if (!read_u32(lab, &lmagic) || lmagic != 0x801 || !read_u32(lab, &lcount) || lcount != count)
        fail("not an IDX label file of the same count", argv[2]);
    if (argc == 4 && std::strtoul(argv[3], nullptr, 10) < count)
        count = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    const unsigned dim = rows * cols;
    // Four decimals of every pixel value p / 255.
    char text[256][8];
    for (int p = 0; p < 256; p++) {
        if (p == 0 || p == 255)
            std::snprintf(text[p], sizeof text[p], "%d", p / 255);
        else
            std::snprintf(text[p], sizeof text[p], "%.4f", p / 255.0);
    }
    std::vector<unsigned char> pixels(dim);
    std::printf("%u\n", dim);
    for (unsigned i = 0; i < count; i++) {
        int label = std::fgetc(lab);
        if (std::fread(pixels.data(), 1, dim, img) != dim || label == EOF)
            fail("ends early", argv[1]);
        for (unsigned k = 0; k < dim; k++) {
            std::fputs(text[pixels[k]], stdout);
            std::fputc(' ', stdout);
        }
        std::printf("%d\n", label + 1);
    }
    std::fclose(img);
    std::fclose(lab);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
